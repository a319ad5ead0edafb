// The seam between the product and the platform's frameworks: Foundation, as far as the product
// uses it. Portable C++ in namespace apple, shaped like Apple's API: a selector a:b: is a method
// named after its first keyword taking the rest as parameters, properties are getter/setter
// pairs, reference-counted objects are held by std::shared_ptr and an out-parameter NSError** is a
// std::shared_ptr<NSError>*.
//
// Declarations only. Two backends define every function declared here: platform/linux (over the
// stand-in) and platform/apple (over the real frameworks, in Objective-C++). An object that stands
// for one of the platform's own keeps it as its Native, a type each backend completes.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace apple
{
using NSInteger  = long;
using NSUInteger = unsigned long;
using NSString   = std::string;   // UTF-8 here; the platform's own strings at the backend's edge

extern const NSString NSOSStatusErrorDomain;
extern const NSString NSCocoaErrorDomain;
extern const NSString NSLocalizedDescriptionKey;

// The base of objects that travel in dictionaries.
class NSObject
{
public:
    virtual ~NSObject() = default;
};

//==============================================================================
class NSError
{
public:
    using UserInfo = std::map<NSString, NSString>;

    static std::shared_ptr<NSError> errorWithDomain (const NSString& domain, NSInteger code, const UserInfo& userInfo);

    NSString domain() const;
    NSInteger code() const;
    NSString localizedDescription() const;
    UserInfo userInfo() const;   // the entries whose values are strings

    struct Native;
    explicit NSError (std::unique_ptr<Native> native);
    ~NSError();
    Native& native() const noexcept { return *object; }

private:
    std::unique_ptr<Native> object;
};

//==============================================================================
// Immutable bytes.
class NSData
{
public:
    static std::shared_ptr<NSData> dataWithBytes (const void* bytes, NSUInteger length);

    const void* bytes() const;
    NSUInteger length() const;

    struct Native;
    explicit NSData (std::unique_ptr<Native> native);
    ~NSData();
    Native& native() const noexcept { return *object; }

private:
    std::unique_ptr<Native> object;
};

//==============================================================================
// Keyed archives (the platform's binary form, NSKeyedArchiver's) of the one shape the product
// stores: a dictionary of numbers and of dictionaries of numbers, as plain values.
struct ArchiveDictionary
{
    std::map<NSString, float> numbers;                            // any number reads; each is written as a 32-bit float
    std::map<NSString, std::map<NSString, float>> dictionaries;   // one level down, numbers only

    bool hasKey (const NSString& key) const { return numbers.count (key) != 0 || dictionaries.count (key) != 0; }
};

// nullptr, with the error, when it cannot be archived (a key that is not UTF-8 text).
std::shared_ptr<NSData> archiveDictionary (const ArchiveDictionary& dictionary, std::shared_ptr<NSError>* error);

// Nothing, with the error, for bytes that are not a keyed archive of a dictionary: malformed
// bytes never give anything worse. Values other than numbers and dictionaries of numbers, and
// dictionaries nested deeper, are left out.
std::optional<ArchiveDictionary> unarchiveDictionary (const std::shared_ptr<NSData>& data, std::shared_ptr<NSError>* error);

//==============================================================================
// Paths and the file system, in the product's terms.
NSString pathByAppending (const NSString& path, const NSString& component);

// The current user's home directory from the user database (getpwuid (getuid())), not from the
// environment: a host may run with an altered one. Empty when there is no entry.
NSString homeDirectoryFromUserDatabase();

// Creates the folder and any missing above it; true when it exists afterwards.
bool createFolders (const NSString& path, std::shared_ptr<NSError>* error);
}
