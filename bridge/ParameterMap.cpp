#include "ParameterMap.h"
#include "diagnostics/Threads.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

namespace lyrebend
{
namespace
{
    constexpr float none = std::numeric_limits<float>::quiet_NaN();
    static_assert ((ParameterMap::capacity & (ParameterMap::capacity - 1)) == 0, "a power of two");

    // Raises `version` to at least `to`; any thread.
    void raise (std::atomic<std::uint64_t>& version, std::uint64_t to) noexcept
    {
        auto seen = version.load (std::memory_order_seq_cst);
        while (seen < to && ! version.compare_exchange_weak (seen, to, std::memory_order_seq_cst))
        {
        }
    }
}

ParameterMap::State::State() : followingValue (none), followingGone (none), settingBack (none), current (none)
{
    for (auto& w : written)
        w.store (none, std::memory_order_relaxed);
}

ParameterMap::ParameterMap()
    : states (new State[addresses]), ring (new Slot[capacity])
{
    for (std::uint32_t i = 0; i < capacity; ++i)
        ring[i].sequence.store (i, std::memory_order_relaxed);
    for (auto& word : visitWords)
        word.store (~std::uint64_t (0), std::memory_order_relaxed);
}

std::int64_t ParameterMap::nowMs() noexcept
{
    return std::chrono::duration_cast<std::chrono::milliseconds> (std::chrono::steady_clock::now().time_since_epoch()).count();
}

void ParameterMap::markToVisit (Address address) noexcept
{
    visitWords[address / 64].fetch_or (std::uint64_t (1) << (address % 64), std::memory_order_acq_rel);
    toVisit.store (true, std::memory_order_release);
}

void ParameterMap::wake() noexcept
{
    if (auto* handler = wakeCall.load (std::memory_order_acquire))
        (*handler)();
}

void ParameterMap::setWakeHandler (std::function<void()> handler)
{
    if (! handler || wakeHandler != nullptr)
        return;
    wakeHandler = std::make_unique<std::function<void()>> (std::move (handler));
    wakeCall.store (wakeHandler.get(), std::memory_order_release);
}

//==============================================================================
void ParameterMap::setInitialHostValue (int index, float value) noexcept
{
    if (isSwept (index))
        states[addressOfIndex (index)].host.store (value, std::memory_order_relaxed);
}

float ParameterMap::hostValue (int index) const noexcept
{
    return isSwept (index) ? states[addressOfIndex (index)].host.load (std::memory_order_acquire) : none;
}

void ParameterMap::hostMoved (int index, float value) noexcept
{
    if (! isSwept (index) || ! std::isfinite (value))
        return;

    const auto address = addressOfIndex (index);
    auto& s = states[address];

    // The follow setting the host to the instrument's value: the host takes it, no move (unless
    // the host moved past it meanwhile: then its own value stands, and is set back).
    if (s.followingValue.load (std::memory_order_acquire) == value)
    {
        if (s.hostMoveVersion.load (std::memory_order_seq_cst) <= s.toldVersion.load (std::memory_order_seq_cst))
            s.host.store (value, std::memory_order_release);
        return;
    }

    // The follow setting the host to a move of a unit gone: the sweep writes it to the one there
    // now, as a host move, though it is no newer move of the host's.
    if (s.followingGone.load (std::memory_order_acquire) == value)
    {
        s.host.store (value, std::memory_order_release);
        raise (s.hostVersion, next());
        markToVisit (address);
        return;
    }

    // Set back to a move the host made before: none of its own (a newer one is set in turn).
    if (s.settingBack.load (std::memory_order_acquire) == value)
        return;

    if (s.host.exchange (value, std::memory_order_acq_rel) == value)
        return;   // nothing moved

    newHostMove (s, address);
}

void ParameterMap::newHostMove (State& s, Address address) noexcept
{
    const auto version = next();
    raise (s.hostMoveVersion, version);
    raise (s.hostVersion, version);
    markToVisit (address);
}

void ParameterMap::settleFromNow() noexcept
{
    recordEndedMs.store (nowMs(), std::memory_order_release);
    renderedSinceRecord.store (false, std::memory_order_release);
    recordPending.store (true, std::memory_order_release);
}

void ParameterMap::hostRestored (int index, float value) noexcept
{
    if (! isSwept (index) || ! std::isfinite (value))
        return;
    auto& s = states[addressOfIndex (index)];
    s.host.store (value, std::memory_order_release);
    newHostMove (s, addressOfIndex (index));

    // What the instrument does of itself with no touch until the restore settles is its
    // consequence (a program's preset), not the user's move.
    settleFromNow();
}

//==============================================================================
void ParameterMap::newEpoch() noexcept
{
    // Versions before this belong to what is gone; every host value is newer than anything the new
    // unit or tree holds. Every open gesture ends.
    epochStart.store (next(), std::memory_order_seq_cst);
    epochs.fetch_add (1, std::memory_order_acq_rel);

    for (Address address = 0; address < addresses; ++address)
    {
        auto& s = states[address];
        s.touched.store (false, std::memory_order_release);
        s.rewrite.store (false, std::memory_order_relaxed);
        s.restoreOwn.store (false, std::memory_order_relaxed);
        s.toReadBack.store (false, std::memory_order_relaxed);
        s.current.store (none, std::memory_order_relaxed);
        for (auto& w : s.written)
            w.store (none, std::memory_order_relaxed);
        markToVisit (address);
    }

    gesturesToEnd.store (true, std::memory_order_release);
    wake();
}

void ParameterMap::setUnitSerial (std::uint64_t serial) noexcept
{
    // The serial first: a report that gets its version after the epoch's sees the new serial.
    currentSerial.store (serial, std::memory_order_seq_cst);
    newEpoch();
}

void ParameterMap::treeRebuilt() noexcept
{
    newEpoch();
}

void ParameterMap::takeCurrentValues (const port::Instrument& unit)
{
    LYREBEND_EXPECT_NOT_AUDIO_THREAD ("ParameterMap::takeCurrentValues");
    for (Address address = 0; address < addresses; ++address)
        if (auto* parameter = unit.parameter (address))
            states[address].current.store (parameter->value(), std::memory_order_release);
}

float ParameterMap::currentValue (Address address) const noexcept
{
    return address < addresses ? states[address].current.load (std::memory_order_acquire) : none;
}

void ParameterMap::wroteValue (Address address, float value) noexcept
{
    if (address < addresses)
        states[address].current.store (value, std::memory_order_release);
}

//==============================================================================
bool ParameterMap::push (Version version, Address address, float value, Kind kind) noexcept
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

