// The seam: libdispatch, as far as the product uses it: the main queue and semaphores with a
// time-out (see Foundation.h for the conventions). Blocks are std::function here.
#pragma once

#include "Platform.h"

#include <cstdint>
#include <functional>
#include <memory>

// On Apple, DISPATCH_TIME_NOW, DISPATCH_TIME_FOREVER and NSEC_PER_SEC are libdispatch's macros,
// which CoreFoundation brings into every file that includes AudioToolbox: they are used as they
// are there (same values), so write them unqualified.
#if LYREBEND_PLATFORM_APPLE
 #include <dispatch/dispatch.h>
#endif

namespace apple
{
using dispatch_block_t = std::function<void()>;
using dispatch_time_t = std::uint64_t;

#if ! LYREBEND_PLATFORM_APPLE
constexpr dispatch_time_t DISPATCH_TIME_NOW = 0;
constexpr dispatch_time_t DISPATCH_TIME_FOREVER = ~dispatch_time_t (0);
constexpr std::int64_t NSEC_PER_SEC = 1000000000LL;
#endif

// DISPATCH_TIME_NOW and NSEC_PER_SEC under names no platform macro takes, for code that must
// compile in both configurations.
constexpr dispatch_time_t dispatchTimeNow = 0;
constexpr std::int64_t nanosecondsPerSecond = 1000000000LL;

struct dispatch_queue_s;
using dispatch_queue_t = dispatch_queue_s*;

dispatch_queue_t dispatch_get_main_queue();

// Runs the block on the queue and waits for it. Dispatching synchronously to the main queue from
// the main thread deadlocks, as the real call does: callers check the thread first.
void dispatch_sync (dispatch_queue_t queue, const dispatch_block_t& block);
void dispatch_async (dispatch_queue_t queue, dispatch_block_t block);

// A point in time: `when` (DISPATCH_TIME_NOW: now) plus delta nanoseconds.
dispatch_time_t dispatch_time (dispatch_time_t when, std::int64_t delta);

struct dispatch_semaphore_s;
using dispatch_semaphore_t = std::shared_ptr<dispatch_semaphore_s>;

dispatch_semaphore_t dispatch_semaphore_create (long value);
long dispatch_semaphore_signal (const dispatch_semaphore_t& semaphore);
// 0 when the semaphore was taken, non-zero when the time-out passed first.
long dispatch_semaphore_wait (const dispatch_semaphore_t& semaphore, dispatch_time_t timeout);
}
