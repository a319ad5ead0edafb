// The instrument port over AVFAudio and AudioToolbox: instantiation, configuration, the render and
// MIDI blocks, the parameters (changed through scheduleParameterBlock on the audio thread, their
// changes observed, one at a time or all at once), tail, offline rendering and reset, the view
// controller request and invalidation.
#include "Natives.h"
#include "platform/SilentInput.h"

#include <algorithm>
#include <cmath>

namespace port = lyrebend::port;

static_assert (HostTimeline::changedFlag == AUHostTransportStateChanged
               && HostTimeline::movingFlag == AUHostTransportStateMoving
               && HostTimeline::recordingFlag == AUHostTransportStateRecording
               && HostTimeline::cyclingFlag == AUHostTransportStateCycling,
               "the transport flags are the platform's");

namespace
{
    // Instantiations whose completion has not run yet. Never destroyed, and nothing waits for it
    // at exit: a completion may come at any time, even while the process exits, and must still
    // find it.
    class PendingInstantiations
    {
    public:
        static PendingInstantiations& instance()
        {
            static auto& pending = *new PendingInstantiations();
            return pending;
        }

        void begin() noexcept { count.fetch_add (1); }
        void end() noexcept { count.fetch_sub (1); }
        int underWay() const noexcept { return count.load(); }

    private:
        std::atomic<int> count { 0 };
    };

    platform::ParameterChangeRelay::Event eventOf (AUParameterAutomationEventType type)
    {
        switch (type)
        {
            case AUParameterAutomationEventTypeTouch:   return platform::ParameterChangeRelay::Event::touch;
            case AUParameterAutomationEventTypeRelease: return platform::ParameterChangeRelay::Event::release;
            default:                                    return platform::ParameterChangeRelay::Event::value;
        }
    }

    // Takes the unit's parameter tree as it is now into a new table and publishes it; the table it
    // replaces stops observing but stays alive. Control threads (the instantiation's completion, or
    // whichever thread the instrument rebuilds its tree on), perhaps two at once. No lock of ours is
    // held while the instrument is called: removing a tree's observer blocks until its callbacks
    // under way have completed (AUParameterNode), and a callback must never wait for us.
    void takeParameters (port::Instrument::Native& native)
    {
        @autoreleasepool
        {
            using Table = port::Instrument::Native::Table;

            // Numbered before the tree is read: a later taking reads the same tree or a newer one.
            std::uint64_t taking = 0;
            {
                const std::lock_guard<std::mutex> guard (native.tablesLock);
                taking = ++native.takingsStarted;
            }

            auto table = std::make_unique<Table>();
            ::AUParameterTree* tree = [native.unit parameterTree];
            table->tree = tree;

            // Sorted for the lookup; of parameters sharing an address, the tree's first one answers,
            // as a search of the tree would.
            std::vector<::AUParameter*> parameters;
            if (tree != nil)
                for (::AUParameter* parameter in [tree allParameters])
                    parameters.push_back (parameter);
            std::stable_sort (parameters.begin(), parameters.end(), [] (::AUParameter* a, ::AUParameter* b) { return [a address] < [b address]; });
            parameters.erase (std::unique (parameters.begin(), parameters.end(), [] (::AUParameter* a, ::AUParameter* b) { return [a address] == [b address]; }),
                              parameters.end());

            if (tree != nil)
            {
                ::AUScheduleParameterBlock schedule = [native.unit scheduleParameterBlock];
                for (::AUParameter* parameter : parameters)
                {
                    const auto address = [parameter address];
                    table->entries.push_back ({ address, std::make_unique<port::Parameter> (std::unique_ptr<port::Parameter::Native> (
                                                    new port::Parameter::Native { parameter, address, [parameter minValue], [parameter maxValue],
                                                                                  &table->observerToken, schedule })) });
                }

                // Heard from the start, on whatever thread the change is made, as automation events:
                // the product's handler hears of every value, and of the touch and release of the
                // control.
                const std::shared_ptr<platform::ParameterChangeRelay> relay = native.relay;
                table->observerToken = [tree tokenByAddingParameterAutomationObserver: ^(NSInteger numberEvents, const AUParameterAutomationEvent* events)
                {
                    for (NSInteger i = 0; i < numberEvents; ++i)
                        relay->heard (events[i].address, events[i].value, eventOf (events[i].eventType));
                }];
                table->observing = true;
            }

            // Published under the lock; the observer a table gives up is removed after it.
            ::AUParameterTree* stopTree = nil;
            AUParameterObserverToken stopToken = nullptr;
            {
                const std::lock_guard<std::mutex> guard (native.tablesLock);

                if (taking < native.newestPublished)
                {
                    // A taking that started later has published already: this one never will.
                    if (table->observing)
                    {
                        stopTree = table->tree;
                        stopToken = table->observerToken;
                        table->observing = false;
                    }
                }
                else
                {
                    if (! native.tables.empty() && native.tables.back()->observing)
                    {
                        auto& replaced = *native.tables.back();
                        stopTree = replaced.tree;
                        stopToken = replaced.observerToken;
                        replaced.observing = false;
                    }

                    native.newestPublished = taking;
                    native.table.store (table.get(), std::memory_order_release);
                    native.tables.push_back (std::move (table));
                    native.tableGeneration.fetch_add (1, std::memory_order_acq_rel);
                }
            }

            if (stopTree != nil)
                [stopTree removeParameterObserver: stopToken];
        }
    }