    slot->version = version;
    slot->address = address;
    slot->value = value;
    slot->kind = kind;
    slot->sequence.store (position + 1, std::memory_order_release);
    return true;
}

bool ParameterMap::isEcho (State& s, float value) noexcept
{
    // After a move of its own, a value equal to an old write is a move back to it.
    if (s.ownVersion.load (std::memory_order_seq_cst) > s.writtenVersion.load (std::memory_order_seq_cst))
        return false;

    // What it holds is our newest write: whatever it says, the two agree.
    const auto wrote = s.written[0].load (std::memory_order_acquire);
    if (wrote == value)
    {
        s.current.store (value, std::memory_order_release);
        return true;
    }

    // Until the read-back has seen what it made of the write: a late echo of the write before, or
    // the write as it keeps it, rounded to a whole number or clamped to its range.
    if (! s.toReadBack.load (std::memory_order_acquire))
        return false;
    if (s.written[1].load (std::memory_order_acquire) == value)
    {
        s.echoTaken.store (true, std::memory_order_release);
        return true;
    }
    if (value == std::round (wrote) || value == s.low.load (std::memory_order_acquire) || value == s.high.load (std::memory_order_acquire))
    {
        s.current.store (value, std::memory_order_release);
        s.echoTaken.store (true, std::memory_order_release);
        return true;
    }
    return false;
}

