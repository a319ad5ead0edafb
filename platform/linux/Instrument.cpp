// The instrument port over the component-module host: units registered in-process and those of
// installed modules, as the stand-in instantiates them.
#include "Native.h"
#include "platform/SilentInput.h"

#include <algorithm>

static_assert (HostTimeline::changedFlag == AUHostTransportStateChanged
               && HostTimeline::movingFlag == AUHostTransportStateMoving
               && HostTimeline::recordingFlag == AUHostTransportStateRecording
               && HostTimeline::cyclingFlag == AUHostTransportStateCycling,
               "the transport flags are the platform's");

namespace lyrebend::port
{
namespace
{
    // The parameters of the unit's tree as it is now: looked up by a table indexed by address when
    // the addresses are small enough, else by a binary search; watched from the start, so that
    // every change the instrument makes reaches the product's handler once it is set.
    void takeTable (Instrument::Native& native)
    {
        auto table = std::make_unique<Instrument::Native::Table>();
        auto* tree = native.unit->parameterTree();
        table->tree = tree;

        if (tree != nullptr)
        {
            for (const auto& parameter : tree->allParameters())
                table->parameters.push_back (std::make_unique<Parameter> (std::make_unique<Parameter::Native> (
                    Parameter::Native { parameter.get(), &table->observerToken, &native.schedule })));

            // As automation events: a control in the instrument's window is touched, moved and
            // released, and the host records that as one gesture. One relay for every tree.
            table->observerToken = tree->tokenByAddingParameterAutomationObserver ([relay = native.relay] (NSInteger count, const AUParameterAutomationEvent* events)
            {
                for (NSInteger i = 0; i < count; ++i)
                    relay->heard (events[i].address, events[i].value, static_cast<platform::ParameterChangeRelay::Event> (events[i].eventType));
            });

            constexpr ParameterAddress largestIndexedAddress = 4095;
            auto& parameters = table->parameters;
            if (! parameters.empty() && parameters.back()->native().object->address() <= largestIndexedAddress)
            {
                table->byAddress.assign ((size_t) parameters.back()->native().object->address() + 1, nullptr);
                for (auto it = parameters.rbegin(); it != parameters.rend(); ++it)   // the first of equal addresses wins
                    table->byAddress[(size_t) (*it)->native().object->address()] = it->get();
            }
        }

        const std::lock_guard<std::mutex> guard (native.tableLock);
        native.table.store (table.get(), std::memory_order_release);
        // The old table stops observing (as on Apple), and stays: what was looked up in it may be
        // in use.
        if (! native.tables.empty())
        {
            auto& previous = *native.tables.back();
            if (previous.tree != nullptr && previous.observerToken != nullptr)
                previous.tree->removeParameterObserver (previous.observerToken);
            previous.observerToken = nullptr;   // removed once: not again when the instrument goes
        }
        native.tables.push_back (std::move (table));
        native.tableGeneration.fetch_add (1, std::memory_order_acq_rel);
    }

