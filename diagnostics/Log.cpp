#include "Log.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <utility>
#include <mutex>
#include <strings.h>

namespace lyrebend::log
{
namespace
{
constexpr int unset = -1;
std::atomic<int> currentLevel { unset };

// One slot per kind and subject: when its last line went out, and how many were held back
// since. Never used on the audio thread, so a lock and a map are fine.
struct Slot
{
    std::int64_t lastWrittenMs = std::numeric_limits<std::int64_t>::min();
    std::uint32_t suppressed = 0;
};

std::mutex slotLock;
std::map<std::pair<int, std::uint64_t>, Slot> slots;

Slot& slotForLocked (Event event, std::uint64_t subject)
{
    return slots[{ static_cast<int> (event), subject }];
}

std::atomic<std::int64_t (*)()> clock { nullptr };

std::int64_t nowMs() noexcept
{
    if (auto* testClock = clock.load (std::memory_order_acquire))
        return testClock();

    return std::chrono::duration_cast<std::chrono::milliseconds> (std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::mutex sinkLock;
Sink sink;
}

Level parseLevel (const char* text) noexcept
{
    if (text == nullptr)
        return Level::error;

    for (auto candidate : { Level::off, Level::error, Level::info, Level::debug })
        if (::strcasecmp (text, toString (candidate)) == 0)
            return candidate;

    return Level::error;
}

const char* toString (Level l) noexcept
{
    switch (l)
    {
        case Level::off:   return "off";
        case Level::error: return "error";
        case Level::info:  return "info";
        case Level::debug: return "debug";
    }
    return "error";
}

Level level() noexcept
{
    auto value = currentLevel.load (std::memory_order_acquire);

    if (value == unset)
    {
        const int fromEnvironment = static_cast<int> (parseLevel (std::getenv ("LYREBEND_LOG")));
        currentLevel.compare_exchange_strong (value, fromEnvironment, std::memory_order_acq_rel);
        value = currentLevel.load (std::memory_order_acquire);
    }

    return static_cast<Level> (value);
}

void setLevel (Level l) noexcept
{
    currentLevel.store (static_cast<int> (l), std::memory_order_release);
}

bool shouldWrite (Level l, Event event, std::uint64_t subject) noexcept
{
    if (l == Level::off || static_cast<int> (l) > static_cast<int> (level()) || event >= Event::count)
        return false;

    const auto now = nowMs();

    try
    {
        std::lock_guard<std::mutex> guard (slotLock);
        auto& slot = slotForLocked (event, subject);

        if (slot.lastWrittenMs != std::numeric_limits<std::int64_t>::min() && now - slot.lastWrittenMs < 1000)
        {
            ++slot.suppressed;
            return false;
        }

        slot.lastWrittenMs = now;
        return true;
    }
    catch (...)
    {
        return false;   // out of memory for the bookkeeping: the line is the least of it
    }
}

void write (Level l, Event event, const std::string& text, std::uint64_t subject)
{
    std::string line = "Lyrebend: " + text;

    if (event < Event::count)
    {
        std::uint32_t held = 0;
        {
            std::lock_guard<std::mutex> guard (slotLock);
            auto& slot = slotForLocked (event, subject);
            held = std::exchange (slot.suppressed, 0u);
        }

        if (held != 0)
            line += " (" + std::to_string (held) + " similar line" + (held == 1 ? "" : "s") + " suppressed)";
    }

    std::lock_guard<std::mutex> guard (sinkLock);

    if (sink)
    {
        sink (l, line);
        return;
    }

    line += '\n';
    std::fwrite (line.data(), 1, line.size(), stderr);
    std::fflush (stderr);
}

std::uint64_t subjectOf (const std::string& text) noexcept
{
    std::uint64_t hash = 14695981039346656037ull;   // FNV-1a
    for (unsigned char c : text)
        hash = (hash ^ c) * 1099511628211ull;
    return hash;
}

void setSink (Sink newSink)
{
    std::lock_guard<std::mutex> guard (sinkLock);
    sink = std::move (newSink);
}

void setClock (std::int64_t (*clockMs)())
{
    clock.store (clockMs, std::memory_order_release);
}

void resetRateLimit() noexcept
{
    std::lock_guard<std::mutex> guard (slotLock);
    slots.clear();
}
}
