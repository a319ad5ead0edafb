// The host's timeline, from its play head to the instrument's two questions (musical context and
// transport), in one type. The processor fills in what the host says of the block; the bridge adds,
// before each render of the block, where that render starts in it; the instrument's questions are
// answered from the copy the render sees, on its render thread. Plain numbers: copying one and
// answering from it allocate nothing and take no lock.
#pragma once

#include <cmath>

struct HostTimeline
{
    // Each part only when the host gives it.
    bool hasTempo = false;
    double bpm = 120.0;
    bool hasTimeSignature = false;
    int numerator = 4, denominator = 4;
    bool hasPosition = false;
    double ppqPosition = 0.0;              // quarter notes from the start of the song
    bool hasBarStart = false;
    double ppqPositionOfLastBarStart = 0.0;
    bool hasTimeInSamples = false;
    long long timeInSamples = 0;
    bool hasTransport = false;
    bool playing = false, recording = false, looping = false;
    bool hasLoop = false;
    double loopStartPpq = 0.0, loopEndPpq = 0.0;

    // Set by the bridge for each render: the sample rate, the render's first frame within the
    // block, and whether the transport started, stopped or jumped at this block.
    double sampleRate = 0.0;
    int renderOffset = 0;
    bool transportChanged = false;

    // Transport flags, with the values the instrument reads. The widths are the platform's
    // (NSInteger and NSUInteger are long and unsigned long on every target).
    static constexpr unsigned long changedFlag = 1, movingFlag = 2, recordingFlag = 4, cyclingFlag = 8;

    // The instrument's two questions: false when the host has no answer. Any out-parameter may be
    // null.
    bool answerMusicalContext (double* currentTempo, double* timeSignatureNumerator, long* timeSignatureDenominator,
                               double* currentBeat, long* offsetToNextBeat, double* downbeat) const noexcept
    {
        // Apple's hosts answer false where they have no tempo; so do we.
        if (! hasTempo || bpm <= 0.0 || sampleRate <= 0.0)
            return false;

        const double beatsPerSample = bpm / (60.0 * sampleRate);
        const bool metre = hasTimeSignature && numerator > 0 && denominator > 0;
        const double beatsInBar = metre ? double (numerator) : 4.0;
        const long noteValue = metre ? long (denominator) : 4;

        const double start = hasPosition ? ppqPosition : hasTimeInSamples ? double (timeInSamples) * beatsPerSample : 0.0;
        const double beat = start + double (framesMoved()) * beatsPerSample;

        const double intoBeat = beat - std::floor (beat);
        // A bar in quarter notes; one may begin within the block.
        const double bar = beatsInBar * 4.0 / double (noteValue);
        const double barStart = hasBarStart ? ppqPositionOfLastBarStart : 0.0;

        if (currentTempo != nullptr)             *currentTempo = bpm;
        if (timeSignatureNumerator != nullptr)   *timeSignatureNumerator = beatsInBar;
        if (timeSignatureDenominator != nullptr) *timeSignatureDenominator = noteValue;
        if (currentBeat != nullptr)              *currentBeat = beat;
        if (offsetToNextBeat != nullptr)         *offsetToNextBeat = intoBeat < 1.0e-9 ? 0 : (long) std::llround ((1.0 - intoBeat) / beatsPerSample);
        if (downbeat != nullptr)                 *downbeat = barStart + std::floor ((beat - barStart) / bar + 1.0e-9) * bar;
        return true;
    }

    bool answerTransport (unsigned long* flags, double* position, double* cycleStart, double* cycleEnd) const noexcept
    {
        if (! hasTransport)
            return false;

        if (flags != nullptr)
            *flags = (playing ? movingFlag : 0u) | (recording ? recordingFlag : 0u) | (looping ? cyclingFlag : 0u)
                   | (transportChanged ? changedFlag : 0u);
        if (position != nullptr)   *position = double ((hasTimeInSamples ? timeInSamples : 0) + framesMoved());
        if (cycleStart != nullptr) *cycleStart = hasLoop ? loopStartPpq : 0.0;
        if (cycleEnd != nullptr)   *cycleEnd = hasLoop ? loopEndPpq : 0.0;
        return true;
    }

private:
    // A stopped transport stands still across the renders of a split block.
    int framesMoved() const noexcept { return hasTransport && ! playing ? 0 : renderOffset; }
};
