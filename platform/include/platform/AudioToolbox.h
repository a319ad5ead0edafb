// The seam: AudioToolbox and version 3 Audio Units, as far as the product uses them (see
// Foundation.h for the conventions). The plain C records and constants are the platform's own on
// Apple and the stand-in's elsewhere, the same entities re-exported into namespace apple, with the
// same layout (the stand-in checks it).
#pragma once

#include "Foundation.h"
#include "Platform.h"

#if LYREBEND_PLATFORM_APPLE
 #include <AudioToolbox/AudioToolbox.h>
#else
 #include "../../linux/standin/CoreAudioTypes.h"
#endif

#include <functional>
#include <memory>
#include <vector>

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
using ::AudioComponent;
using ::AudioComponentInstantiationOptions;
using ::AudioBuffer;
using ::AudioBufferList;
using ::AudioStreamBasicDescription;
using ::SMPTETime;
using ::AudioTimeStamp;
using ::AudioUnitRenderActionFlags;

using ::kAudioUnitType_MusicDevice;
using ::kAudioComponentFlag_SandboxSafe;
using ::kAudioFormatLinearPCM;
using ::kAudioFormatFlagIsFloat;
using ::kAudioFormatFlagIsPacked;
using ::kAudioFormatFlagIsNonInterleaved;
using ::kAudioTimeStampSampleTimeValid;

// Next registered component after inComponent (nullptr: from the start) matching the non-zero
// fields of inDesc; nullptr when there is none.
using ::AudioComponentFindNext;

constexpr OSStatus noErr = 0;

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

//==============================================================================
// Version 3 Audio Units: the types of AUAudioUnit.h and AUParameters.h.
using AUAudioFrameCount = UInt32;
using AUAudioUnitStatus = OSStatus;
using AUEventSampleTime = SInt64;
using AUParameterAddress = UInt64;
using AUValue = float;

// The time of an event that is to take effect at the start of the next render.
constexpr AUEventSampleTime AUEventSampleTimeImmediate = AUEventSampleTime (UInt64 (0xFFFFFFFF00000000ull));

// Blocks are std::function here, copied once when taken; calling one sends no message to any
// object (the Apple backend wraps the unit's own block).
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

// A parameter change for the unit's render: at eventSampleTime (AUEventSampleTimeImmediate: the
// start of the next render), reached after rampDurationSampleFrames (0: at once).
using AUScheduleParameterBlock = std::function<void (AUEventSampleTime eventSampleTime, AUAudioFrameCount rampDurationSampleFrames,
                                                     AUParameterAddress parameterAddress, AUValue value)>;

// The host's musical context and transport, which a unit asks for while it renders (on the render
// thread): false when the host has none to give. Any out-parameter may be null.
using AUHostMusicalContextBlock = std::function<bool (double* currentTempo, double* timeSignatureNumerator,
                                                      NSInteger* timeSignatureDenominator, double* currentBeatPosition,
                                                      NSInteger* sampleOffsetToNextBeat, double* currentMeasureDownbeatPosition)>;

using AUHostTransportStateFlags = NSUInteger;
constexpr AUHostTransportStateFlags AUHostTransportStateChanged   = 1;
constexpr AUHostTransportStateFlags AUHostTransportStateMoving    = 2;
constexpr AUHostTransportStateFlags AUHostTransportStateRecording = 4;
constexpr AUHostTransportStateFlags AUHostTransportStateCycling   = 8;

using AUHostTransportStateBlock = std::function<bool (AUHostTransportStateFlags* transportStateFlags, double* currentSamplePosition,
                                                      double* cycleStartBeatPosition, double* cycleEndBeatPosition)>;

class AVAudioFormat;
class NSViewController;

//------------------------------------------------------------------------------
class AUParameter
{
public:
    // The unit's own answer: a control thread (on Apple a message, perhaps to another process).
    AUValue value() const;
    // The host's write from a control thread: the tree's observer (observeChanges) does not hear
    // of it.
    void setValue (AUValue value);

    // Real-time: the value as the host last heard of it (its own writes, and the changes the tree
    // reported), kept by the seam: no message, no lock, no allocation.
    AUValue currentValue() const noexcept;
    // Real-time: the change goes to the unit's render through its scheduleParameterBlock, for
    // the start of the next render (AUEventSampleTimeImmediate), and is the current value from
    // now on. No message, no lock, no allocation.
    void scheduleValue (AUValue value) noexcept;

