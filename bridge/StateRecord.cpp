/*
 * Turns the session record into a keyed archive of one dictionary and back. Decode keeps only
 * finite numbers and drops non-finite host values one by one. Encode writes only the values
 * present and gives nullptr when archiving reports an error.
 */
#include "StateRecord.h"

#include <cmath>

namespace lyrebend
{
    namespace
    {
        std::optional<float> finiteNumber (const std::map<std::string, float>& numbers, const std::string& key)
        {
            const auto found = numbers.find (key);
            // A missing key and a non-finite value both give nothing.
            if (found == numbers.end() || ! std::isfinite (found->second))
                return std::nullopt;
            return found->second;
        }
    }

    std::optional<StateRecord> StateRecord::decode (const platform::SharedBytes& data, std::string* why)
    {
        std::shared_ptr<platform::Error> error;
        // Null bytes skip unarchiving, so error stays null and why reads "no object".
        const auto dictionary = data != nullptr ? platform::unarchiveDictionary (*data, &error) : std::nullopt;

        if (! dictionary)
        {
            if (why != nullptr)
                *why = error != nullptr ? error->description : std::string ("no object");
            return std::nullopt;
        }

        StateRecord record;
        // The name flags come from hasKey whatever the key holds, so a key holding NaN counts as
        // named but leaves program empty.
        record.namesProgram = dictionary->hasKey (programKey);
        record.namesSetlist = dictionary->hasKey (setlistKey);
        record.program = finiteNumber (dictionary->numbers, programKey);
        record.setlist = finiteNumber (dictionary->numbers, setlistKey);

        const auto values = dictionary->dictionaries.find (hostParametersKey);
        if (values != dictionary->dictionaries.end())
            for (const auto& [id, value] : values->second)
                if (std::isfinite (value))
                    record.hostParameters.emplace_back (id, value);

        return record;
    }

    platform::SharedBytes StateRecord::encode() const
    {
        platform::ArchiveDictionary dictionary;

        if (program)
            dictionary.numbers[programKey] = *program;
        if (setlist)
            dictionary.numbers[setlistKey] = *setlist;

        // With no host parameters the nested dictionary's key is left out entirely.
        if (! hostParameters.empty())
        {
            auto& values = dictionary.dictionaries[hostParametersKey];
            for (const auto& [id, value] : hostParameters)
                values[id] = value;
        }

        std::shared_ptr<platform::Error> error;
        auto archive = platform::archiveDictionary (dictionary, &error);
        // Any reported error discards the archive, even one that came back.
        return error == nullptr ? archive : nullptr;
    }
}