    // The unit's timeline questions, answered on its render thread from what the audio thread
    // wrote just before the render: a copy of numbers.
    void answerMusicalContextFrom (::AUAudioUnit* unit, std::shared_ptr<const HostTimeline> context)
    {
        [unit setMusicalContextBlock: ^BOOL (double* tempo, double* numerator, NSInteger* denominator, double* beat,
                                             NSInteger* offsetToNextBeat, double* downbeat)
        {
            return context->answerMusicalContext (tempo, numerator, denominator, beat, offsetToNextBeat, downbeat) ? YES : NO;
        }];
    }

    void answerTransportFrom (::AUAudioUnit* unit, std::shared_ptr<const HostTimeline> context)
    {
        [unit setTransportStateBlock: ^BOOL (AUHostTransportStateFlags* flags, double* samplePosition, double* cycleStart, double* cycleEnd)
        {
            unsigned long answered = 0;
            if (! context->answerTransport (&answered, samplePosition, cycleStart, cycleEnd))
                return NO;
            if (flags != nullptr)
                *flags = (AUHostTransportStateFlags) answered;
            return YES;
        }];
    }

    // The bus takes the format, or says why not.
    bool setFormat (::AUAudioUnitBus* bus, ::AVAudioFormat* format, std::shared_ptr<platform::Error>* outError)
    {
        ::NSError* failure = nil;
        if (format != nil && [bus setFormat: format error: &failure])
            return true;

        if (failure != nil)
            apple_backend::setError (outError, failure);
        else
            apple_backend::setError (outError, ::NSOSStatusErrorDomain, kAudioUnitErr_FormatNotSupported, "The format was refused.");
        return false;
    }

    // The bus's own format (channels, layout, sample format) at the host's rate.
    ::AVAudioFormat* atRate (::AUAudioUnitBus* bus, double sampleRate)
    {
        ::AVAudioFormat* own = [bus format];
        if (own == nil || [own streamDescription] == nullptr)
            return nil;
        AudioStreamBasicDescription description = *[own streamDescription];
        description.mSampleRate = sampleRate;
        return [[::AVAudioFormat alloc] initWithStreamDescription: &description channelLayout: [own channelLayout]];
    }

