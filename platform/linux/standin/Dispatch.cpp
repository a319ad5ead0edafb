/*
 * Implements the libdispatch calls on JUCE's message thread, and counting semaphores on a mutex
 * and condition variable. dispatch_sync and dispatch_async run a block on the calling thread when
 * no MessageManager exists, and otherwise hand it to the message thread. dispatch_after turns its
 * time into a steady_clock point and files the block with a singleton timer object. That object is
 * only touched from the message thread, so it needs no lock. A dispatch_time_t other than NOW or
 * FOREVER counts steady_clock nanoseconds since that clock's epoch; dispatch_time makes such
 * values, and dispatch_after and dispatch_semaphore_wait read them back.
 */
#include "Dispatch.h"

#include <juce_events/juce_events.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>

struct dispatch_queue_s {};

// Every call here ignores its queue argument, so this address only has to be something callers can
// pass. The static local gives one address for the whole process.
dispatch_queue_t dispatch_get_main_queue()
{
    static dispatch_queue_s mainQueue;
    return &mainQueue;
}

void dispatch_sync (dispatch_queue_t, const dispatch_block_t& block)
{
    if (! block)
        return;

    auto* mm = juce::MessageManager::getInstanceWithoutCreating();
    if (mm == nullptr || mm->isThisTheMessageThread())
    {
        block();   // no message thread to hop to, or already on it
        return;
    }

    // callFunctionOnMessageThread waits until the function has run, so the caller's block is still
    // alive when it is called through this pointer.
    mm->callFunctionOnMessageThread ([] (void* userData) -> void*
                                     {
                                         (*static_cast<const dispatch_block_t*> (userData))();
                                         return nullptr;
                                     },
                                     const_cast<dispatch_block_t*> (&block));
}

void dispatch_async (dispatch_queue_t, dispatch_block_t block)
{
    if (! block)
        return;

    // No message thread in this process (a plain test, a command-line tool): as dispatch_sync,
    // the block runs here, rather than wait in a queue nobody empties.
    if (juce::MessageManager::getInstanceWithoutCreating() == nullptr)
    {
        block();
        return;
    }

    juce::MessageManager::callAsync (std::move (block));
}

namespace
{
// Blocks waiting for their time on the message thread, under one timer. Deleted when JUCE shuts
// down, with whatever had not run yet: nothing is left behind.
class MainQueueTimers : private juce::Timer,
                        public juce::DeletedAtShutdown
{
public:
    using Clock = std::chrono::steady_clock;

    // Stops the timer so no callback reaches a half-destroyed object, and resets the singleton
    // pointer. Blocks still pending are destroyed with the map, unrun.
    ~MainQueueTimers() override
    {
        stopTimer();
        clearSingletonInstance();
    }

    // The multimap keeps blocks ordered by due time, with equal times in insertion order. The
    // timer is then restarted for the earliest block, which may be the new one.
    void add (Clock::time_point due, dispatch_block_t block)
    {
        pending.emplace (due, std::move (block));
        startForNext();
    }

    JUCE_DECLARE_SINGLETON_SINGLETHREADED (MainQueueTimers, false)

private:
    void startForNext()
    {
        if (pending.empty())
        {
            stopTimer();
            return;
        }

        // Rounding up keeps the timer from firing before the earliest due time: 2.3 ms left gives
        // 3 ms. The clamp turns an overdue or zero wait into 1 ms and caps long waits at 2^30 ms.
        // After such a capped wait, the callback finds nothing due and starts the timer again.
        const auto wait = std::chrono::ceil<std::chrono::milliseconds> (pending.begin()->first - Clock::now()).count();
        startTimer ((int) std::clamp<long long> (wait, 1, 1 << 30));
    }

    void timerCallback() override
    {
        const auto now = Clock::now();
        std::vector<dispatch_block_t> due;

        // All due blocks are taken out before any of them runs. A block that calls add while
        // running therefore cannot disturb this loop.
        while (! pending.empty() && pending.begin()->first <= now)
        {
            due.push_back (std::move (pending.begin()->second));
            pending.erase (pending.begin());
        }

        // The timer is set for what remains before the blocks run. If a running block adds
        // another, add restarts the timer for it.
        startForNext();

        for (auto& block : due)
            block();   // may add more
    }

    std::multimap<Clock::time_point, dispatch_block_t> pending;
};

JUCE_IMPLEMENT_SINGLETON (MainQueueTimers)
}

void dispatch_after (dispatch_time_t when, dispatch_queue_t, dispatch_block_t block)
{
    // FOREVER means never, so the block is dropped.
    if (! block || when == DISPATCH_TIME_FOREVER)
        return;

    const auto due = when == DISPATCH_TIME_NOW ? MainQueueTimers::Clock::now()
                                               : MainQueueTimers::Clock::time_point (std::chrono::nanoseconds (when));

    // Scheduling always happens on the message thread, which keeps the timer map single-threaded.
    // When getInstance gives no object, the block is dropped.
    auto schedule = [due, block = std::move (block)]() mutable
    {
        if (auto* timers = MainQueueTimers::getInstance())
            timers->add (due, std::move (block));
    };

    if (juce::MessageManager::existsAndIsCurrentThread())
        schedule();
    else
        juce::MessageManager::callAsync (std::move (schedule));
}

dispatch_time_t dispatch_time (dispatch_time_t when, std::int64_t delta)
{
    if (when == DISPATCH_TIME_FOREVER)
        return DISPATCH_TIME_FOREVER;

    const auto base = when == DISPATCH_TIME_NOW
                        ? (dispatch_time_t) std::chrono::duration_cast<std::chrono::nanoseconds> (
                              std::chrono::steady_clock::now().time_since_epoch()).count()
                        : when;
    // A negative delta is subtracted as a positive magnitude, so no negative value is converted to
    // unsigned. For example, base 1000 with delta -300 gives 700.
    return delta < 0 ? base - (dispatch_time_t) (-delta) : base + (dispatch_time_t) delta;
}

struct dispatch_semaphore_s
{
    std::mutex lock;
    std::condition_variable signalled;
    long count = 0;
};

dispatch_semaphore_t dispatch_semaphore_create (long value)
{
    // A negative starting count is refused with nullptr.
    if (value < 0)
        return nullptr;
    auto s = std::make_shared<dispatch_semaphore_s>();
    s->count = value;
    return s;
}

long dispatch_semaphore_signal (const dispatch_semaphore_t& semaphore)
{
    // A null semaphore is ignored, and the call still answers 0.
    if (semaphore == nullptr)
        return 0;
    std::lock_guard<std::mutex> guard (semaphore->lock);
    ++semaphore->count;
    // Each signal adds one unit and wakes at most one waiter to take it.
    semaphore->signalled.notify_one();
    return 0;
}

long dispatch_semaphore_wait (const dispatch_semaphore_t& semaphore, dispatch_time_t timeout)
{
    // A null semaphore answers as if the time-out had passed.
    if (semaphore == nullptr)
        return 1;

    std::unique_lock<std::mutex> guard (semaphore->lock);
    auto available = [&] { return semaphore->count > 0; };

    // Passing the predicate means spurious wake-ups and units taken by other waiters send the
    // thread back to waiting.
    if (timeout == DISPATCH_TIME_FOREVER)
        semaphore->signalled.wait (guard, available);
    else
        semaphore->signalled.wait_until (guard, std::chrono::steady_clock::time_point (std::chrono::nanoseconds (timeout)), available);

    // After a time-out the count may still be 0; it is left unchanged and 1 is returned.
    if (! available())
        return 1;

    --semaphore->count;
    return 0;
}
