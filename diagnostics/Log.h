// The plug-in's log: one line per event on standard error with a "Lyrebend: " prefix, which hosts
// keep in their own logs. LYREBEND_LOG chooses how much: off, error (the default), info, debug.
//
// Text is built only when its line will be written: LYREBEND_LOG_LINE checks the level and the
// rate limit before it evaluates its text expression. Never log from the audio thread: it sets a
// flag that a later caller reports (see LyrebendAULoader::reportDeferredFailures).
//
// Plain C++ (no JUCE), so the platform stand-in and the tools can use it too.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace lyrebend::log
{
enum class Level { off = 0, error = 1, info = 2, debug = 3 };

// What a line is about. The rate limit is one line per second for each kind (and subject).
enum class Event
{
    startup,
    moduleRefused,
    instrumentNotFound,
    loadFailed,
    renderResourcesRefused,
    renderFailed,
    reload,
    offlineBeforeReady,
    stateRefused,
    threadRule,
    trace,
    count
};

// "off", "error", "info", "debug" (any case); anything else, or nothing, is "error".
Level parseLevel (const char* text) noexcept;
const char* toString (Level) noexcept;

// The level in force: LYREBEND_LOG, read on first use.
Level level() noexcept;
void setLevel (Level) noexcept;

// True when a line of this level and kind may be written now; claims the kind's slot for the next
// second, so the caller must then write it. `subject` tells events of one kind apart (a module's
// path): each subject gets its own slot. Lines refused by the rate limit are counted and the next
// line of that kind says how many there were.
bool shouldWrite (Level, Event, std::uint64_t subject = 0) noexcept;

// Writes the line (with the count of suppressed lines, if any). Use through LYREBEND_LOG_LINE.
void write (Level, Event, const std::string& text, std::uint64_t subject = 0);

// A hash of a text, for use as a subject.
std::uint64_t subjectOf (const std::string& text) noexcept;

// Tests: where lines go instead of standard error (nullptr: back to standard error), and a fresh
// rate limit.
using Sink = std::function<void (Level, const std::string& line)>;
void setSink (Sink sink);
void resetRateLimit() noexcept;
// The rate limit's clock in milliseconds (nullptr: the steady clock).
void setClock (std::int64_t (*clockMs)());
}

// LYREBEND_LOG_LINE (Level::info, Event::startup, "text " + value): the text expression is
// evaluated only when the line is written.
#define LYREBEND_LOG_LINE(lvl, event, ...) \
    do { \
        if (::lyrebend::log::shouldWrite ((lvl), (event))) \
            ::lyrebend::log::write ((lvl), (event), (__VA_ARGS__)); \
    } while (false)

#define LYREBEND_LOG_LINE_ABOUT(lvl, event, subject, ...) \
    do { \
        const auto lyrebendLogSubject = (subject); \
        if (::lyrebend::log::shouldWrite ((lvl), (event), lyrebendLogSubject)) \
            ::lyrebend::log::write ((lvl), (event), (__VA_ARGS__), lyrebendLogSubject); \
    } while (false)
