// The main thread over the stand-in's: JUCE's message thread is its main queue.
#include "platform/MainThread.h"

#include "standin/Dispatch.h"
#include "standin/Foundation.h"

namespace platform
{
bool MainThread::isCurrent()
{
    return ::NSThread::isMainThread();
}

void MainThread::run (const std::function<void()>& work)
{
    if (isCurrent())
        work();
    else
        ::dispatch_sync (::dispatch_get_main_queue(), work);
}

void MainThread::runLater (std::function<void()> work)
{
    ::dispatch_async (::dispatch_get_main_queue(), std::move (work));
}
}
