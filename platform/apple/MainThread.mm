// The main thread over Apple's main queue.
#include "Natives.h"

bool platform::MainThread::isCurrent()
{
    return [::NSThread isMainThread];
}

void platform::MainThread::run (const std::function<void()>& work)
{
    if (! work)
        return;

    if ([::NSThread isMainThread])
    {
        work();
        return;
    }

    // The block runs before this returns, so it may use the caller's function where it lies.
    const std::function<void()>* pending = &work;
    ::dispatch_sync (::dispatch_get_main_queue(), ^{ (*pending)(); });
}

void platform::MainThread::runLater (std::function<void()> work)
{
    if (! work)
        return;

    // Moved once into shared storage that the block keeps until it has run.
    auto pending = std::make_shared<std::function<void()>> (std::move (work));
    ::dispatch_async (::dispatch_get_main_queue(), ^{ (*pending)(); });
}
