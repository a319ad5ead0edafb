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
void wrapError (std::shared_ptr<::NSError> from, std::shared_ptr<NSError>* to)
{
    if (to != nullptr && from != nullptr)
        *to = platform::wrap (std::move (from));
}

std::map<NSString, float> numbersOf (const ::NSDictionary& dictionary)
{
    std::map<NSString, float> numbers;
    for (const auto& [key, value] : dictionary.allEntries())
        if (auto number = std::dynamic_pointer_cast<::NSNumber> (value))
            numbers.emplace (key, number->floatValue());
    return numbers;
}
}

std::shared_ptr<NSData> archiveDictionary (const ArchiveDictionary& dictionary, std::shared_ptr<NSError>* error)
{
    auto root = ::NSMutableDictionary::dictionary();

    for (const auto& [key, value] : dictionary.numbers)
        root->setObject (::NSNumber::numberWithFloat (value), key);

    for (const auto& [key, numbers] : dictionary.dictionaries)
    {
        auto inner = ::NSMutableDictionary::dictionary();
        for (const auto& [innerKey, value] : numbers)
            inner->setObject (::NSNumber::numberWithFloat (value), innerKey);
        root->setObject (inner, key);
    }

    std::shared_ptr<::NSError> failure;
    auto data = ::NSKeyedArchiver::archivedDataWithRootObject (root, false, &failure);
    wrapError (std::move (failure), error);
    return data != nullptr ? platform::wrap (std::move (data)) : nullptr;
}

std::optional<ArchiveDictionary> unarchiveDictionary (const std::shared_ptr<NSData>& data, std::shared_ptr<NSError>* error)
{
    std::shared_ptr<::NSError> failure;
    auto decoded = ::NSKeyedUnarchiver::unarchivedObjectOfClass<::NSDictionary> (platform::standin (data), &failure);
    wrapError (std::move (failure), error);

    if (decoded == nullptr)
        return std::nullopt;

    ArchiveDictionary result;
    result.numbers = numbersOf (*decoded);
    for (const auto& [key, value] : decoded->allEntries())
        if (auto inner = std::dynamic_pointer_cast<::NSDictionary> (value))
            result.dictionaries.emplace (key, numbersOf (*inner));
    return result;
}

//==============================================================================
NSString pathByAppending (const NSString& path, const NSString& component)
{
    return ::stringByAppendingPathComponent (path, component);
}

NSString homeDirectoryFromUserDatabase()
{
    return ::homeDirectoryFromUserDatabase();
}

bool createFolders (const NSString& path, std::shared_ptr<NSError>* error)
{
    std::shared_ptr<::NSError> failure;
    const bool created = ::NSFileManager::defaultManager().createDirectoryAtPath (path, true, nullptr, &failure);
    wrapError (std::move (failure), error);
    return created;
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
