// The record saved with the host's session, read and written here only: the instrument's program
// and setlist, and the host parameters' values, as a keyed archive of one dictionary (the
// platform's binary form, so a session moves between machines). Versions that know only the
// program and setlist ignore the host parameters.
#pragma once

#include "platform/Basics.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace lyrebend
{
    // The record's keys: program and setlist, and the host parameters (a dictionary from
    // parameter ID to value).
    constexpr const char* programKey = "ID1";
    constexpr const char* setlistKey = "ID2";
    constexpr const char* hostParametersKey = "hostParameters";

    struct StateRecord
    {
        using HostParameters = std::vector<std::pair<std::string, float>>;

        // The instrument's values: finite numbers, or nothing.
        std::optional<float> program, setlist;
        // Host parameter IDs and values, in ID order; only finite numbers are read.
        HostParameters hostParameters;
        // In a record read: the program or setlist key was there, whatever it held. A record with
        // neither was saved while no instrument was there, and nothing of it is for the instrument.
        bool namesProgram = false, namesSetlist = false;

        bool holdsInstrumentValues() const noexcept { return namesProgram || namesSetlist; }
        bool isEmpty() const noexcept { return ! program && ! setlist && hostParameters.empty(); }

        // Nothing when the bytes are not a keyed archive of a dictionary (`why` says what they
        // are). Any bytes give a record or nothing, never anything worse.
        static std::optional<StateRecord> decode (const platform::SharedBytes& data, std::string* why = nullptr);

        // The archive of what the record holds (an absent value has no key); nullptr when it
        // cannot be written.
        platform::SharedBytes encode() const;
    };
}
