/*
 * Reports a render's progress on a stream. On a terminal it draws one bar that is redrawn in place
 * after a carriage return; on any other stream it writes one line for each tenth reached. The
 * constructor draws the 0 % bar, and update is called with the frames done so far. It redraws only
 * when the whole percentage changes and stays below 100. finish draws 100 % with the total time
 * taken.
 */
#include "RenderProgress.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>

namespace lyrebend::tools
{
namespace
{
// The bar's width in characters, so 50 % fills 15 of them.
constexpr int barWidth = 30;

juce::String durationText (double seconds)
{
    // Under ten seconds it shows one decimal ("7.3 s"); from a minute on it shows m:ss, so 125 s
    // reads "2:05".
    if (seconds < 10.0)
        return juce::String (seconds, 1) + " s";
    if (seconds < 60.0)
        return juce::String (juce::roundToInt (seconds)) + " s";
    const int whole = juce::roundToInt (seconds);
    return juce::String (whole / 60) + ":" + juce::String (whole % 60).paddedLeft ('0', 2);
}
}

RenderProgress::RenderProgress (std::FILE* outToUse, bool isTerminal, juce::int64 totalFrames)
    : out (outToUse), terminal (isTerminal), total (std::max<juce::int64> (1, totalFrames))
{
    if (terminal)
        drawBar (0, "waiting for the instrument");
    // Setting this after drawing means a later update that is still at 0 % draws nothing.
    drawnPercent = 0;
}

RenderProgress RenderProgress::onStandardError (juce::int64 totalFrames)
{
    return RenderProgress (stderr, ::isatty (STDERR_FILENO) == 1, totalFrames);
}

int RenderProgress::percentOf (juce::int64 frames) const noexcept
{
    return (int) std::clamp<juce::int64> (frames * 100 / total, 0, 100);
}

std::optional<double> RenderProgress::secondsLeft (juce::int64 framesDone) const
{
    // There is no estimate until frames have come in after the first update's.
    if (! measuredFrom || framesDone <= framesAtMeasure)
        return std::nullopt;

    const double elapsed = std::chrono::duration<double> (Clock::now() - *measuredFrom).count();
    // This extrapolates linearly: 10 s for frames 1000 to 3000 of 10000 leaves 7000 frames, giving
    // 35 s.
    return elapsed * double (total - framesDone) / double (framesDone - framesAtMeasure);
}

void RenderProgress::update (juce::int64 framesDone)
{
    if (! measuredFrom)
    {
        measuredFrom = Clock::now();
        framesAtMeasure = framesDone;
    }

    const int percent = percentOf (framesDone);
    if (percent >= 100 || percent == drawnPercent)
        return;   // 100 % is finish()'s
    drawnPercent = percent;

    const auto left = secondsLeft (framesDone);
    const auto leftText = left ? durationText (*left) + " left" : juce::String ("estimating the time left");

    if (terminal)
    {
        drawBar (percent, leftText);
        return;
    }

    // It catches up on every tenth passed, so a jump from 5 % to 32 % writes the 10, 20 and 30
    // lines.
    for (; nextLinePercent <= percent; nextLinePercent += 10)
        write ("  rendering    " + juce::String (nextLinePercent).paddedLeft (' ', 3) + " %, " + leftText + "\n");
}

void RenderProgress::finish()
{
    const auto took = "done in " + durationText (std::chrono::duration<double> (Clock::now() - started).count());

    if (terminal)
    {
        drawBar (100, took);
        write ("\n");
        return;
    }

    for (; nextLinePercent < 100; nextLinePercent += 10)
        write ("  rendering    " + juce::String (nextLinePercent).paddedLeft (' ', 3) + " %\n");
    write ("  rendering    100 %, " + took + "\n");
}

void RenderProgress::drawBar (int percent, const juce::String& after)
{
    // Integer division is used, so 33 % fills 9 of 30 characters.
    const int filled = percent * barWidth / 100;
    auto line = "  rendering    [" + juce::String::repeatedString ("#", filled)
              + juce::String::repeatedString ("-", barWidth - filled) + "] "
              + juce::String (percent).paddedLeft (' ', 3) + " %  " + after;

    // Spaces over what a longer line before left behind.
    const int length = line.length();
    line = line.paddedRight (' ', std::max (length, drawnLength));
    drawnLength = length;
    write ("\r" + line);
}

void RenderProgress::write (const juce::String& text)
{
    const auto utf8 = text.toStdString();
    std::fwrite (utf8.data(), 1, utf8.size(), out);
    std::fflush (out);
}
}
