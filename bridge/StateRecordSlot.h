// The state record's slot in the loader: a record waiting for the instrument, the program and
// setlist of a record the instrument could not take, and how a save answers from those or from the
// unit held. Not thread-safe: its owner calls it under its lock.
#pragma once

#include "ParameterMap.h"
#include "InstrumentPort.h"
#include "StateRecord.h"

#include <optional>
#include <utility>

namespace lyrebend
{
// Instrument parameter addresses that carry the state record.
constexpr port::ParameterAddress programAddress = 1, setlistAddress = 2, restoreMarkerAddress = 14;

// Written to instrument address 14 first on every restore, so the instrument knows that the
// program and setlist values that follow come from a saved session.
constexpr port::ParameterValue restoreMarker = 1.0f;

class StateRecordSlot
{
public:
    const platform::SharedBytes& pending() const noexcept { return waiting; }
    void setPending (platform::SharedBytes data) { waiting = std::move (data); }
    // Empties the slot; what it held goes with the caller (outside its lock).
    platform::SharedBytes takePending() noexcept { return std::exchange (waiting, nullptr); }

    // A restore. A record without instrument values empties the slot; with `readyUnit` null the
    // record waits; else it is applied now. False when it was refused.
    bool restore (platform::SharedBytes data, port::Instrument* readyUnit, ParameterMap& map);

    // The unit became ready: a waiting record is applied to it, once (one that fails is dropped).
    void handOver (port::Instrument& unit, ParameterMap& map);

    // A unit that failed is replaced: its program and setlist wait for the new one, unless a
    // restored record already waits.
    void keepProgramOf (const port::Instrument* unit);

    // A save: a waiting record, else a refused one's program and setlist, else the live values of
    // `heldUnit` (ready or not), beside the host parameters. False when there is nothing to save.
    bool save (platform::SharedBytes* outData, const StateRecord::HostParameters& hostParameters, const port::Instrument* heldUnit) const;

private:
    bool apply (const platform::SharedBytes& data, port::Instrument& unit, ParameterMap& map);

    platform::SharedBytes waiting;
    // The program and setlist of a record the instrument could not take (it lacks their
    // parameters): still the session's, so the next save keeps them.
    std::optional<StateRecord> refused;
};
}
