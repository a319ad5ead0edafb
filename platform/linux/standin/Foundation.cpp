/*
 * Implements the factories and accessors for errors, data, numbers and dictionaries. Each factory
 * returns a new object owned by a std::shared_ptr. NSNumber keeps its real and integer values in
 * separate fields, and its kind decides which field the accessors read.
 */
#include "Foundation.h"

#include <limits>

const NSString NSOSStatusErrorDomain     = "NSOSStatusErrorDomain";
const NSString NSCocoaErrorDomain        = "NSCocoaErrorDomain";
const NSString NSLocalizedDescriptionKey = "NSLocalizedDescription";

//==============================================================================
std::shared_ptr<NSError> NSError::errorWithDomain (const NSString& domain, NSInteger code, const UserInfo& userInfo)
{
    auto error = std::make_shared<NSError>();
    error->domainName = domain;
    error->errorCode = code;
    error->info = userInfo;
    return error;
}

NSString NSError::localizedDescription() const
{
    auto it = info.find (NSLocalizedDescriptionKey);
    if (it != info.end())
        return it->second;

    // With domain NSOSStatusErrorDomain and code -50, this gives "The operation couldn't be
    // completed. (NSOSStatusErrorDomain error -50.)".
    return "The operation couldn't be completed. (" + domainName + " error " + std::to_string (errorCode) + ".)";
}

//==============================================================================
std::shared_ptr<NSData> NSData::dataWithBytes (const void* bytes, NSUInteger length)
{
    auto result = std::make_shared<NSData>();
    // A null pointer or zero length gives empty data without reading anything. Otherwise the bytes
    // are copied, so the caller's buffer can go away afterwards.
    if (bytes != nullptr && length > 0)
    {
        auto* first = static_cast<const std::uint8_t*> (bytes);
        result->storage.assign (first, first + length);
    }
    return result;
}

std::shared_ptr<NSData> NSData::data()
{
    return std::make_shared<NSData>();
}

//==============================================================================
std::shared_ptr<NSNumber> NSNumber::numberWithFloat (float value)
{
    auto n = std::make_shared<NSNumber>();
    n->numberKind = Kind::float32;
    // The float is widened to double here; floatValue narrows it back, so the original float value
    // is returned unchanged.
    n->real = value;
    return n;
}

std::shared_ptr<NSNumber> NSNumber::numberWithDouble (double value)
{
    auto n = std::make_shared<NSNumber>();
    n->numberKind = Kind::float64;
    n->real = value;
    return n;
}

std::shared_ptr<NSNumber> NSNumber::numberWithLongLong (long long value)
{
    auto n = std::make_shared<NSNumber>();
    n->numberKind = Kind::integer;
    n->integer = value;
    return n;
}

std::shared_ptr<NSNumber> NSNumber::numberWithBool (bool value)
{
    auto n = std::make_shared<NSNumber>();
    n->numberKind = Kind::boolean;
    // Kept as 0 or 1 in the integer field, so doubleValue answers 0.0 or 1.0 and longLongValue
    // answers 0 or 1.
    n->integer = value ? 1 : 0;
    return n;
}

float NSNumber::floatValue() const noexcept
{
    return static_cast<float> (doubleValue());
}

double NSNumber::doubleValue() const noexcept
{
    return (numberKind == Kind::float32 || numberKind == Kind::float64) ? real : static_cast<double> (integer);
}

long long NSNumber::longLongValue() const noexcept
{
    if (numberKind == Kind::float32 || numberKind == Kind::float64)
    {
        // Saturate instead of the undefined conversion of an out-of-range real.
        if (! (real == real)) return 0;
        // NaN has already answered 0. This bound is 2^63, the smallest double above the largest
        // long long, so every value at or above it saturates: 1e19 gives the maximum.
        if (real >= 9.2233720368547758e18) return std::numeric_limits<long long>::max();
        // -2^63 is exactly the smallest long long, so it and anything below it answer that
        // minimum.
        if (real <= -9.2233720368547758e18) return std::numeric_limits<long long>::min();
        // Within range, the cast truncates toward zero: -2.7 gives -2.
        return static_cast<long long> (real);
    }
    return integer;
}

//==============================================================================
std::shared_ptr<NSDictionary> NSDictionary::dictionary()
{
    return std::make_shared<NSDictionary>();
}

std::shared_ptr<NSObject> NSDictionary::objectForKey (const NSString& key) const
{
    auto it = entries.find (key);
    // A missing key answers nullptr rather than inserting an entry.
    return it != entries.end() ? it->second : nullptr;
}

std::shared_ptr<NSMutableDictionary> NSMutableDictionary::dictionary()
{
    return std::make_shared<NSMutableDictionary>();
}

void NSMutableDictionary::setObject (std::shared_ptr<NSObject> object, const NSString& key)
{
    // A null object is ignored, so any entry already under the key stays. A non-null object
    // replaces the existing entry.
    if (object != nullptr)
        entries[key] = std::move (object);
}
