// The host parameters as the bridge sees them: for each host index its instrument address, whether
// the sweep writes it, and one state per address that decides who wins a value. Host and
// instrument both move the same values; the rule is one: the newest move wins, on both sides.
//
//   - Every move gets a version from one monotonic counter when it is observed: a host move when
//     the host's listener fires (hostMoved), an instrument move when the instrument reports it
//     (heard). A restore is a host move of every value; a new unit or a rebuilt tree (a new
//     epoch) holds nothing, so every host value is newer than what it holds.
//   - The sweep writes where the host's move is newer than both the instrument's own newest move
//     and our last write to it. The follow (the message thread's drain) tells the host where the
//     instrument's move is newer than the host's and than our last write.
//   - The echo of our own write (the same value; until the read-back, the write before, or what
//     the instrument made of it by rounding to a whole number or clamping) is no move. So is what the instrument
//     reports of itself, with no touch, while a state record settles (a program's preset): the
//     host's values are written over it.
//   - Versions older than the epoch belong to a unit or tree gone: they are not compared with
//     what the new one holds. A move the user made on the unit gone, not yet followed, still
//     reaches the host (unless the host moved since), as a host move the new one is written.
//   - A move of the instrument's heard after a write of ours was decided, and before the render
//     that took it, gets written back after that render: the write may have landed over it.
//   - Every touch the host hears ends with a release; when a unit goes, every open gesture ends.
//
// Threads: hostMoved on any host thread (the audio thread too); heard on any instrument thread;
// both only store and push into a bounded lock-free queue. The sweep runs on the audio thread (or
// a host thread writing a value, under the processor's lock: one at a time). The drain runs on the
// message thread. Epochs, records and read-backs are control-thread calls.
#pragma once

