#include "StateRecordSlot.h"
#include "diagnostics/Log.h"

#include <cmath>

using lyrebend::log::Event;
using lyrebend::log::Level;

namespace lyrebend
{
namespace
{
    // Program or setlist from an instrument's parameter; a value that is not finite is left out
    // (a restore refuses it, and would lose the whole record for it).
    std::optional<float> finiteValue (const port::Parameter* parameter)
    {
        if (parameter == nullptr)
            return std::nullopt;
        const auto value = parameter->value();
        return std::isfinite (value) ? std::optional<float> (value) : std::nullopt;
    }
}

bool StateRecordSlot::restore (platform::SharedBytes data, port::Instrument* readyUnit, ParameterMap& map)
{
    refused.reset();

    // Saved while no instrument was there: it sets the host parameters only (the processor does
    // that), writes nothing to the instrument, and leaves nothing waiting. The session restored is
    // this one, so an older waiting record goes too.
    if (const auto record = StateRecord::decode (data); record && ! record->holdsInstrumentValues())
    {
        waiting = nullptr;
        return true;
    }

    if (readyUnit == nullptr)
    {
        waiting = std::move (data);
        return true;
    }

    return apply (data, *readyUnit, map);
}

void StateRecordSlot::handOver (port::Instrument& unit, ParameterMap& map)
{
    if (auto data = takePending())
        apply (data, unit, map);
}

void StateRecordSlot::keepProgramOf (const port::Instrument* unit)
{
    if (waiting != nullptr || unit == nullptr)
        return;

    StateRecord record;
    record.program = finiteValue (unit->parameter (programAddress));
    record.setlist = finiteValue (unit->parameter (setlistAddress));

    if (record.program && record.setlist)
        waiting = record.encode();
}

bool StateRecordSlot::save (platform::SharedBytes* outData, const StateRecord::HostParameters& hostParameters,
                            const port::Instrument* heldUnit) const
{
    // Without entries of its own a waiting record is the answer as it came.
    if (waiting != nullptr && hostParameters.empty())
    {
        if (outData != nullptr)
            *outData = waiting;
        return true;
    }

    StateRecord record;
    record.hostParameters = hostParameters;

    if (waiting != nullptr)
    {
        // A restored record still waiting for the instrument is the session's program and setlist.
        // One that cannot be read has no program or setlist to give (the instrument would refuse
        // it as well); the host parameters are kept all the same.
        if (const auto decoded = StateRecord::decode (waiting))
        {
            record.program = decoded->program;
            record.setlist = decoded->setlist;
        }
    }
    else if (refused)
    {
        // Restored, but the instrument could not take it: still the session's.
        record.program = refused->program;
        record.setlist = refused->setlist;
    }
    else if (heldUnit != nullptr)
    {
        // Whatever unit exists, ready or not (configuring, refused, stalled), still holds the
        // session's program and setlist.
        auto* program = heldUnit->parameter (programAddress);
        auto* setlist = heldUnit->parameter (setlistAddress);

        // An instrument without them has no program to save; the host parameters still go.
        if ((program == nullptr || setlist == nullptr) && record.isEmpty())
            return true;

        if (program != nullptr && setlist != nullptr)
        {
            record.program = finiteValue (program);
            record.setlist = finiteValue (setlist);
        }
    }

    // With no instrument, no waiting record and nothing else to keep, there is nothing to save.
    if (record.isEmpty())
        return false;

    auto archive = record.encode();

    if (outData != nullptr)
        *outData = archive;

    return archive != nullptr;
}

bool StateRecordSlot::apply (const platform::SharedBytes& data, port::Instrument& unit, ParameterMap& map)
{
    auto refuse = [] (const std::string& why)
    {
        LYREBEND_LOG_LINE (Level::error, Event::stateRefused, "the saved state was not applied: " + why);
        return false;
    };

    std::string unreadable;
    const auto record = StateRecord::decode (data, &unreadable);

    if (! record)
        return refuse ("not a readable archive of a dictionary: " + unreadable);

    if (! record->namesProgram || ! record->namesSetlist)
        return refuse ("the program (" + std::string (programKey) + ") or setlist (" + std::string (setlistKey) + ") is missing");

    // Not a number, NaN or infinite: the whole record is refused, as one that lacks a key.
    if (! record->program || ! record->setlist)
        return refuse ("the program or setlist is not a finite number");

    auto* marker  = unit.parameter (restoreMarkerAddress);
    auto* setlist = unit.parameter (setlistAddress);
    auto* program = unit.parameter (programAddress);

    if (marker == nullptr || setlist == nullptr || program == nullptr)
    {
        refused = StateRecord();
        refused->program = record->program;
        refused->setlist = record->setlist;
        return refuse ("the instrument has no parameter at address 14, 2 or 1");
    }

    refused.reset();

    // What the instrument does with these (a program loads its preset) is the record's doing,
    // not the user's: the host parameters keep the session's values, and the sweep writes them
    // over it.
    map.beginRecord();
    marker->setValue (restoreMarker);
    map.wroteValue (restoreMarkerAddress, restoreMarker);
    setlist->setValue (*record->setlist);
    map.wroteValue (setlistAddress, *record->setlist);
    program->setValue (*record->program);
    map.wroteValue (programAddress, *record->program);
    map.endRecord();
    return true;
}
}