    // Output bus 0 takes the stereo format and input bus 0 takes it where it can (an instrument's
    // input may be a mono side chain); every other bus keeps its channels. All run at the host's rate.
    bool setFormats (::AUAudioUnit* unit, ::AVAudioFormat* stereo, double sampleRate, std::shared_ptr<platform::Error>* error)
    {
        ::AUAudioUnitBusArray* inputs = [unit inputBusses];
        for (NSUInteger index = 0; index < [inputs count]; ++index)
        {
            ::AUAudioUnitBus* bus = [inputs objectAtIndexedSubscript: index];
            if (index == 0 && [bus setFormat: stereo error: nullptr])
                continue;
            if (! setFormat (bus, atRate (bus, sampleRate), error))
                return false;
        }

        ::AUAudioUnitBusArray* outputs = [unit outputBusses];
        for (NSUInteger index = 0; index < [outputs count]; ++index)
        {
            ::AUAudioUnitBus* bus = [outputs objectAtIndexedSubscript: index];
            if (! setFormat (bus, index == 0 ? stereo : atRate (bus, sampleRate), error))
                return false;
        }
        return true;
    }
}

namespace
{
    NSString* const parameterTreeKey = @"parameterTree";
    NSString* const allParameterValuesKey = @"allParameterValues";
    // Their addresses mark our registrations.
    int parameterTreeContext = 0;
    int allParameterValuesContext = 0;

    using ObserverLink = port::Instrument::Native::ObserverLink;

    // Runs the work on the instrument if it is still there; ~Native waits until it has finished.
    template <typename Work>
    void visit (const std::shared_ptr<ObserverLink>& link, Work&& work)
    {
        // Our own reference: the watch that holds the link may go as soon as the owner is free.
        const std::shared_ptr<ObserverLink> held = link;
        port::Instrument::Native* owner = nullptr;
        {
            const std::lock_guard<std::mutex> guard (held->lock);
            owner = held->owner;
            if (owner == nullptr)
                return;
            ++held->visits;
        }

        struct Leave
        {
            ObserverLink& link;
            ~Leave()
            {
                const std::lock_guard<std::mutex> guard (link.lock);
                if (--link.visits == 0)
                    link.idle.notify_all();
            }
        } leave { *held };

        work (*owner);
    }
}

// Told by key-value observing of one key of the instrument, on the thread that changed it: its
// parameterTree (a unit that rearranges its tree publishes a new one) or its allParameterValues
// (a preset or full state set moved every value, with no report per parameter). What it does
// reaches the instrument through the link, so a notification under way when the instrument goes
// either finishes first or finds nothing.
@interface LYREBEND_OBJC_CLASS (InstrumentKeyWatch) : NSObject
{
@private
    std::shared_ptr<ObserverLink> link;
    void* watchedContext;
    std::function<void (port::Instrument::Native&)> work;
}
- (instancetype) initWithLink: (std::shared_ptr<ObserverLink>) observed
                      context: (void*) context
                         work: (std::function<void (port::Instrument::Native&)>) workToDo;
@end

@implementation LYREBEND_OBJC_CLASS (InstrumentKeyWatch)

- (instancetype) initWithLink: (std::shared_ptr<ObserverLink>) observed
                      context: (void*) context
                         work: (std::function<void (port::Instrument::Native&)>) workToDo
{
    self = [super init];
    if (self != nil)
    {
        link = std::move (observed);
        watchedContext = context;
        work = std::move (workToDo);
    }
    return self;
}

- (void) observeValueForKeyPath: (NSString*) keyPath ofObject: (id) object change: (NSDictionary*) change context: (void*) context
{
    if (context != watchedContext)
    {
        [super observeValueForKeyPath: keyPath ofObject: object change: change context: context];
        return;
    }

    @autoreleasepool
    {
        visit (link, work);
    }
}

@end

