#import "FakeAppleInstrument.h"

#include <atomic>
#include <vector>

namespace
{
    // The render's side of the instrument: plain memory the render block captures by pointer, so
    // that rendering sends no message and retains nothing.
    struct RenderState
    {
        std::atomic<AUValue> values[LBFakeInstrumentAddressLimit];
        std::atomic<NSInteger> midiEvents { 0 }, parameterEvents { 0 }, refusals { 0 };
        std::atomic<AUAudioFrameCount> maximumFrames { 0 };
        std::atomic<bool> allocated { false };
        UInt32 channels = 2;
    };

    // Not owning: a test keeps its unit alive while it asks.
    __unsafe_unretained LBFakeInstrument* lastMade = nil;

    NSString* const parameterTreeKey = @"parameterTree";

    // A tree over the render state's values: addresses, each min…max, starting at `initial`.
    AUParameterTree* makeTree (RenderState* render, const std::vector<AUParameterAddress>& addresses, AUValue max, AUValue initial)
    {
        NSMutableArray<AUParameterNode*>* parameters = [NSMutableArray array];
        for (AUParameterAddress address : addresses)
        {
            render->values[address].store (initial);
            NSString* identifier = [NSString stringWithFormat: @"p%llu", (unsigned long long) address];
            [parameters addObject: [AUParameterTree createParameterWithIdentifier: identifier
                                                                             name: identifier
                                                                          address: address
                                                                              min: 0.0f
                                                                              max: max
                                                                             unit: kAudioUnitParameterUnit_Generic
                                                                         unitName: nil
                                                                            flags: kAudioUnitParameterFlag_IsReadable | kAudioUnitParameterFlag_IsWritable
                                                                     valueStrings: nil
                                                              dependentParameters: nil]];
        }

        AUParameterTree* tree = [AUParameterTree createTreeWithChildren: parameters];
        tree.implementorValueObserver = ^(AUParameter* parameter, AUValue value)
        {
            if (parameter.address < LBFakeInstrumentAddressLimit)
                render->values[parameter.address].store (value);
        };
        tree.implementorValueProvider = ^AUValue (AUParameter* parameter)
        {
            return parameter.address < LBFakeInstrumentAddressLimit ? render->values[parameter.address].load() : 0.0f;
        };
        return tree;
    }
}

@implementation LBFakeInstrument

- (RenderState&) renderStateRef
{
    return *static_cast<RenderState*> (renderState);
}

+ (AudioComponentDescription) componentDescription
{
    AudioComponentDescription description {};
    description.componentType = 'aumu';
    description.componentSubType = 'LBAU';
    description.componentManufacturer = 'Qlwn';
    return description;
}

+ (void) registerComponent
{
    [AUAudioUnit registerSubclass: [LBFakeInstrument class]
           asComponentDescription: [LBFakeInstrument componentDescription]
                             name: @"Quillet: Lyrebend test instrument"
                          version: 0x00010000];
}

+ (nullable LBFakeInstrument*) lastInstance
{
    return lastMade;
}

