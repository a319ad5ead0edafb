// The seam's Foundation over Apple's: errors, data, keyed archives of dictionaries of numbers,
// paths, the file manager and the main thread.
#include "Natives.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

// The platform's own names for its error domains and the description key.
const apple::NSString apple::NSOSStatusErrorDomain = apple_backend::fromNSString (::NSOSStatusErrorDomain);
const apple::NSString apple::NSCocoaErrorDomain = apple_backend::fromNSString (::NSCocoaErrorDomain);
const apple::NSString apple::NSLocalizedDescriptionKey = apple_backend::fromNSString (::NSLocalizedDescriptionKey);

//==============================================================================
namespace apple_backend
{
::NSString* toNSString (const std::string& text)
{
    ::NSString* result = [[::NSString alloc] initWithBytes: text.data()
                                                    length: text.size()
                                                  encoding: NSUTF8StringEncoding];
    return result != nil ? result : @"";
}

std::string fromNSString (::NSString* text)
{
    if (text == nil)
        return {};

    const char* utf8 = [text UTF8String];
    return utf8 != nullptr ? std::string (utf8) : std::string();
}

::NSString* toPath (const std::string& path)
{
    if (path.empty())
        return @"";

    ::NSString* result = [[::NSFileManager defaultManager] stringWithFileSystemRepresentation: path.c_str()
                                                                                      length: path.size()];
    return result != nil ? result : @"";
}

std::string fromPath (::NSString* path)
{
    if (path == nil || [path length] == 0)
        return {};

    // Raises for a string that has no file system representation; ours all came from one.
    @try
    {
        const char* bytes = [path fileSystemRepresentation];
        return bytes != nullptr ? std::string (bytes) : std::string();
    }
    @catch (NSException*)
    {
        return {};
    }
}

std::shared_ptr<apple::NSError> wrap (::NSError* error)
{
    if (error == nil)
        return nullptr;

    return std::make_shared<apple::NSError> (std::unique_ptr<apple::NSError::Native> (new apple::NSError::Native { error }));
}

void setError (std::shared_ptr<apple::NSError>* outError, ::NSError* error)
{
    if (outError != nullptr)
        *outError = wrap (error);
}

void setError (std::shared_ptr<apple::NSError>* outError, ::NSString* domain, NSInteger code, const std::string& description)
{
    if (outError == nullptr)
        return;

    // GNUstep declares the factory's result as id; Apple's is the class itself.
    ::NSError* error = [::NSError errorWithDomain: domain
                                             code: code
                                         userInfo: @{ NSLocalizedDescriptionKey: toNSString (description) }];
    *outError = wrap (error);
}

//==============================================================================
namespace
{
    ::NSString* keyOf (const std::string& key)
    {
        return [[::NSString alloc] initWithBytes: key.data() length: key.size() encoding: NSUTF8StringEncoding];
    }

    // Numbers as 32-bit floats; nil, with the reason, for a key that is not UTF-8 text.
    ::NSMutableDictionary* numbersToFoundation (const std::map<std::string, float>& numbers, std::string& problem)
    {
        ::NSMutableDictionary* result = [::NSMutableDictionary dictionaryWithCapacity: numbers.size()];

        for (const auto& [key, value] : numbers)
        {
            ::NSString* foundationKey = keyOf (key);
            if (foundationKey == nil)
            {
                problem = "A dictionary key is not valid UTF-8 text.";
                return nil;
            }
            [result setObject: [::NSNumber numberWithFloat: value] forKey: foundationKey];
        }

        return result;
    }