void ParameterMap::heard (std::uint64_t serial, Address address, float value, Kind kind) noexcept
{
    if (address >= addresses || ! std::isfinite (value))
        return;

    // The version before the serial is checked: a unit taken since has an epoch after it.
    const auto version = next();
    if (serial != unitSerial())
        return;

    auto& s = states[address];

    if (kind == Kind::value && ! s.touched.load (std::memory_order_acquire))
    {
        // No touch: perhaps no move of the user's at all.
        if (s.current.load (std::memory_order_acquire) == value)
            return;   // nothing moved
        // Program, setlist and the marker are the record's: the host only hears that they moved.
        const bool swept = isSwept (indexOfAddress (address));
        if (swept && isEcho (s, value))
            return;
        if (swept && settling())
        {
            // A record's consequence: the host's value is written over it.
            s.current.store (value, std::memory_order_release);
            lastConsequenceMs.store (nowMs(), std::memory_order_release);
            s.rewrite.store (true, std::memory_order_release);
            markToVisit (address);
            return;
        }
    }

    // A move of the user's: newer than whatever the host's value was to be written over.
    s.rewrite.store (false, std::memory_order_release);
    if (kind == Kind::value)
    {
        s.current.store (value, std::memory_order_release);
        s.own.store (value, std::memory_order_release);
        raise (s.ownVersion, version);
        // A write of ours may have landed over this move before it was told: the read-back looks
        // (two renders on) whether the instrument still holds it.
        if (s.writtenVersion.load (std::memory_order_acquire) >= epochStart.load (std::memory_order_acquire))
        {
            s.writtenAtBlock.store (blocksRendered.load (std::memory_order_acquire), std::memory_order_release);
            s.toReadBack.store (true, std::memory_order_release);
        }
    }
    else
    {
        const auto standing = s.current.load (std::memory_order_acquire);
        if (std::isfinite (standing))
            value = standing;
        s.touched.store (kind == Kind::touch, std::memory_order_release);
        if (kind == Kind::release)
            markToVisit (address);   // a host move made while it was held is written now
    }

    if (! push (version, address, value, kind))
    {
        // The newest value still reaches the host; a lost touch or release is made up for from
        // `touched` when it is drained.
        if (kind == Kind::value)
        {
            s.overflowValue.store (value, std::memory_order_release);
            raise (s.overflowVersion, version);
        }
        else
        {
            raise (s.overflowVersion, std::max (s.overflowVersion.load(), Version (1)));
        }
        overflow.store (true, std::memory_order_release);
    }

    wake();
}

//==============================================================================
bool ParameterMap::isStale (const State& s, Version version) const noexcept
{
    // The host moved since, or a write of ours landed over it. A move of a unit or tree gone,
    // made before it went, still reaches the host unless the host moved since: the user made it.
    if (version < epochStart.load (std::memory_order_seq_cst))
        return version < s.hostMoveVersion.load (std::memory_order_seq_cst);
    return version < s.hostMoveVersion.load (std::memory_order_seq_cst)
        || version < s.writtenVersion.load (std::memory_order_seq_cst);
}

void ParameterMap::emit (const std::function<void (const Change&)>& take, Address address, float value, Kind kind)
{
    auto& s = states[address];
    const int index = indexOfAddress (address);

    if (kind == Kind::touch)
    {
        if (! s.hostGestureOpen)
            take ({ index, value, Kind::touch, false });
        s.hostGestureOpen = true;
    }
    else if (kind == Kind::release)
    {
        if (s.hostGestureOpen)
            take ({ index, value, Kind::release, false });
        s.hostGestureOpen = false;
    }
    else
    {
        take ({ index, value, Kind::value, s.hostGestureOpen });
    }
}

