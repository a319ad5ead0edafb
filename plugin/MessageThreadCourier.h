// What threads that may not post to the message thread (the audio thread, an instrument's own
// threads) can only flag, one thread per process ("Lyrebend courier") carries there: every few
// milliseconds it looks at each registered flag and posts one call for each that is set.
//
// Nothing is posted while nothing is flagged. A host that runs our message loop from its own run
// loop (JUCE 8's VST3 wrapper joins it as soon as an instance exists) must not find a message of
// ours waiting at the moment it drops an instance: JUCE's hosting, for one, then calls our handler
// through an object it has already freed. A poll on the message thread would keep one waiting
// every few milliseconds.
#pragma once

#include <atomic>
#include <memory>

namespace lyrebend
{
class MessageThreadCourier
{
public:
    class Client : public std::enable_shared_from_this<Client>
    {
    public:
        virtual ~Client() = default;

        // Any thread, the audio thread too: stores and nothing else.
        void flag() noexcept { flagged.store (true, std::memory_order_release); }

    protected:
        // The message thread, once per post; a flag raised meanwhile brings another.
        virtual void deliver() = 0;

    private:
        friend class MessageThreadCourier;
        std::atomic<bool> flagged { false };
        std::atomic<bool> posted { false };
    };

    // Control threads. The courier holds clients weakly; its thread runs while any is registered.
    static void add (const std::shared_ptr<Client>& client);
    static void remove (const Client* client);

    // A flag raised with no message loop in the process is dropped: nothing would ever deliver it.
    static constexpr int periodMs = 10;

    // The courier's thread, for each client registered.
    static void postIfFlagged (Client& client);
};
}
