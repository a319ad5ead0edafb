// What a host gives an instrument's input bus through its pull block: silence. Lyrebend makes no
// sound of its own and passes no audio in, but a unit with an input bus may pull it, and may be
// given no pull block only when it has none (AUAudioUnit.h). Both backends answer with this.
#pragma once

#include "AudioTypes.h"

#include <cstring>

namespace platform::SilentInput
{
// Channels and frames the silence covers: the stereo input bus, and the longest render (4096
// frames: the render path never renders more at once).
constexpr apple::UInt32 channels = 2, maximumFrames = 4096;
constexpr std::size_t samplesNeeded = std::size_t (channels) * maximumFrames;

// Real time: no allocation. A buffer the unit gave is cleared; one it left without memory
// (mData null) is pointed at `silence` (samplesNeeded floats), cleared first, as the unit may have
// written into it last time.
inline apple::OSStatus fill (apple::AudioBufferList* input, apple::UInt32 frames, float* silence) noexcept
{
    if (input == nullptr)
        return apple::noErr;
    if (frames > maximumFrames || input->mNumberBuffers > channels)
        return apple::kAudioUnitErr_TooManyFramesToProcess;

    const auto bytes = apple::UInt32 (frames * sizeof (float));
    for (apple::UInt32 i = 0; i < input->mNumberBuffers; ++i)
    {
        auto& buffer = input->mBuffers[i];
        if (buffer.mData == nullptr)
            buffer.mData = silence + std::size_t (i) * maximumFrames;
        else if (buffer.mDataByteSize < bytes)
            return apple::kAudioUnitErr_TooManyFramesToProcess;

        std::memset (buffer.mData, 0, bytes);
        buffer.mDataByteSize = bytes;
    }
    return apple::noErr;
}
}
