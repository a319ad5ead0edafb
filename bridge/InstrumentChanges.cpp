#include "InstrumentChanges.h"
#include "diagnostics/Threads.h"

#include <cmath>
#include <limits>

namespace lyrebend
{
namespace
{
    constexpr float none = std::numeric_limits<float>::quiet_NaN();
    static_assert ((InstrumentChanges::capacity & (InstrumentChanges::capacity - 1)) == 0, "a power of two");
}

InstrumentChanges::PerAddress::PerAddress() : current (none), followed (none), baseline (none) {}

InstrumentChanges::InstrumentChanges()
    : ring (new Slot[capacity]), perAddress (new PerAddress[addresses])
{
    for (std::uint32_t i = 0; i < capacity; ++i)
        ring[i].sequence.store (i, std::memory_order_relaxed);
}

void InstrumentChanges::setUnitSerial (std::uint64_t serial) noexcept
{
    // Nothing of the old unit's writes and moves counts for the new one: its values are compared
    // afresh with the host's. A control of the old unit held mid-drag is released now: the old
    // unit's own release will not come (its reports were stopped), and a host in touch or latch
    // mode would write automation for as long as the gesture stays open.
    const auto old = currentSerial.load (std::memory_order_acquire);
    bool released = false;
    for (Address address = 0; address < addresses; ++address)
    {
        auto& a = perAddress[address];
        if (a.touched.exchange (false, std::memory_order_acq_rel))
            released |= push (old, address, a.current.load (std::memory_order_acquire), Kind::release,
                              a.hostWrites.load (std::memory_order_acquire));
        a.moved.store (false, std::memory_order_relaxed);
        a.unfollowed.store (false, std::memory_order_relaxed);
        a.followed.store (none, std::memory_order_relaxed);
        a.baseline.store (none, std::memory_order_relaxed);
        a.toReadBack.store (false, std::memory_order_relaxed);
        a.current.store (none, std::memory_order_relaxed);
    }
    compareEverything.store (true, std::memory_order_release);
    currentSerial.store (serial, std::memory_order_release);

    if (released)
        if (auto* handler = wake.load (std::memory_order_acquire))
            (*handler)();
}

void InstrumentChanges::takeCurrentValues (const port::Instrument& unit)
{
    LYREBEND_EXPECT_NOT_AUDIO_THREAD ("InstrumentChanges::takeCurrentValues");
    for (Address address = 0; address < addresses; ++address)
        if (auto* parameter = unit.parameter (address))
            perAddress[address].current.store (parameter->value(), std::memory_order_release);
}

float InstrumentChanges::currentValue (Address address) const noexcept
{
    return address < addresses ? perAddress[address].current.load (std::memory_order_acquire) : none;
}

void InstrumentChanges::wroteValue (Address address, float value) noexcept
{
    if (address < addresses)
        perAddress[address].current.store (value, std::memory_order_release);
}

void InstrumentChanges::setWakeHandler (std::function<void()> handler)
{
    if (! handler || wakeHandler != nullptr)
        return;
    wakeHandler = std::make_unique<std::function<void()>> (std::move (handler));
    wake.store (wakeHandler.get(), std::memory_order_release);
}

bool InstrumentChanges::changesWaiting() const noexcept
{
    return enqueuePosition.load (std::memory_order_acquire) != dequeuePosition.load (std::memory_order_acquire)
        || overflow.load (std::memory_order_acquire);
}

//==============================================================================
bool InstrumentChanges::push (std::uint64_t serial, Address address, float value, Kind kind, std::uint32_t hostWrites) noexcept
{
    // A bounded queue of many producers: each slot's sequence says whose turn it is.
    auto position = enqueuePosition.load (std::memory_order_relaxed);
    Slot* slot = nullptr;

    for (;;)
    {
        slot = &ring[position & (capacity - 1)];
        const auto sequence = slot->sequence.load (std::memory_order_acquire);
        const auto difference = static_cast<std::int64_t> (sequence - position);

        if (difference == 0)
        {
            if (enqueuePosition.compare_exchange_weak (position, position + 1, std::memory_order_relaxed))
                break;
        }
        else if (difference < 0)
        {
            return false;   // full
        }
        else
        {
            position = enqueuePosition.load (std::memory_order_relaxed);
        }
    }

    slot->serial = serial;
    slot->address = address;
    slot->value = value;
    slot->kind = kind;
    slot->hostWrites = hostWrites;
    slot->sequence.store (position + 1, std::memory_order_release);
    return true;
}

void InstrumentChanges::heard (std::uint64_t serial, Address address, float value, Kind kind) noexcept
{
    if (address >= addresses || ! std::isfinite (value) || serial != unitSerial())
        return;

    auto& a = perAddress[address];

    // The echo of a host write, or no change at all, is no news; a touch or a release always is,
    // with the value as it stands.
    if (kind == Kind::value)
    {
        if (a.current.exchange (value, std::memory_order_acq_rel) == value)
            return;
    }
    else
    {
        const auto standing = a.current.load (std::memory_order_acquire);
        value = std::isfinite (standing) ? standing : value;
    }

    // What a record makes the instrument do (a program loading its preset) is not the user's move:
    // the host keeps its values, and the sweep writes them over these.
    // A release still goes through: every touch the host heard ends.
    if (applyingRecord() && kind != Kind::release)
        return;

    // A write of the host's still on its way will land after this and override it: the read-back
    // finds out what the instrument ends up holding.
    if (kind == Kind::value && a.toReadBack.load (std::memory_order_acquire)
        && blocksRendered.load (std::memory_order_relaxed) <= a.writtenAtBlock.load (std::memory_order_relaxed))
    {
        a.heardValue.store (value, std::memory_order_relaxed);
        a.changedUnderWrite.store (true, std::memory_order_release);
    }

    if (kind == Kind::touch)
        a.touched.store (true, std::memory_order_release);
    else if (kind == Kind::release)
        a.touched.store (false, std::memory_order_release);
    else
    {
        a.latest.store (value, std::memory_order_relaxed);
        a.moved.store (true, std::memory_order_release);
        compareEverything.store (true, std::memory_order_release);   // the next sweep takes the host's value as it stands now
        a.unfollowed.store (true, std::memory_order_release);
    }

    if (! push (serial, address, value, kind, a.hostWrites.load (std::memory_order_acquire)))
    {
        // The latest value still reaches the host, as one change.
        a.overflowed.store (true, std::memory_order_release);
        overflow.store (true, std::memory_order_release);
    }

    // The handler only flags (any thread, the render's too); the message thread is brought here.
    if (auto* handler = wake.load (std::memory_order_acquire))
        (*handler)();
}

void InstrumentChanges::drain (const std::function<void (const Change&)>& take)
{
    const std::lock_guard<std::mutex> guard (drainLock);

    for (;;)
    {
        auto position = dequeuePosition.load (std::memory_order_relaxed);
        auto& slot = ring[position & (capacity - 1)];
        if (slot.sequence.load (std::memory_order_acquire) != position + 1)
            break;   // empty

        const auto serial = slot.serial;
        const Change change { slot.address, slot.value, slot.kind, slot.hostWrites != perAddress[slot.address].hostWrites.load (std::memory_order_acquire) };
        slot.sequence.store (position + capacity, std::memory_order_release);
        dequeuePosition.store (position + 1, std::memory_order_release);

        if (change.kind == Kind::value)
            perAddress[change.address].unfollowed.store (false, std::memory_order_release);
        // A gesture of a unit gone still ends: the host must not keep the control held.
        if (serial == unitSerial() || change.kind == Kind::release)
            take (change);
    }

    if (! overflow.exchange (false, std::memory_order_acq_rel))
        return;

    for (Address address = 0; address < addresses; ++address)
    {
        auto& a = perAddress[address];
        if (! a.overflowed.exchange (false, std::memory_order_acq_rel))
            continue;

        a.unfollowed.store (false, std::memory_order_release);
        take ({ address, a.latest.load (std::memory_order_relaxed), Kind::value, false });
        if (! a.touched.load (std::memory_order_acquire))
            take ({ address, a.latest.load (std::memory_order_relaxed), Kind::release, false });
    }
}

void InstrumentChanges::following (Address address, float hostValue) noexcept
{
    if (address < addresses)
        perAddress[address].followed.store (hostValue, std::memory_order_release);
}

//==============================================================================
bool InstrumentChanges::shouldWrite (Address address, float hostValue, float clamped) noexcept
{
    if (address >= addresses)
        return false;   // no host parameter reaches there

    auto& a = perAddress[address];

    auto write = [&]
    {
        a.baseline.store (hostValue, std::memory_order_relaxed);
        if (clamped == a.current.load (std::memory_order_acquire))
            return false;

        a.current.store (clamped, std::memory_order_release);
        a.hostWrites.fetch_add (1, std::memory_order_acq_rel);
        a.written.store (clamped, std::memory_order_relaxed);
        a.writtenAtBlock.store (blocksRendered.load (std::memory_order_relaxed), std::memory_order_relaxed);
        a.changedUnderWrite.store (false, std::memory_order_relaxed);
        a.toReadBack.store (true, std::memory_order_release);
        return true;
    };

    // The record's consequences are the host's to overwrite, whatever they are.
    if (applyingRecord())
    {
        a.moved.store (false, std::memory_order_relaxed);
        return write();
    }

    // The instrument's own value stands for the host's current one until the host moves: a
    // control held in the instrument's window, or a change the host has not followed yet.
    if (a.touched.load (std::memory_order_acquire) || a.moved.exchange (false, std::memory_order_acq_rel))
    {
        a.baseline.store (hostValue, std::memory_order_relaxed);
        return false;
    }

    if (hostValue == a.baseline.load (std::memory_order_relaxed))
        return false;   // neither side moved

    // The host took the instrument's value (perhaps within its own range): nothing to write.
    if (a.followed.exchange (none, std::memory_order_acq_rel) == hostValue)
    {
        a.baseline.store (hostValue, std::memory_order_relaxed);
        return false;
    }

    return write();
}

//==============================================================================
void InstrumentChanges::beginRecord() noexcept
{
    recordsApplying.fetch_add (1, std::memory_order_acq_rel);
}

void InstrumentChanges::endRecord() noexcept
{
    recordsEnded.fetch_add (1, std::memory_order_acq_rel);
    recordsApplying.fetch_sub (1, std::memory_order_acq_rel);
}

bool InstrumentChanges::applyingRecord() const noexcept
{
    return recordsApplying.load (std::memory_order_acquire) > 0
        || recordsSettled.load (std::memory_order_acquire) != recordsEnded.load (std::memory_order_acquire);
}

bool InstrumentChanges::blockStarted() noexcept
{
    recordsEndedAtBlockStart.store (recordsEnded.load (std::memory_order_acquire), std::memory_order_relaxed);
    blockStartedClean.store (recordsApplying.load (std::memory_order_acquire) == 0, std::memory_order_relaxed);
    // A load first: most blocks find nothing to take, and a read costs less than an exchange.
    const bool compare = compareEverything.load (std::memory_order_acquire) && compareEverything.exchange (false, std::memory_order_acq_rel);
    return compare || applyingRecord();
}

void InstrumentChanges::blockRendered() noexcept
{
    blocksRendered.fetch_add (1, std::memory_order_relaxed);

    // A whole block (its sweep, then its render) has followed every record ended before it: the
    // window closes. Values the instrument reported during that render are compared afresh by the
    // next sweep, so the host's win over them too.
    const auto endedAtStart = recordsEndedAtBlockStart.load (std::memory_order_relaxed);
    if (! blockStartedClean.load (std::memory_order_relaxed) || recordsApplying.load (std::memory_order_acquire) != 0
        || recordsSettled.load (std::memory_order_relaxed) == endedAtStart)
        return;

    for (Address address = 0; address < addresses; ++address)
        perAddress[address].baseline.store (none, std::memory_order_relaxed);
    compareEverything.store (true, std::memory_order_release);
    recordsSettled.store (endedAtStart, std::memory_order_release);
}

void InstrumentChanges::readBackWrittenValues (const std::function<float (Address)>& valueOf)
{
    // Kept unless the current value moved from `expected` meanwhile: a change heard since is newer.
    const auto readBack = [this, &valueOf] (Address address, float expected)
    {
        const auto answered = valueOf (address);
        if (std::isnan (answered))
            return expected;   // no parameter there (any more)
        perAddress[address].current.compare_exchange_strong (expected, answered, std::memory_order_acq_rel);
        return answered;
    };

    const auto rendered = blocksRendered.load (std::memory_order_relaxed);

    for (Address address = 0; address < addresses; ++address)
    {
        auto& a = perAddress[address];
        if (! a.toReadBack.load (std::memory_order_acquire) || rendered < a.writtenAtBlock.load (std::memory_order_relaxed) + 2)
            continue;

        if (! a.toReadBack.exchange (false, std::memory_order_acq_rel))
            continue;

        // A rounding or clamping instrument: the current value is what it made of the write, and
        // the write stands for the host's value (nothing is written again for it).
        if (! a.changedUnderWrite.exchange (false, std::memory_order_acq_rel))
        {
            readBack (address, a.written.load (std::memory_order_relaxed));
            continue;
        }

        // The instrument moved while the write was on its way, and the host may have followed that
        // move: what it holds now is compared afresh with the host's value.
        const auto heard = a.heardValue.load (std::memory_order_relaxed);
        if (readBack (address, heard) != heard)
        {
            a.baseline.store (none, std::memory_order_relaxed);
            compareEverything.store (true, std::memory_order_release);
        }
    }
}
}