    // The range the unit keeps the value in, taken with the tree: the audio thread may ask.
    AUValue minValue() const noexcept;
    AUValue maxValue() const noexcept;

    struct Native;
    explicit AUParameter (std::unique_ptr<Native> native);
    ~AUParameter();
    Native& native() const noexcept { return *object; }

private:
    std::unique_ptr<Native> object;
};

// The unit's parameters. Looking one up by address neither allocates nor sends a message, so the
// audio thread may do it; the tree's parameters are taken when the unit first hands the tree out.
class AUParameterTree
{
public:
    AUParameter* parameterWithAddress (AUParameterAddress address) const noexcept;

    // The handler hears, on any thread (the audio thread too), of every change of a parameter's
    // value that is not the host's own write (setValue, scheduleValue): the instrument's view, its
    // own logic. One observer, kept while the tree lives; call it once, before values change.
    using ChangeHandler = std::function<void (AUParameterAddress, AUValue)>;
    void observeChanges (ChangeHandler handler);

    struct Native;
    explicit AUParameterTree (std::unique_ptr<Native> native);
    ~AUParameterTree();
    Native& native() const noexcept { return *object; }

private:
    std::unique_ptr<Native> object;
};

//------------------------------------------------------------------------------
class AUAudioUnitBus
{
public:
    // False, with the error, for a format the unit does not take.
    bool setFormat (const std::shared_ptr<AVAudioFormat>& format, std::shared_ptr<NSError>* outError);

    struct Native;
    explicit AUAudioUnitBus (std::unique_ptr<Native> native);
    ~AUAudioUnitBus();
    Native& native() const noexcept { return *object; }

private:
    std::unique_ptr<Native> object;
};

class AUAudioUnitBusArray
{
public:
    NSUInteger count() const noexcept { return busses.size(); }
    std::shared_ptr<AUAudioUnitBus> objectAtIndexedSubscript (NSUInteger index) const
    {
        return index < busses.size() ? busses[index] : nullptr;
    }
    std::shared_ptr<AUAudioUnitBus> operator[] (NSUInteger index) const { return objectAtIndexedSubscript (index); }

    std::vector<std::shared_ptr<AUAudioUnitBus>> busses;
};

//------------------------------------------------------------------------------
class AUAudioUnit
{
public:
    using ViewControllerHandler = std::function<void (std::shared_ptr<NSViewController>)>;

    // Each call hands out a copy; hosts copy them once at load.
    AURenderBlock renderBlock() const;
    AUScheduleMIDIEventBlock scheduleMIDIEventBlock() const;

    // "respondsToSelector: setMaximumFramesToRender:"
    bool respondsToSetMaximumFramesToRender() const;
    AUAudioFrameCount maximumFramesToRender() const;
    void setMaximumFramesToRender (AUAudioFrameCount frames);

    AUAudioUnitBusArray inputBusses() const;
    AUAudioUnitBusArray outputBusses() const;

    // Processing latency in seconds (0: none, or unknown). Not for the audio thread.
    double latency() const;

    // The host's musical context and transport for the unit; set before its render resources are
    // allocated. Not for the audio thread (the unit calls them there).
    void setMusicalContextBlock (AUHostMusicalContextBlock block);
    void setTransportStateBlock (AUHostTransportStateBlock block);

    bool allocateRenderResourcesAndReturnError (std::shared_ptr<NSError>* outError);
    void deallocateRenderResources();
    bool renderResourcesAllocated() const;

    // Kept by the unit. The first call builds the lookup table: not on the audio thread.
    AUParameterTree* parameterTree() const;

    // "respondsToSelector: requestViewControllerWithCompletionHandler:"
    bool respondsToRequestViewController() const;
    // The handler runs at most once, on any thread.
    void requestViewControllerWithCompletionHandler (ViewControllerHandler handler);

    // The handler runs, on any thread, when the instance is invalidated: its extension quit or
    // crashed, or the connection to it was lost (kAudioComponentInstanceInvalidationNotification
    // for this unit). It is kept until this object goes.
    void observeInvalidation (std::function<void()> handler);

    struct Native;
    explicit AUAudioUnit (std::unique_ptr<Native> native);
    ~AUAudioUnit();
    Native& native() const noexcept { return *object; }

private:
    std::unique_ptr<Native> object;
};

//==============================================================================
// Beyond Apple's API: what the product says about components in its messages.
std::string fourCharCodeString (FourCharCode code);

// Where installed instruments are looked for, as text for a message.
std::string installedComponentLocations();
}
