#include "StateRecord.h"

#include <cmath>

namespace lyrebend
{
    namespace
    {
        std::optional<float> finiteNumber (const apple::NSDictionary& dictionary, const apple::NSString& key)
        {
            auto number = std::dynamic_pointer_cast<apple::NSNumber> (dictionary.objectForKey (key));
            if (number == nullptr || ! std::isfinite (number->floatValue()))
                return std::nullopt;
            return number->floatValue();
        }
    }

    std::optional<StateRecord> StateRecord::decode (const std::shared_ptr<apple::NSData>& data, apple::NSString* why)
    {
        std::shared_ptr<apple::NSError> error;
        auto dictionary = data != nullptr ? apple::NSKeyedUnarchiver::unarchivedObjectOfClass<apple::NSDictionary> (data, &error) : nullptr;

        if (error != nullptr || dictionary == nullptr)
        {
            if (why != nullptr)
                *why = error != nullptr ? error->localizedDescription() : apple::NSString ("no object");
            return std::nullopt;
        }

        StateRecord record;
        record.namesProgram = dictionary->objectForKey (programKey) != nullptr;
        record.namesSetlist = dictionary->objectForKey (setlistKey) != nullptr;
        record.program = finiteNumber (*dictionary, programKey);
        record.setlist = finiteNumber (*dictionary, setlistKey);

        if (auto values = std::dynamic_pointer_cast<apple::NSDictionary> (dictionary->objectForKey (hostParametersKey)))
            for (const auto& entry : values->allEntries())
                if (auto value = finiteNumber (*values, entry.first))
                    record.hostParameters.emplace_back (entry.first, *value);

        return record;
    }

    std::shared_ptr<apple::NSData> StateRecord::encode() const
    {
        auto dictionary = apple::NSMutableDictionary::dictionary();

        if (program)
            dictionary->setObject (apple::NSNumber::numberWithFloat (*program), programKey);
        if (setlist)
            dictionary->setObject (apple::NSNumber::numberWithFloat (*setlist), setlistKey);

        if (! hostParameters.empty())
        {
            auto values = apple::NSMutableDictionary::dictionary();
            for (const auto& [id, value] : hostParameters)
                values->setObject (apple::NSNumber::numberWithFloat (value), id);
            dictionary->setObject (values, hostParametersKey);
        }

        std::shared_ptr<apple::NSError> error;
        auto archive = apple::NSKeyedArchiver::archivedDataWithRootObject (dictionary, false, &error);
        return error == nullptr ? archive : nullptr;
    }
}
