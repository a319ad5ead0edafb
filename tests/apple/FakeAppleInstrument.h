// An instrument for the Apple backend's tests: an AUAudioUnit subclass registered in-process
// (+registerSubclass:asComponentDescription:name:version:) as aumu/LBAU/Qlwn. As strict as a real
// unit where hosts go wrong: it renders only with its resources allocated, never more frames than
// its frame maximum, only into one buffer per output channel, and never once its instance is
// invalidated; it takes no new frame maximum or bus format while allocated; its mono side-chain
// input takes one channel only and its main output two; it allocates only with every bus at one
// sample rate; MIDI reaches it only through a scheduleMIDIEventBlock fetched before its render
// resources were allocated; it takes parameter changes from the render's event list (as
// scheduleParameterBlock delivers them), counts MIDI events there, writes a known signal, and
// hands out its view controller later, on the main queue. Each parameter tree it publishes keeps
// its own values, as nothing in Apple's API ties a replaced tree to its successor. It counts the
// key-value observers the backend (classes named with the build's prefix) keeps on it, and its
// view controller and view say on which thread they went.
#pragma once

#import <AppKit/AppKit.h>
#import <AudioToolbox/AudioToolbox.h>
#import <AVFAudio/AVFAudio.h>
#import <CoreAudioKit/CoreAudioKit.h>

#include <vector>

#pragma clang assume_nonnull begin

// What a render writes on each channel: a constant per channel, so a host sees whose audio it got.
static inline float LBFakeInstrumentSample (UInt32 channel) { return 0.125f * float (channel + 1); }

// Parameter addresses 0 to 142, each 0…100, starting at 50, like the instrument the product hosts.
constexpr AUParameterAddress LBFakeInstrumentParameterCount = 143;
// The rebuilt tree: addresses 0 to 9 and 200, each 0…10, starting at 5.
constexpr AUParameterAddress LBFakeInstrumentRebuiltCount = 10;
constexpr AUParameterAddress LBFakeInstrumentRebuiltExtra = 200;
constexpr AUParameterAddress LBFakeInstrumentAddressLimit = 256;

// A value set on one of its parameters outside the render (AUParameter's setValue: a host's
// write, or its own change), in the order they came.
struct LBFakeValueWrite
{
    AUParameterAddress address;
    AUValue value;
};

@interface LBFakeInstrument : AUAudioUnit
{
@private
    // Declared here, not in the implementation: the compile check's runtime has fragile ivars.
    void* renderState;   // what the render block works on (plain memory, no messages)
    AUParameterTree* tree;   // under @synchronized (self): it may be rebuilt on two threads at once
    AUAudioUnitBusArray* inputs;    // one mono side-chain bus, which takes nothing but one channel
    AUAudioUnitBusArray* outputs;   // the main stereo bus (which takes two channels only) and an aux
    AUAudioUnitBus* sideChain;
    AUAudioUnitBus* mainOutput;
    AUInternalRenderBlock renderBlock;
    BOOL hasView;
}

+ (AudioComponentDescription) componentDescription;
+ (void) registerComponent;
// The instance made last (nil before): tests reach it through here.
+ (nullable LBFakeInstrument*) lastInstance;
// Instances made from now on wait that long in their initializer, as a slow extension does; how
// many have entered it.
+ (void) holdInstantiationsFor: (double) seconds;
+ (NSInteger) instantiationsEntered;
// Allocations of render resources off the main thread wait, from now on, until released; how
// many such have begun, held or not.
+ (void) holdAllocations;
+ (void) releaseAllocations;
+ (NSInteger) allocationsEntered;
// Instances gone so far.
+ (NSInteger) deallocations;

// What its render took from the event list, and how often it refused to render.
@property (readonly) NSInteger midiEventCount;
@property (readonly) NSInteger parameterEventCount;
@property (readonly) NSInteger refusedRenders;
// Renders asked of it after its instance was invalidated (refused).
@property (readonly) NSInteger rendersAfterInvalidation;
// MIDI events sent through a scheduleMIDIEventBlock fetched with its render resources allocated:
// dropped (AUAudioUnit.h asks a host that schedules MIDI to fetch the block before).
@property (readonly) NSInteger lateMIDIEvents;
// Frame maximums and bus formats it was given while its render resources were allocated (refused).
@property (readonly) NSInteger changesWhileAllocated;
// The sample time just past its last render: that render's timestamp plus its frames.
@property (readonly) double renderedUpTo;
// Every value set on its parameters outside the render, in order.
- (std::vector<LBFakeValueWrite>) valueWrites;
// The value its render works with (the implementor's side of the parameter).
- (AUValue) renderValueAtAddress: (AUParameterAddress) address;
// A change made by the instrument itself (its own view): the tree's observers hear of it.
- (void) changeParameterAtAddress: (AUParameterAddress) address to: (AUValue) value;
// A control of its own view touched, moved through the values and released, as automation events.
- (void) gestureAtAddress: (AUParameterAddress) address values: (NSArray<NSNumber*>*) values;
// Publishes a new tree (the rebuilt one above, with values of its own), with the key-value
// notification Apple asks for, on the calling thread.
- (void) rebuildParameterTree;
// The tree it publishes now.
- (nullable AUParameterTree*) currentParameterTree;
// The next read of its scheduleParameterBlock (a host's taking of the tree reads it), on whatever
// thread, waits until released; a test waits for that read to begin.
- (void) holdNextScheduleBlockRead;
- (BOOL) waitForHeldRead: (double) seconds;
- (void) releaseHeldRead;
// How many of the backend's key-value observers are registered on it for the key.
- (NSInteger) backendObserversOf: (NSString*) key;
// A preset selected inside the instrument: every value of its tree set at once, with no report
// per parameter, and the key-value notification of allParameterValues, on the calling thread.
- (void) selectPresetSettingEveryValueTo: (AUValue) value;
// What it reports as its tail (tailTime), in seconds.
@property double reportedTailTime;
// Renders made while the host said it renders offline; resets; notes sounding (note-ons less
// note-offs since the last reset).
@property (readonly) NSInteger offlineRenders;
@property (readonly) NSInteger resetCount;
@property (readonly) NSInteger soundingNotes;
// From now on it says it has no view, and its view controller request hands over nil.
- (void) removeUserInterface;
// The invalidation notification as the system posts it: the object it names, and the component
// instance in userInfo's "audioUnit" (left out when null).
- (void) postInvalidationNaming: (nullable id) object instance: (nullable AudioComponentInstance) instance;
// Its extension quit: every render fails from now on, and the invalidation is posted as above,
// naming this unit and the component instance.
- (void) invalidateWithInstance: (nullable AudioComponentInstance) instance;

@end

// The view controller and view it hands out: each counts where it went, and the controller the
// backend's key-value observers on it (AppKit's objects are the main thread's).
@interface LBFakeViewController : NSViewController
+ (NSInteger) deallocations;
+ (NSInteger) deallocationsOffMainThread;
+ (NSInteger) deallocationsWhileObserved;
+ (NSInteger) observerChangesOffMainThread;
+ (NSInteger) backendObservers;
@end

@interface LBFakeView : NSView
+ (NSInteger) deallocations;
+ (NSInteger) deallocationsOffMainThread;
@end

#pragma clang assume_nonnull end