void ParameterMap::drain (const std::function<void (const Change&)>& take)
{
    LYREBEND_EXPECT_NOT_AUDIO_THREAD ("ParameterMap::drain");
    const std::lock_guard<std::mutex> guard (drainLock);

    // A unit or tree gone: every gesture the host holds open ends now.
    if (gesturesToEnd.exchange (false, std::memory_order_acq_rel))
        for (Address address = 0; address < addresses; ++address)
            if (states[address].hostGestureOpen)
                emit (take, address, states[address].host.load (std::memory_order_acquire), Kind::release);

    for (;;)
    {
        const auto position = dequeuePosition.load (std::memory_order_relaxed);
        auto& slot = ring[position & (capacity - 1)];
        if (slot.sequence.load (std::memory_order_acquire) != position + 1)
            break;   // empty

        const auto version = slot.version;
        const auto address = slot.address;
        const auto value = slot.value;
        const auto kind = slot.kind;
        slot.sequence.store (position + capacity, std::memory_order_release);
        dequeuePosition.store (position + 1, std::memory_order_release);

        auto& s = states[address];
        if (kind == Kind::release)
        {
            emit (take, address, value, kind);   // every touch the host heard ends
            continue;
        }
        if (kind == Kind::touch)
        {
            if (version >= epochStart.load (std::memory_order_seq_cst))
                emit (take, address, value, kind);   // a gone unit's gestures have ended
            continue;
        }
        if (isStale (s, version) || version <= s.toldVersion.load())
            continue;
        s.toldVersion.store (version, std::memory_order_seq_cst);
        emit (take, address, value, kind);
    }

    if (! overflow.exchange (false, std::memory_order_acq_rel))
        return;

    // What the full queue could not take: the newest value of each address, unless the host or a
    // write moved past it, or it was told already; then the gesture as it stands.
    for (Address address = 0; address < addresses; ++address)
    {
        auto& s = states[address];
        const auto version = s.overflowVersion.exchange (0, std::memory_order_acq_rel);
        if (version == 0)
            continue;

        const bool held = s.touched.load (std::memory_order_acquire);
        if (held && version >= epochStart.load (std::memory_order_seq_cst))
            emit (take, address, s.current.load (std::memory_order_acquire), Kind::touch);

        const auto value = s.overflowValue.load (std::memory_order_acquire);
        if (! isStale (s, version) && version > s.toldVersion.load() && std::isfinite (value))
        {
            s.toldVersion.store (version, std::memory_order_seq_cst);
            emit (take, address, value, Kind::value);
        }

        if (! held)
            emit (take, address, value, Kind::release);
    }
}

bool ParameterMap::following (int index, float hostValue) noexcept
{
    if (! isSwept (index))
        return false;
    auto& s = states[addressOfIndex (index)];
    const auto told = s.toldVersion.load (std::memory_order_seq_cst);
    if (s.hostMoveVersion.load (std::memory_order_seq_cst) > told)
        return false;
    // A move of a unit or tree gone is the host's to write to the one there now: a host move.
    if (told >= epochStart.load (std::memory_order_seq_cst))
        s.followingValue.store (hostValue, std::memory_order_seq_cst);
    else
        s.followingGone.store (hostValue, std::memory_order_seq_cst);
    return true;
}

bool ParameterMap::followed (int index) noexcept
{
    if (! isSwept (index))
        return false;
    auto& s = states[addressOfIndex (index)];
    s.followingValue.store (none, std::memory_order_seq_cst);
    s.followingGone.store (none, std::memory_order_seq_cst);
    return s.hostMoveVersion.load (std::memory_order_seq_cst) > s.toldVersion.load (std::memory_order_seq_cst);
}

void ParameterMap::setBack (int index, const std::function<void (float)>& set)
{
    if (! isSwept (index))
        return;
    auto& s = states[addressOfIndex (index)];

    // The version first: a move after it is set in the next round. Bounded: the host's own thread
    // leaves the parameter at its newest move anyway; its listener marks it for the next call.
    for (int round = 0; round < 8; ++round)
    {
        const auto version = s.hostMoveVersion.load (std::memory_order_seq_cst);
        const auto value = s.host.load (std::memory_order_seq_cst);
        s.settingBack.store (value, std::memory_order_seq_cst);
        set (value);
        s.settingBack.store (none, std::memory_order_seq_cst);
        if (s.hostMoveVersion.load (std::memory_order_seq_cst) == version)
            return;
    }
}

