// The loaded instrument as the audio thread and the parameter sweep see it: built once, off the
// audio thread, into one immutable object (the unit, its render and MIDI calls, its parameters by
// host index, the most frames one render may take, its latency, its serial), and published through
// one atomic pointer. A reconfiguration, a reload or a changed latency publishes a new object; the
// old one goes once no use can still see it.
//
// A use (InstrumentUse) counts in the object it saw, which stays while it is held: real-time safe,
// the one way the audio thread reaches the instrument. A replacement waits for the uses of the
// object it replaces only, never for those of the new one, and never under a lock. Control threads
// never take a use: they share the object (share()) for the length of their call, so an instrument
// that takes its time answering them holds up no replacement.
#pragma once

#include "InstrumentPort.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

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
    // The sample rate it was configured at (its timeline questions are answered at it).
    double sampleRate = 0.0;
    // How long it sounds on after its input stops (the host asks for it), in seconds.
    double tailSeconds = 0.0;
    std::uint64_t serial = 0;
    // The unit's parameter tree the table was taken from (see parameterNow).
    std::uint64_t treeGeneration = 0;
    // What the unit's timeline questions are answered from; the audio thread writes it before
    // each render (the object is shared with the unit's blocks, so it outlives them).
    std::shared_ptr<HostTimeline> timeline;

    // The uses under way of this object (InstrumentUse); a copy starts with none.
    struct UseCount
    {
        UseCount() = default;
        UseCount (const UseCount&) noexcept {}
        UseCount& operator= (const UseCount&) noexcept { return *this; }
        mutable std::atomic<int> count { 0 };
    };
    UseCount uses;

    static constexpr port::FrameCount maximumEventOffset = 4096;

    // Control thread: everything read from a configured unit.
    static std::shared_ptr<const PublishedInstrument> make (std::shared_ptr<port::Instrument> unit, std::uint64_t serial,
                                                            std::shared_ptr<HostTimeline> timeline, double sampleRate);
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
    // Any thread; real-time. Null when no instrument renders. What it answers may go at any moment
    // unless the caller holds the owner's lock, a use, or a share of it.
    const PublishedInstrument* current() const noexcept { return published.load (std::memory_order_seq_cst); }

    // Control thread, under the owner's lock: publishes `next` (null: none) and answers the object
    // owned before, perhaps still in use. The caller lets it go with letGo, after its lock.
    std::shared_ptr<const PublishedInstrument> publish (std::shared_ptr<const PublishedInstrument> next);

    // Any thread, the audio thread too: nothing renders from now on. The object stays owned until
    // the next publish.
    void withdraw() noexcept { published.store (nullptr, std::memory_order_seq_cst); }

    // Control thread, holding no lock a host callback or the audio thread may need, and no use:
    // waits for the uses of `instrument` to end (a block at most), then lets it go.
    void letGo (std::shared_ptr<const PublishedInstrument>& instrument) const noexcept;
    // The same for the object owned now (withdrawn, about to be configured again), kept.
    void waitForUsesOfOwned() const noexcept;

    // Control threads: the published object (null: none), shared for the length of a call. Never
    // a use: a replacement does not wait for it. Not for the audio thread (it takes a lock).
    std::shared_ptr<const PublishedInstrument> share() const;

    // Real-time: a use of the object published now (null: none), and its end.
    const PublishedInstrument* beginUse() const noexcept;
    static void endUse (const PublishedInstrument* instrument) noexcept
    {
        if (instrument != nullptr)
            instrument->uses.count.fetch_sub (1, std::memory_order_seq_cst);
    }

private:
    void waitUntilUnused (const PublishedInstrument* instrument) const noexcept;

    std::atomic<const PublishedInstrument*> published { nullptr };
    // A use between loading the pointer and counting itself in the object: a few instructions,
    // never a block. A replacement waits for none to be here, then for the old object's count.
    mutable std::atomic<int> entering { 0 };
    mutable std::mutex ownerLock;
    std::shared_ptr<const PublishedInstrument> owner;
};

// One use of the published instrument: what it saw stays while it is held.
class InstrumentUse
{
public:
    explicit InstrumentUse (const InstrumentPublication& publication) noexcept
        : seen (publication.beginUse())
    {
    }

    ~InstrumentUse() { InstrumentPublication::endUse (seen); }

    const PublishedInstrument* instrument() const noexcept { return seen; }

    InstrumentUse (const InstrumentUse&) = delete;
    InstrumentUse& operator= (const InstrumentUse&) = delete;

private:
    const PublishedInstrument* seen = nullptr;
};
}
