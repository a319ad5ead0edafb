// Foundation, as far as Lyrebend uses it: the base object, errors, data, numbers, dictionaries,
// the keyed archiver, path strings and the file manager. Reference-counted objects are held by
// std::shared_ptr; an Objective-C out-parameter `NSError**` is a `std::shared_ptr<NSError>*`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

using NSInteger  = long;
using NSUInteger = unsigned long;
using NSString   = std::string;

class NSObject
{
public:
    virtual ~NSObject() = default;
};

//==============================================================================
// Errors
extern const NSString NSOSStatusErrorDomain;      // "NSOSStatusErrorDomain"
extern const NSString NSCocoaErrorDomain;         // "NSCocoaErrorDomain"
extern const NSString NSLocalizedDescriptionKey;  // "NSLocalizedDescription"

class NSError : public NSObject
{
public:
    using UserInfo = std::map<NSString, NSString>;

    static std::shared_ptr<NSError> errorWithDomain (const NSString& domain, NSInteger code, const UserInfo& userInfo);

    const NSString& domain() const noexcept      { return domainName; }
    NSInteger code() const noexcept              { return errorCode; }
    const UserInfo& userInfo() const noexcept    { return info; }

    // The description under NSLocalizedDescriptionKey, else a generic one built from domain and code.
    NSString localizedDescription() const;

private:
    NSString domainName;
    NSInteger errorCode = 0;
    UserInfo info;
};

//==============================================================================
// Immutable bytes.
class NSData : public NSObject
{
public:
    static std::shared_ptr<NSData> dataWithBytes (const void* bytes, NSUInteger length);
    static std::shared_ptr<NSData> data();

    const void* bytes() const noexcept    { return storage.data(); }
    NSUInteger length() const noexcept    { return storage.size(); }

private:
    std::vector<std::uint8_t> storage;
};

//==============================================================================
// A number that remembers how it was made, so an archive can store it faithfully.
class NSNumber : public NSObject
{
public:
    enum class Kind { float32, float64, integer, boolean };

    static std::shared_ptr<NSNumber> numberWithFloat (float value);
    static std::shared_ptr<NSNumber> numberWithDouble (double value);
    static std::shared_ptr<NSNumber> numberWithLongLong (long long value);
    static std::shared_ptr<NSNumber> numberWithBool (bool value);

    Kind kind() const noexcept            { return numberKind; }
    float floatValue() const noexcept;
    double doubleValue() const noexcept;
    long long longLongValue() const noexcept;

private:
    Kind numberKind = Kind::integer;
    double real = 0.0;
    long long integer = 0;
};

//==============================================================================
// Dictionaries with string keys (all that the state record needs).
class NSDictionary : public NSObject
{
public:
    using Storage = std::map<NSString, std::shared_ptr<NSObject>>;

    static std::shared_ptr<NSDictionary> dictionary();

    std::shared_ptr<NSObject> objectForKey (const NSString& key) const;
    NSUInteger count() const noexcept      { return entries.size(); }
    const Storage& allEntries() const noexcept { return entries; }

protected:
    Storage entries;
};

class NSMutableDictionary : public NSDictionary
{
public:
    static std::shared_ptr<NSMutableDictionary> dictionary();

    void setObject (std::shared_ptr<NSObject> object, const NSString& key);
};

//==============================================================================
// Keyed archives: Apple's binary property list format ("$archiver" NSKeyedArchiver,
// "$version" 100000, "$top"/"root", "$objects"). Only dictionaries of numbers are supported, and
// dictionaries of numbers inside them (one level).
class NSKeyedArchiver
{
public:
    static std::shared_ptr<NSData> archivedDataWithRootObject (const std::shared_ptr<NSObject>& rootObject,
                                                               bool requiringSecureCoding,
                                                               std::shared_ptr<NSError>* error);
};

class NSKeyedUnarchiver
{
public:
    // The class argument of the Objective-C API becomes the template argument; only
    // NSDictionary is supported. Never trusts its input: malformed bytes give nullptr and an error.
    template <typename Class>
    static std::shared_ptr<Class> unarchivedObjectOfClass (const std::shared_ptr<NSData>& data,
                                                           std::shared_ptr<NSError>* error);
};

template <>
std::shared_ptr<NSDictionary> NSKeyedUnarchiver::unarchivedObjectOfClass<NSDictionary> (const std::shared_ptr<NSData>& data,
                                                                                       std::shared_ptr<NSError>* error);

//==============================================================================
// Path strings and the file system.
NSString stringByAppendingPathComponent (const NSString& path, const NSString& component);

// The current user's home directory from the user database (getpwuid), not from $HOME: a host
// may run with an altered environment. Empty when there is no entry.
NSString homeDirectoryFromUserDatabase();

class NSFileManager
{
public:
    static NSFileManager& defaultManager();

    bool createDirectoryAtPath (const NSString& path, bool withIntermediateDirectories,
                                const NSDictionary* attributes, std::shared_ptr<NSError>* error);
    bool fileExistsAtPath (const NSString& path) const;
};

//==============================================================================
// Threads.
class NSThread
{
public:
    // True on the platform's main thread, which here is JUCE's message thread.
    static bool isMainThread();
};
