// An instrument for the Apple backend's tests: an AUAudioUnit subclass registered in-process
// (+registerSubclass:asComponentDescription:name:version:) as aumu/LBAU/Qlwn. As strict as a real
// unit where hosts go wrong: it renders only with its resources allocated, never more frames than
// its frame maximum, only into one buffer per output channel; its mono side-chain input takes one
// channel only and its main output two; it allocates only with every bus at one sample rate; it takes parameter changes from the
// render's event list (as scheduleParameterBlock delivers them), counts MIDI events there, writes a
// known signal, and hands out its view controller later, on the main queue.
#pragma once

#import <AudioToolbox/AudioToolbox.h>
#import <AVFAudio/AVFAudio.h>
#import <CoreAudioKit/CoreAudioKit.h>

#pragma clang assume_nonnull begin

// What a render writes on each channel: a constant per channel, so a host sees whose audio it got.
static inline float LBFakeInstrumentSample (UInt32 channel) { return 0.125f * float (channel + 1); }

// Parameter addresses 0 to 142, each 0…100, starting at 50, like the instrument the product hosts.
constexpr AUParameterAddress LBFakeInstrumentParameterCount = 143;
// The rebuilt tree: addresses 0 to 9 and 200, each 0…10, starting at 5.
constexpr AUParameterAddress LBFakeInstrumentRebuiltCount = 10;
constexpr AUParameterAddress LBFakeInstrumentRebuiltExtra = 200;
constexpr AUParameterAddress LBFakeInstrumentAddressLimit = 256;

@interface LBFakeInstrument : AUAudioUnit
{
@private
    // Declared here, not in the implementation: the compile check's runtime has fragile ivars.
    void* renderState;   // what the render block works on (plain memory, no messages)
    AUParameterTree* tree;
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

// What its render took from the event list, and how often it refused to render.
@property (readonly) NSInteger midiEventCount;
@property (readonly) NSInteger parameterEventCount;
@property (readonly) NSInteger refusedRenders;
// The value its render works with (the implementor's side of the parameter).
- (AUValue) renderValueAtAddress: (AUParameterAddress) address;
// A change made by the instrument itself (its own view): the tree's observers hear of it.
- (void) changeParameterAtAddress: (AUParameterAddress) address to: (AUValue) value;
// A control of its own view touched, moved through the values and released, as automation events.
- (void) gestureAtAddress: (AUParameterAddress) address values: (NSArray<NSNumber*>*) values;
// Publishes a new tree (the rebuilt one above), with the key-value notification Apple asks for.
- (void) rebuildParameterTree;
// From now on it says it has no view, and its view controller request hands over nil.
- (void) removeUserInterface;
// The invalidation notification as the system posts it: the object it names, and the component
// instance in userInfo's "audioUnit" (left out when null).
- (void) postInvalidationNaming: (nullable id) object instance: (nullable AudioComponentInstance) instance;

@end

#pragma clang assume_nonnull end
