// The basics over the stand-in's Foundation.
#include "Native.h"

#include "standin/Foundation.h"

#include <pthread.h>
#include <cstring>

namespace platform
{
std::shared_ptr<Error> errorOf (const ::NSError& error)
{
    return Error::make (error.domain(), error.code(), error.localizedDescription());
}

namespace
{
void setError (std::shared_ptr<::NSError> from, std::shared_ptr<Error>* to)
{
    if (to != nullptr)
        *to = from != nullptr ? errorOf (*from) : nullptr;
}

std::map<std::string, float> numbersOf (const ::NSDictionary& dictionary)
{
    std::map<std::string, float> numbers;
    for (const auto& [key, value] : dictionary.allEntries())
        if (auto number = std::dynamic_pointer_cast<::NSNumber> (value))
            numbers.emplace (key, number->floatValue());
    return numbers;
}
}

SharedBytes archiveDictionary (const ArchiveDictionary& dictionary, std::shared_ptr<Error>* error)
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
    setError (std::move (failure), error);
    return data != nullptr ? copyBytes (data->bytes(), data->length()) : nullptr;
}

std::optional<ArchiveDictionary> unarchiveDictionary (const Bytes& data, std::shared_ptr<Error>* error)
{
    std::shared_ptr<::NSError> failure;
    auto decoded = ::NSKeyedUnarchiver::unarchivedObjectOfClass<::NSDictionary> (::NSData::dataWithBytes (data.data(), data.size()), &failure);
    setError (std::move (failure), error);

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
std::string pathByAppending (const std::string& path, const std::string& component)
{
    return ::stringByAppendingPathComponent (path, component);
}

std::string homeDirectoryFromUserDatabase()
{
    return ::homeDirectoryFromUserDatabase();
}

bool createFolders (const std::string& path, std::shared_ptr<Error>* error)
{
    std::shared_ptr<::NSError> failure;
    const bool created = ::NSFileManager::defaultManager().createDirectoryAtPath (path, true, nullptr, &failure);
    setError (std::move (failure), error);
    return created;
}

void nameCurrentThread (const char* name)
{
    char shortName[16] {};
    std::strncpy (shortName, name, sizeof (shortName) - 1);
    pthread_setname_np (pthread_self(), shortName);
}
}
