#include "AVFAudio.h"
#include "ComponentRegistry.h"
#include "diagnostics/Threads.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <list>
#include <mutex>
#include <thread>

//==============================================================================
namespace
{
// Instantiations complete on worker threads of their own, as the real platform completes them
// on a queue of its choosing. Finished threads are joined when the next one starts, the rest when
// someone waits for them or when the process ends (or the plug-in is unloaded). That last wait has
// a deadline: an instrument whose instantiation never returns must not keep a host from quitting.
// What a thread touches after its work lives in shared state, so one that was let go harmlessly
// outlives this object.
class InstantiationThreads
{
public:
    static constexpr int teardownDeadlineMs = 3000;

    static InstantiationThreads& instance()
    {
        static InstantiationThreads threads;
        return threads;
    }

    ~InstantiationThreads()
    {
        if (waitForAll (std::chrono::milliseconds (teardownDeadlineMs)))
            return;

        std::lock_guard<std::mutex> guard (state->lock);
        for (auto& worker : state->running)
            if (worker.thread.joinable())
                worker.thread.detach();

        std::fprintf (stderr, "Lyrebend: %d instrument instantiation(s) did not return within %d ms; not waiting for them\n",
                      state->pending, teardownDeadlineMs);
    }

    void start (std::function<void()> work)
    {
        std::lock_guard<std::mutex> guard (state->lock);
        reapFinishedLocked();

        state->running.emplace_back();
        auto slot = std::prev (state->running.end());
        ++state->pending;

        slot->thread = std::thread ([shared = state, slot, work = std::move (work)]() mutable
        {
            lyrebend::threads::setCurrentThreadName ("Lyrebend load");
            work();
            work = nullptr;   // whatever the work held (a loader, a unit) goes before anyone is told

            std::lock_guard<std::mutex> g (shared->lock);
            slot->finished = true;
            --shared->pending;
            shared->changed.notify_all();
        });
    }

    // True when every instantiation has returned within the time-out.
    bool waitForAll (std::chrono::milliseconds timeout = std::chrono::milliseconds::max())
    {
        std::unique_lock<std::mutex> guard (state->lock);
        const auto done = [this] { return state->pending == 0; };

        if (timeout == std::chrono::milliseconds::max())
            state->changed.wait (guard, done);
        else if (! state->changed.wait_for (guard, timeout, done))
            return false;

        reapFinishedLocked();
        return true;
    }

private:
    struct Worker
    {
        std::thread thread;
        bool finished = false;
    };

    struct State
    {
        std::mutex lock;
        std::condition_variable changed;
        std::list<Worker> running;
        int pending = 0;
    };

    void reapFinishedLocked()
    {
        for (auto it = state->running.begin(); it != state->running.end();)
        {
            if (it->finished && it->thread.get_id() != std::this_thread::get_id())
            {
                it->thread.join();   // returns at once: the work is over
                it = state->running.erase (it);
            }
            else
            {
                ++it;
            }
        }
    }

    std::shared_ptr<State> state = std::make_shared<State>();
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

bool platform::waitForPendingInstantiations (std::chrono::milliseconds timeout)
{
    return InstantiationThreads::instance().waitForAll (timeout);
}
