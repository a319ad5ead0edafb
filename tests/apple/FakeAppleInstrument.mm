#import "FakeAppleInstrument.h"

#include <atomic>

namespace
{
    // The render's side of the instrument: plain memory the render block captures by pointer, so
    // that rendering sends no message and retains nothing.
    struct RenderState
    {
        std::atomic<AUValue> values[LBFakeInstrumentParameterCount];
        std::atomic<NSInteger> midiEvents { 0 }, parameterEvents { 0 }, refusals { 0 };
        std::atomic<AUAudioFrameCount> maximumFrames { 0 };
        std::atomic<bool> allocated { false };
        UInt32 channels = 2;
    };

    // Not owning: a test keeps its unit alive while it asks.
    __unsafe_unretained LBFakeInstrument* lastMade = nil;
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
    NSMutableArray<AUParameterNode*>* parameters = [NSMutableArray array];

    for (AUParameterAddress address = 0; address < LBFakeInstrumentParameterCount; ++address)
    {
        render->values[address].store (50.0f);
        NSString* identifier = [NSString stringWithFormat: @"p%llu", (unsigned long long) address];
        [parameters addObject: [AUParameterTree createParameterWithIdentifier: identifier
                                                                         name: identifier
                                                                      address: address
                                                                          min: 0.0f
                                                                          max: 100.0f
                                                                         unit: kAudioUnitParameterUnit_Generic
                                                                     unitName: nil
                                                                        flags: kAudioUnitParameterFlag_IsReadable | kAudioUnitParameterFlag_IsWritable
                                                                 valueStrings: nil
                                                          dependentParameters: nil]];
    }

    tree = [AUParameterTree createTreeWithChildren: parameters];
    tree.implementorValueObserver = ^(AUParameter* parameter, AUValue value)
    {
        if (parameter.address < LBFakeInstrumentParameterCount)
            render->values[parameter.address].store (value);
    };
    tree.implementorValueProvider = ^AUValue (AUParameter* parameter)
    {
        return parameter.address < LBFakeInstrumentParameterCount ? render->values[parameter.address].load() : 0.0f;
    };
    self.parameterTree = tree;

    AVAudioFormat* format = [[AVAudioFormat alloc] initStandardFormatWithSampleRate: 44100.0 channels: render->channels];
    AUAudioUnitBus* bus = [[AUAudioUnitBus alloc] initWithFormat: format error: outError];
    if (bus == nil)
        return nil;
    outputs = [[AUAudioUnitBusArray alloc] initWithAudioUnit: self busType: AUAudioUnitBusTypeOutput busses: @[ bus ]];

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

            if (event->head.eventType == AURenderEventParameter && event->parameter.parameterAddress < LBFakeInstrumentParameterCount)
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

- (BOOL) allocateRenderResourcesAndReturnError: (NSError**) outError
{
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

- (void) requestViewControllerWithCompletionHandler: (void (^) (AUViewControllerBase* _Nullable)) completionHandler
{
    // As an out-of-process extension does: later, on the main queue.
    dispatch_async (dispatch_get_main_queue(), ^
    {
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
    return address < LBFakeInstrumentParameterCount ? [self renderStateRef].values[address].load() : 0.0f;
}

- (void) changeParameterAtAddress: (AUParameterAddress) address to: (AUValue) value
{
    [[tree parameterWithAddress: address] setValue: value originator: nullptr];
}

@end
