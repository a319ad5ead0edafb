// AudioToolbox, as far as Lyrebend uses it: the plain audio records, component lookup and the
// version 3 Audio Unit object model (units, busses, parameters, render and MIDI blocks).
// Records keep Apple's field names and order; constants keep Apple's values.
#pragma once

#include "Foundation.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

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

//==============================================================================
// Version 3 Audio Units
using AudioUnitRenderActionFlags = UInt32;
using AUAudioFrameCount = UInt32;
using AUAudioUnitStatus = OSStatus;
using AUEventSampleTime = SInt64;
using AUParameterAddress = UInt64;
using AUValue = float;

// The time of an event that is to take effect at the start of the next render.
constexpr AUEventSampleTime AUEventSampleTimeImmediate = AUEventSampleTime (UInt64 (0xFFFFFFFF00000000ull));

using AURenderPullInputBlock = std::function<AUAudioUnitStatus (AudioUnitRenderActionFlags*, const AudioTimeStamp*,
                                                                AUAudioFrameCount, NSInteger, AudioBufferList*)>;

using AURenderBlock = std::function<AUAudioUnitStatus (AudioUnitRenderActionFlags* actionFlags,
                                                       const AudioTimeStamp* timestamp,
                                                       AUAudioFrameCount frameCount,
                                                       NSInteger outputBusNumber,
                                                       AudioBufferList* outputData,
                                                       const AURenderPullInputBlock& pullInputBlock)>;

using AUScheduleMIDIEventBlock = std::function<void (AUEventSampleTime eventSampleTime, UInt8 cable,
                                                     NSInteger length, const UInt8* midiBytes)>;

class AVAudioFormat;
class NSViewController;

//------------------------------------------------------------------------------
// One parameter. Values are atomic: hosts and units touch them from any thread.
class AUParameter : public NSObject
{
public:
    using ValueObserver = std::function<void (AUParameter*, AUValue)>;

    AUParameter (NSString identifier, NSString name, AUParameterAddress address,
                 AUValue minValue, AUValue maxValue, AUValue initialValue);

    const NSString& identifier() const noexcept { return paramIdentifier; }
    const NSString& displayName() const noexcept { return paramName; }
    AUParameterAddress address() const noexcept { return paramAddress; }
    AUValue minValue() const noexcept { return minimum; }
    AUValue maxValue() const noexcept { return maximum; }

    AUValue value() const noexcept { return current.load (std::memory_order_acquire); }
    void setValue (AUValue newValue);

    // Called on every setValue, on the setter's thread (the unit's side of a parameter write).
    // Set it before the unit is used; it is not swapped while values change.
    void setImplementorValueObserver (ValueObserver observer) { implementorValueObserver = std::move (observer); }

private:
    NSString paramIdentifier, paramName;
    AUParameterAddress paramAddress;
    AUValue minimum, maximum;
    std::atomic<AUValue> current;
    ValueObserver implementorValueObserver;
};

// The unit's parameters, looked up by address without allocating.
class AUParameterTree : public NSObject
{
public:
    static std::shared_ptr<AUParameterTree> createTreeWithChildren (std::vector<std::shared_ptr<AUParameter>> children);

    AUParameter* parameterWithAddress (AUParameterAddress address) const noexcept;
    const std::vector<std::shared_ptr<AUParameter>>& allParameters() const noexcept { return sorted; }

private:
    std::vector<std::shared_ptr<AUParameter>> sorted;   // by address
    // Indexed by address when the addresses are small enough: one load per lookup, which the
    // audio thread's per-block parameter sweep does 141 times.
    std::vector<AUParameter*> byAddress;
};

//------------------------------------------------------------------------------
class AUAudioUnitBus : public NSObject
{
public:
    explicit AUAudioUnitBus (std::shared_ptr<AVAudioFormat> initialFormat);

    const std::shared_ptr<AVAudioFormat>& format() const noexcept { return busFormat; }

    // Refuses (false, error) a format the owning unit does not accept.
    bool setFormat (const std::shared_ptr<AVAudioFormat>& format, std::shared_ptr<NSError>* outError);

