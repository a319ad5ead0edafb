// The host services every accepted component module gets (see AudioComponentModule.h): the main
// queue, which here is JUCE's message thread.
#include "ComponentModules.h"
#include "Dispatch.h"

#include <algorithm>
#include <limits>
#include <memory>

namespace platform
{
namespace
{
// A module's work, run once: on the main queue, or, when the main queue lets it go unrun (no
// message thread, or shutting down), told so from wherever that happens so the module can free it.
class ModuleWork
{
public:
    ModuleWork (LyrebendModuleWork workToRun, void* contextToPass) : work (workToRun), context (contextToPass) {}

    ~ModuleWork()
    {
        if (work != nullptr)
            work (context, false);
    }

    void run()
    {
        auto w = work;
        work = nullptr;
        w (context, true);
    }

private:
    LyrebendModuleWork work;
    void* context;
};

void mainQueueAsync (LyrebendModuleWork work, void* context)
{
    if (work == nullptr)
        return;

    auto pending = std::make_shared<ModuleWork> (work, context);
    dispatch_async (dispatch_get_main_queue(), [pending] { pending->run(); });
}

void mainQueueAfter (UInt64 delayNanoseconds, LyrebendModuleWork work, void* context)
{
    if (work == nullptr)
        return;

    const auto delay = (std::int64_t) std::min<UInt64> (delayNanoseconds, (UInt64) std::numeric_limits<std::int64_t>::max() / 2);
    auto pending = std::make_shared<ModuleWork> (work, context);
    dispatch_after (dispatch_time (DISPATCH_TIME_NOW, delay), dispatch_get_main_queue(), [pending] { pending->run(); });
}

bool isMainThread()
{
    return NSThread::isMainThread();
}

const LyrebendComponentModuleHost host { sizeof (LyrebendComponentModuleHost), mainQueueAsync, mainQueueAfter, isMainThread };
}

const LyrebendComponentModuleHost& componentModuleHost() noexcept
{
    return host;
}
}
