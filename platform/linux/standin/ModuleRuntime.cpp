// A component module's side of the host services (see AudioComponentModule.h): its main queue and
// main thread are its host's, reached through the table the host connected. Compiled into every
// module (lyrebend_unit_sdk), never into a host.
#include "AudioComponentModule.h"
#include "Dispatch.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>

namespace
{
std::atomic<const LyrebendComponentModuleHost*> connectedHost { nullptr };

// The host's table, when it is connected and has the field that ends at fieldEnd.
const LyrebendComponentModuleHost* hostWith (std::size_t fieldEnd)
{
    const auto* host = connectedHost.load (std::memory_order_acquire);
    return host != nullptr && host->size >= fieldEnd ? host : nullptr;
}

#define LYREBEND_HOST_FIELD_END(field) (offsetof (LyrebendComponentModuleHost, field) + sizeof (LyrebendComponentModuleHost::field))

void runBlock (void* context, bool run)
{
    std::unique_ptr<dispatch_block_t> block (static_cast<dispatch_block_t*> (context));
    if (run && *block)
        (*block)();
}

std::uint64_t now()
{
    return (std::uint64_t) std::chrono::duration_cast<std::chrono::nanoseconds> (
        std::chrono::steady_clock::now().time_since_epoch()).count();
}
}

void platform::connectComponentModuleHost (const LyrebendComponentModuleHost* host)
{
    connectedHost.store (host, std::memory_order_release);
}

struct dispatch_queue_s {};

dispatch_queue_t dispatch_get_main_queue()
{
    static dispatch_queue_s mainQueue;
    return &mainQueue;
}

dispatch_time_t dispatch_time (dispatch_time_t when, std::int64_t delta)
{
    if (when == DISPATCH_TIME_FOREVER)
        return DISPATCH_TIME_FOREVER;

    const auto base = when == DISPATCH_TIME_NOW ? now() : when;
    return delta < 0 ? base - (dispatch_time_t) (-delta) : base + (dispatch_time_t) delta;
}

void dispatch_async (dispatch_queue_t, dispatch_block_t block)
{
    const auto* host = hostWith (LYREBEND_HOST_FIELD_END (mainQueueAsync));
    if (! block || host == nullptr || host->mainQueueAsync == nullptr)
        return;   // no main queue: nothing would ever run it

    host->mainQueueAsync (runBlock, new dispatch_block_t (std::move (block)));
}

void dispatch_after (dispatch_time_t when, dispatch_queue_t, dispatch_block_t block)
{
    const auto* host = hostWith (LYREBEND_HOST_FIELD_END (mainQueueAfter));
    if (! block || when == DISPATCH_TIME_FOREVER || host == nullptr || host->mainQueueAfter == nullptr)
        return;

    const auto at = when == DISPATCH_TIME_NOW ? now() : when;
    const auto current = now();
    host->mainQueueAfter (at > current ? at - current : 0, runBlock, new dispatch_block_t (std::move (block)));
}

bool NSThread::isMainThread()
{
    const auto* host = hostWith (LYREBEND_HOST_FIELD_END (isMainThread));
    return host != nullptr && host->isMainThread != nullptr && host->isMainThread();
}
