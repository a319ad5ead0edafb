#include "LoaderWatch.h"
#include "LyrebendAULoader.h"
#include "diagnostics/Threads.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace lyrebend
{
namespace
{
class Watch
{
public:
    static Watch& instance()
    {
        static Watch watch;
        return watch;
    }

    // Module unload or process exit: the thread is told and joined (it never waits on anything
    // but its own tick).
    ~Watch()
    {
        std::unique_lock<std::mutex> guard (lock);
        stopping = true;
        changed.notify_all();
        guard.unlock();

        if (thread.joinable() && thread.get_id() != std::this_thread::get_id())
            thread.join();
    }

    void add (const std::shared_ptr<LyrebendAULoader>& loader)
    {
        std::lock_guard<std::mutex> guard (lock);
        loaders.push_back ({ loader.get(), loader });

        if (running || stopping)
            return;

        // A thread that ended when its last loader went has nothing left to do but return.
        if (thread.joinable() && thread.get_id() != std::this_thread::get_id())
            thread.join();
        else if (thread.joinable())
            thread.detach();

        running = true;
        thread = std::thread ([this] { run(); });
    }

    void remove (const LyrebendAULoader* loader)
    {
        std::lock_guard<std::mutex> guard (lock);
        loaders.erase (std::remove_if (loaders.begin(), loaders.end(), [loader] (const Entry& e) { return e.key == loader; }),
                       loaders.end());
    }

    void poke()
    {
        std::lock_guard<std::mutex> guard (lock);
        poked = true;
        changed.notify_all();
    }

private:
    struct Entry
    {
        const LyrebendAULoader* key;
        std::weak_ptr<LyrebendAULoader> loader;
    };

    void run()
    {
        threads::setCurrentThreadName ("Lyrebend watch");
        std::vector<std::weak_ptr<LyrebendAULoader>> snapshot;
        std::unique_lock<std::mutex> guard (lock);

        while (! stopping)
        {
            changed.wait_for (guard, std::chrono::milliseconds (LoaderWatch::periodMs), [this] { return stopping || poked; });
            poked = false;

            if (stopping)
                break;

            if (loaders.empty())
            {
                running = false;   // the next loader starts it again
                return;
            }

            snapshot.clear();
            for (const auto& entry : loaders)
                snapshot.push_back (entry.loader);

            // Loaders are served without the watch's lock: one may load an instrument, or go
            // (its last owner being this snapshot) and unregister itself.
            guard.unlock();
            for (auto& weak : snapshot)
                if (auto loader = weak.lock())
                    loader->serviceDeferredWork();
            snapshot.clear();
            guard.lock();
        }

        running = false;
    }

    std::mutex lock;
    std::condition_variable changed;
    std::vector<Entry> loaders;
    std::thread thread;
    bool running = false, stopping = false, poked = false;
};
}

void LoaderWatch::add (const std::shared_ptr<LyrebendAULoader>& loader)   { Watch::instance().add (loader); }
void LoaderWatch::remove (const LyrebendAULoader* loader)                   { Watch::instance().remove (loader); }
void LoaderWatch::poke()                                                    { Watch::instance().poke(); }
}