    // The unit's veto over formats; a bus without one takes any format.
    std::function<bool (const AVAudioFormat&)> formatFilter;

private:
    std::shared_ptr<AVAudioFormat> busFormat;
};

class AUAudioUnitBusArray : public NSObject
{
public:
    NSUInteger count() const noexcept { return busses.size(); }
    AUAudioUnitBus* objectAtIndexedSubscript (NSUInteger index) const noexcept
    {
        return index < busses.size() ? busses[index].get() : nullptr;
    }
    AUAudioUnitBus* operator[] (NSUInteger index) const noexcept { return objectAtIndexedSubscript (index); }

    void addBus (std::shared_ptr<AUAudioUnitBus> bus) { busses.push_back (std::move (bus)); }

private:
    std::vector<std::shared_ptr<AUAudioUnitBus>> busses;
};

//------------------------------------------------------------------------------
// The base class of every version 3 Audio Unit. Units subclass it and are registered with
// registerSubclass; hosts reach them through AVAudioUnit.
class AUAudioUnit : public NSObject, public std::enable_shared_from_this<AUAudioUnit>
{
public:
    using Factory = std::function<std::shared_ptr<AUAudioUnit> (const AudioComponentDescription&, std::shared_ptr<NSError>*)>;
    using ViewControllerHandler = std::function<void (std::shared_ptr<NSViewController>)>;

    explicit AUAudioUnit (const AudioComponentDescription& description);
    ~AUAudioUnit() override;

    // Makes a unit class findable by AudioComponentFindNext and instantiable through AVAudioUnit.
    // The factory runs on a platform worker thread.
    static void registerSubclass (Factory factory, const AudioComponentDescription& description,
                                  const NSString& name, UInt32 version);

    // Stand-in only: forgets a registration (tests install and remove instruments).
    static void unregisterSubclass (const AudioComponentDescription& description);

    const AudioComponentDescription& componentDescription() const noexcept { return description; }

    // Render and MIDI entry points. Each call hands out a copy; hosts copy them once at load.
    AURenderBlock renderBlock() { return internalRenderBlock(); }
    virtual AUScheduleMIDIEventBlock scheduleMIDIEventBlock() { return {}; }

    // "respondsToSelector: setMaximumFramesToRender:"
    virtual bool respondsToSetMaximumFramesToRender() const { return true; }
    AUAudioFrameCount maximumFramesToRender() const noexcept { return maxFrames; }
    void setMaximumFramesToRender (AUAudioFrameCount frames) { maxFrames = frames; }

    AUAudioUnitBusArray& inputBusses() noexcept { return inputs; }
    AUAudioUnitBusArray& outputBusses() noexcept { return outputs; }

    virtual bool allocateRenderResourcesAndReturnError (std::shared_ptr<NSError>* outError);
    virtual void deallocateRenderResources();
    bool renderResourcesAllocated() const noexcept { return resourcesAllocated.load(); }

    AUParameterTree* parameterTree() const noexcept { return tree.get(); }
    void setParameterTree (std::shared_ptr<AUParameterTree> newTree) { tree = std::move (newTree); }

    // "respondsToSelector: requestViewControllerWithCompletionHandler:"
    virtual bool respondsToRequestViewController() const { return false; }
    virtual void requestViewControllerWithCompletionHandler (ViewControllerHandler handler);

protected:
    virtual AURenderBlock internalRenderBlock() = 0;

private:
    AudioComponentDescription description;
    AUAudioFrameCount maxFrames = 1156;
    AUAudioUnitBusArray inputs, outputs;
    std::atomic<bool> resourcesAllocated { false };
    std::shared_ptr<AUParameterTree> tree;
};

namespace platform
{
    // Four-character code as text ('aumu' -> "aumu"), for messages.
    std::string fourCharCodeString (FourCharCode code);

    // Where installed components are looked for, as text for messages ("/a:/b").
    std::string installedComponentLocations();
}
