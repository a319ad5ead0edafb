// What the product needs of the platform's basics, in its own terms: errors, bytes, keyed archives
// of the state record's shape, and folders. Plain C++; platform/linux defines it over the
// stand-in, platform/apple over Foundation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform
{
// An error as the platform reports it: its domain and code are the platform's own, the
// description is what it says to a person.
struct Error
{
    std::string domain;
    long code = 0;
    std::string description;

    static std::shared_ptr<Error> make (std::string domain, long code, std::string description)
    {
        return std::make_shared<Error> (Error { std::move (domain), code, std::move (description) });
    }
};

// The platform's names for the domains the product reports in.
inline const char* const osStatusErrorDomain = "NSOSStatusErrorDomain";
inline const char* const cocoaErrorDomain = "NSCocoaErrorDomain";

// Immutable bytes, shared.
using Bytes = std::vector<std::uint8_t>;
using SharedBytes = std::shared_ptr<const Bytes>;

inline SharedBytes copyBytes (const void* bytes, std::size_t length)
{
    const auto* first = static_cast<const std::uint8_t*> (bytes);
    return std::make_shared<const Bytes> (first, first + (bytes != nullptr ? length : 0));
}

//==============================================================================
// Keyed archives (the platform's binary form, NSKeyedArchiver's) of the one shape the product
// stores: a dictionary of numbers and of dictionaries of numbers, as plain values.
struct ArchiveDictionary
{
    std::map<std::string, float> numbers;                                // any number reads; each is written as a 32-bit float
    std::map<std::string, std::map<std::string, float>> dictionaries;   // one level down, numbers only

    bool hasKey (const std::string& key) const { return numbers.count (key) != 0 || dictionaries.count (key) != 0; }
};

// nullptr, with the error, when it cannot be archived (a key that is not UTF-8 text).
SharedBytes archiveDictionary (const ArchiveDictionary& dictionary, std::shared_ptr<Error>* error);

// Nothing, with the error, for bytes that are not a keyed archive of a dictionary: malformed
// bytes never give anything worse. Values other than numbers and dictionaries of numbers, and
// dictionaries nested deeper, are left out.
std::optional<ArchiveDictionary> unarchiveDictionary (const Bytes& data, std::shared_ptr<Error>* error);

//==============================================================================
// Paths and the file system.
std::string pathByAppending (const std::string& path, const std::string& component);

// The current user's home directory from the user database (getpwuid (getuid())), not from the
// environment: a host may run with an altered one. Empty when there is no entry.
std::string homeDirectoryFromUserDatabase();

// Creates the folder and any missing above it; true when it exists afterwards.
bool createFolders (const std::string& path, std::shared_ptr<Error>* error);

//==============================================================================
// Names the calling thread as debuggers and sanitizer reports show it (the system keeps its first
// 15 bytes).
void nameCurrentThread (const char* name);
}