    void takeParameters (Instrument::Native& native)
    {
        native.schedule = native.unit->scheduleParameterBlock();
        native.relay = std::make_shared<platform::ParameterChangeRelay>();
        takeTable (native);
        // A unit that rearranges its parameters sets a new tree: taken as it is set.
        native.treeToken = native.unit->addParameterTreeObserver ([n = &native] { takeTable (*n); });
    }
}

//==============================================================================
Parameter::Parameter (std::unique_ptr<Native> native) : object (std::move (native)) {}
Parameter::~Parameter() = default;

ParameterValue Parameter::value() const                   { return object->object->value(); }
ParameterValue Parameter::minValue() const noexcept       { return object->object->minValue(); }
ParameterValue Parameter::maxValue() const noexcept       { return object->object->maxValue(); }

void Parameter::setValue (ParameterValue value)
{
    object->object->setValue (value, *object->originator);
}

std::string Parameter::displayName() const                { return object->object->displayName(); }
std::string Parameter::unitName() const                   { return object->object->unitName(); }
std::string Parameter::textForValue (ParameterValue value) const { return object->object->stringFromValue (&value); }

void Parameter::scheduleValue (ParameterValue value) noexcept
{
    if (*object->schedule)
        (*object->schedule) (AUEventSampleTimeImmediate, 0, object->object->address(), value);
}

//==============================================================================
Instrument::Instrument (std::unique_ptr<Native> native) : object (std::move (native)) {}
Instrument::~Instrument() = default;

Instrument::Native::~Native()
{
    if (treeToken != nullptr)
        unit->removeParameterTreeObserver (treeToken);
    for (const auto& t : tables)
        if (t->tree != nullptr && t->observerToken != nullptr)
            t->tree->removeParameterObserver (t->observerToken);
    if (allValuesToken != nullptr)
        unit->removeAllParameterValuesObserver (allValuesToken);
}

bool Instrument::isInstalled (const apple::AudioComponentDescription& description)
{
    return ::AudioComponentFindNext (nullptr, &description) != nullptr;
}

std::string Instrument::searchedLocations()
{
    return platform::installedComponentLocations();
}

void Instrument::instantiate (const apple::AudioComponentDescription& description, Completion completion)
{
    ::AVAudioUnit::instantiateWithComponentDescription (description, 0,
        [handler = std::move (completion)] (std::shared_ptr<::AVAudioUnit> unit, std::shared_ptr<::NSError> error) mutable
        {
            std::shared_ptr<Instrument> instrument;

            if (unit != nullptr && unit->auAudioUnit() != nullptr)
            {
                auto native = std::make_unique<Native>();
                native->unit = unit->auAudioUnit();
                native->avUnit = std::move (unit);
                takeParameters (*native);   // here, so the audio thread's lookups find them ready
                // Before anything allocates the unit's render resources.
                native->render = native->unit->renderBlock();
                native->midi = native->unit->scheduleMIDIEventBlock();
                native->silence.assign (platform::SilentInput::samplesNeeded, 0.0f);
                instrument = std::make_shared<Instrument> (std::move (native));
            }

            if (handler)
                handler (std::move (instrument), error != nullptr ? platform::errorOf (*error) : nullptr);

            handler = nullptr;   // what it holds goes on this thread, before the worker reports done
        });
}

bool Instrument::configure (const Configuration& configuration, std::shared_ptr<const HostTimeline> context,
                            std::shared_ptr<platform::Error>* error, const char** refused)
{
    auto& unit = *object->unit;

    // A unit takes a new frame maximum and formats only while its resources are released.
    if (unit.renderResourcesAllocated())
        unit.deallocateRenderResources();

    unit.setMusicalContextBlock ([context] (double* tempo, double* numerator, NSInteger* denominator,
                                            double* beat, NSInteger* offsetToNextBeat, double* downbeat)
    {
        return context->answerMusicalContext (tempo, numerator, denominator, beat, offsetToNextBeat, downbeat);
    });

    unit.setTransportStateBlock ([context] (AUHostTransportStateFlags* flags, double* position, double* cycleStart, double* cycleEnd)
    {
        return context->answerTransport (flags, position, cycleStart, cycleEnd);
    });

    if (unit.respondsToSetMaximumFramesToRender())
        unit.setMaximumFramesToRender (configuration.maximumFrames);

    const auto streamDescription = stereoFloatFormat (configuration.sampleRate);
    auto format = ::AVAudioFormat::initWithStreamDescription (&streamDescription);

    std::shared_ptr<::NSError> failure;
    auto& inputs = unit.inputBusses();
    auto& outputs = unit.outputBusses();

    if ((inputs.count() != 0 && ! inputs[0]->setFormat (format, &failure))
        || (outputs.count() != 0 && ! outputs[0]->setFormat (format, &failure)))
    {
        *refused = "the host's format";
        if (error != nullptr)
            *error = failure != nullptr ? platform::errorOf (*failure) : nullptr;
        return false;
    }

    *refused = "its render resources";
    const bool allocated = unit.allocateRenderResourcesAndReturnError (&failure);
    if (error != nullptr)
        *error = failure != nullptr ? platform::errorOf (*failure) : nullptr;
    return allocated;
}

void Instrument::releaseRenderResources()
{
    if (object->unit->renderResourcesAllocated())
        object->unit->deallocateRenderResources();
}

bool Instrument::renderResourcesAllocated() const      { return object->unit->renderResourcesAllocated(); }
FrameCount Instrument::maximumFramesToRender() const   { return object->unit->maximumFramesToRender(); }
double Instrument::latencySeconds() const              { return object->unit->latency(); }

double Instrument::tailSeconds() const                  { return object->unit->tailTime(); }
void Instrument::setRenderingOffline (bool offline)    { object->unit->setRenderingOffline (offline); }
bool Instrument::isRenderingOffline() const            { return object->unit->isRenderingOffline(); }
void Instrument::reset()                               { object->unit->reset(); }

void Instrument::observeAllParameterValues (std::function<void()> handler)
{
    if (object->allValuesToken == nullptr && handler)
        object->allValuesToken = object->unit->addAllParameterValuesObserver (std::move (handler));
}

std::string Instrument::currentProgramName() const
{
    const auto preset = object->unit->currentPreset();
    return preset != nullptr ? preset->name() : std::string();
}

MIDICall Instrument::midiCall() const                  { return object->midi; }
bool Instrument::hasParameters() const noexcept
{
    const auto* t = object->table.load (std::memory_order_acquire);
    return t != nullptr && t->tree != nullptr;
}
std::uint64_t Instrument::parameterTreeGeneration() const noexcept { return object->tableGeneration.load (std::memory_order_acquire); }
bool Instrument::offersViewController() const          { return object->unit->respondsToRequestViewController(); }

RenderCall Instrument::renderCall() const
{
    if (! object->render)
        return {};

    // The instrument's input is silence, given through a pull block, never none: a unit with an
    // input bus may pull it (only one without may be given none).
    AURenderPullInputBlock pullInput = [silence = object->silence.data()] (AudioUnitRenderActionFlags*, const AudioTimeStamp*,
                                                                           AUAudioFrameCount frames, NSInteger, AudioBufferList* input)
    {
        return platform::SilentInput::fill (input, frames, silence);
    };

    return [block = object->render, pullInput = std::move (pullInput)] (AudioUnitRenderActionFlags* flags, const AudioTimeStamp* timestamp,
                                                                       FrameCount frames, AudioBufferList* output)
    {
        return block (flags, timestamp, frames, 0, output, pullInput);
    };
}

Parameter* Instrument::parameter (ParameterAddress address) const noexcept
{
    const auto* n = object->table.load (std::memory_order_acquire);
    if (n == nullptr)
        return nullptr;

    if (! n->byAddress.empty())
        return address < n->byAddress.size() ? n->byAddress[(size_t) address] : nullptr;

    auto it = std::lower_bound (n->parameters.begin(), n->parameters.end(), address,
                                [] (const std::unique_ptr<Parameter>& p, ParameterAddress a) { return p->native().object->address() < a; });
    return (it != n->parameters.end() && (*it)->native().object->address() == address) ? it->get() : nullptr;
}

void Instrument::observeParameterChanges (ChangeHandler handler)
{
    object->relay->setChangeHandler ([handler = std::move (handler)] (std::uint64_t address, float value, platform::ParameterChangeRelay::Event event)
    {
        handler (address, value, static_cast<Instrument::ChangeKind> (event));
    });
}

void Instrument::stopObservingParameterChanges()
{
    object->relay->detach();
}

void Instrument::observeInvalidation (std::function<void()> handler)
{
    object->unit->addInvalidationObserver (std::move (handler));
}

void Instrument::requestViewController (std::function<void (std::shared_ptr<platform::ViewController>)> handler)
{
    object->unit->requestViewControllerWithCompletionHandler ([handler = std::move (handler)] (std::shared_ptr<::NSViewController> controller)
    {
        if (handler)
            handler (platform::wrap (std::move (controller)));
    });
}
}
