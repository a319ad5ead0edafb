// Where a load stands, and who waits for it to end. One value read by every thread without a lock;
// every change is made from the state it expects (a failed render, an invalidated instance and a
// cleanup may come at any moment), so none overwrites another. The counters of loads and
// operations are the owner's, under its lock.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace lyrebend
{
enum class LoadState : unsigned char
{
    empty,           // nothing loaded: at first, after a cleanup
    instantiating,   // a load started; the instrument is being made
    configuring,     // its unit taken and being configured (a load, or a prepare in place)
    ready,           // rendering
    unready,         // the unit refused its configuration; kept, not rendered
    stalled,         // the unit failed renders in a row, or its instance was invalidated
    failed           // the instantiation failed; no unit of that load
};

class LoadStates
{
public:
    LoadState current() const noexcept { return state.load (std::memory_order_seq_cst); }
    void set (LoadState next) noexcept { state.store (next, std::memory_order_seq_cst); }
    // From `from` to `to`, unless another thread moved it first. Any thread.
    bool move (LoadState from, LoadState to) noexcept
    {
        return state.compare_exchange_strong (from, to, std::memory_order_seq_cst, std::memory_order_seq_cst);
    }

    // How far loading came: a unit taken shows 0.7 until it is ready, also when it stopped there.
    float progress() const noexcept;

    // An instantiation or a configuration is under way, or its end is not yet announced.
    bool isLoading() const noexcept;

    // Under the owner's lock. A load or a cleanup makes every earlier load stale.
    std::uint64_t generation() const noexcept { return loadGeneration; }
    std::uint64_t nextGeneration() noexcept { return ++loadGeneration; }
    // A load or reconfiguration starts: only the latest one's end settles the loader.
    std::uint64_t startOperation() noexcept;
    bool isLatest (std::uint64_t generation, std::uint64_t operation) const noexcept
    {
        return generation == loadGeneration && operation == operationSerial;
    }

    // The end of an operation (under the owner's lock), or of all of them (a cleanup). Waiters
    // hear of it once settled() is called, with the owner's lock let go.
    void markSettled (std::uint64_t operation) noexcept { settledOperation.store (operation, std::memory_order_release); }
    void markAllSettled() noexcept { markSettled (inFlightOperation.load (std::memory_order_acquire)); }
    void settled();

    // Waits while a load is under way, at most for the time-out. True when ready afterwards.
    bool waitForLoadToFinish (std::chrono::milliseconds timeout);
    // The same for an offline render, once per load, and remembered for the report.
    bool waitForLoadBeforeExport (std::chrono::milliseconds timeout);
    // An offline render began before the instrument was ready since last asked: how long it
    // waited. Any thread.
    bool takeOfflineWait (int& waitedMs) noexcept;

private:
    std::atomic<LoadState> state { LoadState::empty };

    std::uint64_t loadGeneration = 0;
    std::uint64_t operationSerial = 0;
    // The latest operation started, and the latest whose end was announced: they differ while one
    // is under way.
    std::atomic<std::uint64_t> inFlightOperation { 0 }, settledOperation { 0 };

    std::mutex settleLock;
    std::condition_variable settledCondition;

    std::atomic<std::uint64_t> waitedForOperation { 0 };
    std::atomic<int> offlineWaitedMs { 0 };
    std::atomic<bool> offlineStartedBeforeReady { false };
};
}