port::Instrument::Native::~Native()
{
    @autoreleasepool
    {
        // From here on a notification finds nothing, and one under way has finished.
        {
            std::unique_lock<std::mutex> guard (link->lock);
            link->owner = nullptr;
            link->idle.wait (guard, [this] { return link->visits == 0; });
        }

        // Removed only as registered, and with no lock of ours held.
        if (treeObserver != nil)
            [unit removeObserver: treeObserver forKeyPath: parameterTreeKey context: &parameterTreeContext];
        if (allValuesObserver != nil)
            [unit removeObserver: allValuesObserver forKeyPath: allParameterValuesKey context: &allParameterValuesContext];

        // The tables that still observe, collected under the lock and let go after it: removing a
        // tree's observer waits for its callbacks under way.
        struct Observing
        {
            ::AUParameterTree* tree;
            AUParameterObserverToken token;
        };
        std::vector<Observing> observing;
        {
            const std::lock_guard<std::mutex> guard (tablesLock);
            for (auto& taken : tables)
            {
                if (taken->observing)
                    observing.push_back ({ taken->tree, taken->observerToken });
                taken->observing = false;
            }
        }
        for (auto& each : observing)
            [each.tree removeParameterObserver: each.token];

        if (invalidationObserver != nil)
            [[NSNotificationCenter defaultCenter] removeObserver: invalidationObserver];
    }
}

int apple_backend::instantiationsUnderWay()
{
    return PendingInstantiations::instance().underWay();
}

//==============================================================================
port::Parameter::Parameter (std::unique_ptr<Native> native) : object (std::move (native)) {}
port::Parameter::~Parameter() = default;

port::ParameterValue port::Parameter::value() const
{
    @autoreleasepool
    {
        return [object->parameter value];
    }
}

void port::Parameter::setValue (ParameterValue value)
{
    // With the tree's observer as the originator: the host's own write is no change to report.
    @autoreleasepool
    {
        [object->parameter setValue: value originator: *object->originator];
    }
}

namespace
{
    std::string textOf (::NSString* text)
    {
        const char* utf8 = text != nil ? [text UTF8String] : nullptr;
        return utf8 != nullptr ? std::string (utf8) : std::string();
    }
}

std::string port::Parameter::displayName() const
{
    @autoreleasepool
    {
        return textOf ([object->parameter displayName]);
    }
}

std::string port::Parameter::unitName() const
{
    @autoreleasepool
    {
        return textOf ([object->parameter unitName]);
    }
}

std::string port::Parameter::textForValue (ParameterValue value) const
{
    @autoreleasepool
    {
        const AUValue asked = value;
        return textOf ([object->parameter stringFromValue: &asked]);
    }
}

void port::Parameter::scheduleValue (ParameterValue value) noexcept
{
    // Calling the block is all: no retain (the table keeps it), no message, no allocation.
    __unsafe_unretained ::AUScheduleParameterBlock schedule = object->schedule;
    if (schedule != nil)
        schedule (immediately, 0, object->address, value);
}

port::ParameterValue port::Parameter::minValue() const noexcept { return object->minValue; }
port::ParameterValue port::Parameter::maxValue() const noexcept { return object->maxValue; }

//==============================================================================
port::Instrument::Instrument (std::unique_ptr<Native> native) : object (std::move (native)) {}
port::Instrument::~Instrument() = default;

bool port::Instrument::isInstalled (const apple::AudioComponentDescription& description)
{
    return AudioComponentFindNext (nullptr, &description) != nullptr;
}

std::string port::Instrument::searchedLocations()
{
    // AudioComponentFindNext searches what the system has registered: the Audio Unit extensions
    // of installed apps, and the component bundles of these folders.
    return "the system's Audio Unit registrations (app extensions, /Library/Audio/Plug-Ins/Components, "
           "~/Library/Audio/Plug-Ins/Components)";
}

