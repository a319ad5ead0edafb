// The seam: the platform's main thread (the host's message thread, where all view work runs), in
// the shape the product needs rather than a framework's: is this it, run work there and wait, run
// work there later. On Apple it is the main queue; on Linux JUCE's message thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

namespace platform
{
class MainThread
{
public:
    static bool isCurrent();

    // Runs the work there and returns when it has run; on the main thread, at once. A caller that
    // the main thread itself waits for must not use it.
    static void run (const std::function<void()>& work);

    // Runs the work there later, never inside this call.
    static void runLater (std::function<void()> work);

    // Lets the object go on the main thread (views and their controllers are main-thread objects):
    // at once there, else later there.
    template <typename Object>
    static void release (std::shared_ptr<Object> object)
    {
        if (object == nullptr)
            return;
        if (isCurrent())
        {
            object = nullptr;
            return;
        }
        runLater ([held = std::move (object)]() mutable { held = nullptr; });
    }

    // Runs the work there later and waits for it at most `timeout`: false when it has not run by
    // then (it still runs when the main thread comes to it). Never waits for itself on the main thread.
    static bool runLaterAndWait (std::function<void()> work, std::chrono::milliseconds timeout)
    {
        if (isCurrent())
        {
            work();
            return true;
        }

        struct Done
        {
            std::mutex lock;
            std::condition_variable signal;
            bool ran = false;
        };

        auto done = std::make_shared<Done>();
        runLater ([work = std::move (work), done]
        {
            work();
            std::lock_guard<std::mutex> guard (done->lock);
            done->ran = true;
            done->signal.notify_all();
        });

        std::unique_lock<std::mutex> guard (done->lock);
        return done->signal.wait_for (guard, timeout, [&] { return done->ran; });
    }
};
}
