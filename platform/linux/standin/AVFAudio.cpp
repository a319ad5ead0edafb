#include "AVFAudio.h"
#include "ComponentRegistry.h"
#include "diagnostics/Threads.h"

#include <condition_variable>
#include <list>
#include <mutex>
#include <thread>

//==============================================================================
namespace
{
// Instantiations complete on worker threads of their own, as the real platform completes them
// on a queue of its choosing. Every thread is joined: finished ones when the next one starts,
// the rest when someone waits for them or when the process ends.
class InstantiationThreads
{
public:
    static InstantiationThreads& instance()
    {
        static InstantiationThreads threads;
        return threads;
    }

    ~InstantiationThreads() { waitForAll(); }

    void start (std::function<void()> work)
    {
        std::lock_guard<std::mutex> guard (lock);
        reapFinishedLocked();

        running.emplace_back();
        auto slot = std::prev (running.end());
        ++pending;

        slot->thread = std::thread ([this, slot, work = std::move (work)]() mutable
        {
            lyrebend::threads::setCurrentThreadName ("Lyrebend load");
            work();
            work = nullptr;   // whatever the work held (a loader, a unit) goes before anyone is told

            std::lock_guard<std::mutex> g (lock);
            slot->finished = true;
            --pending;
            changed.notify_all();
        });
    }

    void waitForAll()
    {
        std::unique_lock<std::mutex> guard (lock);
        changed.wait (guard, [this] { return pending == 0; });
        reapFinishedLocked();
    }

    int pendingCount()
    {
        std::lock_guard<std::mutex> guard (lock);
        return pending;
    }

private:
    struct Worker
    {
        std::thread thread;
        bool finished = false;
    };

    void reapFinishedLocked()
    {
        for (auto it = running.begin(); it != running.end();)
        {
            if (it->finished && it->thread.get_id() != std::this_thread::get_id())
            {
                it->thread.join();   // returns at once: the work is over
                it = running.erase (it);
            }
            else
            {
                ++it;
            }
        }
    }

    std::mutex lock;
    std::condition_variable changed;
    std::list<Worker> running;
    int pending = 0;
};
}

void AVAudioUnit::instantiateWithComponentDescription (const AudioComponentDescription& description,
                                                      AudioComponentInstantiationOptions,
                                                      CompletionHandler completionHandler)
{
    auto factory = platform::ComponentRegistry::instance().factoryFor (description);

    InstantiationThreads::instance().start ([description, factory = std::move (factory),
                                             handler = std::move (completionHandler)]
    {
        std::shared_ptr<AVAudioUnit> unit;
        std::shared_ptr<NSError> error;

        if (! factory)
        {
            error = NSError::errorWithDomain (NSOSStatusErrorDomain, -3000 /* invalid component */,
                                              { { NSLocalizedDescriptionKey, "No component matches "
                                                  + platform::fourCharCodeString (description.componentType) + " "
                                                  + platform::fourCharCodeString (description.componentSubType) + " "
                                                  + platform::fourCharCodeString (description.componentManufacturer) } });
        }
        else if (auto created = factory (description, &error))
        {
            unit = std::make_shared<AVAudioUnit> (std::move (created));
            error = nullptr;
        }
        else if (error == nullptr)
        {
            error = NSError::errorWithDomain (NSOSStatusErrorDomain, -1, { { NSLocalizedDescriptionKey, "Instantiation failed" } });
        }

        if (handler)
            handler (std::move (unit), std::move (error));
    });
}

void platform::waitForPendingInstantiations()
{
    InstantiationThreads::instance().waitForAll();
}

int platform::pendingInstantiationCount()
{
    return InstantiationThreads::instance().pendingCount();
}
