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

#include "CoreAudioTypes.h"

//==============================================================================
// Version 3 Audio Units: the types of AUAudioUnit.h and AUParameters.h. Blocks are std::function
// here, copied once when taken.
using AUAudioFrameCount = UInt32;
using AUAudioUnitStatus = OSStatus;
using AUEventSampleTime = SInt64;
using AUParameterAddress = UInt64;
using AUValue = float;

// The time of an event that is to take effect at the start of the next render.
constexpr AUEventSampleTime AUEventSampleTimeImmediate = AUEventSampleTime (UInt64 (0xFFFFFFFF00000000ull));

// Immediate events may be given an offset into the render, below 4096 frames only; a unit does not
// take a larger one (Apple's misplace or drop it).
inline bool AUEventSampleTimeIsTakenByUnits (AUEventSampleTime time) noexcept
{
    return time >= 0 || time - AUEventSampleTimeImmediate < 4096;
}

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

// What an automation observer hears: a value, or the touch or release of a control in the unit's
// view (a gesture, which hosts record as automation).
enum AUParameterAutomationEventType : UInt32
{
    AUParameterAutomationEventTypeValue = 0,
    AUParameterAutomationEventTypeTouch = 1,
    AUParameterAutomationEventTypeRelease = 2
};

struct AUParameterAutomationEvent
{
    UInt64 hostTime;
    AUParameterAddress address;
    AUValue value;
    AUParameterAutomationEventType eventType;
    UInt64 reserved;
};

using AUParameterAutomationObserver = std::function<void (NSInteger numberEvents, const AUParameterAutomationEvent* events)>;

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
    // The unit its values are in (empty: none). Set before the unit is used.
    const NSString& unitName() const noexcept { return paramUnitName; }
    void setUnitName (NSString name) { paramUnitName = std::move (name); }
    AUParameterAddress address() const noexcept { return paramAddress; }
    AUValue minValue() const noexcept { return minimum; }
    AUValue maxValue() const noexcept { return maximum; }

    // What the unit's side answers when it has a value provider (it may round or clamp what it
    // was given), else the value stored.
    AUValue value() const noexcept { return implementorValueProvider ? implementorValueProvider (this) : current.load (std::memory_order_acquire); }
    // Kept within minValue and maxValue, as a real parameter keeps it (NaN stays NaN). The tree's
    // observers hear of it, all but the one whose token is the originator.
    void setValue (AUValue newValue, const void* originator = nullptr);
    // "setValue:originator:atHostTime:eventType:": the same, with the automation event it is (a
    // control touched, moved or released in the unit's view), which automation observers hear.
    void setValue (AUValue newValue, const void* originator, UInt64 hostTime, AUParameterAutomationEventType eventType);

    // Called on every setValue, on the setter's thread (the unit's side of a parameter write).
    // Set it before the unit is used; it is not swapped while values change.
    void setImplementorValueObserver (ValueObserver observer) { implementorValueObserver = std::move (observer); }
    void setImplementorValueProvider (std::function<AUValue (const AUParameter*)> provider) { implementorValueProvider = std::move (provider); }

    // "stringFromValue:": a value as text (null: the current value). The unit's side writes it when
    // it has set its string callback; else the number as the platform writes it.
    NSString stringFromValue (const AUValue* value) const;
    using StringFromValueCallback = std::function<NSString (const AUParameter*, const AUValue*)>;
    void setImplementorStringFromValueCallback (StringFromValueCallback callback) { implementorStringFromValue = std::move (callback); }

private:
    // Kept in range, stored, and told to the unit's side: the value as stored. A change scheduled
    // through the unit's scheduleParameterBlock reaches the render this way alone: the tree's
    // observers do not hear of it (as a real unit's render events go).
    AUValue store (AUValue newValue);
    friend class AUAudioUnit;

    NSString paramIdentifier, paramName, paramUnitName;
    AUParameterAddress paramAddress;
    AUValue minimum, maximum;
    std::atomic<AUValue> current;
    ValueObserver implementorValueObserver;
    std::function<AUValue (const AUParameter*)> implementorValueProvider;
    StringFromValueCallback implementorStringFromValue;
    class AUParameterTree* tree = nullptr;   // set by the tree that takes it
    friend class AUParameterTree;
};

// The unit's parameters, looked up by address without allocating.
class AUParameterTree : public NSObject
{
public:
    static std::shared_ptr<AUParameterTree> createTreeWithChildren (std::vector<std::shared_ptr<AUParameter>> children);

    AUParameter* parameterWithAddress (AUParameterAddress address) const noexcept;
    const std::vector<std::shared_ptr<AUParameter>>& allParameters() const noexcept { return sorted; }

