#include "InstrumentPublication.h"

#include <algorithm>
#include <cmath>
#include <thread>
#include <utility>

namespace lyrebend
{
std::shared_ptr<const PublishedInstrument> PublishedInstrument::make (std::shared_ptr<port::Instrument> unit, std::uint64_t serial,
                                                                      std::shared_ptr<HostTimeline> timeline)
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

std::shared_ptr<const PublishedInstrument> InstrumentPublication::replace (std::shared_ptr<const PublishedInstrument> next)
{
    published.store (next.get(), std::memory_order_seq_cst);
    auto previous = std::exchange (owner, std::move (next));

    // A use that saw the previous object may still be in its block; one that begins from now on
    // sees the new one.
    waitForUsesToEnd();
    return previous;
}

void InstrumentPublication::waitForUsesToEnd() const noexcept
{
    while (users.load (std::memory_order_seq_cst) != 0)
        std::this_thread::yield();
}
}
