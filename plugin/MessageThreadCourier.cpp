#include "MessageThreadCourier.h"
#include "diagnostics/Threads.h"

#include <juce_events/juce_events.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace lyrebend
{
class MessageThreadCourier::Thread
{
public:
    static Thread& instance()
    {
        static Thread courier;
        return courier;
    }

    // Module unload or process exit: told and joined (it waits on nothing but its own tick).
    ~Thread()
    {
        std::unique_lock<std::mutex> guard (lock);
        stopping = true;
        changed.notify_all();
        guard.unlock();

        if (thread.joinable() && thread.get_id() != std::this_thread::get_id())
            thread.join();
    }

    void add (const std::shared_ptr<Client>& client)
    {
        std::lock_guard<std::mutex> guard (lock);
        clients.push_back ({ client.get(), client });

        if (running || stopping)
            return;

        // A thread that ended when its last client went has nothing left to do but return.
        if (thread.joinable())
            thread.join();

        running = true;
        thread = std::thread ([this] { run(); });
    }

    void remove (const Client* client)
    {
        std::lock_guard<std::mutex> guard (lock);
        clients.erase (std::remove_if (clients.begin(), clients.end(), [client] (const Entry& e) { return e.key == client; }),
                       clients.end());
    }

private:
    struct Entry
    {
        const Client* key;
        std::weak_ptr<Client> client;
    };

    void run()
    {
        threads::setCurrentThreadName ("Lyrebend courier");
        std::vector<std::weak_ptr<Client>> snapshot;
        std::unique_lock<std::mutex> guard (lock);

        while (! stopping)
        {
            changed.wait_for (guard, std::chrono::milliseconds (periodMs), [this] { return stopping; });
            if (stopping)
                break;

            if (clients.empty())
            {
                running = false;   // the next client starts it again
                return;
            }

            snapshot.clear();
            for (const auto& entry : clients)
                snapshot.push_back (entry.client);

            // Posted without the courier's lock: a client's last owner may be this snapshot.
            guard.unlock();
            for (auto& weak : snapshot)
                if (auto client = weak.lock())
                    postIfFlagged (client);
            snapshot.clear();
            guard.lock();
        }

        running = false;
    }

    std::mutex lock;
    std::condition_variable changed;
    std::vector<Entry> clients;
    std::thread thread;
    bool running = false, stopping = false;
};

void MessageThreadCourier::postIfFlagged (const std::shared_ptr<Client>& client)
{
    // One post at a time: a flag raised while one waits is left for the next look, and the post
    // under way already sees what it stands for.
    if (client->posted.load (std::memory_order_acquire) || ! client->flagged.exchange (false, std::memory_order_acq_rel))
        return;

    client->posted.store (true, std::memory_order_release);
    std::weak_ptr<Client> weak = client;
    const bool sent = juce::MessageManager::callAsync ([weak]
    {
        if (auto c = weak.lock())
        {
            c->posted.store (false, std::memory_order_release);
            c->deliver();
        }
    });

    if (! sent)
        client->posted.store (false, std::memory_order_release);   // no message loop: nothing to deliver to
}

void MessageThreadCourier::add (const std::shared_ptr<Client>& client)   { Thread::instance().add (client); }
void MessageThreadCourier::remove (const Client* client)                   { Thread::instance().remove (client); }
}
