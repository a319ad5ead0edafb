// What the instrument changes of its own parameters, on its way to the host parameters, and what
// keeps host and instrument from fighting over a value. Its one table by address also holds each
// value as the host last heard of it: its own writes, and the instrument's reports.
//
// Threads: the instrument reports on any thread (its view on the main thread, its MIDI learn and
// presets on the render thread): `heard` only stores atomics and pushes into a bounded lock-free
// queue, allocating nothing and posting nothing. The message thread drains the queue (`drain`).
// The parameter sweep (the audio thread, or a host thread's write, both under processorLock) asks
// `shouldWrite` per value. A state record applied to the instrument opens a window (`beginRecord`,
// `endRecord`) that closes once a render after it has taken the host's values: what the
// instrument reports meanwhile is the record's consequence (a program's preset), not the user's
// move, so it never reaches the host, and the sweep writes the host's values over it.
#pragma once

#include "InstrumentPort.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace lyrebend
{
class InstrumentChanges
{
public:
    using Address = port::ParameterAddress;
    using Kind = port::Instrument::ChangeKind;

    // The addresses the host parameters reach (0 to 142).
    static constexpr Address addresses = 143;
    // Changes waiting at most; past that the latest value of each address still reaches the host.
    static constexpr std::uint32_t capacity = 4096;

    InstrumentChanges();

    // The unit whose changes count: a new serial for every unit taken. Control thread.
    void setUnitSerial (std::uint64_t serial) noexcept;
    std::uint64_t unitSerial() const noexcept { return currentSerial.load (std::memory_order_acquire); }

    // Control thread, once the unit's changes are heard (and again for a tree it rebuilt): what
    // it holds now, at each address it has.
    void takeCurrentValues (const port::Instrument& unit);
    // What the instrument holds at an address as last heard (NaN: unknown). Any thread.
    float currentValue (Address address) const noexcept;
    // Control thread: a value written to the instrument with Parameter::setValue, which it does
    // not report back.
    void wroteValue (Address address, float value) noexcept;

    // A change the tree reported, for the unit of `serial`: the instrument's own, or the echo of a
    // value the host wrote (a value it already holds is no news). Any thread; real-time safe.
    void heard (std::uint64_t serial, Address address, float value, Kind kind) noexcept;

    // Called when a change waits, on whatever thread heard it (the audio thread too); set once,
    // before any unit is taken. It must only flag: no allocation, no lock, no post.
    void setWakeHandler (std::function<void()> handler);

    // The unit's values may all have moved at once, with no report per parameter (a preset or its
    // full state set): any thread, a store only. Taken (once) by the thread that reads them again.
    void allValuesMayHaveMoved() noexcept { allValuesMoved.store (true, std::memory_order_release); }
    bool takeAllValuesMoved() noexcept { return allValuesMoved.exchange (false, std::memory_order_acq_rel); }
    bool changesWaiting() const noexcept;
    // A value the instrument changed itself that the host has not taken yet. Any thread.
    bool waitingForHost (Address address) const noexcept
    {
        return address < addresses && perAddress[address].unfollowed.load (std::memory_order_acquire);
    }

    // Message thread: every change waiting, in the order heard. `stale` when the host wrote that
    // parameter since the instrument made it (a newer host value wins: the value is not taken,
    // though a touch or release still closes the gesture); changes of units gone are dropped.
    struct Change
    {
        Address address;
        float value;
        Kind kind;
        bool stale;
    };
    void drain (const std::function<void (const Change&)>& take);

    // Message thread, before the host parameter is set to follow the instrument: the host value
    // that stands for what the instrument holds now (the sweep leaves it be).
    void following (Address address, float hostValue) noexcept;

    // Under processorLock (the sweep, a host thread's write): whether the host value must be
    // written to the instrument, compared with its current value as last heard. Host values are
    // compared as the host holds them; `clamped` is what the instrument would keep, and is its
    // current value from then on when written.
    bool shouldWrite (Address address, float hostValue, float clamped) noexcept;

    // A state record is being written to the instrument (control thread). Nests.
    void beginRecord() noexcept;
    void endRecord() noexcept;
    bool applyingRecord() const noexcept;

    // Audio thread: a block starts (before the sweep; true when every value is to be compared
    // this time, not only those the host changed), and its render succeeded.
    bool blockStarted() noexcept;
    void blockRendered() noexcept;

    // Control thread: asks the instrument (`valueOf`) what it made of each value written at least
    // two renders ago and not read back since (it may round or clamp without saying so), and keeps
    // that as the current value, unless a change was heard since.
    void readBackWrittenValues (const std::function<float (Address)>& valueOf);


private:
    struct Slot
    {
        std::atomic<std::uint64_t> sequence { 0 };
        std::uint64_t serial = 0;
        Address address = 0;
        float value = 0.0f;
        Kind kind = Kind::value;
        std::uint32_t hostWrites = 0;
    };

    struct PerAddress
    {
        std::atomic<float> current;                // the instrument's value as last heard; NaN: unknown
        std::atomic<bool> moved { false };         // the instrument changed it itself, not yet swept
        std::atomic<bool> unfollowed { false };    // ... not yet taken by the message thread
        std::atomic<bool> touched { false };       // a control of the instrument's window is held
        std::atomic<bool> overflowed { false };    // a change was lost to a full queue
        std::atomic<float> latest { 0.0f };        // the instrument's last own value
        std::atomic<float> followed;               // the host value following it; NaN when none
        std::atomic<std::uint32_t> hostWrites { 0 };   // host values written since the start
        std::atomic<float> baseline;               // the host value the instrument's value stands for; NaN: unknown
        std::atomic<float> written { 0.0f };       // the last value written, for the read-back
        std::atomic<std::uint64_t> writtenAtBlock { 0 };
        std::atomic<bool> toReadBack { false };
        std::atomic<bool> changedUnderWrite { false };   // the instrument moved while a write was on its way
        std::atomic<float> heardValue { 0.0f };

        PerAddress();
    };

    bool push (std::uint64_t serial, Address address, float value, Kind kind, std::uint32_t hostWrites) noexcept;

    std::unique_ptr<Slot[]> ring;
    std::atomic<std::uint64_t> enqueuePosition { 0 }, dequeuePosition { 0 };
    std::atomic<bool> overflow { false };
    std::unique_ptr<PerAddress[]> perAddress;

    // The record window: records under way, records ended, and the latest ended one that a
    // whole block (sweep and render) has followed.
    std::atomic<int> recordsApplying { 0 };
    std::atomic<std::uint64_t> recordsEnded { 0 }, recordsSettled { 0 };
    // The audio thread's (hosts may move their processing between threads, one block at a time).
    std::atomic<std::uint64_t> recordsEndedAtBlockStart { 0 };
    std::atomic<bool> blockStartedClean { false };
    std::atomic<std::uint64_t> blocksRendered { 0 };
    // Baselines were forgotten, or the instrument moved a value itself: the next sweep looks at
    // every value.
    std::atomic<bool> compareEverything { true };
    std::atomic<bool> allValuesMoved { false };

    std::atomic<std::uint64_t> currentSerial { 0 };
    std::unique_ptr<std::function<void()>> wakeHandler;
    std::atomic<std::function<void()>*> wake { nullptr };
    std::mutex drainLock;
};
}
