// Used only by the Apple compile check (platform/apple/check), never on Apple: the CoreAudioTypes
// records and constants the seam re-exports, declared from Apple's public documentation (same
// fields, same order, same values).
#pragma once

#include <MacTypes.h>

typedef struct AudioBuffer
{
    UInt32 mNumberChannels;
    UInt32 mDataByteSize;
    void* mData;
} AudioBuffer;

typedef struct AudioBufferList
{
    UInt32 mNumberBuffers;
    AudioBuffer mBuffers[1];   // mNumberBuffers of them
} AudioBufferList;

typedef UInt32 AudioFormatID;
typedef UInt32 AudioFormatFlags;

typedef struct AudioStreamBasicDescription
{
    Float64 mSampleRate;
    AudioFormatID mFormatID;
    AudioFormatFlags mFormatFlags;
    UInt32 mBytesPerPacket;
    UInt32 mFramesPerPacket;
    UInt32 mBytesPerFrame;
    UInt32 mChannelsPerFrame;
    UInt32 mBitsPerChannel;
    UInt32 mReserved;
} AudioStreamBasicDescription;

enum : AudioFormatID
{
    kAudioFormatLinearPCM = 0x6c70636d   // 'lpcm'
};

enum : AudioFormatFlags
{
    kAudioFormatFlagIsFloat          = 1u << 0,
    kAudioFormatFlagIsPacked         = 1u << 3,
    kAudioFormatFlagIsNonInterleaved = 1u << 5
};

typedef UInt32 SMPTETimeType;
typedef UInt32 SMPTETimeFlags;

typedef struct SMPTETime
{
    SInt16 mSubframes;
    SInt16 mSubframeDivisor;
    UInt32 mCounter;
    SMPTETimeType mType;
    SMPTETimeFlags mFlags;
    SInt16 mHours;
    SInt16 mMinutes;
    SInt16 mSeconds;
    SInt16 mFrames;
} SMPTETime;

typedef UInt32 AudioTimeStampFlags;

typedef struct AudioTimeStamp
{
    Float64 mSampleTime;
    UInt64 mHostTime;
    Float64 mRateScalar;
    UInt64 mWordClockTime;
    SMPTETime mSMPTETime;
    AudioTimeStampFlags mFlags;
    UInt32 mReserved;
} AudioTimeStamp;

enum : AudioTimeStampFlags
{
    kAudioTimeStampSampleTimeValid = 1u << 0,
    kAudioTimeStampHostTimeValid   = 1u << 1
};
