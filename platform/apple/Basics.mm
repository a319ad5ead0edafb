// The basics over Foundation: errors, bytes, keyed archives of dictionaries of numbers, paths and
// folders.
#include "Natives.h"

#include <pthread.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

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

std::shared_ptr<platform::Error> errorOf (::NSError* error)
{
    if (error == nil)
        return nullptr;

    @autoreleasepool
    {
        return platform::Error::make (fromNSString ([error domain]), (long) [error code], fromNSString ([error localizedDescription]));
    }
}

void setError (std::shared_ptr<platform::Error>* outError, ::NSError* error)
{
    if (outError != nullptr)
        *outError = errorOf (error);
}

void setError (std::shared_ptr<platform::Error>* outError, ::NSString* domain, NSInteger code, const std::string& description)
{
    if (outError != nullptr)
        *outError = platform::Error::make (fromNSString (domain), (long) code, description);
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

::NSMutableDictionary* toFoundation (const platform::ArchiveDictionary& dictionary, std::string& problem)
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

std::optional<platform::ArchiveDictionary> fromFoundation (::NSDictionary* dictionary, std::string& problem)
{
    platform::ArchiveDictionary result;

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
platform::SharedBytes platform::archiveDictionary (const ArchiveDictionary& dictionary, std::shared_ptr<Error>* error)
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

        return platform::copyBytes ([data bytes], [data length]);
    }
}

std::optional<platform::ArchiveDictionary> platform::unarchiveDictionary (const Bytes& data, std::shared_ptr<Error>* error)
{
    @autoreleasepool
    {
        auto refuse = [error] (const std::string& why) -> std::optional<ArchiveDictionary>
        {
            setError (error, ::NSCocoaErrorDomain, NSCoderReadCorruptError,
                      "The data couldn't be read because it isn't in the correct format: " + why + ".");
            return std::nullopt;
        };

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
            root = [::NSKeyedUnarchiver unarchivedObjectOfClasses: classes fromData: [::NSData dataWithBytes: data.data() length: data.size()] error: &failure];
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
std::string platform::pathByAppending (const std::string& path, const std::string& component)
{
    @autoreleasepool
    {
        return apple_backend::fromPath ([apple_backend::toPath (path) stringByAppendingPathComponent: apple_backend::toPath (component)]);
    }
}

std::string platform::homeDirectoryFromUserDatabase()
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

bool platform::createFolders (const std::string& path, std::shared_ptr<Error>* error)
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



void platform::nameCurrentThread (const char* name)
{
    // Apple's pthread_setname_np names the calling thread only (macOS 10.6); the compile check's
    // C library (glibc, under GNUstep) takes the thread too.
    char shortName[16] {};
    std::strncpy (shortName, name, sizeof (shortName) - 1);
   #if defined (GNUSTEP)
    pthread_setname_np (pthread_self(), shortName);
   #else
    pthread_setname_np (shortName);
   #endif
}
