/*
 * Turns the shared load state into a progress fraction and a loading flag, and lets threads wait
 * for a load to end. An operation counts as under way from startOperation until markSettled
 * records its number. Waiters sleep on the condition variable until settled() wakes them. An
 * offline render waits at most once per operation and leaves its wait time for takeOfflineWait to
 * report.
 */
#include "LoadStates.h"

namespace lyrebend
{
float LoadStates::progress() const noexcept
{
    switch (current())
    {
        case LoadState::ready:         return 1.0f;
        case LoadState::configuring:
        case LoadState::unready:
        // A unit that was taken but stopped (unready, stalled) stays at 0.7. Empty, instantiating
        // and failed fall through to 0.
        case LoadState::stalled:       return 0.7f;
        case LoadState::empty:
        case LoadState::instantiating:
        case LoadState::failed:        break;
    }
    return 0.0f;
}

bool LoadStates::isLoading() const noexcept
{
    const auto now = current();
    // Still loading while ready if the latest operation's end is unannounced, e.g. in flight 5,
    // settled 4.
    return now == LoadState::instantiating || now == LoadState::configuring
        || settledOperation.load (std::memory_order_acquire) != inFlightOperation.load (std::memory_order_acquire);
}

std::uint64_t LoadStates::startOperation() noexcept
{
    const auto operation = ++operationSerial;
    inFlightOperation.store (operation, std::memory_order_release);
    return operation;
}

void LoadStates::settled()
{
    // Taken and let go so a waiter between its check and its wait cannot miss the news.
    {
        std::lock_guard<std::mutex> settle (settleLock);
    }
    settledCondition.notify_all();
}

bool LoadStates::waitForLoadToFinish (std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> settle (settleLock);
    // Returns on time-out as well; the answer is readiness, not whether the load ended.
    settledCondition.wait_for (settle, timeout, [this] { return ! isLoading(); });
    return current() == LoadState::ready;
}

bool LoadStates::waitForLoadBeforeExport (std::chrono::milliseconds timeout)
{
    if (! isLoading())
        return current() == LoadState::ready;

    // Once per load: an instantiation that hangs must not make every block of an export wait.
    const auto operation = inFlightOperation.load (std::memory_order_acquire);
    // A second call for the same operation returns at once without waiting.
    if (waitedForOperation.exchange (operation, std::memory_order_acq_rel) == operation)
        return current() == LoadState::ready;

    const auto started = std::chrono::steady_clock::now();
    const bool ready = waitForLoadToFinish (timeout);

    // Told by another thread: this one is rendering.
    offlineWaitedMs.store ((int) std::chrono::duration_cast<std::chrono::milliseconds> (std::chrono::steady_clock::now() - started).count(),
                           std::memory_order_relaxed);
    // The release store publishes the relaxed wait time to takeOfflineWait's acquiring exchange.
    offlineStartedBeforeReady.store (true, std::memory_order_release);
    return ready;
}

bool LoadStates::takeOfflineWait (int& waitedMs) noexcept
{
    if (! offlineStartedBeforeReady.exchange (false, std::memory_order_acq_rel))
        return false;
    waitedMs = offlineWaitedMs.load (std::memory_order_relaxed);
    return true;
}
}
