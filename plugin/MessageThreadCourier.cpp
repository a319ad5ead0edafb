#include "MessageThreadCourier.h"
#include "bridge/ClientThread.h"

#include <juce_events/juce_events.h>

namespace lyrebend
{
namespace
{
ClientThread<MessageThreadCourier::Client>& courier()
{
    static ClientThread<MessageThreadCourier::Client> thread ("Lyrebend courier", std::chrono::milliseconds (MessageThreadCourier::periodMs),
                                                              [] (MessageThreadCourier::Client& client) { MessageThreadCourier::postIfFlagged (client); });
    return thread;
}
}

void MessageThreadCourier::postIfFlagged (Client& client)
{
    // One post at a time: a flag raised while one waits is left for the next look, and the post
    // under way already sees what it stands for.
    if (client.posted.load (std::memory_order_acquire) || ! client.flagged.exchange (false, std::memory_order_acq_rel))
        return;

    client.posted.store (true, std::memory_order_release);
    std::weak_ptr<Client> weak = client.weak_from_this();
    const bool sent = juce::MessageManager::callAsync ([weak]
    {
        if (auto c = weak.lock())
        {
            c->posted.store (false, std::memory_order_release);
            c->deliver();
        }
    });

    if (! sent)
        client.posted.store (false, std::memory_order_release);   // no message loop: nothing to deliver to
}

void MessageThreadCourier::add (const std::shared_ptr<Client>& client)   { courier().add (client); }
void MessageThreadCourier::remove (const Client* client)                   { courier().remove (client); }
}
