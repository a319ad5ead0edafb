// Used only by the Apple compile check (platform/apple/check), never on Apple: what the seam and
// the backend use of AudioToolbox (components, and version 3 Audio Units in Objective-C),
// declared from Apple's public documentation. On Apple, CoreFoundation brings libdispatch into
// every file that includes AudioToolbox; this does the same, so its macros meet the seam here too.
#pragma once

#include <CoreAudioTypes/CoreAudioTypes.h>
#include <dispatch/dispatch.h>

typedef struct OpaqueAudioComponent* AudioComponent;
// A component instance (an AudioUnit on macOS): a pointer the backend compares, never reads.
typedef struct ComponentInstanceRecord* AudioComponentInstance;
typedef AudioComponentInstance AudioUnit;

typedef struct AudioComponentDescription
{
    OSType componentType;
    OSType componentSubType;
    OSType componentManufacturer;
    UInt32 componentFlags;
    UInt32 componentFlagsMask;
} AudioComponentDescription;

typedef UInt32 AudioComponentFlags;
enum : AudioComponentFlags
{
    kAudioComponentFlag_Unsearchable = 1,
    kAudioComponentFlag_SandboxSafe  = 2
};

typedef UInt32 AudioComponentInstantiationOptions;
enum : AudioComponentInstantiationOptions
{
    kAudioComponentInstantiation_LoadOutOfProcess = 1,
    kAudioComponentInstantiation_LoadInProcess    = 2
};

enum : UInt32
{
    kAudioUnitType_MusicDevice = 0x61756d75   // 'aumu'
};

enum : OSStatus
{
    kAudioUnitErr_FormatNotSupported = -10868,
    kAudioUnitErr_TooManyFramesToProcess = -10874,
    kAudioComponentErr_InstanceInvalidated = -66749   // macOS 10.11: the instance's extension is gone
};

typedef UInt32 AudioUnitRenderActionFlags;

// A CFStringRef on Apple, the name of a notification.
typedef const struct __CFString* CFStringRef;
#ifdef __cplusplus
extern "C"
#endif
const CFStringRef _Nonnull kAudioComponentInstanceInvalidationNotification;

#ifdef __cplusplus
extern "C"
#endif
AudioComponent _Nullable AudioComponentFindNext (AudioComponent _Nullable inComponent,
                                                 const AudioComponentDescription* _Nonnull inDesc);

//==============================================================================
#ifdef __OBJC__
#import <Foundation/Foundation.h>

#pragma clang assume_nonnull begin

@class AVAudioFormat;

typedef UInt32 AUAudioFrameCount;
typedef OSStatus AUAudioUnitStatus;
typedef SInt64 AUEventSampleTime;
typedef UInt64 AUParameterAddress;
typedef float AUValue;

typedef AUAudioUnitStatus (^AURenderPullInputBlock) (AudioUnitRenderActionFlags* actionFlags,
                                                     const AudioTimeStamp* timestamp,
                                                     AUAudioFrameCount frameCount,
                                                     NSInteger inputBusNumber,
                                                     AudioBufferList* inputData);

typedef AUAudioUnitStatus (^AURenderBlock) (AudioUnitRenderActionFlags* actionFlags,
                                            const AudioTimeStamp* timestamp,
                                            AUAudioFrameCount frameCount,
                                            NSInteger outputBusNumber,
                                            AudioBufferList* outputData,
                                            AURenderPullInputBlock _Nullable pullInputBlock);

typedef void (^AUScheduleMIDIEventBlock) (AUEventSampleTime eventSampleTime, UInt8 cable,
                                          NSInteger length, const UInt8* midiBytes);

typedef void (^AUScheduleParameterBlock) (AUEventSampleTime eventSampleTime, AUAudioFrameCount rampDurationSampleFrames,
                                          AUParameterAddress parameterAddress, AUValue value);

typedef void* AUParameterObserverToken;
typedef void (^AUParameterObserver) (AUParameterAddress address, AUValue value);

// macOS 10.12: a change as an automation event (a value, or the touch or release of a control).
typedef NS_ENUM (uint32_t, AUParameterAutomationEventType)
{
    AUParameterAutomationEventTypeValue   = 0,
    AUParameterAutomationEventTypeTouch   = 1,
    AUParameterAutomationEventTypeRelease = 2
};

typedef struct AUParameterAutomationEvent
{
    uint64_t hostTime;
    AUParameterAddress address;
    AUValue value;
    AUParameterAutomationEventType eventType;
    uint64_t reserved;
} AUParameterAutomationEvent;

