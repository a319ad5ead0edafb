// Feeds arbitrary bytes to the keyed-archive reader. Whatever it accepts must survive being
// written and read again unchanged; anything else (crash, hang, leak, mismatch) is a finding.
#include "Foundation.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace
{
bool sameNumber (const NSNumber& a, const NSNumber& b)
{
    if (a.kind() != b.kind() || a.longLongValue() != b.longLongValue())
        return false;

    // Bit patterns, so NaNs and signed zeros count too.
    const double x = a.doubleValue(), y = b.doubleValue();
    return std::memcmp (&x, &y, sizeof (x)) == 0;
}

bool sameDictionary (const NSDictionary& a, const NSDictionary& b)
{
    if (a.count() != b.count())
        return false;

    for (auto& entry : a.allEntries())
    {
        auto other = b.objectForKey (entry.first);

        if (auto innerA = std::dynamic_pointer_cast<NSDictionary> (entry.second))
        {
            auto innerB = std::dynamic_pointer_cast<NSDictionary> (other);
            if (innerB == nullptr || ! sameDictionary (*innerA, *innerB))
                return false;
            continue;
        }

        auto first = std::dynamic_pointer_cast<NSNumber> (entry.second);
        auto second = std::dynamic_pointer_cast<NSNumber> (other);
        if (first == nullptr || second == nullptr || ! sameNumber (*first, *second))
            return false;
    }

    return true;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    std::shared_ptr<NSError> error;
    auto decoded = NSKeyedUnarchiver::unarchivedObjectOfClass<NSDictionary> (NSData::dataWithBytes (data, size), &error);

    if (decoded == nullptr)
    {
        // A refusal always explains itself.
        if (error == nullptr || error->code() != 4864)
            std::abort();
        return 0;
    }

    // Re-archiving can only fail for size, which inputs near the 1 MiB limit may reach once
    // shared objects are written out one per entry.
    auto archived = NSKeyedArchiver::archivedDataWithRootObject (decoded, true, &error);
    if (archived == nullptr)
    {
        if (size < 64 * 1024)
            std::abort();
        return 0;
    }

    auto again = NSKeyedUnarchiver::unarchivedObjectOfClass<NSDictionary> (archived, &error);
    if (again == nullptr || ! sameDictionary (*decoded, *again))
        std::abort();

    return 0;
}