void port::Instrument::instantiate (const apple::AudioComponentDescription& description, Completion completion)
{
    // Moved once into shared storage that both blocks keep.
    auto handler = std::make_shared<Completion> (std::move (completion));
    PendingInstantiations::instance().begin();

    @autoreleasepool
    {
        [::AVAudioUnit instantiateWithComponentDescription: description
                                                   options: 0
                                         completionHandler: ^(::AVAudioUnit* unit, ::NSError* error)
        {
            std::shared_ptr<Instrument> instrument;
            std::shared_ptr<platform::Error> failure;

            @autoreleasepool
            {
                failure = apple_backend::errorOf (error);

                if (unit != nil)
                {
                    failure = nullptr;

                    if (::AUAudioUnit* audioUnit = [unit AUAudioUnit])
                    {
                        auto native = std::make_unique<Native> (unit, audioUnit);

                        // A rebuilt tree is taken again; watched before the first taking, so that
                        // none is missed in between.
                        {
                            const std::lock_guard<std::mutex> guard (native->link->lock);
                            native->link->owner = native.get();
                        }
                        native->treeObserver = [[LYREBEND_OBJC_CLASS (InstrumentKeyWatch) alloc] initWithLink: native->link
                                                                                                 context: &parameterTreeContext
                                                                                                    work: [] (Native& taken) { takeParameters (taken); }];
                        [audioUnit addObserver: native->treeObserver forKeyPath: parameterTreeKey options: 0 context: &parameterTreeContext];

                        // Taken here, on the framework's thread, so that the audio thread's
                        // lookups find the table ready.
                        takeParameters (*native);
                        // Before anything allocates the unit's render resources.
                        native->renderBlock = [audioUnit renderBlock];
                        native->midiBlock = [audioUnit scheduleMIDIEventBlock];
                        native->silence.assign (platform::SilentInput::samplesNeeded, 0.0f);
                        instrument = std::make_shared<Instrument> (std::move (native));
                    }
                }
                else if (failure == nullptr)
                {
                    apple_backend::setError (&failure, ::NSOSStatusErrorDomain, -1, "The instrument could not be instantiated.");
                }
            }

            // The framework may call back on the caller's own thread, even before this call
            // returns; the port promises later and elsewhere, so the handler always runs from a
            // queue of ours.
            ::dispatch_async (::dispatch_get_global_queue (QOS_CLASS_USER_INITIATED, 0), ^{
                @autoreleasepool
                {
                    if (*handler)
                        (*handler) (instrument, failure);
                    *handler = nullptr;
                }
                PendingInstantiations::instance().end();
            });
        }];
    }
}

bool port::Instrument::configure (const Configuration& configuration, std::shared_ptr<const HostTimeline> context,
                                  std::shared_ptr<platform::Error>* error, const char** refused)
{
    @autoreleasepool
    {
        ::AUAudioUnit* unit = object->unit;

        // A unit takes a new frame maximum and formats only while its resources are released.
        if ([unit renderResourcesAllocated])
            [unit deallocateRenderResources];

        answerMusicalContextFrom (unit, context);
        answerTransportFrom (unit, context);

        if ([unit respondsToSelector: @selector (setMaximumFramesToRender:)])
            [unit setMaximumFramesToRender: configuration.maximumFrames];

        const auto streamDescription = stereoFloatFormat (configuration.sampleRate);
        ::AVAudioFormat* format = [[::AVAudioFormat alloc] initWithStreamDescription: &streamDescription];

        *refused = "the host's format";
        if (format == nil)
        {
            apple_backend::setError (error, ::NSOSStatusErrorDomain, kAudioUnitErr_FormatNotSupported, "No audio format could be made.");
            return false;
        }

        if (! setFormats (unit, format, configuration.sampleRate, error))
            return false;

        *refused = "its render resources";
        ::NSError* failure = nil;
        if ([unit allocateRenderResourcesAndReturnError: &failure])
        {
            if (error != nullptr)
                *error = nullptr;
            return true;
        }

        if (failure != nil)
            apple_backend::setError (error, failure);
        else
            apple_backend::setError (error, ::NSOSStatusErrorDomain, -1, "The instrument refused its render resources.");
        return false;
    }
}