    // The numbers of a dictionary with string keys; anything else in it is left out.
    std::map<std::string, float> numbersFromFoundation (::NSDictionary* dictionary)
    {
        std::map<std::string, float> numbers;

        for (id key in dictionary)
        {
            id value = [dictionary objectForKey: key];
            if ([key isKindOfClass: [::NSString class]] && [value isKindOfClass: [::NSNumber class]])
                numbers.emplace (fromNSString ((::NSString*) key), [(::NSNumber*) value floatValue]);
        }

        return numbers;
    }
}

::NSMutableDictionary* toFoundation (const apple::ArchiveDictionary& dictionary, std::string& problem)
{
    ::NSMutableDictionary* result = numbersToFoundation (dictionary.numbers, problem);
    if (result == nil)
        return nil;

    for (const auto& [key, numbers] : dictionary.dictionaries)
    {
        ::NSString* foundationKey = keyOf (key);
        ::NSMutableDictionary* inner = foundationKey != nil ? numbersToFoundation (numbers, problem) : nil;
        if (inner == nil)
        {
            if (problem.empty())
                problem = "A dictionary key is not valid UTF-8 text.";
            return nil;
        }
        [result setObject: inner forKey: foundationKey];
    }

    return result;
}

std::optional<apple::ArchiveDictionary> fromFoundation (::NSDictionary* dictionary, std::string& problem)
{
    apple::ArchiveDictionary result;

    for (id key in dictionary)
    {
        if (! [key isKindOfClass: [::NSString class]])
        {
            problem = "a dictionary key is not a string";
            return std::nullopt;
        }

        id value = [dictionary objectForKey: key];

        if ([value isKindOfClass: [::NSNumber class]])
            result.numbers.emplace (fromNSString ((::NSString*) key), [(::NSNumber*) value floatValue]);
        else if ([value isKindOfClass: [::NSDictionary class]])
            result.dictionaries.emplace (fromNSString ((::NSString*) key), numbersFromFoundation ((::NSDictionary*) value));
        // Anything else is outside what we store: left out, as the other backend does.
    }

    return result;
}
} // namespace apple_backend

using apple_backend::fromNSString;
using apple_backend::setError;
using apple_backend::toNSString;

//==============================================================================
std::shared_ptr<apple::NSError> apple::NSError::errorWithDomain (const NSString& domain, NSInteger code, const UserInfo& userInfo)
{
    @autoreleasepool
    {
        ::NSMutableDictionary* info = [::NSMutableDictionary dictionaryWithCapacity: userInfo.size()];

        for (const auto& [key, value] : userInfo)
            [info setObject: toNSString (value) forKey: toNSString (key)];

        ::NSError* error = [::NSError errorWithDomain: toNSString (domain) code: code userInfo: info];
        return apple_backend::wrap (error);
    }
}

apple::NSError::NSError (std::unique_ptr<Native> native) : object (std::move (native)) {}
apple::NSError::~NSError() = default;

apple::NSString apple::NSError::domain() const
{
    @autoreleasepool
    {
        return fromNSString ([object->error domain]);
    }
}

apple::NSInteger apple::NSError::code() const
{
    return [object->error code];
}

apple::NSString apple::NSError::localizedDescription() const
{
    @autoreleasepool
    {
        return fromNSString ([object->error localizedDescription]);
    }
}

apple::NSError::UserInfo apple::NSError::userInfo() const
{
    @autoreleasepool
    {
        UserInfo result;
        ::NSDictionary* info = [object->error userInfo];

        for (id key in info)
        {
            id value = [info objectForKey: key];
            if ([key isKindOfClass: [::NSString class]] && [value isKindOfClass: [::NSString class]])
                result[fromNSString ((::NSString*) key)] = fromNSString ((::NSString*) value);
        }

        return result;
    }
}

//==============================================================================
std::shared_ptr<apple::NSData> apple::NSData::dataWithBytes (const void* bytes, NSUInteger length)
{
    @autoreleasepool
    {
        ::NSData* data = bytes != nullptr ? [::NSData dataWithBytes: bytes length: length] : [::NSData data];
        return std::make_shared<NSData> (std::unique_ptr<Native> (new Native { data }));
    }
}

apple::NSData::NSData (std::unique_ptr<Native> native) : object (std::move (native)) {}
apple::NSData::~NSData() = default;

const void* apple::NSData::bytes() const
{
    return [object->data bytes];
}

apple::NSUInteger apple::NSData::length() const
{
    return [object->data length];
}

