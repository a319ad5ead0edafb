// The seam's Foundation over the stand-in.
#include "Native.h"

#include "standin/Foundation.h"

namespace apple
{
// The platform's own values, spelled out: copying the stand-in's constants would depend on the
// order static objects are made in.
const NSString NSOSStatusErrorDomain = "NSOSStatusErrorDomain";
const NSString NSCocoaErrorDomain = "NSCocoaErrorDomain";
const NSString NSLocalizedDescriptionKey = "NSLocalizedDescription";

//==============================================================================
NSError::NSError (std::unique_ptr<Native> native) : object (std::move (native)) {}
NSError::~NSError() = default;

std::shared_ptr<NSError> NSError::errorWithDomain (const NSString& domain, NSInteger code, const UserInfo& userInfo)
{
    return platform::wrap (::NSError::errorWithDomain (domain, code, userInfo));
}

NSString NSError::domain() const                 { return object->object->domain(); }
NSInteger NSError::code() const                  { return object->object->code(); }
NSString NSError::localizedDescription() const   { return object->object->localizedDescription(); }
NSError::UserInfo NSError::userInfo() const      { return object->object->userInfo(); }

//==============================================================================
NSData::NSData (std::unique_ptr<Native> native) : object (std::move (native)) {}
NSData::~NSData() = default;

std::shared_ptr<NSData> NSData::dataWithBytes (const void* bytes, NSUInteger length)
{
    return platform::wrap (::NSData::dataWithBytes (bytes, length));
}

const void* NSData::bytes() const   { return object->object->bytes(); }
NSUInteger NSData::length() const   { return object->object->length(); }

//==============================================================================
namespace
{
// The seam's plain values as the stand-in's objects, and back: numbers keep their kind, one level
// of dictionaries inside the root is kept (the archiver's own limit judges anything deeper).
std::shared_ptr<::NSObject> toStandin (const std::shared_ptr<NSObject>& value)
{
    if (auto number = std::dynamic_pointer_cast<NSNumber> (value))
    {
        switch (number->kind())
        {
            case NSNumber::Kind::float32: return ::NSNumber::numberWithFloat (number->floatValue());
            case NSNumber::Kind::float64: return ::NSNumber::numberWithDouble (number->doubleValue());
            case NSNumber::Kind::integer: return ::NSNumber::numberWithLongLong (number->longLongValue());
            case NSNumber::Kind::boolean: return ::NSNumber::numberWithBool (number->longLongValue() != 0);
        }
    }

    if (auto dictionary = std::dynamic_pointer_cast<NSDictionary> (value))
    {
        auto converted = ::NSMutableDictionary::dictionary();
        for (const auto& [key, entry] : dictionary->allEntries())
            converted->setObject (toStandin (entry), key);
        return converted;
    }

    return std::make_shared<::NSObject>();   // something the archiver will refuse, as it should
}

std::shared_ptr<NSObject> fromStandin (const std::shared_ptr<::NSObject>& value)
{
    if (auto number = std::dynamic_pointer_cast<::NSNumber> (value))
    {
        switch (number->kind())
        {
            case ::NSNumber::Kind::float32: return NSNumber::numberWithFloat (number->floatValue());
            case ::NSNumber::Kind::float64: return NSNumber::numberWithDouble (number->doubleValue());
            case ::NSNumber::Kind::integer: return NSNumber::numberWithLongLong (number->longLongValue());
            case ::NSNumber::Kind::boolean: return NSNumber::numberWithBool (number->longLongValue() != 0);
        }
    }

    if (auto dictionary = std::dynamic_pointer_cast<::NSDictionary> (value))
    {
        auto converted = NSMutableDictionary::dictionary();
        for (const auto& [key, entry] : dictionary->allEntries())
            if (auto convertedEntry = fromStandin (entry))
                converted->setObject (std::move (convertedEntry), key);
        return converted;
    }

    return nullptr;
}

void wrapError (std::shared_ptr<::NSError> from, std::shared_ptr<NSError>* to)
{
    if (to != nullptr && from != nullptr)
        *to = platform::wrap (std::move (from));
}
}

std::shared_ptr<NSData> NSKeyedArchiver::archivedDataWithRootObject (const std::shared_ptr<NSObject>& rootObject,
                                                                     bool requiringSecureCoding,
                                                                     std::shared_ptr<NSError>* error)
{
    std::shared_ptr<::NSError> failure;
    auto data = ::NSKeyedArchiver::archivedDataWithRootObject (rootObject != nullptr ? toStandin (rootObject) : nullptr,
                                                               requiringSecureCoding, &failure);
    wrapError (std::move (failure), error);
    return data != nullptr ? platform::wrap (std::move (data)) : nullptr;
}

template <>
std::shared_ptr<NSDictionary> NSKeyedUnarchiver::unarchivedObjectOfClass<NSDictionary> (const std::shared_ptr<NSData>& data,
                                                                                       std::shared_ptr<NSError>* error)
{
    std::shared_ptr<::NSError> failure;
    auto decoded = ::NSKeyedUnarchiver::unarchivedObjectOfClass<::NSDictionary> (platform::standin (data), &failure);
    wrapError (std::move (failure), error);
    return decoded != nullptr ? std::dynamic_pointer_cast<NSDictionary> (fromStandin (decoded)) : nullptr;
}

//==============================================================================
NSString stringByAppendingPathComponent (const NSString& path, const NSString& component)
{
    return ::stringByAppendingPathComponent (path, component);
}

NSString homeDirectoryFromUserDatabase()
{
    return ::homeDirectoryFromUserDatabase();
}

NSFileManager& NSFileManager::defaultManager()
{
    static NSFileManager manager;
    return manager;
}

bool NSFileManager::createDirectoryAtPath (const NSString& path, bool withIntermediateDirectories,
                                           const NSDictionary*, std::shared_ptr<NSError>* error)
{
    std::shared_ptr<::NSError> failure;
    const bool created = ::NSFileManager::defaultManager().createDirectoryAtPath (path, withIntermediateDirectories, nullptr, &failure);
    wrapError (std::move (failure), error);
    return created;
}

bool NSFileManager::fileExistsAtPath (const NSString& path) const
{
    return ::NSFileManager::defaultManager().fileExistsAtPath (path);
}
}

//==============================================================================
std::shared_ptr<apple::NSError> platform::wrap (std::shared_ptr<::NSError> error)
{
    if (error == nullptr)
        return nullptr;
    return std::make_shared<apple::NSError> (std::make_unique<apple::NSError::Native> (apple::NSError::Native { std::move (error) }));
}

std::shared_ptr<apple::NSData> platform::wrap (std::shared_ptr<::NSData> data)
{
    if (data == nullptr)
        return nullptr;
    return std::make_shared<apple::NSData> (std::make_unique<apple::NSData::Native> (apple::NSData::Native { std::move (data) }));
}