void port::Instrument::releaseRenderResources()
{
    @autoreleasepool
    {
        if ([object->unit renderResourcesAllocated])
            [object->unit deallocateRenderResources];
    }
}

bool port::Instrument::renderResourcesAllocated() const
{
    @autoreleasepool
    {
        return [object->unit renderResourcesAllocated];
    }
}

port::FrameCount port::Instrument::maximumFramesToRender() const
{
    @autoreleasepool
    {
        return [object->unit maximumFramesToRender];
    }
}

double port::Instrument::latencySeconds() const
{
    @autoreleasepool
    {
        return [object->unit latency];
    }
}

std::string port::Instrument::currentProgramName() const
{
    @autoreleasepool
    {
        AUAudioUnitPreset* preset = [object->unit currentPreset];
        return preset != nil ? textOf ([preset name]) : std::string();
    }
}

double port::Instrument::tailSeconds() const
{
    @autoreleasepool
    {
        // A tail the unit cannot state (not a number, below zero) is unknown: 0.
        const double tail = [object->unit tailTime];
        return std::isnan (tail) || tail < 0.0 ? 0.0 : tail;
    }
}

void port::Instrument::setRenderingOffline (bool offline)
{
    @autoreleasepool
    {
        [object->unit setRenderingOffline: offline ? YES : NO];
    }
}

bool port::Instrument::isRenderingOffline() const
{
    @autoreleasepool
    {
        return [object->unit isRenderingOffline];
    }
}

void port::Instrument::reset()
{
    @autoreleasepool
    {
        [object->unit reset];
    }
}

bool port::Instrument::hasParameters() const noexcept
{
    const auto* table = object->table.load (std::memory_order_acquire);
    return table != nullptr && table->tree != nil;
}

port::RenderCall port::Instrument::renderCall() const
{
    @autoreleasepool
    {
        ::AURenderBlock block = object->renderBlock;
        if (block == nil)
            return {};

        // The instrument's input is silence, given through a pull block, never nil: AUAudioUnit.h
        // allows nil only for a unit without input busses. Made once here; it captures a plain
        // pointer, so calling it sends no message and allocates nothing.
        float* silence = object->silence.data();
        ::AURenderPullInputBlock pullInput = ^AUAudioUnitStatus (AudioUnitRenderActionFlags*, const AudioTimeStamp*,
                                                                 AUAudioFrameCount frames, NSInteger, AudioBufferList* input)
        {
            return platform::SilentInput::fill (input, frames, silence);
        };

        // Calling it calls the block and nothing else: no message, no retain (the closure's copy
        // keeps the blocks alive), no allocation.
        return [block, pullInput] (AudioUnitRenderActionFlags* actionFlags, const AudioTimeStamp* timestamp,
                                   port::FrameCount frameCount, AudioBufferList* output) -> OSStatus
        {
            __unsafe_unretained ::AURenderBlock render = block;
            __unsafe_unretained ::AURenderPullInputBlock pull = pullInput;
            return render (actionFlags, timestamp, frameCount, 0, output, pull);
        };
    }
}

port::MIDICall port::Instrument::midiCall() const
{
    @autoreleasepool
    {
        ::AUScheduleMIDIEventBlock block = object->midiBlock;
        if (block == nil)
            return {};

        return [block] (port::EventTime eventSampleTime, UInt8 cable, long length, const UInt8* midiBytes)
        {
            __unsafe_unretained ::AUScheduleMIDIEventBlock schedule = block;
            schedule (eventSampleTime, cable, length, midiBytes);
        };
    }
}

std::uint64_t port::Instrument::parameterTreeGeneration() const noexcept
{
    return object->tableGeneration.load (std::memory_order_acquire);
}

port::Parameter* port::Instrument::parameter (ParameterAddress address) const noexcept
{
    const auto* table = object->table.load (std::memory_order_acquire);
    if (table == nullptr)
        return nullptr;

    const auto& entries = table->entries;
    const auto found = std::lower_bound (entries.begin(), entries.end(), address,
                                         [] (const Native::Entry& entry, ParameterAddress wanted) { return entry.address < wanted; });

    return found != entries.end() && found->address == address ? found->parameter.get() : nullptr;
}

