// The seam's version 3 Audio Units over the stand-in.
#include "Native.h"

#include <algorithm>

namespace apple
{
//==============================================================================
AUParameter::AUParameter (std::unique_ptr<Native> native) : object (std::move (native)) {}
AUParameter::~AUParameter() = default;

AUValue AUParameter::value() const          { return object->object->value(); }
AUValue AUParameter::currentValue() const noexcept { return object->shadow->load (std::memory_order_acquire); }

void AUParameter::setValue (AUValue value)
{
    object->shadow->store (value, std::memory_order_release);
    object->object->setValue (value, *object->originator);
}

void AUParameter::scheduleValue (AUValue value) noexcept
{
    object->shadow->store (value, std::memory_order_release);
    if (*object->schedule)
        (*object->schedule) (AUEventSampleTimeImmediate, 0, object->object->address(), value);
}
AUValue AUParameter::minValue() const noexcept { return object->object->minValue(); }
AUValue AUParameter::maxValue() const noexcept { return object->object->maxValue(); }

//==============================================================================
AUParameterTree::AUParameterTree (std::unique_ptr<Native> native) : object (std::move (native)) {}
AUParameterTree::~AUParameterTree() = default;

AUParameter* AUParameterTree::parameterWithAddress (AUParameterAddress address) const noexcept
{
    const auto& n = *object;

    if (! n.byAddress.empty())
        return address < n.byAddress.size() ? n.byAddress[(size_t) address] : nullptr;

    auto it = std::lower_bound (n.parameters.begin(), n.parameters.end(), address,
                                [] (const std::unique_ptr<AUParameter>& p, AUParameterAddress a) { return p->native().object->address() < a; });
    return (it != n.parameters.end() && (*it)->native().object->address() == address) ? it->get() : nullptr;
}

void AUParameterTree::observeChanges (ChangeHandler handler)
{
    if (object->shadows != nullptr)
        object->shadows->setChangeHandler (std::move (handler));
}

//==============================================================================
AUAudioUnitBus::AUAudioUnitBus (std::unique_ptr<Native> native) : object (std::move (native)) {}
AUAudioUnitBus::~AUAudioUnitBus() = default;

bool AUAudioUnitBus::setFormat (const std::shared_ptr<AVAudioFormat>& format, std::shared_ptr<NSError>* outError)
{
    std::shared_ptr<::NSError> failure;
    const bool taken = object->object->setFormat (format != nullptr ? format->native().object : nullptr, &failure);
    if (outError != nullptr && failure != nullptr)
        *outError = platform::wrap (std::move (failure));
    return taken;
}

//==============================================================================
namespace
{
AUAudioUnitBusArray busses (const std::shared_ptr<::AUAudioUnit>& unit, ::AUAudioUnitBusArray& standinBusses)
{
    AUAudioUnitBusArray array;
    for (NSUInteger i = 0; i < standinBusses.count(); ++i)
        array.busses.push_back (std::make_shared<AUAudioUnitBus> (
            std::make_unique<AUAudioUnitBus::Native> (AUAudioUnitBus::Native { standinBusses[i], unit })));
    return array;
}

// The unit's parameters as the seam's, looked up as the stand-in's tree does: by a table indexed
// by address when the addresses are small enough, else by a binary search.
std::unique_ptr<AUParameterTree> takeTree (::AUAudioUnit& unit)
{
    auto* tree = unit.parameterTree();
    auto native = std::make_unique<AUParameterTree::Native>();
    native->tree = tree;
    native->schedule = unit.scheduleParameterBlock();

    std::vector<platform::ParameterShadows::Value> values;
    if (tree != nullptr)
        for (const auto& parameter : tree->allParameters())   // sorted by address
            values.emplace_back (parameter->address(), parameter->value());

    auto shadows = std::make_shared<platform::ParameterShadows> (values);
    native->shadows = shadows;

    if (tree != nullptr)
    {
        for (const auto& parameter : tree->allParameters())
            native->parameters.push_back (std::make_unique<AUParameter> (std::make_unique<AUParameter::Native> (
                AUParameter::Native { parameter.get(), &native->observerToken, shadows->find (parameter->address()), &native->schedule })));

        // Heard from the start: the shadows follow every change the instrument makes.
        native->observerToken = tree->tokenByAddingParameterObserver ([shadows] (AUParameterAddress address, AUValue value)
        {
            shadows->heard (address, value);
        });
    }

    constexpr AUParameterAddress largestIndexedAddress = 4095;
    if (! native->parameters.empty() && native->parameters.back()->native().object->address() <= largestIndexedAddress)
    {
        native->byAddress.assign ((size_t) native->parameters.back()->native().object->address() + 1, nullptr);
        for (auto it = native->parameters.rbegin(); it != native->parameters.rend(); ++it)   // the first of equal addresses wins
            native->byAddress[(size_t) (*it)->native().object->address()] = it->get();
    }

    return std::make_unique<AUParameterTree> (std::move (native));
}
}

AUAudioUnit::AUAudioUnit (std::unique_ptr<Native> native) : object (std::move (native)) {}
AUAudioUnit::~AUAudioUnit() = default;

AURenderBlock AUAudioUnit::renderBlock() const                       { return object->object->renderBlock(); }
AUScheduleMIDIEventBlock AUAudioUnit::scheduleMIDIEventBlock() const { return object->object->scheduleMIDIEventBlock(); }
bool AUAudioUnit::respondsToSetMaximumFramesToRender() const         { return object->object->respondsToSetMaximumFramesToRender(); }
AUAudioFrameCount AUAudioUnit::maximumFramesToRender() const         { return object->object->maximumFramesToRender(); }
void AUAudioUnit::setMaximumFramesToRender (AUAudioFrameCount frames) { object->object->setMaximumFramesToRender (frames); }
AUAudioUnitBusArray AUAudioUnit::inputBusses() const                 { return busses (object->object, object->object->inputBusses()); }
AUAudioUnitBusArray AUAudioUnit::outputBusses() const                { return busses (object->object, object->object->outputBusses()); }
void AUAudioUnit::deallocateRenderResources()                        { object->object->deallocateRenderResources(); }
bool AUAudioUnit::renderResourcesAllocated() const                   { return object->object->renderResourcesAllocated(); }
double AUAudioUnit::latency() const                                  { return object->object->latency(); }
void AUAudioUnit::setMusicalContextBlock (AUHostMusicalContextBlock block) { object->object->setMusicalContextBlock (std::move (block)); }
void AUAudioUnit::setTransportStateBlock (AUHostTransportStateBlock block) { object->object->setTransportStateBlock (std::move (block)); }
bool AUAudioUnit::respondsToRequestViewController() const            { return object->object->respondsToRequestViewController(); }

bool AUAudioUnit::allocateRenderResourcesAndReturnError (std::shared_ptr<NSError>* outError)
{
    std::shared_ptr<::NSError> failure;
    const bool allocated = object->object->allocateRenderResourcesAndReturnError (&failure);
    if (outError != nullptr && failure != nullptr)
        *outError = platform::wrap (std::move (failure));
    return allocated;
}

AUParameterTree* AUAudioUnit::parameterTree() const
{
    std::call_once (object->treeTaken, [this] { object->tree = takeTree (*object->object); });
    return object->tree->native().tree != nullptr ? object->tree.get() : nullptr;
}

void AUAudioUnit::requestViewControllerWithCompletionHandler (ViewControllerHandler handler)
{
    object->object->requestViewControllerWithCompletionHandler ([handler = std::move (handler)] (std::shared_ptr<::NSViewController> controller)
    {
        if (handler)
            handler (platform::wrap (std::move (controller)));
    });
}

void AUAudioUnit::observeInvalidation (std::function<void()> handler)
{
    object->object->addInvalidationObserver (std::move (handler));
}

//==============================================================================
std::string fourCharCodeString (FourCharCode code)
{
    return platform::fourCharCodeString (code);
}

std::string installedComponentLocations()
{
    return platform::installedComponentLocations();
}
}

std::shared_ptr<apple::AUAudioUnit> platform::wrap (std::shared_ptr<::AUAudioUnit> unit)
{
    if (unit == nullptr)
        return nullptr;
    auto native = std::make_unique<apple::AUAudioUnit::Native>();
    native->object = std::move (unit);
    return std::make_shared<apple::AUAudioUnit> (std::move (native));
}