//==============================================================================
void ParameterMap::schedule (State& s, const PublishedInstrument::Parameter& entry, float value) noexcept
{
    entry.parameter->scheduleValue (value);
    s.low.store (entry.low, std::memory_order_relaxed);
    s.high.store (entry.high, std::memory_order_relaxed);
    writtenInBlock[entry.address / 64].fetch_or (std::uint64_t (1) << (entry.address % 64), std::memory_order_acq_rel);
    s.written[1].store (s.written[0].load (std::memory_order_relaxed), std::memory_order_relaxed);
    s.written[0].store (value, std::memory_order_release);
    s.current.store (value, std::memory_order_release);
    s.writtenAtBlock.store (blocksRendered.load (std::memory_order_acquire), std::memory_order_release);
    s.echoTaken.store (false, std::memory_order_release);
    s.toReadBack.store (true, std::memory_order_release);
}

void ParameterMap::visit (const PublishedInstrument& instrument, Address address) noexcept
{
    auto& s = states[address];
    const int index = indexOfAddress (address);
    const auto entry = instrument.parameterNow (index);
    if (entry.parameter == nullptr)
        return;   // nothing there to write

    // The user holds the control: the host's value waits for its release.
    if (s.touched.load (std::memory_order_acquire))
        return;

    // The instrument keeps its values in its own range: compared as it would store it.
    const auto inRange = [&entry] (float value) { return entry.low <= entry.high ? std::clamp (value, entry.low, entry.high) : value; };

    // The write's version before the host's value is read: a host move after it is written next time.
    const auto version = next();
    const auto hostVersion = s.hostVersion.load (std::memory_order_seq_cst);
    const bool rewrite = s.rewrite.exchange (false, std::memory_order_acq_rel);
    const bool restoreOwn = s.restoreOwn.exchange (false, std::memory_order_acq_rel);
    const auto newestOfInstrument = std::max (effective (s.ownVersion.load (std::memory_order_seq_cst)),
                                              effective (s.writtenVersion.load (std::memory_order_seq_cst)));
    if (! rewrite && hostVersion <= newestOfInstrument)
    {
        // The instrument's is the newer move, or it holds the host's already.
        if (restoreOwn)
        {
            raise (s.ownRestored, s.ownVersion.load (std::memory_order_seq_cst));
            schedule (s, entry, inRange (s.own.load (std::memory_order_acquire)));
        }
        return;
    }

    const auto clamped = inRange (s.host.load (std::memory_order_seq_cst));
    if (! rewrite)
        s.rewroteOnce.store (false, std::memory_order_release);   // a new host move: judged afresh
    if (rewrite || clamped != s.current.load (std::memory_order_acquire))
        schedule (s, entry, clamped);
    raise (s.writtenVersion, version);
}

void ParameterMap::sweep (const PublishedInstrument& instrument) noexcept
{
    if (! toVisit.exchange (false, std::memory_order_acq_rel))
        return;

    for (std::size_t word = 0; word < visitWords.size(); ++word)
    {
        auto bits = visitWords[word].exchange (0, std::memory_order_acq_rel);
        while (bits != 0)
        {
            const auto bit = (std::uint64_t) __builtin_ctzll (bits);
            bits &= bits - 1;
            const auto address = Address (word * 64 + bit);
            if (address < addresses && isSwept (indexOfAddress (address)))
                visit (instrument, address);
        }
    }
}

void ParameterMap::sweepIndex (const PublishedInstrument& instrument, int index) noexcept
{
    if (isSwept (index))
        visit (instrument, addressOfIndex (index));
}

//==============================================================================
void ParameterMap::beginRecord() noexcept
{
    recordsApplying.fetch_add (1, std::memory_order_acq_rel);
}

