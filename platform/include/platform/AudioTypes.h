// The platform's plain audio records and scalar types (CoreAudioTypes, MacTypes, and the component
// description of AudioToolbox), re-exported into namespace apple: Apple's own headers there, the
// stand-in's copy here, whose layouts are checked against Apple's sizes. Nothing is declared anew.
#pragma once

#include "Platform.h"

#include <cstddef>

#if LYREBEND_PLATFORM_APPLE
 #include <AudioToolbox/AudioToolbox.h>
#else
 #include "../../linux/standin/CoreAudioTypes.h"
#endif

namespace apple
{
using ::OSStatus;
using ::OSType;
using ::FourCharCode;
using ::UInt8;
using ::UInt32;
using ::SInt64;
using ::UInt64;
using ::Float64;

using ::AudioComponentDescription;
using ::AudioBuffer;
using ::AudioBufferList;
using ::AudioStreamBasicDescription;
using ::AudioTimeStamp;
using ::AudioUnitRenderActionFlags;

using ::kAudioUnitType_MusicDevice;
using ::kAudioComponentFlag_SandboxSafe;
using ::kAudioFormatLinearPCM;
using ::kAudioFormatFlagIsFloat;
using ::kAudioFormatFlagIsPacked;
using ::kAudioFormatFlagIsNonInterleaved;
using ::kAudioTimeStampSampleTimeValid;

using ::noErr;
using ::kAudioUnitErr_TooManyFramesToProcess;

#if LYREBEND_PLATFORM_APPLE
constexpr FourCharCode fourCharCode (const char (&code)[5]) noexcept
{
    return (FourCharCode (UInt8 (code[0])) << 24) | (FourCharCode (UInt8 (code[1])) << 16)
         | (FourCharCode (UInt8 (code[2])) << 8) | FourCharCode (UInt8 (code[3]));
}

// Bytes for a list of n buffers, allocated as one block like the C API does.
constexpr std::size_t audioBufferListSize (UInt32 numberBuffers) noexcept
{
    return offsetof (AudioBufferList, mBuffers) + sizeof (AudioBuffer) * (numberBuffers > 0 ? numberBuffers : 1);
}
#else
using ::fourCharCode;
using ::audioBufferListSize;
#endif
}
