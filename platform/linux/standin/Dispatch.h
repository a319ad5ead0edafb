// libdispatch, as far as Lyrebend uses it: the main queue (JUCE's message thread) and semaphores
// with a time-out. Component modules get the main queue's asynchronous calls (dispatch_async,
// dispatch_after, dispatch_time) from their host; see AudioComponentModule.h.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

using dispatch_block_t = std::function<void()>;
using dispatch_time_t = std::uint64_t;

constexpr dispatch_time_t DISPATCH_TIME_NOW = 0;
constexpr dispatch_time_t DISPATCH_TIME_FOREVER = ~dispatch_time_t (0);
constexpr std::int64_t NSEC_PER_SEC = 1000000000LL;

struct dispatch_queue_s;
using dispatch_queue_t = dispatch_queue_s*;

dispatch_queue_t dispatch_get_main_queue();

// Runs the block on the queue and waits for it. Like the real call, dispatching synchronously to
// the main queue from the main thread would deadlock; callers check the thread first.
void dispatch_sync (dispatch_queue_t queue, const dispatch_block_t& block);
void dispatch_async (dispatch_queue_t queue, dispatch_block_t block);
// Runs the block on the queue no earlier than `when` (see dispatch_time).
void dispatch_after (dispatch_time_t when, dispatch_queue_t queue, dispatch_block_t block);

// A point in time: `when` (DISPATCH_TIME_NOW: now) plus delta nanoseconds.
dispatch_time_t dispatch_time (dispatch_time_t when, std::int64_t delta);

struct dispatch_semaphore_s;
using dispatch_semaphore_t = std::shared_ptr<dispatch_semaphore_s>;

dispatch_semaphore_t dispatch_semaphore_create (long value);
long dispatch_semaphore_signal (const dispatch_semaphore_t& semaphore);
// 0 when the semaphore was taken, non-zero when the time-out passed first.
long dispatch_semaphore_wait (const dispatch_semaphore_t& semaphore, dispatch_time_t timeout);