- (nullable instancetype) initWithComponentDescription: (AudioComponentDescription) componentDescription
                                               options: (AudioComponentInstantiationOptions) options
                                                 error: (NSError**) outError
{
    self = [super initWithComponentDescription: componentDescription options: options error: outError];
    if (self == nil)
        return nil;

    renderState = new RenderState();
    RenderState* render = static_cast<RenderState*> (renderState);
    std::vector<AUParameterAddress> addresses;
    for (AUParameterAddress address = 0; address < LBFakeInstrumentParameterCount; ++address)
        addresses.push_back (address);
    tree = makeTree (render, addresses, 100.0f, 50.0f);
    hasView = YES;

    AVAudioFormat* stereo = [[AVAudioFormat alloc] initStandardFormatWithSampleRate: 44100.0 channels: render->channels];
    AVAudioFormat* mono = [[AVAudioFormat alloc] initStandardFormatWithSampleRate: 44100.0 channels: 1];
    mainOutput = [[AUAudioUnitBus alloc] initWithFormat: stereo error: outError];
    AUAudioUnitBus* aux = [[AUAudioUnitBus alloc] initWithFormat: stereo error: outError];
    sideChain = [[AUAudioUnitBus alloc] initWithFormat: mono error: outError];
    if (mainOutput == nil || aux == nil || sideChain == nil)
        return nil;
    outputs = [[AUAudioUnitBusArray alloc] initWithAudioUnit: self busType: AUAudioUnitBusTypeOutput busses: @[ mainOutput, aux ]];
    inputs = [[AUAudioUnitBusArray alloc] initWithAudioUnit: self busType: AUAudioUnitBusTypeInput busses: @[ sideChain ]];

    // Captures plain memory only: rendering sends no message and retains nothing.
    renderBlock = ^AUAudioUnitStatus (AudioUnitRenderActionFlags*, const AudioTimeStamp*, AUAudioFrameCount frameCount,
                                      NSInteger, AudioBufferList* outputData, const AURenderEvent* _Nullable events,
                                      AURenderPullInputBlock _Nullable)
    {
        if (! render->allocated.load() || frameCount > render->maximumFrames.load()
            || outputData->mNumberBuffers != render->channels)
        {
            render->refusals.fetch_add (1);
            return frameCount > render->maximumFrames.load() ? kAudioUnitErr_TooManyFramesToProcess : -1;
        }

        for (const AURenderEvent* event = events; event != nullptr; event = event->head.next)
        {
            if (event->head.eventType == AURenderEventMIDI || event->head.eventType == AURenderEventMIDISysEx)
                render->midiEvents.fetch_add (1);

            if (event->head.eventType == AURenderEventParameter && event->parameter.parameterAddress < LBFakeInstrumentAddressLimit)
            {
                render->values[event->parameter.parameterAddress].store (event->parameter.value);
                render->parameterEvents.fetch_add (1);
            }
        }

        for (UInt32 channel = 0; channel < outputData->mNumberBuffers; ++channel)
        {
            auto& buffer = outputData->mBuffers[channel];
            if (buffer.mData == nullptr || buffer.mDataByteSize < frameCount * sizeof (float))
                return -1;
            auto* samples = static_cast<float*> (buffer.mData);
            for (AUAudioFrameCount i = 0; i < frameCount; ++i)
                samples[i] = LBFakeInstrumentSample (channel);
            buffer.mDataByteSize = frameCount * sizeof (float);
        }
        return noErr;
    };

    lastMade = self;
    return self;
}

- (void) dealloc
{
    delete static_cast<RenderState*> (renderState);
#if ! __has_feature (objc_arc)
    [super dealloc];
#endif
}

- (AUAudioUnitBusArray*) outputBusses
{
    return outputs;
}

- (AUAudioUnitBusArray*) inputBusses
{
    return inputs;
}

// The tree is published with the key-value notification Apple asks of a unit that rebuilds it.
+ (BOOL) automaticallyNotifiesObserversForKey: (NSString*) key
{
    return [key isEqualToString: parameterTreeKey] ? NO : [super automaticallyNotifiesObserversForKey: key];
}

- (nullable AUParameterTree*) parameterTree
{
    return tree;
}

- (void) setParameterTree: (nullable AUParameterTree*) newTree
{
    [self willChangeValueForKey: parameterTreeKey];
    tree = newTree;
    [self didChangeValueForKey: parameterTreeKey];
}

- (BOOL) shouldChangeToFormat: (AVAudioFormat*) format forBus: (AUAudioUnitBus*) bus
{
    if (bus == sideChain && format.channelCount != 1)
        return NO;
    if (bus == mainOutput && format.channelCount != 2)
        return NO;
    return [super shouldChangeToFormat: format forBus: bus];
}