#include "InstrumentPort.h"
#include "InstrumentPublication.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace lyrebend
{
class ParameterMap
{
public:
    using Address = port::ParameterAddress;
    using Kind = port::Instrument::ChangeKind;
    using Version = std::uint64_t;

    static constexpr int hostIndices = PublishedInstrument::hostIndices;
    // The addresses the host parameters reach (0 to 142).
    static constexpr Address addresses = 143;
    // Moves waiting at most; past that the newest of each address still reaches the host, in order.
    static constexpr std::uint32_t capacity = 4096;
    // A record settles once a block has rendered after it and the instrument has been quiet this
    // long, and in any case this long after it ended.
    static constexpr std::int64_t settleQuietMs = 100, settleAtMostMs = 1000;

    static constexpr Address addressOfIndex (int index) noexcept { return PublishedInstrument::addressOfHostIndex (index); }
    // Index 15 (reserved) shares address 15 with index 16, which the address reaches.
    static constexpr int indexOfAddress (Address address) noexcept
    {
        return address < 15 ? int (address) : address < addresses ? int (address) + 1 : -1;
    }
    // Program and setlist (the record's), the restore marker's address, and Reserved 15, whose
    // address User Param 1 writes, are not swept.
    static constexpr bool isSwept (int index) noexcept
    {
        return index >= 0 && index < hostIndices && index != 1 && index != 2 && index != 14 && index != 15;
    }

    ParameterMap();

    //==========================================================================
    // The host side. Any thread, real-time safe: a host parameter moved to `value` (in its own
    // range). A value it already has, or the one the follow is setting, is no move.
    void hostMoved (int index, float value) noexcept;
    // The host value known before any move (the parameter's default). Before any thread runs.
    void setInitialHostValue (int index, float value) noexcept;
    float hostValue (int index) const noexcept;
    // A restored value is a host move, also where it equals what the host held. Control thread.
    // The value is the host's from now on, whatever another thread set the parameter to before.
    void hostRestored (int index, float value) noexcept;

    //==========================================================================
    // The instrument side. Control thread: a unit (a new serial) or a rebuilt tree of it is taken.
    // Its values are compared afresh; every open gesture ends.
    void setUnitSerial (std::uint64_t serial) noexcept;
    void treeRebuilt() noexcept;
    std::uint64_t unitSerial() const noexcept { return currentSerial.load (std::memory_order_seq_cst); }
    // Counts the epochs: a new unit or a rebuilt tree. The host is told names again for each.
    std::uint64_t epochCount() const noexcept { return epochs.load (std::memory_order_acquire); }
    // Control thread: what the unit holds now, at each address it has.
    void takeCurrentValues (const port::Instrument& unit);
    // What the instrument holds at an address as last heard (NaN: unknown). Any thread.
    float currentValue (Address address) const noexcept;
    // Control thread: a value written with Parameter::setValue, which the instrument does not
    // report back (the record's program, setlist and marker).
    void wroteValue (Address address, float value) noexcept;

    // A report of the unit of `serial`. Any thread; real-time safe.
    void heard (std::uint64_t serial, Address address, float value, Kind kind) noexcept;
    // The unit's values may all have moved at once, with no report per parameter (a preset or its
    // full state set): any thread, a store only. Taken (once) by the thread that reads them again.
    void allValuesMayHaveMoved() noexcept { allValuesMoved.store (true, std::memory_order_release); }
    bool takeAllValuesMoved() noexcept { return allValuesMoved.exchange (false, std::memory_order_acq_rel); }

    // Called when a change waits, on whatever thread heard it; set once, before any unit is taken.
    // It must only flag: no allocation, no lock, no post.
    void setWakeHandler (std::function<void()> handler);

    //==========================================================================
    // The follow. Message thread: what the host is to do, in the order the instrument did it. A
    // touch opens the host's gesture (only one at a time per index), a release ends it, a value is
    // set inside the open gesture or as a gesture of its own. Values the host moved past since, or
    // that a newer write of ours overwrote, are not told; releases always are.
    struct Change
    {
        int index;
        float value;
        Kind kind;
        bool inGesture;   // a value inside a gesture the host holds open
    };
    void drain (const std::function<void (const Change&)>& take);
    // Message thread, around setting the host parameter to follow the instrument: the host
    // listener's call for that value is the follow, not a host move. False before: the host moved
    // past the value since it was drained, and it is not set. True after: the host moved while it
    // was set, and the host parameter is to be set back (setBack).
    bool following (int index, float hostValue) noexcept;
    bool followed (int index) noexcept;
    // The host parameter set (`set`) to the host's newest move, where another thread's set may
    // have landed after it: its listener's call for that value is no move. Set again while the
    // host moves meanwhile. One thread at a time (the message thread, or a restore).
    void setBack (int index, const std::function<void (float)>& set);

    //==========================================================================
    // The sweep. Audio thread (or a host thread's write, under the processor's lock): whether
    // anything moved that may need writing, and the writes, for the published instrument.
    bool sweepWanted() const noexcept { return toVisit.load (std::memory_order_acquire); }
    void sweep (const PublishedInstrument& instrument) noexcept;
    // The same for one host index, at once (a host thread's write).
    void sweepIndex (const PublishedInstrument& instrument, int index) noexcept;

    // A state record is being written to the instrument (control thread). Nests. What the
    // instrument reports of itself meanwhile, and until it settles, is the record's consequence.
    void beginRecord() noexcept;
    void endRecord() noexcept;
    bool settling() const noexcept;

    // Audio thread: a block rendered (after its sweep).
    void blockRendered() noexcept;

    // Control thread: asks the instrument (`valueOf`) what it holds of each value written at least
    // two renders ago. A move of its own the write landed over is written back. With none, what it
    // answers is what it made of the write, kept as what it holds; unless a report was taken for
    // an echo meanwhile: then the host's value is written once more, and its answer then is kept.
    void readBackWrittenValues (const std::function<float (Address)>& valueOf);

private:
    struct Slot
    {
        std::atomic<std::uint64_t> sequence { 0 };
        Version version = 0;
        Address address = 0;
        float value = 0.0f;
        Kind kind = Kind::value;
    };

    struct State
    {
        // The host side.
        std::atomic<Version> hostMoveVersion { 1 }; // the host's newest own move
        std::atomic<Version> hostVersion { 1 };     // ... or a gone unit's move it took: what the sweep compares
        std::atomic<float> host { 0.0f };
        std::atomic<float> followingValue;          // NaN: no follow under way (message thread sets it)
        std::atomic<float> followingGone;           // the same, for a move of a unit gone
        std::atomic<float> settingBack;             // NaN: the host parameter is not being set back

        // The instrument side.
        std::atomic<Version> ownVersion { 0 };      // its newest own move
        std::atomic<Version> writtenVersion { 0 };  // our newest write (its version is the write's own)
        std::atomic<float> current;                 // what it holds as last heard; NaN: unknown
        std::atomic<bool> touched { false };
        std::atomic<bool> rewrite { false };        // it holds what nobody chose: the host's value is written
        std::atomic<float> own { 0.0f };            // the value of its newest own move
        std::atomic<bool> restoreOwn { false };     // a write of ours landed over that move: it is written back
        std::atomic<Version> ownRestored { 0 };     // the move last written back so
        std::atomic<bool> rewroteOnce { false };    // the read-back had the host's value written again
        std::atomic<bool> echoTaken { false };      // a report other than the write was taken for its echo
        std::atomic<float> low { 0.0f }, high { 0.0f };   // the range it keeps the value in, as last written
        std::array<std::atomic<float>, 2> written;  // our last writes, newest first: their echoes are no move
        std::atomic<std::uint64_t> writtenAtBlock { 0 };
        std::atomic<bool> toReadBack { false };

        // A move the full queue could not take: the newest, still told.
        std::atomic<Version> overflowVersion { 0 };
        std::atomic<float> overflowValue { 0.0f };

        std::atomic<Version> toldVersion { 0 };     // the newest move the follow told the host (message thread)
        // Message thread only.
        bool hostGestureOpen = false;

        State();
    };

    Version next() noexcept { return versions.fetch_add (1, std::memory_order_seq_cst) + 1; }
    Version effective (Version version) const noexcept { return version >= epochStart.load (std::memory_order_seq_cst) ? version : 0; }
    bool push (Version version, Address address, float value, Kind kind) noexcept;
    void wake() noexcept;
    void markToVisit (Address address) noexcept;
    void newHostMove (State& s, Address address) noexcept;   // a new version, the address to visit
    void settleFromNow() noexcept;                           // a record's settling starts (again)
    void newEpoch() noexcept;
    void visit (const PublishedInstrument& instrument, Address address) noexcept;
    bool isEcho (State& s, float value) noexcept;
    void schedule (State& s, const PublishedInstrument::Parameter& entry, float value) noexcept;
    bool isStale (const State& s, Version version) const noexcept;
    void emit (const std::function<void (const Change&)>& take, Address address, float value, Kind kind);
    static std::int64_t nowMs() noexcept;

    std::atomic<Version> versions { 1 };
    std::atomic<Version> epochStart { 0 };
    std::atomic<std::uint64_t> epochs { 0 };
    std::atomic<std::uint64_t> currentSerial { 0 };
    std::atomic<bool> gesturesToEnd { false };

    std::unique_ptr<State[]> states;
    // What the sweep visits: a flag per address, by words, and whether any is set.
    std::array<std::atomic<std::uint64_t>, (addresses + 63) / 64> visitWords {};
    std::atomic<bool> toVisit { true };
    // What the sweep wrote since the last render ended, and in the block before (audio thread):
    // the instrument's report of a move the write landed over may come after the render.
    std::array<std::atomic<std::uint64_t>, (addresses + 63) / 64> writtenInBlock {};
    std::array<std::uint64_t, (addresses + 63) / 64> writtenBlockBefore {};

    std::unique_ptr<Slot[]> ring;
    std::atomic<std::uint64_t> enqueuePosition { 0 }, dequeuePosition { 0 };
    std::atomic<bool> overflow { false };

    // The record window: records under way, when the last one ended, whether a block has rendered
    // since, and the instrument's last report taken as its consequence.
    std::atomic<int> recordsApplying { 0 };
    std::atomic<bool> recordPending { false };
    std::atomic<std::int64_t> recordEndedMs { 0 }, lastConsequenceMs { 0 };
    std::atomic<bool> renderedSinceRecord { false };
    std::atomic<std::uint64_t> blocksRendered { 0 };

    std::atomic<bool> allValuesMoved { false };
    std::unique_ptr<std::function<void()>> wakeHandler;
    std::atomic<std::function<void()>*> wakeCall { nullptr };
    std::mutex drainLock;
};
}
