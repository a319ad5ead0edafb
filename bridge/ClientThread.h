// One named thread per process that serves registered clients every period (at once when poked),
// holding them weakly: it runs while any client is registered, ends when the last one goes, starts
// again with the next, and is told and joined when the module unloads or the process exits. The
// loader's watch and the processor's courier are two of these.
#pragma once

#include "diagnostics/Threads.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace lyrebend
{
template <typename Client>
class ClientThread
{
public:
    // `serve` runs on the thread, for each client alive, without the thread's lock.
    ClientThread (const char* nameToUse, std::chrono::milliseconds periodToUse, std::function<void (Client&)> serveToUse)
        : name (nameToUse), period (periodToUse), serve (std::move (serveToUse))
    {
    }

    // Module unload or process exit: the thread waits on nothing but its own tick.
    ~ClientThread()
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
        if (thread.joinable() && thread.get_id() != std::this_thread::get_id())
            thread.join();
        else if (thread.joinable())
            thread.detach();

        running = true;
        thread = std::thread ([this] { run(); });
    }

    void remove (const Client* client)
    {
        std::lock_guard<std::mutex> guard (lock);
        clients.erase (std::remove_if (clients.begin(), clients.end(), [client] (const Entry& e) { return e.key == client; }),
                       clients.end());
    }

    // Serve now rather than at the next tick. Any thread but the audio thread.
    void poke()
    {
        std::lock_guard<std::mutex> guard (lock);
        poked = true;
        changed.notify_all();
    }

private:
    struct Entry
    {
        const Client* key;
        std::weak_ptr<Client> client;
    };

    void run()
    {
        threads::setCurrentThreadName (name);
        std::vector<std::weak_ptr<Client>> snapshot;
        std::unique_lock<std::mutex> guard (lock);

        while (! stopping)
        {
            changed.wait_for (guard, period, [this] { return stopping || poked; });
            poked = false;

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

            // Served without the lock: a client may take its time, or go (its last owner being
            // this snapshot) and unregister itself.
            guard.unlock();
            for (auto& weak : snapshot)
                if (auto client = weak.lock())
                    serve (*client);
            snapshot.clear();
            guard.lock();
        }

        running = false;
    }

    const char* name;
    const std::chrono::milliseconds period;
    const std::function<void (Client&)> serve;
    std::mutex lock;
    std::condition_variable changed;
    std::vector<Entry> clients;
    std::thread thread;
    bool running = false, stopping = false, poked = false;
};
}
