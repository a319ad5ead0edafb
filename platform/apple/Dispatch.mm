// The seam's libdispatch over Apple's: the main queue and semaphores with a time-out.
#include "Natives.h"

struct apple::dispatch_queue_s
{
    ::dispatch_queue_t queue;
};

struct apple::dispatch_semaphore_s
{
    ::dispatch_semaphore_t semaphore;
};

apple::dispatch_queue_t apple::dispatch_get_main_queue()
{
    static dispatch_queue_s mainQueue { ::dispatch_get_main_queue() };
    return &mainQueue;
}

void apple::dispatch_sync (dispatch_queue_t queue, const dispatch_block_t& block)
{
    if (queue == nullptr || ! block)
        return;

    // The block runs before this returns, so it may use the caller's function where it lies.
    const dispatch_block_t* work = &block;
    ::dispatch_sync (queue->queue, ^{ (*work)(); });
}

void apple::dispatch_async (dispatch_queue_t queue, dispatch_block_t block)
{
    if (queue == nullptr || ! block)
        return;

    // Moved once into shared storage that the block keeps until it has run.
    auto work = std::make_shared<dispatch_block_t> (std::move (block));
    ::dispatch_async (queue->queue, ^{ (*work)(); });
}

apple::dispatch_time_t apple::dispatch_time (dispatch_time_t when, std::int64_t delta)
{
    // The same clock values as the platform's own: DISPATCH_TIME_NOW is 0 on both sides.
    return ::dispatch_time (when, delta);
}

apple::dispatch_semaphore_t apple::dispatch_semaphore_create (long value)
{
    ::dispatch_semaphore_t semaphore = ::dispatch_semaphore_create (value);

    if (semaphore == nil)
        return nullptr;

    return std::make_shared<dispatch_semaphore_s> (dispatch_semaphore_s { semaphore });
}

long apple::dispatch_semaphore_signal (const dispatch_semaphore_t& semaphore)
{
    return semaphore != nullptr ? ::dispatch_semaphore_signal (semaphore->semaphore) : 0;
}

long apple::dispatch_semaphore_wait (const dispatch_semaphore_t& semaphore, dispatch_time_t timeout)
{
    // A semaphore that could not be made is never taken: the wait gives up at once.
    return semaphore != nullptr ? ::dispatch_semaphore_wait (semaphore->semaphore, timeout) : 1;
}
