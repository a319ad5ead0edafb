// How far a render has come, on standard error (standard output carries the summary): on a
// terminal one line redrawn in place, a bar with the percentage and the time left; elsewhere
// (a log, a pipe) a plain line at every tenth, so logs stay readable.
#pragma once

#include <juce_core/juce_core.h>

#include <chrono>
#include <cstdio>
#include <optional>

namespace lyrebend::tools
{
class RenderProgress
{
public:
    RenderProgress (std::FILE* out, bool terminal, juce::int64 totalFrames);

    // Standard error, as a bar when it is a terminal.
    static RenderProgress onStandardError (juce::int64 totalFrames);

    // From the rendering thread: frames done so far (drawn when the percentage moves on).
    void update (juce::int64 framesDone);

    // Done: the bar at 100 % and the time it took, its line ended.
    void finish();

private:
    using Clock = std::chrono::steady_clock;

    int percentOf (juce::int64 frames) const noexcept;
    std::optional<double> secondsLeft (juce::int64 framesDone) const;
    void drawBar (int percent, const juce::String& after);
    void write (const juce::String& text);

    std::FILE* out;
    bool terminal;
    juce::int64 total;

    Clock::time_point started = Clock::now();
    // Speed is measured from the first block's end: offline, that block waits for the instrument.
    std::optional<Clock::time_point> measuredFrom;
    juce::int64 framesAtMeasure = 0;

    int drawnPercent = -1;
    int nextLinePercent = 10;
    int drawnLength = 0;
};
}
