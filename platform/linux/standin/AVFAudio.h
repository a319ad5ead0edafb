// AVFAudio, as far as Lyrebend uses it: stream formats and asynchronous instantiation of Audio Units.
#pragma once

#include "AudioToolbox.h"

#include <functional>
#include <chrono>
#include <memory>

class AVAudioFormat : public NSObject
{
public:
    // "[[AVAudioFormat alloc] initWithStreamDescription:]": nullptr for a description that is
    // not a usable linear PCM format.
    static std::shared_ptr<AVAudioFormat> initWithStreamDescription (const AudioStreamBasicDescription* description);

    // "[[AVAudioFormat alloc] initStandardFormatWithSampleRate:channels:]": 32-bit float,
    // non-interleaved, the format units use by default.
    static std::shared_ptr<AVAudioFormat> initStandardFormatWithSampleRate (double sampleRate, UInt32 channels);

    const AudioStreamBasicDescription* streamDescription() const noexcept { return &asbd; }
    double sampleRate() const noexcept { return asbd.mSampleRate; }
    UInt32 channelCount() const noexcept { return asbd.mChannelsPerFrame; }
    bool isInterleaved() const noexcept { return (asbd.mFormatFlags & kAudioFormatFlagIsNonInterleaved) == 0; }
    bool isFloat32() const noexcept { return (asbd.mFormatFlags & kAudioFormatFlagIsFloat) != 0 && asbd.mBitsPerChannel == 32; }

private:
    AudioStreamBasicDescription asbd {};
};

class AVAudioUnit : public NSObject
{
public:
    using CompletionHandler = std::function<void (std::shared_ptr<AVAudioUnit>, std::shared_ptr<NSError>)>;

    // Instantiates the registered component matching the description. The handler runs exactly
    // once, later, on a platform worker thread (never on the caller's thread), with the unit or
    // with an error.
    static void instantiateWithComponentDescription (const AudioComponentDescription& description,
                                                     AudioComponentInstantiationOptions options,
                                                     CompletionHandler completionHandler);

    explicit AVAudioUnit (std::shared_ptr<AUAudioUnit> unit) : au (std::move (unit)) {}

    const std::shared_ptr<AUAudioUnit>& auAudioUnit() const noexcept { return au; }

private:
    std::shared_ptr<AUAudioUnit> au;
};

namespace platform
{
    // Stand-in only: waits until every instantiation started so far has delivered its completion
    // and its worker thread has ended. Tests use it to reach a quiet state; the platform also
    // does it before it goes away, with a deadline (an instantiation may never return).
    void waitForPendingInstantiations();
    // The same, for at most the time-out: true when all of them returned.
    bool waitForPendingInstantiations (std::chrono::milliseconds timeout);
}
