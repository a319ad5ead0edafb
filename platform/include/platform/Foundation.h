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
// Numbers and dictionaries are plain values on this side; the keyed archiver turns them into the
// platform's own objects and back.
class NSNumber : public NSObject
{
public:
    enum class Kind { float32, float64, integer, boolean };

    static std::shared_ptr<NSNumber> numberWithFloat (float value)         { return std::make_shared<NSNumber> (Kind::float32, value, 0); }
    static std::shared_ptr<NSNumber> numberWithDouble (double value)       { return std::make_shared<NSNumber> (Kind::float64, value, 0); }
    static std::shared_ptr<NSNumber> numberWithLongLong (long long value)  { return std::make_shared<NSNumber> (Kind::integer, 0.0, value); }
    static std::shared_ptr<NSNumber> numberWithBool (bool value)           { return std::make_shared<NSNumber> (Kind::boolean, 0.0, value ? 1 : 0); }

    NSNumber (Kind kindToUse, double realValue, long long integerValue) noexcept
        : numberKind (kindToUse), real (realValue), integer (integerValue) {}

    Kind kind() const noexcept { return numberKind; }
    bool isReal() const noexcept { return numberKind == Kind::float32 || numberKind == Kind::float64; }
    float floatValue() const noexcept   { return static_cast<float> (doubleValue()); }
    double doubleValue() const noexcept { return isReal() ? real : static_cast<double> (integer); }

    long long longLongValue() const noexcept
    {
        if (! isReal())
            return integer;

        // Saturated: converting an out-of-range real is undefined.
        if (! (real == real))              return 0;
        if (real >= 9.2233720368547758e18)  return std::numeric_limits<long long>::max();
        if (real <= -9.2233720368547758e18) return std::numeric_limits<long long>::min();
        return static_cast<long long> (real);
    }

private:
    Kind numberKind;
    double real;
    long long integer;
};

class NSDictionary : public NSObject
{
public:
    using Storage = std::map<NSString, std::shared_ptr<NSObject>>;

    static std::shared_ptr<NSDictionary> dictionary() { return std::make_shared<NSDictionary>(); }

    std::shared_ptr<NSObject> objectForKey (const NSString& key) const
    {
        const auto found = entries.find (key);
        return found != entries.end() ? found->second : nullptr;
    }

    NSUInteger count() const noexcept { return entries.size(); }
    const Storage& allEntries() const noexcept { return entries; }

protected:
    Storage entries;
};

class NSMutableDictionary : public NSDictionary
{
public:
    static std::shared_ptr<NSMutableDictionary> dictionary() { return std::make_shared<NSMutableDictionary>(); }

    void setObject (std::shared_ptr<NSObject> object, const NSString& key)
    {
        if (object == nullptr)
            entries.erase (key);
        else
            entries[key] = std::move (object);
    }
};

//==============================================================================
// Keyed archives of dictionaries of numbers (and of dictionaries of numbers, one level down), in
// the platform's binary keyed-archive form.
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
    // The class argument becomes the template argument; only NSDictionary is offered. Malformed
    // bytes give nullptr and an error, never anything worse.
    template <typename Class>
    static std::shared_ptr<Class> unarchivedObjectOfClass (const std::shared_ptr<NSData>& data, std::shared_ptr<NSError>* error);
};

template <>
std::shared_ptr<NSDictionary> NSKeyedUnarchiver::unarchivedObjectOfClass<NSDictionary> (const std::shared_ptr<NSData>& data,
                                                                                       std::shared_ptr<NSError>* error);

//==============================================================================
// Paths and the file system.
NSString stringByAppendingPathComponent (const NSString& path, const NSString& component);

// The current user's home directory from the user database (getpwuid (getuid())), not from the
// environment: a host may run with an altered one. Empty when there is no entry.
NSString homeDirectoryFromUserDatabase();

class NSFileManager
{
public:
    static NSFileManager& defaultManager();

    bool createDirectoryAtPath (const NSString& path, bool withIntermediateDirectories,
                                const NSDictionary* attributes, std::shared_ptr<NSError>* error);
    bool fileExistsAtPath (const NSString& path) const;
};
}
