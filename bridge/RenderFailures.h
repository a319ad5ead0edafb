// What failed renders and a lost instance make of the loader: counted on the audio thread
// (atomics only), reported and acted on by the watch thread, which loads the instrument again a
// few times in a row at most before it waits for the host's next prepare.
#pragma once

#include "platform/AudioTypes.h"

#include <atomic>
#include <chrono>
#include <string>

namespace lyrebend
{
class RenderFailures
{
public:
    // Renders that may fail in a row before the instrument is loaded again, and how many times in
    // a row it is loaded again on its own.
    static constexpr int inARowBeforeReload = 8;
    static constexpr int automaticReloadLimit = 3;

    // Audio thread: a render succeeded; one failed (true when it is the one that stops the
    // instrument: the caller makes it so, then asks for a reload).
    void rendered() noexcept { inARow.store (0, std::memory_order_relaxed); }
    bool failed (apple::OSStatus status) noexcept;

    // Any thread: a new load wants nothing of the old failures; a new unit's instance is whole;
    // its instance was lost (the caller made the loader stalled); a reload is wanted.
    void loadStarted() noexcept;
    void configured() noexcept { inARow.store (0, std::memory_order_relaxed); }
    void unitTaken() noexcept { invalidated.store (false, std::memory_order_relaxed); }
    void instanceLost() noexcept;
    void wantReload() noexcept { reloadWanted.store (true, std::memory_order_release); }
    void forgetReload() noexcept { reloadWanted.store (false, std::memory_order_relaxed); }
    bool isReloadWanted() const noexcept { return reloadWanted.load (std::memory_order_acquire); }

    // Any thread: the status of a failed render not yet reported, taken once (noErr: none).
    bool hasStatusToReport() const noexcept { return status.load (std::memory_order_acquire) != apple::noErr; }
    apple::OSStatus takeStatus() noexcept { return status.exchange (apple::noErr, std::memory_order_acq_rel); }

    // The owner's lock: loaded by the host's wish, the instrument gets its automatic reloads again.
    void hostLoaded() noexcept { reloadsInARow = 0; }

    // The owner's lock, the watch thread: whether a wanted reload happens now (`why` says what
    // stopped the instrument, `instanceWasLost` whether its instance went), or the instrument has
    // been loaded again too often in a row and waits for the host.
    enum class Reload { none, now, tooOften };
    Reload decide (std::string& why, bool& instanceWasLost);

private:
    std::atomic<apple::OSStatus> status { apple::noErr };
    std::atomic<int> inARow { 0 };   // audio thread
    std::atomic<bool> reloadWanted { false }, invalidated { false };
    int reloadsInARow = 0;
    std::chrono::steady_clock::time_point lastReload;
};
}