void port::Instrument::observeParameterChanges (ChangeHandler handler)
{
    if (! handler)
        return;

    // Once; every table's observer, a rebuilt tree's too, tells it through the one relay.
    object->relay->setChangeHandler ([handler = std::move (handler)] (std::uint64_t address, float value, platform::ParameterChangeRelay::Event event)
    {
        handler (address, value, static_cast<port::Instrument::ChangeKind> (event));
    });
}

void port::Instrument::stopObservingParameterChanges()
{
    object->relay->detach();
}

void port::Instrument::observeAllParameterValues (std::function<void()> handler)
{
    if (! handler || object->allValuesObserver != nil)
        return;

    // Set before the observer exists, under the lock its notifications take.
    {
        const std::lock_guard<std::mutex> guard (object->link->lock);
        object->allValuesHandler = std::move (handler);
    }

    @autoreleasepool
    {
        object->allValuesObserver = [[LYREBEND_OBJC_CLASS (InstrumentKeyWatch) alloc] initWithLink: object->link
                                                                                                context: &allParameterValuesContext
                                                                                                   work: [] (Native& native)
        {
            if (native.allValuesHandler)
                native.allValuesHandler();
        }];
        [object->unit addObserver: object->allValuesObserver forKeyPath: allParameterValuesKey options: 0 context: &allParameterValuesContext];
    }
}

void port::Instrument::observeInvalidation (std::function<void()> handler)
{
    if (! handler || object->invalidationObserver != nil)
        return;

    auto shared = std::make_shared<std::function<void()>> (std::move (handler));

    @autoreleasepool
    {
        // Posted when the unit's extension quits or crashes, on a thread of the system's. Its
        // object is the AUAudioUnit the system knows, and its userInfo's "audioUnit" the component
        // instance wrapping it: for a unit made through AVAudioUnit either may be what we hold.
        // Compared as addresses only: the block keeps neither alive.
        const void* heldUnit = (__bridge const void*) object->unit;
        const void* heldInstance = object->avUnit != nil ? (const void*) [object->avUnit audioUnit] : nullptr;

        object->invalidationObserver = [[NSNotificationCenter defaultCenter]
            addObserverForName: (__bridge ::NSString*) kAudioComponentInstanceInvalidationNotification
                        object: nil
                         queue: nil
                    usingBlock: ^(NSNotification* notification)
                    {
                        bool ours = false;
                        @autoreleasepool
                        {
                            ours = (__bridge const void*) [notification object] == heldUnit;
                            id instance = [[notification userInfo] objectForKey: @"audioUnit"];
                            if (! ours && heldInstance != nullptr && [instance isKindOfClass: [NSValue class]])
                                ours = [(NSValue*) instance pointerValue] == heldInstance;
                        }
                        if (ours)
                            (*shared)();
                    }];
    }
}

bool port::Instrument::offersViewController() const
{
    // Every unit answers the view controller request; this says whether a view comes of it.
    @autoreleasepool
    {
        return [object->unit providesUserInterface];
    }
}

void port::Instrument::requestViewController (std::function<void (std::shared_ptr<platform::ViewController>)> handler)
{
    if (! offersViewController())
    {
        if (handler)
            handler (nullptr);
        return;
    }

    // Moved once into shared storage that the block keeps; the unit calls the block once.
    auto shared = std::make_shared<std::function<void (std::shared_ptr<platform::ViewController>)>> (std::move (handler));

    @autoreleasepool
    {
        [object->unit requestViewControllerWithCompletionHandler: ^(AUViewControllerBase* controller)
        {
            @autoreleasepool
            {
                if (*shared)
                    (*shared) (apple_backend::wrap (controller));
            }
        }];
    }
}