- (BOOL) allocateRenderResourcesAndReturnError: (NSError**) outError
{
    // One rate for every bus, as many instruments require.
    const double rate = mainOutput.format.sampleRate;
    for (AUAudioUnitBus* bus in @[ sideChain, [outputs objectAtIndexedSubscript: 1] ])
    {
        if (bus.format.sampleRate != rate)
        {
            if (outError != nullptr)
                *outError = [NSError errorWithDomain: NSOSStatusErrorDomain code: kAudioUnitErr_FormatNotSupported userInfo: nil];
            return NO;
        }
    }

    if (! [super allocateRenderResourcesAndReturnError: outError])
        return NO;

    // Fixed by the allocation, as a real unit's buffers are.
    [self renderStateRef].maximumFrames.store (self.maximumFramesToRender);
    [self renderStateRef].allocated.store (true);
    return YES;
}

- (void) deallocateRenderResources
{
    [self renderStateRef].allocated.store (false);
    [super deallocateRenderResources];
}

- (AUInternalRenderBlock) internalRenderBlock
{
    return renderBlock;
}

- (BOOL) providesUserInterface
{
    return hasView;
}

- (void) removeUserInterface
{
    hasView = NO;
}

- (void) requestViewControllerWithCompletionHandler: (void (^) (AUViewControllerBase* _Nullable)) completionHandler
{
    const BOOL withView = hasView;
    // As an out-of-process extension does: later, on the main queue.
    dispatch_async (dispatch_get_main_queue(), ^
    {
        if (! withView)
        {
            completionHandler (nil);
            return;
        }
        NSViewController* controller = [[NSViewController alloc] init];
        controller.view = [[NSView alloc] initWithFrame: NSMakeRect (0, 0, 400, 300)];
        completionHandler (controller);
    });
}

- (NSInteger) midiEventCount      { return [self renderStateRef].midiEvents.load(); }
- (NSInteger) parameterEventCount { return [self renderStateRef].parameterEvents.load(); }
- (NSInteger) refusedRenders      { return [self renderStateRef].refusals.load(); }

- (AUValue) renderValueAtAddress: (AUParameterAddress) address
{
    return address < LBFakeInstrumentAddressLimit ? [self renderStateRef].values[address].load() : 0.0f;
}

- (void) changeParameterAtAddress: (AUParameterAddress) address to: (AUValue) value
{
    [[tree parameterWithAddress: address] setValue: value originator: nullptr];
}

- (void) gestureAtAddress: (AUParameterAddress) address values: (NSArray<NSNumber*>*) values
{
    AUParameter* parameter = [tree parameterWithAddress: address];
    [parameter setValue: parameter.value originator: nullptr atHostTime: 0 eventType: AUParameterAutomationEventTypeTouch];
    for (NSNumber* value in values)
        [parameter setValue: value.floatValue originator: nullptr atHostTime: 0 eventType: AUParameterAutomationEventTypeValue];
    [parameter setValue: parameter.value originator: nullptr atHostTime: 0 eventType: AUParameterAutomationEventTypeRelease];
}

- (void) rebuildParameterTree
{
    std::vector<AUParameterAddress> addresses;
    for (AUParameterAddress address = 0; address < LBFakeInstrumentRebuiltCount; ++address)
        addresses.push_back (address);
    addresses.push_back (LBFakeInstrumentRebuiltExtra);
    self.parameterTree = makeTree (static_cast<RenderState*> (renderState), addresses, 10.0f, 5.0f);
}

- (void) postInvalidationNaming: (nullable id) object instance: (nullable AudioComponentInstance) instance
{
    NSDictionary* userInfo = instance != nullptr ? @{ @"audioUnit": [NSValue valueWithPointer: instance] } : nil;
    [[NSNotificationCenter defaultCenter] postNotificationName: (__bridge NSString*) kAudioComponentInstanceInvalidationNotification
                                                        object: object
                                                      userInfo: userInfo];
}

@end