typedef void (^AUParameterAutomationObserver) (NSInteger numberEvents, const AUParameterAutomationEvent* events);

@interface AUParameterNode : NSObject
@property (readonly, copy) NSString* displayName;
- (AUParameterObserverToken) tokenByAddingParameterObserver: (AUParameterObserver) observer;
- (AUParameterObserverToken) tokenByAddingParameterAutomationObserver: (AUParameterAutomationObserver) observer;
- (void) removeParameterObserver: (AUParameterObserverToken) token;
@end

@interface AUParameter : AUParameterNode
@property (readonly) AUParameterAddress address;
@property (readonly) AUValue minValue;
@property (readonly) AUValue maxValue;
@property AUValue value;
@property (readonly, copy, nullable) NSString* unitName;
- (NSString*) stringFromValue: (const AUValue* _Nullable) value;
- (void) setValue: (AUValue) value originator: (AUParameterObserverToken _Nullable) originator;
- (void) setValue: (AUValue) value originator: (AUParameterObserverToken _Nullable) originator
       atHostTime: (uint64_t) hostTime eventType: (AUParameterAutomationEventType) eventType;
@end

@interface AUParameterGroup : AUParameterNode
@property (readonly, copy) NSArray<AUParameter*>* allParameters;
@end

@interface AUParameterTree : AUParameterGroup
- (nullable AUParameter*) parameterWithAddress: (AUParameterAddress) address;
@end

@interface AUAudioUnitBus : NSObject
- (BOOL) setFormat: (AVAudioFormat*) format error: (NSError**) outError;
@property (readonly) AVAudioFormat* format;
@end

@interface AUAudioUnitBusArray : NSObject
@property (readonly) NSUInteger count;
- (AUAudioUnitBus*) objectAtIndexedSubscript: (NSUInteger) index;
@end

typedef BOOL (^AUHostMusicalContextBlock) (double* _Nullable currentTempo, double* _Nullable timeSignatureNumerator,
                                           NSInteger* _Nullable timeSignatureDenominator, double* _Nullable currentBeatPosition,
                                           NSInteger* _Nullable sampleOffsetToNextBeat, double* _Nullable currentMeasureDownbeatPosition);

typedef NS_OPTIONS (NSUInteger, AUHostTransportStateFlags)
{
    AUHostTransportStateChanged   = 1,
    AUHostTransportStateMoving    = 2,
    AUHostTransportStateRecording = 4,
    AUHostTransportStateCycling   = 8
};

typedef BOOL (^AUHostTransportStateBlock) (AUHostTransportStateFlags* _Nullable transportStateFlags,
                                           double* _Nullable currentSamplePosition, double* _Nullable cycleStartBeatPosition,
                                           double* _Nullable cycleEndBeatPosition);

@interface AUAudioUnitPreset : NSObject
@property NSInteger number;
@property (copy) NSString* name;
@end

@interface AUAudioUnit : NSObject
@property (readonly) AURenderBlock renderBlock;
@property (readonly, nullable) AUScheduleMIDIEventBlock scheduleMIDIEventBlock;
@property (readonly) AUScheduleParameterBlock scheduleParameterBlock;
@property AUAudioFrameCount maximumFramesToRender;
@property (readonly) AUAudioUnitBusArray* inputBusses;
@property (readonly) AUAudioUnitBusArray* outputBusses;
@property (readonly) BOOL renderResourcesAllocated;
@property (readonly) NSTimeInterval latency;
@property (copy, nullable) AUHostMusicalContextBlock musicalContextBlock;
@property (copy, nullable) AUHostTransportStateBlock transportStateBlock;
@property (retain, nullable) AUParameterTree* parameterTree;
@property (retain, nullable) AUAudioUnitPreset* currentPreset;
@property (readonly) BOOL providesUserInterface;   // macOS 10.13
// macOS 10.11: the seconds from the end of the input until the output is silent.
@property (readonly) NSTimeInterval tailTime;
// macOS 10.11: the host renders with no real-time deadline.
@property (getter=isRenderingOffline) BOOL renderingOffline;
// macOS 10.11: never read for its value; key-value observers hear of it when every parameter's
// value may have changed (a preset selected, say).
@property (readonly) BOOL allParameterValues;
- (BOOL) allocateRenderResourcesAndReturnError: (NSError**) outError;
- (void) deallocateRenderResources;
// macOS 10.11: clears the transitory rendering state (delay lines, filters).
- (void) reset;
@end