    // "tokenByAddingParameterObserver:": the observer hears every change but those made with its
    // token as the originator; the token is its identity.
    using ParameterObserver = std::function<void (AUParameterAddress, AUValue)>;
    const void* tokenByAddingParameterObserver (ParameterObserver observer);
    // "tokenByAddingParameterAutomationObserver:": the same changes as automation events, with
    // the touch and release of a control in the unit's view. Removed with removeParameterObserver.
    const void* tokenByAddingParameterAutomationObserver (AUParameterAutomationObserver observer);
    void removeParameterObserver (const void* token);
    void notifyObservers (AUParameterAddress address, AUValue value, const void* originator,
                          AUParameterAutomationEventType eventType = AUParameterAutomationEventTypeValue) const;

private:
    struct Observer
    {
        std::unique_ptr<int> token;   // its address is the token
        ParameterObserver values;
        AUParameterAutomationObserver automation;
    };
    mutable std::mutex observerLock;
    std::vector<Observer> observers;

    std::vector<std::shared_ptr<AUParameter>> sorted;   // by address
    // Indexed by address when the addresses are small enough: one load per lookup, which the
    // audio thread's per-block parameter sweep does 141 times.
    std::vector<AUParameter*> byAddress;
};

//------------------------------------------------------------------------------
// "AUAudioUnitPreset": a preset's number (factory presets count from 0, user presets are
// negative) and its name.
class AUAudioUnitPreset : public NSObject
{
public:
    NSInteger number() const noexcept { return presetNumber; }
    void setNumber (NSInteger newNumber) noexcept { presetNumber = newNumber; }
    const NSString& name() const noexcept { return presetName; }
    void setName (NSString newName) { presetName = std::move (newName); }

private:
    NSInteger presetNumber = 0;
    NSString presetName;
};

//------------------------------------------------------------------------------
class AUAudioUnitBus : public NSObject
{
public:
    explicit AUAudioUnitBus (std::shared_ptr<AVAudioFormat> initialFormat);

    const std::shared_ptr<AVAudioFormat>& format() const noexcept { return busFormat; }

    // "enabled": YES unless the host turns it off; a unit renders an enabled input bus from what
    // it pulls.
    bool isEnabled() const noexcept { return enabled.load(); }
    void setEnabled (bool shouldBeEnabled) noexcept { enabled.store (shouldBeEnabled); }

    // Refuses (false, error) a format the owning unit does not accept.
    bool setFormat (const std::shared_ptr<AVAudioFormat>& format, std::shared_ptr<NSError>* outError);

    // The unit's veto over formats; a bus without one takes any format.
    std::function<bool (const AVAudioFormat&)> formatFilter;

private:
    std::shared_ptr<AVAudioFormat> busFormat;
    std::atomic<bool> enabled { true };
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
    // The render block applies the parameter changes scheduled since the last render, then renders.
    // A unit with an enabled input bus pulls its input through the host's pull block, which may be
    // null only for a unit without one (AUAudioUnit.h); given none, the render fails
    // (kAudioUnitErr_NoConnection) and says so.
    AURenderBlock renderBlock();
    // "scheduleMIDIEventBlock": a host fetches and keeps it before allocateRenderResources
    // (AUAudioUnit.h); a unit decides at allocation whether it takes MIDI. Fetched only after
    // that, the block schedules nothing, and the stand-in says so.
    AUScheduleMIDIEventBlock scheduleMIDIEventBlock();

    // "scheduleParameterBlock": safe on any thread, the render thread too (no allocation). Changes
    // take effect at the start of the next render, in the order scheduled; offsets and ramps are
    // not kept (a change lands whole at the render's start). A full queue drops the change, as a
    // real unit's bounded event queue would.
    AUScheduleParameterBlock scheduleParameterBlock();

    // "respondsToSelector: setMaximumFramesToRender:"
    virtual bool respondsToSetMaximumFramesToRender() const { return true; }
    AUAudioFrameCount maximumFramesToRender() const noexcept { return maxFrames; }
    void setMaximumFramesToRender (AUAudioFrameCount frames) { maxFrames = frames; }

    AUAudioUnitBusArray& inputBusses() noexcept { return inputs; }
    AUAudioUnitBusArray& outputBusses() noexcept { return outputs; }

    virtual bool allocateRenderResourcesAndReturnError (std::shared_ptr<NSError>* outError);
    virtual void deallocateRenderResources();
    bool renderResourcesAllocated() const noexcept { return resourcesAllocated.load(); }

    // Set by the host before it allocates the render resources; the unit calls them in render.
    const AUHostMusicalContextBlock& musicalContextBlock() const noexcept { return musicalContext; }
    void setMusicalContextBlock (AUHostMusicalContextBlock block) { musicalContext = std::move (block); }
    const AUHostTransportStateBlock& transportStateBlock() const noexcept { return transportState; }
    void setTransportStateBlock (AUHostTransportStateBlock block) { transportState = std::move (block); }

    // Processing latency in seconds; a unit sets its own.
    double latency() const noexcept { return latencySeconds.load(); }
    void setLatency (double seconds) noexcept { latencySeconds.store (seconds); }