//==============================================================================
std::shared_ptr<apple::NSData> apple::archiveDictionary (const ArchiveDictionary& dictionary, std::shared_ptr<NSError>* error)
{
    @autoreleasepool
    {
        std::string problem;
        ::NSMutableDictionary* root = apple_backend::toFoundation (dictionary, problem);

        if (root == nil)
        {
            setError (error, ::NSCocoaErrorDomain, NSCoderInvalidValueError, problem);
            return nullptr;
        }

        ::NSError* failure = nil;
        ::NSData* data = [::NSKeyedArchiver archivedDataWithRootObject: root
                                                 requiringSecureCoding: NO
                                                                 error: &failure];

        if (data == nil)
        {
            if (failure != nil)
                setError (error, failure);
            else
                setError (error, ::NSCocoaErrorDomain, NSCoderInvalidValueError, "The dictionary could not be archived.");
            return nullptr;
        }

        if (error != nullptr)
            *error = nullptr;

        return std::make_shared<NSData> (std::unique_ptr<NSData::Native> (new NSData::Native { data }));
    }
}

std::optional<apple::ArchiveDictionary> apple::unarchiveDictionary (const std::shared_ptr<NSData>& data, std::shared_ptr<NSError>* error)
{
    @autoreleasepool
    {
        auto refuse = [error] (const std::string& why) -> std::optional<ArchiveDictionary>
        {
            setError (error, ::NSCocoaErrorDomain, NSCoderReadCorruptError,
                      "The data couldn't be read because it isn't in the correct format: " + why + ".");
            return std::nullopt;
        };

        if (data == nullptr)
            return refuse ("there is no data");

        // The classes a record may hold are named, the root's and its contents': Foundation
        // otherwise only tolerates the contents, with a warning that it will stop doing so.
        // Arrays, data and dates decode, and are then left out like anything else we don't store.
        ::NSSet* classes = [::NSSet setWithObjects: [::NSDictionary class], [::NSString class], [::NSNumber class],
                                                    [::NSArray class], [::NSData class], [::NSDate class], nil];
        ::NSError* failure = nil;
        id root = nil;

        // The secure unarchiver reports bad bytes as an error; anything it raises is one too.
        @try
        {
            root = [::NSKeyedUnarchiver unarchivedObjectOfClasses: classes fromData: data->native().data error: &failure];
        }
        @catch (NSException* exception)
        {
            return refuse (fromNSString ([exception reason]));
        }

        if (root == nil)
        {
            if (failure != nil)
            {
                setError (error, failure);
                return std::nullopt;
            }

            return refuse ("there is no root object");
        }

        if (! [root isKindOfClass: [::NSDictionary class]])
            return refuse ("the root object is not a dictionary");

        std::string problem;
        auto result = apple_backend::fromFoundation ((::NSDictionary*) root, problem);

        if (! result)
            return refuse (problem);

        if (error != nullptr)
            *error = nullptr;

        return result;
    }
}

//==============================================================================
apple::NSString apple::pathByAppending (const NSString& path, const NSString& component)
{
    @autoreleasepool
    {
        return apple_backend::fromPath ([apple_backend::toPath (path) stringByAppendingPathComponent: apple_backend::toPath (component)]);
    }
}

apple::NSString apple::homeDirectoryFromUserDatabase()
{
    // getpwuid_r: the same entry as getpwuid (getuid()), without its shared buffer, which two
    // plug-in instances on two threads would otherwise both write.
    long bufferSize = sysconf (_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer (static_cast<std::size_t> (bufferSize > 0 ? bufferSize : 16384));

    struct passwd entry;
    struct passwd* found = nullptr;

    while (getpwuid_r (getuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE && buffer.size() < (1u << 20))
        buffer.resize (buffer.size() * 2);

    if (found == nullptr || found->pw_dir == nullptr)
        return {};

    return found->pw_dir;
}

bool apple::createFolders (const NSString& path, std::shared_ptr<NSError>* error)
{
    @autoreleasepool
    {
        ::NSError* failure = nil;
        const BOOL created = [[::NSFileManager defaultManager] createDirectoryAtPath: apple_backend::toPath (path)
                                                         withIntermediateDirectories: YES
                                                                          attributes: nil
                                                                               error: &failure];
        if (created)
        {
            if (error != nullptr)
                *error = nullptr;
        }
        else if (failure != nil)
        {
            setError (error, failure);
        }
        else
        {
            setError (error, ::NSCocoaErrorDomain, NSFileWriteUnknownError, "The directory could not be created.");
        }

        return created;
    }
}


