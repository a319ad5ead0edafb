#import "FakeAppleInstrument.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace
{
    // The values of one parameter tree, the instrument's side of it. Each tree has its own: the
    // blocks of a tree keep its values alive, and the render works on the published tree's.
    struct TreeValues
    {
        std::atomic<AUValue> values[LBFakeInstrumentAddressLimit];
    };

    // Values set outside the render, on any control thread; shared with every tree's blocks.
    struct WriteLog
    {
        std::mutex lock;
        std::vector<LBFakeValueWrite> writes;

        void add (AUParameterAddress address, AUValue value)
        {
            const std::lock_guard<std::mutex> guard (lock);
            writes.push_back ({ address, value });
        }
    };

    // The render's side of the instrument: plain memory the render block captures by pointer, so
    // that rendering sends no message and retains nothing.
    struct RenderState
    {
        std::atomic<TreeValues*> values { nullptr };   // the published tree's
        std::mutex storesLock;
        std::vector<std::shared_ptr<TreeValues>> stores;   // every tree's, kept while the instrument lives

        std::atomic<NSInteger> midiEvents { 0 }, parameterEvents { 0 }, refusals { 0 }, offlineRenders { 0 }, resets { 0 }, soundingNotes { 0 };
        std::atomic<NSInteger> rendersAfterInvalidation { 0 }, lateMIDIEvents { 0 }, changesWhileAllocated { 0 };
        std::atomic<AUAudioFrameCount> maximumFrames { 0 };
        std::atomic<double> renderedUpTo { 0.0 };
        std::atomic<bool> allocated { false }, offline { false }, invalidated { false };
        const std::shared_ptr<WriteLog> writeLog = std::make_shared<WriteLog>();
        std::atomic<double> tail { 0.0 };
        UInt32 channels = 2;

        // A read of the schedule block held until released.
        std::mutex holdLock;
        std::condition_variable holdChanged;
        bool holdArmed = false, holdEntered = false, holdReleased = false;

        // The backend's key-value observers, by key.
        std::mutex observersLock;
        NSInteger treeObservers = 0, allValuesObservers = 0;
    };

    // Not owning: a test keeps its unit alive while it asks.
    __unsafe_unretained LBFakeInstrument* lastMade = nil;

    std::atomic<double> instantiationHold { 0.0 };
    std::atomic<NSInteger> instantiationsEntered { 0 };
    std::atomic<NSInteger> instrumentDeallocations { 0 };

    // Holds allocations of render resources while closed, off the main thread only (a test waits
    // there). Never destroyed: a held allocation may still be waiting when the process exits.
    struct AllocationGate
    {
        std::mutex lock;
        std::condition_variable changed;
        bool held = false;
        NSInteger entered = 0;

        static AllocationGate& instance()
        {
            static auto& gate = *new AllocationGate();
            return gate;
        }
    };

    NSString* const parameterTreeKey = @"parameterTree";
    NSString* const allParameterValuesKey = @"allParameterValues";

    #define LB_TEXT_(x) #x
    #define LB_TEXT(x)  LB_TEXT_(x)

    // The backend's own observers: its classes carry the build's prefix.
    bool isBackendObserver (NSObject* observer)
    {
        return [NSStringFromClass ([observer class]) hasPrefix: [NSString stringWithUTF8String: LB_TEXT (LYREBEND_OBJC_PREFIX)]];
    }

    // A tree over values of its own: addresses, each 0…max, starting at `initial`.
    AUParameterTree* makeTree (RenderState* render, std::shared_ptr<TreeValues> values, const std::vector<AUParameterAddress>& addresses,
                               AUValue max, AUValue initial)
    {
        {
            const std::lock_guard<std::mutex> guard (render->storesLock);
            render->stores.push_back (values);
        }

        NSMutableArray<AUParameterNode*>* parameters = [NSMutableArray array];
        for (AUParameterAddress address : addresses)
        {
            values->values[address].store (initial);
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
        std::shared_ptr<WriteLog> log = render->writeLog;
        tree.implementorValueObserver = ^(AUParameter* parameter, AUValue value)
        {
            if (parameter.address < LBFakeInstrumentAddressLimit)
                values->values[parameter.address].store (value);
            log->add (parameter.address, value);
        };
        tree.implementorValueProvider = ^AUValue (AUParameter* parameter)
        {
            return parameter.address < LBFakeInstrumentAddressLimit ? values->values[parameter.address].load() : 0.0f;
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

+ (void) holdInstantiationsFor: (double) seconds
{
    instantiationHold.store (seconds);
}

+ (NSInteger) instantiationsEntered
{
    return instantiationsEntered.load();
}

+ (void) holdAllocations
{
    auto& gate = AllocationGate::instance();
    const std::lock_guard<std::mutex> guard (gate.lock);
    gate.held = true;
}

+ (void) releaseAllocations
{
    auto& gate = AllocationGate::instance();
    const std::lock_guard<std::mutex> guard (gate.lock);
    gate.held = false;
    gate.changed.notify_all();
}

+ (NSInteger) allocationsEntered
{
    auto& gate = AllocationGate::instance();
    const std::lock_guard<std::mutex> guard (gate.lock);
    return gate.entered;
}

+ (NSInteger) deallocations
{
    return instrumentDeallocations.load();
}

- (nullable instancetype) initWithComponentDescription: (AudioComponentDescription) componentDescription
                                               options: (AudioComponentInstantiationOptions) options
                                                 error: (NSError**) outError
{
    instantiationsEntered.fetch_add (1);
    if (const double hold = instantiationHold.load(); hold > 0.0)
        std::this_thread::sleep_for (std::chrono::duration<double> (hold));

    self = [super initWithComponentDescription: componentDescription options: options error: outError];
    if (self == nil)
        return nil;

    renderState = new RenderState();
    RenderState* render = static_cast<RenderState*> (renderState);
    std::vector<AUParameterAddress> addresses;
    for (AUParameterAddress address = 0; address < LBFakeInstrumentParameterCount; ++address)
        addresses.push_back (address);
    auto values = std::make_shared<TreeValues>();
    tree = makeTree (render, values, addresses, 100.0f, 50.0f);
    render->values.store (values.get());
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
    renderBlock = ^AUAudioUnitStatus (AudioUnitRenderActionFlags*, const AudioTimeStamp* timestamp, AUAudioFrameCount frameCount,
                                      NSInteger, AudioBufferList* outputData, const AURenderEvent* _Nullable events,
                                      AURenderPullInputBlock _Nullable)
    {
        // A unit whose extension is gone answers nothing but the error.
        if (render->invalidated.load())
        {
            render->rendersAfterInvalidation.fetch_add (1);
            return kAudioComponentErr_InstanceInvalidated;
        }

        if (! render->allocated.load() || frameCount > render->maximumFrames.load()
            || outputData->mNumberBuffers != render->channels)
        {
            render->refusals.fetch_add (1);
            return frameCount > render->maximumFrames.load() ? kAudioUnitErr_TooManyFramesToProcess : -1;
        }

        TreeValues* values = render->values.load();
        for (const AURenderEvent* event = events; event != nullptr; event = event->head.next)
        {
            if (event->head.eventType == AURenderEventMIDI || event->head.eventType == AURenderEventMIDISysEx)
                render->midiEvents.fetch_add (1);

            if (event->head.eventType == AURenderEventMIDI && event->MIDI.length == 3)
            {
                const UInt8 status = event->MIDI.data[0] & 0xf0;
                if (status == 0x90 && event->MIDI.data[2] > 0)
                    render->soundingNotes.fetch_add (1);
                else if ((status == 0x80 || status == 0x90) && render->soundingNotes.load() > 0)
                    render->soundingNotes.fetch_sub (1);
            }

            if (event->head.eventType == AURenderEventParameter && event->parameter.parameterAddress < LBFakeInstrumentAddressLimit)
            {
                values->values[event->parameter.parameterAddress].store (event->parameter.value);
                render->parameterEvents.fetch_add (1);
            }
        }

        if (render->offline.load())
            render->offlineRenders.fetch_add (1);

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
        render->renderedUpTo.store (timestamp->mSampleTime + frameCount);
        return noErr;
    };

    lastMade = self;
    return self;
}

- (void) dealloc
{
    delete static_cast<RenderState*> (renderState);
    instrumentDeallocations.fetch_add (1);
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

// The tree is published with the key-value notification Apple asks of a unit that rebuilds it;
// allParameterValues is told by hand as well.
+ (BOOL) automaticallyNotifiesObserversForKey: (NSString*) key
{
    if ([key isEqualToString: parameterTreeKey] || [key isEqualToString: allParameterValuesKey])
        return NO;
    return [super automaticallyNotifiesObserversForKey: key];
}

- (nullable AUParameterTree*) parameterTree
{
    return [self currentParameterTree];
}

// What a host reads when it takes the tree (the backend does, for each table), here held on request.
- (AUScheduleParameterBlock) scheduleParameterBlock
{
    // The superclass may ask before this class's part is made.
    if (renderState != nullptr)
    {
        RenderState& render = [self renderStateRef];
        std::unique_lock<std::mutex> guard (render.holdLock);
        if (render.holdArmed && ! render.holdEntered)
        {
            render.holdEntered = true;
            render.holdChanged.notify_all();
            render.holdChanged.wait (guard, [&render] { return render.holdReleased; });
            render.holdArmed = false;
        }
    }
    return [super scheduleParameterBlock];
}

- (nullable AUParameterTree*) currentParameterTree
{
    @synchronized (self)
    {
        return tree;
    }
}

- (void) setParameterTree: (nullable AUParameterTree*) newTree
{
    [self willChangeValueForKey: parameterTreeKey];
    @synchronized (self)
    {
        tree = newTree;
    }
    [self didChangeValueForKey: parameterTreeKey];
}

- (void) holdNextScheduleBlockRead
{
    RenderState& render = [self renderStateRef];
    const std::lock_guard<std::mutex> guard (render.holdLock);
    render.holdArmed = true;
    render.holdEntered = false;
    render.holdReleased = false;
}

- (BOOL) waitForHeldRead: (double) seconds
{
    RenderState& render = [self renderStateRef];
    std::unique_lock<std::mutex> guard (render.holdLock);
    return render.holdChanged.wait_for (guard, std::chrono::duration<double> (seconds), [&render] { return render.holdEntered; }) ? YES : NO;
}

- (void) releaseHeldRead
{
    RenderState& render = [self renderStateRef];
    const std::lock_guard<std::mutex> guard (render.holdLock);
    render.holdReleased = true;
    render.holdChanged.notify_all();
}

// Counts the backend's registrations, and refuses to lose one it never made, as KVO does.
- (void) addObserver: (NSObject*) observer forKeyPath: (NSString*) keyPath options: (NSKeyValueObservingOptions) options context: (nullable void*) context
{
    if (isBackendObserver (observer))
    {
        RenderState& render = [self renderStateRef];
        const std::lock_guard<std::mutex> guard (render.observersLock);
        if ([keyPath isEqualToString: parameterTreeKey])
            ++render.treeObservers;
        else if ([keyPath isEqualToString: allParameterValuesKey])
            ++render.allValuesObservers;
    }
    [super addObserver: observer forKeyPath: keyPath options: options context: context];
}

- (void) removeObserver: (NSObject*) observer forKeyPath: (NSString*) keyPath context: (nullable void*) context
{
    if (isBackendObserver (observer))
    {
        RenderState& render = [self renderStateRef];
        const std::lock_guard<std::mutex> guard (render.observersLock);
        NSInteger* count = [keyPath isEqualToString: parameterTreeKey] ? &render.treeObservers
                         : [keyPath isEqualToString: allParameterValuesKey] ? &render.allValuesObservers : nullptr;
        if (count != nullptr && *count == 0)
            [NSException raise: NSRangeException format: @"an observer of %@ that was never registered", keyPath];
        if (count != nullptr)
            --*count;
    }
    [super removeObserver: observer forKeyPath: keyPath context: context];
}

- (NSInteger) backendObserversOf: (NSString*) key
{
    RenderState& render = [self renderStateRef];
    const std::lock_guard<std::mutex> guard (render.observersLock);
    return [key isEqualToString: parameterTreeKey] ? render.treeObservers
         : [key isEqualToString: allParameterValuesKey] ? render.allValuesObservers : 0;
}

// Formats and the frame maximum are the host's to set before it allocates, not after.
- (BOOL) shouldChangeToFormat: (AVAudioFormat*) format forBus: (AUAudioUnitBus*) bus
{
    if (renderState != nullptr && [self renderStateRef].allocated.load())
    {
        [self renderStateRef].changesWhileAllocated.fetch_add (1);
        return NO;
    }
    if (bus == sideChain && format.channelCount != 1)
        return NO;
    if (bus == mainOutput && format.channelCount != 2)
        return NO;
    return [super shouldChangeToFormat: format forBus: bus];
}

- (void) setMaximumFramesToRender: (AUAudioFrameCount) frames
{
    // The superclass may set its default before this class's part is made.
    if (renderState != nullptr && [self renderStateRef].allocated.load())
    {
        [self renderStateRef].changesWhileAllocated.fetch_add (1);
        return;
    }
    [super setMaximumFramesToRender: frames];
}

- (BOOL) allocateRenderResourcesAndReturnError: (NSError**) outError
{
    if (! [NSThread isMainThread])
    {
        auto& gate = AllocationGate::instance();
        std::unique_lock<std::mutex> guard (gate.lock);
        ++gate.entered;
        gate.changed.wait (guard, [&gate] { return ! gate.held; });
    }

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

// Fetched with its render resources allocated, the block reaches nothing, as with a unit that
// sizes its event buffers at allocation for the hosts that said they would schedule.
- (nullable AUScheduleMIDIEventBlock) scheduleMIDIEventBlock
{
    AUScheduleMIDIEventBlock block = [super scheduleMIDIEventBlock];
    if (renderState == nullptr || block == nil || ! [self renderStateRef].allocated.load())
        return block;

    RenderState* render = static_cast<RenderState*> (renderState);
    AUScheduleMIDIEventBlock late = ^(AUEventSampleTime, UInt8, NSInteger, const UInt8*)
    {
        render->lateMIDIEvents.fetch_add (1);
    };
    return late;
}

- (NSTimeInterval) tailTime
{
    return renderState != nullptr ? [self renderStateRef].tail.load() : 0.0;
}

- (double) reportedTailTime
{
    return [self renderStateRef].tail.load();
}

- (void) setReportedTailTime: (double) seconds
{
    [self renderStateRef].tail.store (seconds);
}

// Its own: the render reads it.
- (BOOL) isRenderingOffline
{
    return renderState != nullptr && [self renderStateRef].offline.load() ? YES : NO;
}

- (void) setRenderingOffline: (BOOL) offline
{
    if (renderState != nullptr)
        [self renderStateRef].offline.store (offline == YES);
}

// Apple asks a subclass to call the superclass's.
- (void) reset
{
    if (renderState != nullptr)
    {
        [self renderStateRef].soundingNotes.store (0);
        [self renderStateRef].resets.fetch_add (1);
    }
    [super reset];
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
        LBFakeViewController* controller = [[LBFakeViewController alloc] init];
        controller.view = [[LBFakeView alloc] initWithFrame: NSMakeRect (0, 0, 400, 300)];
        completionHandler (controller);
    });
}

- (NSInteger) midiEventCount      { return [self renderStateRef].midiEvents.load(); }
- (NSInteger) parameterEventCount { return [self renderStateRef].parameterEvents.load(); }
- (NSInteger) refusedRenders      { return [self renderStateRef].refusals.load(); }
- (NSInteger) offlineRenders      { return [self renderStateRef].offlineRenders.load(); }
- (NSInteger) resetCount          { return [self renderStateRef].resets.load(); }
- (NSInteger) soundingNotes       { return [self renderStateRef].soundingNotes.load(); }
- (NSInteger) rendersAfterInvalidation { return [self renderStateRef].rendersAfterInvalidation.load(); }
- (NSInteger) lateMIDIEvents      { return [self renderStateRef].lateMIDIEvents.load(); }
- (NSInteger) changesWhileAllocated { return [self renderStateRef].changesWhileAllocated.load(); }
- (double) renderedUpTo           { return [self renderStateRef].renderedUpTo.load(); }

- (std::vector<LBFakeValueWrite>) valueWrites
{
    WriteLog& log = *[self renderStateRef].writeLog;
    const std::lock_guard<std::mutex> guard (log.lock);
    return log.writes;
}

- (AUValue) renderValueAtAddress: (AUParameterAddress) address
{
    return address < LBFakeInstrumentAddressLimit ? [self renderStateRef].values.load()->values[address].load() : 0.0f;
}

- (void) changeParameterAtAddress: (AUParameterAddress) address to: (AUValue) value
{
    [[[self currentParameterTree] parameterWithAddress: address] setValue: value originator: nullptr];
}

- (void) gestureAtAddress: (AUParameterAddress) address values: (NSArray<NSNumber*>*) values
{
    AUParameter* parameter = [[self currentParameterTree] parameterWithAddress: address];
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

    RenderState* render = static_cast<RenderState*> (renderState);
    auto values = std::make_shared<TreeValues>();
    AUParameterTree* rebuilt = makeTree (render, values, addresses, 10.0f, 5.0f);

    [self willChangeValueForKey: parameterTreeKey];
    @synchronized (self)
    {
        tree = rebuilt;
        render->values.store (values.get());
    }
    [self didChangeValueForKey: parameterTreeKey];
}

- (void) selectPresetSettingEveryValueTo: (AUValue) value
{
    // The instrument's own side: no tree observer hears of it.
    TreeValues* values = [self renderStateRef].values.load();
    for (auto& each : values->values)
        each.store (value);

    [self willChangeValueForKey: allParameterValuesKey];
    [self didChangeValueForKey: allParameterValuesKey];
}

- (void) postInvalidationNaming: (nullable id) object instance: (nullable AudioComponentInstance) instance
{
    NSDictionary* userInfo = instance != nullptr ? @{ @"audioUnit": [NSValue valueWithPointer: instance] } : nil;
    [[NSNotificationCenter defaultCenter] postNotificationName: (__bridge NSString*) kAudioComponentInstanceInvalidationNotification
                                                        object: object
                                                      userInfo: userInfo];
}

- (void) invalidateWithInstance: (nullable AudioComponentInstance) instance
{
    [self renderStateRef].invalidated.store (true);
    [self postInvalidationNaming: self instance: instance];
}

@end

//==============================================================================
namespace
{
    std::atomic<NSInteger> controllerDeallocations { 0 }, controllerDeallocationsOffMain { 0 }, controllerDeallocationsObserved { 0 },
                           controllerObserverChangesOffMain { 0 }, controllerBackendObservers { 0 };
    std::atomic<NSInteger> viewDeallocations { 0 }, viewDeallocationsOffMain { 0 };
}

@implementation LBFakeViewController

+ (NSInteger) deallocations                { return controllerDeallocations.load(); }
+ (NSInteger) deallocationsOffMainThread   { return controllerDeallocationsOffMain.load(); }
+ (NSInteger) deallocationsWhileObserved   { return controllerDeallocationsObserved.load(); }
+ (NSInteger) observerChangesOffMainThread { return controllerObserverChangesOffMain.load(); }
+ (NSInteger) backendObservers             { return controllerBackendObservers.load(); }

- (void) addObserver: (NSObject*) observer forKeyPath: (NSString*) keyPath options: (NSKeyValueObservingOptions) options context: (nullable void*) context
{
    if (! [NSThread isMainThread])
        controllerObserverChangesOffMain.fetch_add (1);
    if (isBackendObserver (observer))
        controllerBackendObservers.fetch_add (1);
    [super addObserver: observer forKeyPath: keyPath options: options context: context];
}

- (void) removeObserver: (NSObject*) observer forKeyPath: (NSString*) keyPath context: (nullable void*) context
{
    if (! [NSThread isMainThread])
        controllerObserverChangesOffMain.fetch_add (1);
    if (isBackendObserver (observer))
        controllerBackendObservers.fetch_sub (1);
    [super removeObserver: observer forKeyPath: keyPath context: context];
}

- (void) dealloc
{
    controllerDeallocations.fetch_add (1);
    if (! [NSThread isMainThread])
        controllerDeallocationsOffMain.fetch_add (1);
    // KVO before macOS 10.13 requires every observer gone before the object.
    if (controllerBackendObservers.load() > 0)
        controllerDeallocationsObserved.fetch_add (1);
#if ! __has_feature (objc_arc)
    [super dealloc];
#endif
}

@end

@implementation LBFakeView

+ (NSInteger) deallocations              { return viewDeallocations.load(); }
+ (NSInteger) deallocationsOffMainThread { return viewDeallocationsOffMain.load(); }

- (void) dealloc
{
    viewDeallocations.fetch_add (1);
    if (! [NSThread isMainThread])
        viewDeallocationsOffMain.fetch_add (1);
#if ! __has_feature (objc_arc)
    [super dealloc];
#endif
}

@end