    // "tailTime": how long it sounds on after its input stops, in seconds; a unit sets its own.
    double tailTime() const noexcept { return tailSeconds.load(); }
    void setTailTime (double seconds) noexcept { tailSeconds.store (seconds); }

    // "renderingOffline": set by the host when there is no real-time deadline (an export).
    bool isRenderingOffline() const noexcept { return offline.load(); }
    void setRenderingOffline (bool renderingOffline) noexcept { offline.store (renderingOffline); }

    // "reset": clears transitory rendering state (voices, delay lines); never on the render
    // thread. Subclasses call the base.
    virtual void reset() { resets.fetch_add (1); }
    int resetCount() const noexcept { return resets.load(); }

    // "allParameterValues", key-value observed: it changes when a preset or the full state is set,
    // and then no observer of the tree hears of the values one by one. Observers run on the thread
    // that set it. The token removes the observer.
    const void* addAllParameterValuesObserver (std::function<void()> observer);
    void removeAllParameterValuesObserver (const void* token);

    // "parameterTree", key-value observed: a unit that rearranges its parameters sets a new tree;
    // its observers hear of it on the thread that set it. A tree once set stays alive with the
    // unit (what holds its parameters may still use them), and the render takes the new one.
    AUParameterTree* parameterTree() const noexcept { return currentTree.load (std::memory_order_acquire); }
    void setParameterTree (std::shared_ptr<AUParameterTree> newTree);
    const void* addParameterTreeObserver (std::function<void()> observer);
    void removeParameterTreeObserver (const void* token);

    // "currentPreset": the preset last selected, nullptr when none; not a render-thread call. A
    // unit may answer from its own state (the preset its program parameter picks).
    virtual std::shared_ptr<AUAudioUnitPreset> currentPreset() const;
    virtual void setCurrentPreset (std::shared_ptr<AUAudioUnitPreset> preset);

    // "respondsToSelector: requestViewControllerWithCompletionHandler:"
    virtual bool respondsToRequestViewController() const { return false; }
    virtual void requestViewControllerWithCompletionHandler (ViewControllerHandler handler);

    // The invalidation notification for this instance. Stand-in only: invalidate() plays an
    // out-of-process extension that crashed: observers hear of it on the calling thread, and the
    // unit refuses to render from then on (kAudioComponentErr_InstanceInvalidated).
    void addInvalidationObserver (std::function<void()> observer);
    void invalidate();
    bool isInvalidated() const noexcept { return invalidated.load(); }

protected:
    // What a preset or a full state does to the values: each stored (the unit's side hears of it),
    // none reported to the tree's observers, then allParameterValues changes once.
    void loadParameterValues (const std::vector<std::pair<AUParameterAddress, AUValue>>& values);

    virtual AURenderBlock internalRenderBlock() = 0;
    // The unit's own MIDI block (null: it takes no MIDI).
    virtual AUScheduleMIDIEventBlock internalScheduleMIDIEventBlock() { return {}; }

private:
    AudioComponentDescription description;
    AUAudioFrameCount maxFrames = 1156;
    AUAudioUnitBusArray inputs, outputs;
    std::atomic<bool> resourcesAllocated { false };
    // A MIDI block was fetched while resources were released, and so is taken by the allocation.
    std::atomic<bool> midiBlockFetched { false }, midiTaken { false };
    // The input pulled for a render, one buffer per channel of the input bus (sized at allocation).
    struct PulledInput;
    std::shared_ptr<PulledInput> pulledInput;
    std::atomic<double> latencySeconds { 0.0 }, tailSeconds { 0.0 };
    std::atomic<bool> offline { false };
    std::atomic<int> resets { 0 };
    struct AllValuesObserver
    {
        std::unique_ptr<int> token;   // its address is the token
        std::function<void()> observer;
    };
    std::vector<AllValuesObserver> allValuesObservers;   // under observerLock
    AUHostMusicalContextBlock musicalContext;
    AUHostTransportStateBlock transportState;
    std::vector<std::shared_ptr<AUParameterTree>> trees;   // every tree set, under observerLock
    std::atomic<AUParameterTree*> currentTree { nullptr };
    std::vector<AllValuesObserver> treeObservers;          // under observerLock
    struct ScheduledChanges;
    std::shared_ptr<ScheduledChanges> scheduledChanges;
    std::mutex observerLock;
    std::vector<std::function<void()>> invalidationObservers;
    mutable std::mutex presetLock;
    std::shared_ptr<AUAudioUnitPreset> selectedPreset;
    std::atomic<bool> invalidated { false };
};

namespace platform
{
    // Four-character code as text ('aumu' -> "aumu"), for messages.
    std::string fourCharCodeString (FourCharCode code);

    // Where installed components are looked for, as text for messages ("/a:/b").
    std::string installedComponentLocations();
}
