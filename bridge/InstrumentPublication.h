// The loaded instrument as the audio thread and the parameter sweep see it: built once, off the
// audio thread, into one immutable object (the unit, its render and MIDI calls, its parameters by
// host index, the most frames one render may take, its latency, its serial), and published through
// one atomic pointer. A reconfiguration, a reload or a changed latency publishes a new object; the
// old one goes once no use can still see it.
//
// A use (InstrumentUse) is an atomic increment and decrement around one load of the pointer: the
// object it saw stays while it is held. Real-time safe; the one way the audio thread reaches the
// instrument.
#pragma once

#include "InstrumentPort.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <atomic>
#include <cstdint>
#include <memory>

namespace lyrebend
{
struct PublishedInstrument
{
    // The host parameter indices: 0 to 15 are addresses 0 to 15; 16 to 143 are addresses 15 to
    // 142 (index 15, reserved, shares address 15 with index 16).
    static constexpr int hostIndices = 144;
    static constexpr port::ParameterAddress noAddress = ~port::ParameterAddress (0);
    static constexpr port::ParameterAddress addressOfHostIndex (int index) noexcept
    {
        return index >= 0 && index <= 15 ? port::ParameterAddress (index)
             : index >= 16 && index < hostIndices ? port::ParameterAddress (index - 1)
             : noAddress;
    }

    // A host index's instrument parameter, with the range it keeps its value in.
    struct Parameter
    {
        port::Parameter* parameter = nullptr;
        port::ParameterAddress address = noAddress;
        port::ParameterValue low = 0.0f, high = 0.0f;
    };

    std::shared_ptr<port::Instrument> unit;
    port::RenderCall render;
    port::MIDICall midi;
    std::array<Parameter, hostIndices> parameters {};
    // The most frames one render is asked for: the unit's frame maximum, and below 4096, as an
    // immediate MIDI event may be offset into its render by less than that only.
    port::FrameCount renderFrames = 0;
    double latencySeconds = 0.0;
    // How long it sounds on after its input stops (the host asks for it), in seconds.
    double tailSeconds = 0.0;
    std::uint64_t serial = 0;
    // The unit's parameter tree the table was taken from (see parameterNow).
    std::uint64_t treeGeneration = 0;
    // What the unit's timeline questions are answered from; the audio thread writes it before
    // each render (the object is shared with the unit's blocks, so it outlives them).
    std::shared_ptr<HostTimeline> timeline;

    static constexpr port::FrameCount maximumEventOffset = 4096;

    // Control thread: everything read from a configured unit.
    static std::shared_ptr<const PublishedInstrument> make (std::shared_ptr<port::Instrument> unit, std::uint64_t serial,
                                                            std::shared_ptr<HostTimeline> timeline);
    // A latency as it is reported to the host: 0 for none, a negative or a non-number.
    static double usableLatency (double seconds) noexcept { return std::isfinite (seconds) ? std::max (0.0, seconds) : 0.0; }
    // A tail as it is told to the host: 0 for none, a negative or a non-number; infinite stays.
    static double usableTail (double seconds) noexcept { return std::isnan (seconds) ? 0.0 : std::max (0.0, seconds); }
    // The same instrument with another latency and tail.
    std::shared_ptr<const PublishedInstrument> withLatency (double seconds, double tail) const;

    // Real-time: the parameter at a host index as the instrument has it now (none: a null
    // parameter). The one taken at publication, unless the instrument rebuilt its tree since:
    // then it is looked up in the new tree, until the upkeep publishes that one.
    Parameter parameterNow (int index) const noexcept;
    bool isOfCurrentTree() const noexcept { return unit->parameterTreeGeneration() == treeGeneration; }
};

class InstrumentPublication
{
public:
    // Any thread; real-time. Null when no instrument renders.
    const PublishedInstrument* current() const noexcept { return published.load (std::memory_order_seq_cst); }

    // Control thread, under the owner's lock: publishes `next` (null: none) and answers the object
    // published before, once no use can still see it (a block at most), for the caller to let go
    // outside its lock.
    std::shared_ptr<const PublishedInstrument> replace (std::shared_ptr<const PublishedInstrument> next);

    // Any thread, the audio thread too: nothing renders from now on. The object stays owned until
    // the next replace.
    void withdraw() noexcept { published.store (nullptr, std::memory_order_seq_cst); }

    // Waits for the uses under way to end. Never by a thread that holds a use.
    void waitForUsesToEnd() const noexcept;

    void beginUse() const noexcept { users.fetch_add (1, std::memory_order_seq_cst); }
    void endUse() const noexcept   { users.fetch_sub (1, std::memory_order_seq_cst); }

private:
    std::atomic<const PublishedInstrument*> published { nullptr };
    std::shared_ptr<const PublishedInstrument> owner;
    mutable std::atomic<int> users { 0 };
};

// One use of the published instrument: what it saw stays while it is held.
class InstrumentUse
{
public:
    explicit InstrumentUse (const InstrumentPublication& publicationToUse) noexcept
        : publication (publicationToUse)
    {
        publication.beginUse();
        seen = publication.current();
    }

    ~InstrumentUse() { publication.endUse(); }

    const PublishedInstrument* instrument() const noexcept { return seen; }

    InstrumentUse (const InstrumentUse&) = delete;
    InstrumentUse& operator= (const InstrumentUse&) = delete;

private:
    const InstrumentPublication& publication;
    const PublishedInstrument* seen = nullptr;
};
}
