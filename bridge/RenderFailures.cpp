#include "RenderFailures.h"

namespace lyrebend
{
bool RenderFailures::failed (apple::OSStatus failure) noexcept
{
    // One failed render costs its block; several in a row stop the instrument.
    const int failures = inARow.load (std::memory_order_relaxed) + 1;
    inARow.store (failures, std::memory_order_relaxed);
    status.store (failure, std::memory_order_release);
    return failures >= inARowBeforeReload;
}

void RenderFailures::loadStarted() noexcept
{
    status.store (apple::noErr, std::memory_order_relaxed);
    reloadWanted.store (false, std::memory_order_relaxed);
}

void RenderFailures::instanceLost() noexcept
{
    invalidated.store (true, std::memory_order_release);
    wantReload();
}

RenderFailures::Reload RenderFailures::decide (std::string& why, bool& instanceWasLost)
{
    if (! reloadWanted.exchange (false, std::memory_order_acq_rel))
        return Reload::none;

    instanceWasLost = invalidated.exchange (false, std::memory_order_acq_rel);
    why = instanceWasLost ? std::string ("its instance was invalidated (the extension quit or crashed)")
                          : std::to_string (inARowBeforeReload) + " renders in a row failed";

    // An instrument that keeps failing is not loaded for ever: a few times in a row, then the
    // host's next prepare.
    const auto now = std::chrono::steady_clock::now();
    if (now - lastReload > std::chrono::seconds (60))
        reloadsInARow = 0;

    if (reloadsInARow >= automaticReloadLimit)
        return Reload::tooOften;

    ++reloadsInARow;
    lastReload = now;
    return Reload::now;
}
}