//==============================================================================
// What an Audio Unit's own implementation uses: the in-process fake instrument of the Apple
// backend's tests (tests/apple) subclasses AUAudioUnit. The enumerators' values matter only here.
typedef NS_ENUM (uint8_t, AURenderEventType)
{
    AURenderEventParameter     = 1,
    AURenderEventParameterRamp = 2,
    AURenderEventMIDI          = 8,
    AURenderEventMIDISysEx     = 9
};

typedef struct AURenderEventHeader
{
    union AURenderEvent* _Nullable next;
    AUEventSampleTime eventSampleTime;
    AURenderEventType eventType;
    uint8_t reserved;
} AURenderEventHeader;

typedef struct AUParameterEvent
{
    union AURenderEvent* _Nullable next;
    AUEventSampleTime eventSampleTime;
    AURenderEventType eventType;
    uint8_t reserved[3];
    AUAudioFrameCount rampDurationSampleFrames;
    AUParameterAddress parameterAddress;
    AUValue value;
} AUParameterEvent;

typedef struct AUMIDIEvent
{
    union AURenderEvent* _Nullable next;
    AUEventSampleTime eventSampleTime;
    AURenderEventType eventType;
    uint8_t reserved;
    uint16_t length;
    uint8_t cable;
    uint8_t data[3];
} AUMIDIEvent;

typedef union AURenderEvent
{
    AURenderEventHeader head;
    AUParameterEvent parameter;
    AUMIDIEvent MIDI;
} AURenderEvent;

typedef AUAudioUnitStatus (^AUInternalRenderBlock) (AudioUnitRenderActionFlags* actionFlags,
                                                    const AudioTimeStamp* timestamp,
                                                    AUAudioFrameCount frameCount,
                                                    NSInteger outputBusNumber,
                                                    AudioBufferList* outputData,
                                                    const AURenderEvent* _Nullable realtimeEventListHead,
                                                    AURenderPullInputBlock _Nullable pullInputBlock);

typedef NS_ENUM (NSInteger, AUAudioUnitBusType)
{
    AUAudioUnitBusTypeInput  = 1,
    AUAudioUnitBusTypeOutput = 2
};

typedef UInt32 AudioUnitParameterUnit;
enum : AudioUnitParameterUnit
{
    kAudioUnitParameterUnit_Generic = 0
};

typedef UInt32 AudioUnitParameterOptions;
enum : AudioUnitParameterOptions
{
    kAudioUnitParameterFlag_IsReadable = 1u << 30,
    kAudioUnitParameterFlag_IsWritable = 1u << 31
};

typedef void (^AUImplementorValueObserver) (AUParameter* param, AUValue value);
typedef AUValue (^AUImplementorValueProvider) (AUParameter* param);

@interface AUParameterNode (Implementor)
@property (copy) AUImplementorValueObserver implementorValueObserver;
@property (copy) AUImplementorValueProvider implementorValueProvider;
@end

@interface AUParameterTree (Creation)
+ (AUParameter*) createParameterWithIdentifier: (NSString*) identifier
                                          name: (NSString*) name
                                       address: (AUParameterAddress) address
                                           min: (AUValue) min
                                           max: (AUValue) max
                                          unit: (AudioUnitParameterUnit) unit
                                      unitName: (nullable NSString*) unitName
                                         flags: (AudioUnitParameterOptions) flags
                                  valueStrings: (nullable NSArray<NSString*>*) valueStrings
                           dependentParameters: (nullable NSArray<NSNumber*>*) dependentParameters;
+ (AUParameterTree*) createTreeWithChildren: (NSArray<AUParameterNode*>*) children;
@end

@interface AUAudioUnitBus (Implementor)
- (nullable instancetype) initWithFormat: (AVAudioFormat*) format error: (NSError**) outError;
@end

@interface AUAudioUnitBusArray (Implementor)
- (instancetype) initWithAudioUnit: (AUAudioUnit*) owner busType: (AUAudioUnitBusType) busType
                            busses: (NSArray<AUAudioUnitBus*>*) busArray;
@end

@interface AUAudioUnit (Implementor)
+ (void) registerSubclass: (Class) cls asComponentDescription: (AudioComponentDescription) componentDescription
                     name: (NSString*) name version: (UInt32) version;
- (nullable instancetype) initWithComponentDescription: (AudioComponentDescription) componentDescription
                                               options: (AudioComponentInstantiationOptions) options
                                                 error: (NSError**) outError;
@property (readonly) AUInternalRenderBlock internalRenderBlock;
- (BOOL) shouldChangeToFormat: (AVAudioFormat*) format forBus: (AUAudioUnitBus*) bus;
@end

#pragma clang assume_nonnull end
#endif
