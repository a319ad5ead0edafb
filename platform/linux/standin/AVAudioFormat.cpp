// Stream formats. Kept apart from instantiation (AVFAudio.cpp) because component modules compile
// it into themselves.
#include "AVFAudio.h"

// Accepts only linear PCM with a positive sample rate, at least one channel and a nonzero bit
// depth. A NaN rate fails the positive test, and anything rejected gives null; an accepted
// description is copied.
std::shared_ptr<AVAudioFormat> AVAudioFormat::initWithStreamDescription (const AudioStreamBasicDescription* description)
{
    if (description == nullptr || ! (description->mSampleRate > 0.0) || description->mChannelsPerFrame == 0
        || description->mFormatID != kAudioFormatLinearPCM || description->mBitsPerChannel == 0)
        return nullptr;

    auto format = std::make_shared<AVAudioFormat>();
    format->asbd = *description;
    return format;
}

// Non-interleaved 32-bit float, so each buffer holds one channel and a frame is 4 bytes. A rate of
// 0 or zero channels is rejected by the check above.
std::shared_ptr<AVAudioFormat> AVAudioFormat::initStandardFormatWithSampleRate (double sampleRate, UInt32 channels)
{
    AudioStreamBasicDescription asbd {};
    asbd.mSampleRate = sampleRate;
    asbd.mFormatID = kAudioFormatLinearPCM;
    asbd.mFormatFlags = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked | kAudioFormatFlagIsNonInterleaved;
    asbd.mBytesPerPacket = asbd.mBytesPerFrame = 4;
    asbd.mFramesPerPacket = 1;
    asbd.mChannelsPerFrame = channels;
    asbd.mBitsPerChannel = 32;
    return initWithStreamDescription (&asbd);
}
