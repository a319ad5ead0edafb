#include "InstrumentPublication.h"

#include <algorithm>
#include <cmath>
#include <thread>
#include <utility>

namespace lyrebend
{
std::shared_ptr<const PublishedInstrument> PublishedInstrument::make (std::shared_ptr<port::Instrument> unit, std::uint64_t serial,
                                                                      std::shared_ptr<HostTimeline> timeline, double sampleRate)
{
    if (unit == nullptr)
        return nullptr;

    auto made = std::make_shared<PublishedInstrument>();
    made->render = unit->renderCall();   // a unit without one is ready, and renders nothing

    made->midi = unit->midiCall();
    // A unit that names no frame maximum (0) is still rendered in chunks MIDI offsets can reach.
    const auto unitFrames = unit->maximumFramesToRender();
    made->renderFrames = std::min (unitFrames > 0 ? unitFrames : maximumEventOffset, maximumEventOffset);

    made->latencySeconds = usableLatency (unit->latencySeconds());
    made->tailSeconds = usableTail (unit->tailSeconds());
    made->serial = serial;
    made->sampleRate = sampleRate;
    made->timeline = std::move (timeline);

    made->treeGeneration = unit->parameterTreeGeneration();   // before the look-ups: a rebuild meanwhile shows

    // Looked up once here, so the sweep finds a host index's parameter by indexing.
    for (int index = 0; index < hostIndices; ++index)
    {
        const auto address = addressOfHostIndex (index);
        if (auto* parameter = unit->parameter (address))
            made->parameters[(size_t) index] = { parameter, address, parameter->minValue(), parameter->maxValue() };
    }

    made->unit = std::move (unit);
    return made;
}

PublishedInstrument::Parameter PublishedInstrument::parameterNow (int index) const noexcept
{
    if (index < 0 || index >= hostIndices)
        return {};

    if (isOfCurrentTree())
        return parameters[(size_t) index];

    const auto address = addressOfHostIndex (index);
    if (auto* parameter = unit->parameter (address))
        return { parameter, address, parameter->minValue(), parameter->maxValue() };
    return {};
}

std::shared_ptr<const PublishedInstrument> PublishedInstrument::withLatency (double seconds, double tail) const
{
    auto copy = std::make_shared<PublishedInstrument> (*this);
    copy->latencySeconds = seconds;
    copy->tailSeconds = tail;
    return copy;
}

std::shared_ptr<const PublishedInstrument> InstrumentPublication::publish (std::shared_ptr<const PublishedInstrument> next)
{
    const std::lock_guard<std::mutex> guard (ownerLock);
    published.store (next.get(), std::memory_order_seq_cst);
    return std::exchange (owner, std::move (next));
}

const PublishedInstrument* InstrumentPublication::beginUse() const noexcept
{
    // Counted in the object before the gate opens: a replacement that finds the gate empty after
    // its store finds every use of the old object in its count.
    entering.fetch_add (1, std::memory_order_seq_cst);
    const auto* seen = published.load (std::memory_order_seq_cst);
    if (seen != nullptr)
        seen->uses.count.fetch_add (1, std::memory_order_seq_cst);
    entering.fetch_sub (1, std::memory_order_seq_cst);
    return seen;
}

void InstrumentPublication::waitUntilUnused (const PublishedInstrument* instrument) const noexcept
{
    if (instrument == nullptr)
        return;

    while (entering.load (std::memory_order_seq_cst) != 0)
        std::this_thread::yield();
    while (instrument->uses.count.load (std::memory_order_seq_cst) != 0)
        std::this_thread::yield();
}

void InstrumentPublication::letGo (std::shared_ptr<const PublishedInstrument>& instrument) const noexcept
{
    waitUntilUnused (instrument.get());
    instrument = nullptr;
}

void InstrumentPublication::waitForUsesOfOwned() const noexcept
{
    std::shared_ptr<const PublishedInstrument> owned;
    {
        const std::lock_guard<std::mutex> guard (ownerLock);
        owned = owner;
    }
    waitUntilUnused (owned.get());
}

std::shared_ptr<const PublishedInstrument> InstrumentPublication::share() const
{
    const std::lock_guard<std::mutex> guard (ownerLock);
    // Withdrawn (a failed render, an invalidation): shared no more, as it renders no more.
    return published.load (std::memory_order_seq_cst) == owner.get() ? owner : nullptr;
}
}