void ParameterMap::endRecord() noexcept
{
    settleFromNow();
    recordsApplying.fetch_sub (1, std::memory_order_acq_rel);
}

bool ParameterMap::settling() const noexcept
{
    if (recordsApplying.load (std::memory_order_acquire) > 0)
        return true;
    if (! recordPending.load (std::memory_order_acquire))
        return false;

    const auto now = nowMs();
    const auto ended = recordEndedMs.load (std::memory_order_acquire);
    if (now - ended >= settleAtMostMs)
        return false;

    const auto quietSince = std::max (ended, lastConsequenceMs.load (std::memory_order_acquire));
    return ! (renderedSinceRecord.load (std::memory_order_acquire) && now - quietSince >= settleQuietMs);
}

void ParameterMap::blockRendered() noexcept
{
    blocksRendered.fetch_add (1, std::memory_order_acq_rel);
    if (recordsApplying.load (std::memory_order_acquire) == 0 && ! renderedSinceRecord.load (std::memory_order_relaxed))
        renderedSinceRecord.store (true, std::memory_order_release);

    // A move of the instrument's own heard after a write of ours was decided, which this render
    // took: the write may have landed over it. It gets its move back (the host follows that move).
    for (std::size_t word = 0; word < writtenInBlock.size(); ++word)
    {
        const auto now = writtenInBlock[word].load (std::memory_order_relaxed) != 0 ? writtenInBlock[word].exchange (0, std::memory_order_acq_rel) : 0;
        auto bits = now | writtenBlockBefore[word];
        writtenBlockBefore[word] = now;
        while (bits != 0)
        {
            const auto address = Address (word * 64 + (std::uint64_t) __builtin_ctzll (bits));
            bits &= bits - 1;
            auto& s = states[address];
            const auto own = s.ownVersion.load (std::memory_order_seq_cst);
            if (own > s.writtenVersion.load (std::memory_order_seq_cst) && own > s.ownRestored.load (std::memory_order_seq_cst))
            {
                s.restoreOwn.store (true, std::memory_order_release);
                markToVisit (address);
            }
        }
    }
}

void ParameterMap::readBackWrittenValues (const std::function<float (Address)>& valueOf)
{
    const auto rendered = blocksRendered.load (std::memory_order_acquire);

    for (Address address = 0; address < addresses; ++address)
    {
        auto& s = states[address];
        if (! s.toReadBack.load (std::memory_order_acquire) || rendered < s.writtenAtBlock.load (std::memory_order_acquire) + 2)
            continue;
        if (! s.toReadBack.exchange (false, std::memory_order_acq_rel))
            continue;

        const auto answered = valueOf (address);
        const auto own = s.ownVersion.load (std::memory_order_seq_cst);
        if (own > s.writtenVersion.load (std::memory_order_seq_cst))
        {
            // A move of its own heard after the write, which landed over it: it gets it back.
            if (! std::isnan (answered) && answered != s.own.load (std::memory_order_acquire) && own > s.ownRestored.load())
            {
                s.restoreOwn.store (true, std::memory_order_release);
                markToVisit (address);
            }
            continue;
        }
        // Nothing of its own since the write: what it answers is what it made of it (rounded,
        // clamped), kept as what it holds, and nothing is written again for it. Unless a report
        // was taken for an echo meanwhile (it may have been a move of its own): then the host's
        // value is written once more, and what it answers after that is what it makes of it.
        const auto wrote = s.written[0].load (std::memory_order_acquire);
        if (std::isnan (answered) || answered == wrote)
            continue;
        if (! s.echoTaken.exchange (false, std::memory_order_acq_rel) || s.rewroteOnce.exchange (false, std::memory_order_acq_rel))
        {
            auto expected = wrote;
            s.current.compare_exchange_strong (expected, answered, std::memory_order_acq_rel);
            continue;
        }
        s.rewroteOnce.store (true, std::memory_order_release);
        s.rewrite.store (true, std::memory_order_release);
        markToVisit (address);
    }
}
}
