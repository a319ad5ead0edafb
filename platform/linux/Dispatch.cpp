// The seam's libdispatch over the stand-in's (JUCE's message thread is the main queue).
#include "platform/Dispatch.h"

#include "standin/Dispatch.h"

namespace apple
{
struct dispatch_queue_s
{
    ::dispatch_queue_t queue;
};

struct dispatch_semaphore_s
{
    ::dispatch_semaphore_t semaphore;
};

dispatch_queue_t dispatch_get_main_queue()
{
    static dispatch_queue_s mainQueue { ::dispatch_get_main_queue() };
    return &mainQueue;
}

void dispatch_sync (dispatch_queue_t queue, const dispatch_block_t& block)
{
    ::dispatch_sync (queue->queue, block);
}

void dispatch_async (dispatch_queue_t queue, dispatch_block_t block)
{
    ::dispatch_async (queue->queue, std::move (block));
}

dispatch_time_t dispatch_time (dispatch_time_t when, std::int64_t delta)
{
    return ::dispatch_time (when, delta);
}

dispatch_semaphore_t dispatch_semaphore_create (long value)
{
    auto semaphore = ::dispatch_semaphore_create (value);
    if (semaphore == nullptr)
        return nullptr;
    return std::make_shared<dispatch_semaphore_s> (dispatch_semaphore_s { std::move (semaphore) });
}

long dispatch_semaphore_signal (const dispatch_semaphore_t& semaphore)
{
    return semaphore != nullptr ? ::dispatch_semaphore_signal (semaphore->semaphore) : 0;
}

long dispatch_semaphore_wait (const dispatch_semaphore_t& semaphore, dispatch_time_t timeout)
{
    return semaphore != nullptr ? ::dispatch_semaphore_wait (semaphore->semaphore, timeout) : 1;
}
}
