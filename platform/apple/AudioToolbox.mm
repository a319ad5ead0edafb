// The seam's version 3 Audio Units over AudioToolbox's: the render and MIDI blocks, frame maximum,
// busses, render resources, the parameter tree and the view controller request.
#include "Natives.h"

#include <algorithm>

namespace
{
    // The unit's render block, held for the seam. Calling it calls the block and nothing else: no
    // message, no retain (this copy keeps the block alive), no allocation.
    struct RenderCall
    {
        ::AURenderBlock block;

        apple::AUAudioUnitStatus operator() (AudioUnitRenderActionFlags* actionFlags, const AudioTimeStamp* timestamp,
                                             apple::AUAudioFrameCount frameCount, apple::NSInteger outputBusNumber,
                                             AudioBufferList* outputData, const apple::AURenderPullInputBlock& pullInputBlock) const
        {
            __unsafe_unretained ::AURenderBlock render = block;

            if (! pullInputBlock)
                return render (actionFlags, timestamp, frameCount, outputBusNumber, outputData, nil);

            // A stack block that forwards to the host's function for the length of this call.
            const apple::AURenderPullInputBlock* pull = &pullInputBlock;
            return render (actionFlags, timestamp, frameCount, outputBusNumber, outputData,
                           ^AUAudioUnitStatus (AudioUnitRenderActionFlags* flags, const AudioTimeStamp* time,
                                               AUAudioFrameCount frames, NSInteger inputBusNumber, AudioBufferList* inputData)
                           {
                               return (*pull) (flags, time, frames, inputBusNumber, inputData);
                           });
        }
    };

    struct MIDICall
    {
        ::AUScheduleMIDIEventBlock block;

        void operator() (apple::AUEventSampleTime eventSampleTime, apple::UInt8 cable, apple::NSInteger length, const apple::UInt8* midiBytes) const
        {
            __unsafe_unretained ::AUScheduleMIDIEventBlock schedule = block;
            schedule (eventSampleTime, cable, length, midiBytes);
        }
    };

    std::unique_ptr<apple::AUParameterTree> takeParameterTree (::AUAudioUnit* unit)
    {
        ::AUParameterTree* tree = [unit parameterTree];
        if (tree == nil)
            return nullptr;

        auto native = std::unique_ptr<apple::AUParameterTree::Native> (new apple::AUParameterTree::Native());
        native->tree = tree;

        // Sorted for the lookup; of parameters sharing an address, the tree's first one answers,
        // as a search of the tree would.
        NSArray<::AUParameter*>* all = [tree allParameters];
        std::vector<::AUParameter*> parameters;
        for (::AUParameter* parameter in all)
            parameters.push_back (parameter);
        std::stable_sort (parameters.begin(), parameters.end(), [] (::AUParameter* a, ::AUParameter* b) { return [a address] < [b address]; });
        parameters.erase (std::unique (parameters.begin(), parameters.end(), [] (::AUParameter* a, ::AUParameter* b) { return [a address] == [b address]; }),
                          parameters.end());

        std::vector<platform::ParameterShadows::Value> values;
        for (::AUParameter* parameter : parameters)
            values.emplace_back ([parameter address], [parameter value]);

        auto shadows = std::make_shared<platform::ParameterShadows> (values);
        native->shadows = shadows;

        ::AUScheduleParameterBlock schedule = [unit scheduleParameterBlock];
        for (::AUParameter* parameter : parameters)
        {
            const auto address = [parameter address];
            native->entries.push_back ({ address, std::make_unique<apple::AUParameter> (std::unique_ptr<apple::AUParameter::Native> (
                                                      new apple::AUParameter::Native { parameter, address, [parameter minValue], [parameter maxValue],
                                                                                       &native->observerToken, shadows->find (address), schedule })) });
        }

        // Heard from the start, on whatever thread the change is made: the shadows follow every
        // change the instrument makes, and the product's handler hears of those that are news.
        native->observerToken = [tree tokenByAddingParameterObserver: ^(AUParameterAddress address, AUValue value)
        {
            shadows->heard (address, value);
        }];

        return std::make_unique<apple::AUParameterTree> (std::move (native));
    }

    apple::AUAudioUnitBusArray takeBusses (::AUAudioUnitBusArray* busses)
    {
        apple::AUAudioUnitBusArray result;
        const NSUInteger count = [busses count];

        for (NSUInteger i = 0; i < count; ++i)
            result.busses.push_back (std::make_shared<apple::AUAudioUnitBus> (std::unique_ptr<apple::AUAudioUnitBus::Native> (
                new apple::AUAudioUnitBus::Native { [busses objectAtIndexedSubscript: i] })));

        return result;
    }
}

