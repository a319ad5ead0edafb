// The plain C records, scalar types and constants of CoreAudioTypes, MacTypes and AudioToolbox's
// component API, with Apple's names, field order and values: the stand-in's copy of what Apple's C
// headers define. The platform seam re-exports these very entities on this side, and the real
// ones on Apple; the layouts below are checked against the sizes those headers give.
#pragma once

#include <cstddef>
#include <cstdint>

using OSStatus     = std::int32_t;
using OSType       = std::uint32_t;
using FourCharCode = std::uint32_t;
using UInt8        = std::uint8_t;
using SInt16       = std::int16_t;
using UInt32       = std::uint32_t;
using SInt64       = std::int64_t;
using UInt64       = std::uint64_t;
using Float64      = double;

constexpr OSStatus noErr = 0;
constexpr OSStatus kAudio_ParamError = -50;
constexpr OSStatus kAudioUnitErr_Uninitialized = -10867;
constexpr OSStatus kAudioUnitErr_NoConnection = -10876;
constexpr OSStatus kAudioUnitErr_TooManyFramesToProcess = -10874;
constexpr OSStatus kAudioComponentErr_InstanceInvalidated = -66749;

constexpr FourCharCode fourCharCode (const char (&code)[5]) noexcept
{
    return (FourCharCode (UInt8 (code[0])) << 24) | (FourCharCode (UInt8 (code[1])) << 16)
         | (FourCharCode (UInt8 (code[2])) << 8) | FourCharCode (UInt8 (code[3]));
}

//==============================================================================
// Components
struct AudioComponentDescription
{
    OSType componentType;
    OSType componentSubType;
    OSType componentManufacturer;
    UInt32 componentFlags;
    UInt32 componentFlagsMask;
};

constexpr OSType kAudioUnitType_MusicDevice = fourCharCode ("aumu");
constexpr UInt32 kAudioComponentFlag_SandboxSafe = 2;

using AudioComponentInstantiationOptions = UInt32;

struct OpaqueAudioComponent;
using AudioComponent = OpaqueAudioComponent*;

// Next registered component after inComponent (nullptr: from the start) whose type, subtype and
// manufacturer match the non-zero fields of inDesc; nullptr when there is none.
AudioComponent AudioComponentFindNext (AudioComponent inComponent, const AudioComponentDescription* inDesc);

//==============================================================================
// Audio records
struct AudioBuffer
{
    UInt32 mNumberChannels;
    UInt32 mDataByteSize;
    void*  mData;
};

struct AudioBufferList
{
    UInt32      mNumberBuffers;
    AudioBuffer mBuffers[1];   // variable length: mNumberBuffers entries
};

// Bytes for a list of n buffers, allocated as one block like the C API does.
constexpr std::size_t audioBufferListSize (UInt32 numberBuffers) noexcept
{
    return offsetof (AudioBufferList, mBuffers) + sizeof (AudioBuffer) * (numberBuffers > 0 ? numberBuffers : 1);
}

struct AudioStreamBasicDescription
{
    Float64 mSampleRate;
    UInt32  mFormatID;
    UInt32  mFormatFlags;
    UInt32  mBytesPerPacket;
    UInt32  mFramesPerPacket;
    UInt32  mBytesPerFrame;
    UInt32  mChannelsPerFrame;
    UInt32  mBitsPerChannel;
    UInt32  mReserved;
};

constexpr UInt32 kAudioFormatLinearPCM            = fourCharCode ("lpcm");
constexpr UInt32 kAudioFormatFlagIsFloat          = 1u << 0;
constexpr UInt32 kAudioFormatFlagIsPacked         = 1u << 3;
constexpr UInt32 kAudioFormatFlagIsNonInterleaved = 1u << 5;

struct SMPTETime
{
    SInt16 mSubframes;
    SInt16 mSubframeDivisor;
    UInt32 mCounter;
    UInt32 mType;
    UInt32 mFlags;
    SInt16 mHours;
    SInt16 mMinutes;
    SInt16 mSeconds;
    SInt16 mFrames;
};

struct AudioTimeStamp
{
    Float64   mSampleTime;
    UInt64    mHostTime;
    Float64   mRateScalar;
    UInt64    mWordClockTime;
    SMPTETime mSMPTETime;
    UInt32    mFlags;
    UInt32    mReserved;
};

constexpr UInt32 kAudioTimeStampSampleTimeValid = 1u << 0;

using AudioUnitRenderActionFlags = UInt32;


// The layouts the real headers have (x86_64 and arm64 alike).
static_assert (sizeof (AudioComponentDescription) == 20, "AudioComponentDescription");
static_assert (sizeof (AudioBuffer) == 16 && offsetof (AudioBuffer, mData) == 8, "AudioBuffer");
static_assert (offsetof (AudioBufferList, mBuffers) == 8 && sizeof (AudioBufferList) == 24, "AudioBufferList");
static_assert (sizeof (AudioStreamBasicDescription) == 40 && offsetof (AudioStreamBasicDescription, mReserved) == 36,
               "AudioStreamBasicDescription");
static_assert (sizeof (SMPTETime) == 24, "SMPTETime");
static_assert (sizeof (AudioTimeStamp) == 64 && offsetof (AudioTimeStamp, mSMPTETime) == 32 && offsetof (AudioTimeStamp, mFlags) == 56,
               "AudioTimeStamp");
