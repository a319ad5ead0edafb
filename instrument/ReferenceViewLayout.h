// Where the reference instrument's view draws what, and the scales of its slider and meter: plain
// geometry, inline, so that tests can click on a key or look at a pixel the way a person would.
#pragma once

#include "AppKit.h"

#include <algorithm>
#include <cmath>

namespace lyrebend::reference
{
namespace view
{
    constexpr int lowestNote = 21, highestNote = 108;   // a piano's 88 keys
    constexpr CGFloat margin = 24, gap = 16, meterWidth = 32, labelWidth = 140;
    constexpr double sliderFloorDb = -48.0, sliderRangeDb = 60.0;   // -48 dB to +12 dB
    constexpr double meterFloorDb = -60.0;

    // The sizes the view asks its host for: the first from the start, then the next in turn at
    // each click on its size button. And the smallest and largest it can be laid out at.
    struct ViewSize { CGFloat width, height; };
    constexpr ViewSize preferredSizes[] = { { 960, 560 }, { 1200, 700 }, { 720, 420 } };
    constexpr ViewSize minimumSize { 640, 400 }, maximumSize { 1600, 1000 };
    constexpr CGFloat sizeButtonWidth = 110;

    inline bool isBlackKey (int note) noexcept
    {
        switch (((note % 12) + 12) % 12)
        {
            case 1: case 3: case 6: case 8: case 10: return true;
            default: return false;
        }
    }

    // Which white key, counted from the lowest, a note is or comes after.
    inline int whiteKeysBelow (int note) noexcept
    {
        int count = 0;
        for (int n = lowestNote; n < note; ++n)
            count += isBlackKey (n) ? 0 : 1;
        return count;
    }

    // The volume slider: position 0 (silence) to 1 (+12 dB); 0.8 is a gain of 1.
    inline double sliderPositionForGain (float gain) noexcept
    {
        if (! (gain > 0.0f))
            return 0.0;
        return std::clamp ((20.0 * std::log10 (double (gain)) - sliderFloorDb) / sliderRangeDb, 0.0, 1.0);
    }

    inline float gainForSliderPosition (double position) noexcept
    {
        if (! (position > 0.0))
            return 0.0f;
        return float (std::pow (10.0, (sliderFloorDb + std::min (position, 1.0) * sliderRangeDb) / 20.0));
    }

    // The part of the meter lit for a level (linear peak): -60 dB to 0 dB.
    inline double meterFractionForLevel (float level) noexcept
    {
        if (! (level > 0.0f))
            return 0.0;
        return std::clamp ((20.0 * std::log10 (double (level)) - meterFloorDb) / -meterFloorDb, 0.0, 1.0);
    }
}

// The parts of the view, in its (flipped) coordinates, for its bounds.
struct ReferenceViewLayout
{
    explicit ReferenceViewLayout (NSRect b)
    {
        using namespace view;
        const auto w = b.size.width, h = b.size.height;

        title = NSMakeRect (margin, 18, std::max (0.0, w - 2 * margin - labelWidth - sizeButtonWidth - 2 * gap), 36);
        label = NSMakeRect (w - margin - labelWidth, 24, labelWidth, 26);
        sizeButton = NSMakeRect (w - margin - labelWidth - gap - sizeButtonWidth, 24, sizeButtonWidth, 26);

        const auto keyboardHeight = std::clamp (h * 0.3, 60.0, 180.0);
        keyboard = NSMakeRect (margin, h - margin - keyboardHeight, std::max (0.0, w - 2 * margin), keyboardHeight);

        const auto top = 74.0;
        const auto panelHeight = std::max (0.0, keyboard.origin.y - 20 - top);
        const auto panelWidth = std::max (0.0, (w - 2 * margin - meterWidth - 2 * gap) / 2);

        meter = NSMakeRect (w - margin - meterWidth, top, meterWidth, panelHeight);
        programPanel = NSMakeRect (margin, top, panelWidth, panelHeight);
        volumePanel = NSMakeRect (margin + panelWidth + gap, top, panelWidth, panelHeight);

        const auto inner = std::max (0.0, panelWidth - 2 * gap);
        programText = NSMakeRect (programPanel.origin.x + gap, top + 14, inner, 26);
        waveform = NSMakeRect (programPanel.origin.x + gap, top + 54, inner, std::max (0.0, panelHeight - 54 - 52));
        setlistText = NSMakeRect (programPanel.origin.x + gap, top + panelHeight - 40, inner, 26);

        volumeText = NSMakeRect (volumePanel.origin.x + gap, top + 14, inner, 26);
        volumeTrack = NSMakeRect (volumePanel.origin.x + 2 * gap, top + panelHeight / 2 - 6, std::max (0.0, panelWidth - 4 * gap), 12);
        hostTimeText = NSMakeRect (volumePanel.origin.x + gap, top + panelHeight - 40, inner, 26);

        whiteWidth = keyboard.size.width / whiteKeysBelow (highestNote + 1);
        blackWidth = whiteWidth * 0.6;
        blackHeight = keyboard.size.height * 0.62;
    }

    // Empty for a note the keyboard does not have.
    NSRect keyRect (int note) const
    {
        using namespace view;
        if (note < lowestNote || note > highestNote)
            return NSZeroRect;

        const auto x = keyboard.origin.x + whiteKeysBelow (note) * whiteWidth;
        if (isBlackKey (note))
            return NSMakeRect (x - blackWidth / 2, keyboard.origin.y, blackWidth, blackHeight);
        return NSMakeRect (x, keyboard.origin.y, whiteWidth, keyboard.size.height);
    }

    // -1 outside the keys; black keys lie on top of the white ones.
    int noteAt (NSPoint p) const
    {
        using namespace view;
        if (! NSPointInRect (p, keyboard) || whiteWidth <= 0)
            return -1;

        for (int note = lowestNote; note <= highestNote; ++note)
            if (isBlackKey (note) && NSPointInRect (p, keyRect (note)))
                return note;

        const int white = std::clamp (int ((p.x - keyboard.origin.x) / whiteWidth), 0, whiteKeysBelow (highestNote + 1) - 1);
        int note = lowestNote;
        for (int seen = 0; note <= highestNote; ++note)
            if (! isBlackKey (note) && seen++ == white)
                break;
        return note;
    }

    NSRect title, label, sizeButton, programPanel, programText, waveform, setlistText,
           volumePanel, volumeText, volumeTrack, hostTimeText, meter, keyboard;

private:
    CGFloat whiteWidth = 0, blackWidth = 0, blackHeight = 0;
};
}