//==============================================================================
apple::AUParameter::AUParameter (std::unique_ptr<Native> native) : object (std::move (native)) {}
apple::AUParameter::~AUParameter() = default;

apple::AUValue apple::AUParameter::value() const
{
    return [object->parameter value];
}

void apple::AUParameter::setValue (AUValue value)
{
    // With the tree's observer as the originator: the host's own write is no change to report.
    object->shadow->store (value, std::memory_order_release);
    [object->parameter setValue: value originator: *object->originator];
}

apple::AUValue apple::AUParameter::currentValue() const noexcept
{
    return object->shadow->load (std::memory_order_acquire);
}

void apple::AUParameter::scheduleValue (AUValue value) noexcept
{
    object->shadow->store (value, std::memory_order_release);

    // Calling the block is all: no retain (the table keeps it), no message, no allocation.
    __unsafe_unretained ::AUScheduleParameterBlock schedule = object->schedule;
    if (schedule != nil)
        schedule (AUEventSampleTimeImmediate, 0, object->address, value);
}

apple::AUValue apple::AUParameter::minValue() const noexcept { return object->minValue; }
apple::AUValue apple::AUParameter::maxValue() const noexcept { return object->maxValue; }

//==============================================================================
apple::AUParameterTree::AUParameterTree (std::unique_ptr<Native> native) : object (std::move (native)) {}
apple::AUParameterTree::~AUParameterTree() = default;

apple::AUParameter* apple::AUParameterTree::parameterWithAddress (AUParameterAddress address) const noexcept
{
    const auto& entries = object->entries;
    const auto found = std::lower_bound (entries.begin(), entries.end(), address,
                                         [] (const Native::Entry& entry, AUParameterAddress wanted) { return entry.address < wanted; });

    return found != entries.end() && found->address == address ? found->parameter.get() : nullptr;
}

void apple::AUParameterTree::observeChanges (ChangeHandler handler)
{
    object->shadows->setChangeHandler (std::move (handler));
}

//==============================================================================
apple::AUAudioUnitBus::AUAudioUnitBus (std::unique_ptr<Native> native) : object (std::move (native)) {}
apple::AUAudioUnitBus::~AUAudioUnitBus() = default;

bool apple::AUAudioUnitBus::setFormat (const std::shared_ptr<AVAudioFormat>& format, std::shared_ptr<NSError>* outError)
{
    @autoreleasepool
    {
        // The platform's call takes no nil: a format that could not be made is refused here.
        if (format == nullptr)
        {
            apple_backend::setError (outError, ::NSOSStatusErrorDomain, kAudioUnitErr_FormatNotSupported, "No audio format was given.");
            return false;
        }

        ::NSError* failure = nil;
        const BOOL accepted = [object->bus setFormat: format->native().format error: &failure];

        if (accepted)
        {
            if (outError != nullptr)
                *outError = nullptr;
        }
        else if (failure != nil)
        {
            apple_backend::setError (outError, failure);
        }
        else
        {
            apple_backend::setError (outError, ::NSOSStatusErrorDomain, kAudioUnitErr_FormatNotSupported, "The format was refused.");
        }

        return accepted;
    }
}

//==============================================================================
apple::AUAudioUnit::AUAudioUnit (std::unique_ptr<Native> native) : object (std::move (native)) {}
apple::AUAudioUnit::~AUAudioUnit() = default;

apple::AURenderBlock apple::AUAudioUnit::renderBlock() const
{
    ::AURenderBlock block = [object->unit renderBlock];

    if (block == nil)
        return {};

    return RenderCall { block };
}

apple::AUScheduleMIDIEventBlock apple::AUAudioUnit::scheduleMIDIEventBlock() const
{
    ::AUScheduleMIDIEventBlock block = [object->unit scheduleMIDIEventBlock];

    if (block == nil)
        return {};

    return MIDICall { block };
}

bool apple::AUAudioUnit::respondsToSetMaximumFramesToRender() const
{
    return [object->unit respondsToSelector: @selector (setMaximumFramesToRender:)];
}

apple::AUAudioFrameCount apple::AUAudioUnit::maximumFramesToRender() const
{
    return [object->unit maximumFramesToRender];
}

void apple::AUAudioUnit::setMaximumFramesToRender (AUAudioFrameCount frames)
{
    if (respondsToSetMaximumFramesToRender())
        [object->unit setMaximumFramesToRender: frames];
}

apple::AUAudioUnitBusArray apple::AUAudioUnit::inputBusses() const
{
    @autoreleasepool
    {
        return takeBusses ([object->unit inputBusses]);
    }
}

apple::AUAudioUnitBusArray apple::AUAudioUnit::outputBusses() const
{
    @autoreleasepool
    {
        return takeBusses ([object->unit outputBusses]);
    }
}

bool apple::AUAudioUnit::allocateRenderResourcesAndReturnError (std::shared_ptr<NSError>* outError)
{
    @autoreleasepool
    {
        ::NSError* failure = nil;
        const BOOL allocated = [object->unit allocateRenderResourcesAndReturnError: &failure];

        if (! allocated)
        {
            if (failure != nil)
                apple_backend::setError (outError, failure);
            else
                apple_backend::setError (outError, ::NSOSStatusErrorDomain, -1, "The instrument refused its render resources.");
        }
        else if (outError != nullptr)
        {
            *outError = nullptr;
        }

        return allocated;
    }
}

void apple::AUAudioUnit::deallocateRenderResources()
{
    @autoreleasepool
    {
        [object->unit deallocateRenderResources];
    }
}

double apple::AUAudioUnit::latency() const
{
    return [object->unit latency];
}

void apple::AUAudioUnit::setMusicalContextBlock (AUHostMusicalContextBlock block)
{
    if (! block)
    {
        [object->unit setMusicalContextBlock: nil];
        return;
    }

    // Kept by the block; calling it calls the function and nothing else (the render thread).
    auto shared = std::make_shared<AUHostMusicalContextBlock> (std::move (block));
    [object->unit setMusicalContextBlock: ^BOOL (double* tempo, double* numerator, NSInteger* denominator, double* beat,
                                                 NSInteger* offsetToNextBeat, double* downbeat)
    {
        return (*shared) (tempo, numerator, denominator, beat, offsetToNextBeat, downbeat) ? YES : NO;
    }];
}

void apple::AUAudioUnit::setTransportStateBlock (AUHostTransportStateBlock block)
{
    if (! block)
    {
        [object->unit setTransportStateBlock: nil];
        return;
    }

    auto shared = std::make_shared<AUHostTransportStateBlock> (std::move (block));
    [object->unit setTransportStateBlock: ^BOOL (AUHostTransportStateFlags* flags, double* samplePosition,
                                                 double* cycleStart, double* cycleEnd)
    {
        return (*shared) (flags, samplePosition, cycleStart, cycleEnd) ? YES : NO;
    }];
}

bool apple::AUAudioUnit::renderResourcesAllocated() const
{
    return [object->unit renderResourcesAllocated];
}

apple::AUParameterTree* apple::AUAudioUnit::parameterTree() const
{
    // Once taken, the answer is a load: the audio thread's sweep asks here for every block.
    if (object->treeTaken.load (std::memory_order_acquire))
        return object->tree.get();

    std::lock_guard<std::mutex> guard (object->treeLock);

    if (! object->treeTaken.load (std::memory_order_relaxed))
    {
        @autoreleasepool
        {
            object->tree = takeParameterTree (object->unit);
        }
        object->treeTaken.store (true, std::memory_order_release);
    }

    return object->tree.get();
}

bool apple::AUAudioUnit::respondsToRequestViewController() const
{
    return [object->unit respondsToSelector: @selector (requestViewControllerWithCompletionHandler:)];
}

void apple::AUAudioUnit::requestViewControllerWithCompletionHandler (ViewControllerHandler handler)
{
    if (! respondsToRequestViewController())
    {
        if (handler)
            handler (nullptr);
        return;
    }

    // Moved once into shared storage that the block keeps; the unit calls the block once.
    auto shared = std::make_shared<ViewControllerHandler> (std::move (handler));

    [object->unit requestViewControllerWithCompletionHandler: ^(AUViewControllerBase* controller)
    {
        if (*shared)
            (*shared) (apple_backend::wrap (controller));
    }];
}

void apple::AUAudioUnit::observeInvalidation (std::function<void()> handler)
{
    if (! handler || object->invalidationObserver != nil)
        return;

    auto shared = std::make_shared<std::function<void()>> (std::move (handler));

    // Posted for this unit when its extension quits or crashes, on a thread of the system's.
    object->invalidationObserver = [[NSNotificationCenter defaultCenter]
        addObserverForName: (__bridge ::NSString*) kAudioComponentInstanceInvalidationNotification
                    object: object->unit
                     queue: nil
                usingBlock: ^(NSNotification*)
                {
                    (*shared)();
                }];
}

//==============================================================================
std::string apple::fourCharCodeString (FourCharCode code)
{
    std::string text;
    for (int shift = 24; shift >= 0; shift -= 8)
        text += char ((code >> shift) & 0xff);
    return text;
}

std::string apple::installedComponentLocations()
{
    // AudioComponentFindNext searches what the system has registered: the Audio Unit extensions
    // of installed apps, and the component bundles of these folders.
    return "the system's Audio Unit registrations (app extensions, /Library/Audio/Plug-Ins/Components, "
           "~/Library/Audio/Plug-Ins/Components)";
}
