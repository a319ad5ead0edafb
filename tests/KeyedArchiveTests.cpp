// The keyed-archive codec that saves the instrument's state, and the path helpers beside it.
#include "Foundation.h"

#include <gtest/gtest.h>
#include <plist/plist.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace
{
using Bytes = std::vector<std::uint8_t>;

// Code that every refused decode must carry. expectDecodingError checks it, and so does the
// corruption sweep whenever decoding returns nullptr.
constexpr NSInteger decodingError = 4864;
// Code the archiver must report whenever it refuses a root. The failure instantiation and the
// oversized-archive test check it.
constexpr NSInteger archivingError = 4866;
// 1 MiB, which is 1048576 bytes. KeyedArchiveSizeLimit shows the reader accepts an archive of
// exactly this size and refuses one byte more.
constexpr std::size_t archiveSizeLimit = 1u << 20;

// Wraps a byte vector as the NSData the codec takes. Every decode in these tests goes through
// here.
std::shared_ptr<NSData> toData (const Bytes& bytes)
{
    return NSData::dataWithBytes (bytes.data(), bytes.size());
}

// Copies an NSData's bytes into a vector so tests can search, patch and truncate them as plain
// bytes.
Bytes toBytes (const NSData& data)
{
    auto* first = static_cast<const std::uint8_t*> (data.bytes());
    return Bytes (first, first + data.length());
}

// Reads a shared test vector in binary mode. A missing or unreadable file gives an empty vector
// rather than an error, so every caller asserts the result is non-empty.
Bytes readVector (const std::string& name)
{
    std::ifstream file (std::string (LYREBEND_VECTORS_DIR) + "/" + name, std::ios::binary);
    return Bytes (std::istreambuf_iterator<char> (file), {});
}

// Every decode here asks for an NSDictionary root, because that is the only class these tests
// expect the unarchiver to hand back.
std::shared_ptr<NSDictionary> decode (const Bytes& bytes, std::shared_ptr<NSError>* error)
{
    return NSKeyedUnarchiver::unarchivedObjectOfClass<NSDictionary> (toData (bytes), error);
}

// Archives string keys to numbers as a mutable dictionary, with secure coding requested. On
// failure it records a non-fatal expectation and returns no bytes. A helper that returns a value
// cannot use ASSERT_*, so the caller's later checks fail instead.
Bytes archive (const std::map<NSString, std::shared_ptr<NSNumber>>& entries)
{
    auto dictionary = NSMutableDictionary::dictionary();
    for (auto& entry : entries)
        dictionary->setObject (entry.second, entry.first);

    std::shared_ptr<NSError> error;
    auto data = NSKeyedArchiver::archivedDataWithRootObject (dictionary, true, &error);
    EXPECT_NE (data, nullptr) << (error != nullptr ? error->localizedDescription() : "");
    return data != nullptr ? toBytes (*data) : Bytes();
}

// The dynamic cast gives nullptr both when the key is absent and when its value is not an
// NSNumber. Callers assert non-null to cover both cases.
std::shared_ptr<NSNumber> numberFor (const NSDictionary& dictionary, const NSString& key)
{
    return std::dynamic_pointer_cast<NSNumber> (dictionary.objectForKey (key));
}

// Float comparisons go through the bit pattern. That tells -0.0 from 0.0 and compares NaNs with
// their payloads, which operator== cannot do.
std::uint32_t floatBits (float value)
{
    std::uint32_t bits;
    std::memcpy (&bits, &value, sizeof (bits));
    return bits;
}

// Inverse of floatBits. It builds exact denormals and NaN payloads for the round-trip cases.
float floatFromBits (std::uint32_t bits)
{
    float value;
    std::memcpy (&value, &bits, sizeof (value));
    return value;
}

// Same as floatBits at 64 bits. It builds the expected 8-byte real bodies and compares doubles
// exactly.
std::uint64_t doubleBits (double value)
{
    std::uint64_t bits;
    std::memcpy (&bits, &value, sizeof (bits));
    return bits;
}

// Writes the low `size` bytes of value, most significant first, and drops any higher bits. For
// example, 0x1234 with size 2 appends 0x12 then 0x34; with size 4 it appends 00 00 12 34.
void appendBigEndian (Bytes& out, std::uint64_t value, int size)
{
    for (int shift = (size - 1) * 8; shift >= 0; shift -= 8)
        out.push_back (static_cast<std::uint8_t> (value >> shift));
}

// True when needle occurs anywhere in haystack. It finds a real's exact encoding inside an archive
// without parsing it.
bool contains (const Bytes& haystack, const Bytes& needle)
{
    return std::search (haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

// Every refusal is a nullptr with a Cocoa decoding error that explains itself.
void expectDecodingError (const std::shared_ptr<NSDictionary>& result, const std::shared_ptr<NSError>& error)
{
    // The ASSERTs below return only from this helper, not from the calling test. The checks after
    // them are skipped, but the test's own later lines still run.
    EXPECT_EQ (result, nullptr);
    ASSERT_NE (error, nullptr);
    EXPECT_EQ (error->domain(), NSCocoaErrorDomain);
    EXPECT_EQ (error->code(), decodingError);
    ASSERT_EQ (error->userInfo().count (NSLocalizedDescriptionKey), 1u);
    EXPECT_FALSE (error->userInfo().at (NSLocalizedDescriptionKey).empty());
}

//==============================================================================
struct PlistDeleter
{
    // Frees a libplist tree through its top node, so a Plist releases the whole tree it owns.
    void operator() (void* node) const noexcept { plist_free (node); }
};

using Plist = std::unique_ptr<void, PlistDeleter>;

// The plist_from_bin result is ignored. A parse failure leaves root null, and callers detect that
// by asserting the returned Plist is non-null.
Plist parseWithLibplist (const Bytes& bytes)
{
    plist_t root = nullptr;
    plist_from_bin (reinterpret_cast<const char*> (bytes.data()), static_cast<std::uint32_t> (bytes.size()), &root);
    return Plist (root);
}

// Serialises a libplist tree to binary and copies the output before handing the buffer back to
// libplist's own free function. The tree itself stays owned by the caller.
Bytes writeWithLibplist (plist_t root)
{
    char* out = nullptr;
    std::uint32_t length = 0;
    plist_to_bin (root, &out, &length);
    Bytes bytes (out, out + length);
    plist_to_bin_free (out);
    return bytes;
}

// Gives a fixed placeholder for a missing or non-string node. EXPECT_EQ on the result then fails
// with readable text instead of dereferencing null.
std::string stringValue (plist_t node)
{
    if (node == nullptr || plist_get_node_type (node) != PLIST_STRING)
        return "<not a string>";

    char* text = nullptr;
    plist_get_string_val (node, &text);
    std::string result (text != nullptr ? text : "");
    std::free (text);
    return result;
}

// A node that is missing or not a UID yields the maximum uint64. The `object` lookup in
// LayoutIsApplesKeyedArchive treats that as out of range and returns nullptr.
std::uint64_t uidValue (plist_t node)
{
    std::uint64_t value = std::numeric_limits<std::uint64_t>::max();
    if (node != nullptr && plist_get_node_type (node) == PLIST_UID)
        plist_get_uid_val (node, &value);
    return value;
}

plist_t uidItem (plist_t array, std::uint32_t index)
{
    return plist_array_get_item (array, index);
}

// Appends each node into a new array, and nodes are appended in list order. The tree is freed
// through its top node, so nodes placed here are released with it.
plist_t arrayOf (std::initializer_list<plist_t> items)
{
    auto* array = plist_new_array();
    for (auto* item : items)
        plist_array_append_item (array, item);
    return array;
}

//==============================================================================
// An archive as another writer (libplist's) lays it out: top-level keys in another order,
// 4-byte reals where they suffice, an immutable dictionary's class, and one number object
// shared by two keys. Values: gain 0.5, pan 7, mirror (the same object as gain), bypass true,
// fine 0.1, label a string.
Plist makeForeignArchiveTree()
{
    // The keys refer to $objects entries 2 to 7. The values refer to 8, 9, 8, 10, 11 and 12, so
    // gain and mirror both point at the single 0.5 at index 8.
    auto* root = plist_new_dict();
    plist_dict_set_item (root, "NS.keys", arrayOf ({ plist_new_uid (2), plist_new_uid (3), plist_new_uid (4),
                                                     plist_new_uid (5), plist_new_uid (6), plist_new_uid (7) }));
    plist_dict_set_item (root, "NS.objects", arrayOf ({ plist_new_uid (8), plist_new_uid (9), plist_new_uid (8),
                                                        plist_new_uid (10), plist_new_uid (11), plist_new_uid (12) }));
    // UID 13 is the class record, the last $objects entry.
    plist_dict_set_item (root, "$class", plist_new_uid (13));

    auto* classRecord = plist_new_dict();
    // The chain names NSDictionary rather than NSMutableDictionary, to show the decoder accepts an
    // immutable dictionary's class.
    plist_dict_set_item (classRecord, "$classes", arrayOf ({ plist_new_string ("NSDictionary"), plist_new_string ("NSObject") }));
    plist_dict_set_item (classRecord, "$classname", plist_new_string ("NSDictionary"));

    // Index order matters to every UID above and to the fixed accessors below: 0 $null, 1 root,
    // 2-7 key strings, 8 0.5, 9 7, 10 true, 11 0.1, 12 "text", 13 class record. That makes 14
    // entries, so UID 14 is the first one out of range.
    auto* objects = arrayOf ({ plist_new_string ("$null"), root,
                               plist_new_string ("gain"), plist_new_string ("pan"), plist_new_string ("mirror"),
                               plist_new_string ("bypass"), plist_new_string ("fine"), plist_new_string ("label"),
                               plist_new_real (0.5), plist_new_uint (7), plist_new_bool (1), plist_new_real (0.1),
                               plist_new_string ("text"), classRecord });

    auto* topEntries = plist_new_dict();
    // The root object is $objects[1], the same index rootOf assumes.
    plist_dict_set_item (topEntries, "root", plist_new_uid (1));

    auto* top = plist_new_dict();
    plist_dict_set_item (top, "$objects", objects);
    plist_dict_set_item (top, "$top", topEntries);
    plist_dict_set_item (top, "$archiver", plist_new_string ("NSKeyedArchiver"));
    // The only $version the defect cases treat as valid. Changing it to 100001 or to a string must
    // be refused.
    plist_dict_set_item (top, "$version", plist_new_uint (100000));
    return Plist (top);
}

// These accessors hard-code indexes 1 and 13 from makeForeignArchiveTree. Reordering that objects
// list breaks every defect case that uses them.
plist_t objectsOf (plist_t top)         { return plist_dict_get_item (top, "$objects"); }
plist_t rootOf (plist_t top)            { return plist_array_get_item (objectsOf (top), 1); }
plist_t classRecordOf (plist_t top)     { return plist_array_get_item (objectsOf (top), 13); }
plist_t keysOf (plist_t top)            { return plist_dict_get_item (rootOf (top), "NS.keys"); }
plist_t valuesOf (plist_t top)          { return plist_dict_get_item (rootOf (top), "NS.objects"); }

//==============================================================================
// A binary property list laid out by hand, for damage libplist's writer cannot produce.
// References are 2 bytes and offsets 4 bytes.
struct RawPlist
{
    // Each object's encoded bytes. An object's index here is its reference number in the file.
    std::vector<Bytes> objects;
    // Replacement offsets keyed by object index. They are applied after layout, so an object's
    // bytes still occupy their place while the offset table points elsewhere.
    std::map<std::size_t, std::uint64_t> offsetOverrides;

    // Returns the new object's index, which other objects then use as a reference. Because
    // children are added before the containers that refer to them, a container never needs a
    // forward reference unless a test builds one on purpose.
    std::size_t add (Bytes object)
    {
        objects.push_back (std::move (object));
        return objects.size() - 1;
    }

    // References are always 2 bytes, matching the ref size of 2 that finish writes into the
    // trailer. An index above 65535 would lose its high bits.
    static void appendRef (Bytes& out, std::size_t ref) { appendBigEndian (out, ref, 2); }

    // Counts below 15 go in the marker's low nibble. Larger counts set the nibble to 0x0f and
    // follow it with a 4-byte integer object.
    static Bytes withCount (std::uint8_t type, std::size_t count)
    {
        if (count < 15)
            return { static_cast<std::uint8_t> (type | count) };

        // For example, a 20-character ASCII string gets 0x5f, 0x12, then 00 00 00 14 before its
        // characters.
        Bytes out { static_cast<std::uint8_t> (type | 0x0f), 0x12 };
        appendBigEndian (out, count, 4);
        return out;
    }

    static Bytes ascii (const std::string& text)
    {
        auto out = withCount (0x50, text.size());
        out.insert (out.end(), text.begin(), text.end());
        return out;
    }

    // One-byte UID body. The cast keeps only the low byte, so it serves the small UIDs used here.
    static Bytes uid (std::size_t value)   { return { 0x80, static_cast<std::uint8_t> (value) }; }
    // Integer object with a single-byte body.
    static Bytes integer (std::uint8_t value) { return { 0x10, value }; }

    // Float stored in the 4-byte real form. makeRawArchive uses it so the value 0.25 reaches the
    // decoder in that width.
    static Bytes real32 (float value)
    {
        Bytes out { 0x22 };
        appendBigEndian (out, floatBits (value), 4);
        return out;
    }

    // Array of references, each 2 bytes, in the given order.
    static Bytes array (const std::vector<std::size_t>& refs)
    {
        auto out = withCount (0xa0, refs.size());
        for (auto ref : refs)
            appendRef (out, ref);
        return out;
    }

    // Lays out all key references first, then all value references, as binary property list
    // dictionaries require.
    static Bytes dictionary (const std::vector<std::pair<std::size_t, std::size_t>>& entries)
    {
        auto out = withCount (0xd0, entries.size());
        for (auto& entry : entries) appendRef (out, entry.first);
        for (auto& entry : entries) appendRef (out, entry.second);
        return out;
    }

    // `top` is the index of the object the trailer names as top. The layout is the header, the
    // objects in index order, a table of 4-byte offsets, then a 32-byte trailer.
    Bytes finish (std::size_t top) const
    {
        Bytes out { 'b', 'p', 'l', 'i', 's', 't', '0', '0' };
        std::vector<std::uint64_t> offsets;
        for (auto& object : objects)
        {
            offsets.push_back (out.size());
            out.insert (out.end(), object.begin(), object.end());
        }

        // Overrides win over the real positions. That is how offsetInHeader and
        // offsetPastObjectArea point an entry at the wrong place.
        for (auto& entry : offsetOverrides)
            offsets[entry.first] = entry.second;

        const auto tableStart = out.size();
        for (auto offset : offsets)
            appendBigEndian (out, offset, 4);

        // Trailer layout: 6 unused zero bytes, offset size 4, reference size 2, then 8-byte object
        // count, top index and table offset. The trailer damage cases patch these fields by their
        // position from the start of the trailer.
        out.insert (out.end(), 6, 0);
        out.push_back (4);
        out.push_back (2);
        appendBigEndian (out, objects.size(), 8);
        appendBigEndian (out, top, 8);
        appendBigEndian (out, tableStart, 8);
        return out;
    }
};

// A keyed archive of { "ID1": 0.25 } (a 4-byte real) whose $objects ends with whatever
// `addExtras` appends. Keyed decoding never looks at those extra entries, but they are part of
// the property list, so any damage in them must be caught before libplist parses it.
Bytes makeRawArchive (const std::function<std::vector<std::size_t> (RawPlist&)>& addExtras)
{
    // Raw indexes here are file references, not archive UIDs. The UIDs inside the archive index
    // the $objects array assembled below.
    RawPlist plist;
    const auto null = plist.add (RawPlist::ascii ("$null"));
    const auto key = plist.add (RawPlist::ascii ("ID1"));
    const auto value = plist.add (RawPlist::real32 (0.25f));
    // Within each braced list, the children are added left to right and before the dictionary that
    // holds them, so every reference points backwards.
    const auto classRecord = plist.add (RawPlist::dictionary ({
        { plist.add (RawPlist::ascii ("$classname")), plist.add (RawPlist::ascii ("NSMutableDictionary")) },
        { plist.add (RawPlist::ascii ("$classes")), plist.add (RawPlist::array ({ plist.add (RawPlist::ascii ("NSMutableDictionary")),
                                                                                  plist.add (RawPlist::ascii ("NSDictionary")),
                                                                                  plist.add (RawPlist::ascii ("NSObject")) })) } }));
    // The root's UIDs 2, 3 and 4 resolve through the $objects list below to key, value and
    // classRecord.
    const auto root = plist.add (RawPlist::dictionary ({
        { plist.add (RawPlist::ascii ("NS.keys")), plist.add (RawPlist::array ({ plist.add (RawPlist::uid (2)) })) },
        { plist.add (RawPlist::ascii ("NS.objects")), plist.add (RawPlist::array ({ plist.add (RawPlist::uid (3)) })) },
        { plist.add (RawPlist::ascii ("$class")), plist.add (RawPlist::uid (4)) } }));

    // This order fixes the UIDs: 0 null, 1 root, 2 key, 3 value, 4 classRecord. Extras land at UID
    // 5 onward, where no UID in the archive reaches them.
    std::vector<std::size_t> objects { null, root, key, value, classRecord };
    for (auto extra : addExtras (plist))
        objects.push_back (extra);

    // $version is a 4-byte integer object holding 0x000186a0, which is 100000. The $objects array
    // is added last, after every object it lists.
    const auto top = plist.add (RawPlist::dictionary ({
        { plist.add (RawPlist::ascii ("$archiver")), plist.add (RawPlist::ascii ("NSKeyedArchiver")) },
        { plist.add (RawPlist::ascii ("$version")), plist.add ({ 0x12, 0x00, 0x01, 0x86, 0xa0 }) },
        { plist.add (RawPlist::ascii ("$top")), plist.add (RawPlist::dictionary ({ { plist.add (RawPlist::ascii ("root")),
                                                                                     plist.add (RawPlist::uid (1)) } })) },
        { plist.add (RawPlist::ascii ("$objects")), plist.add (RawPlist::array (objects)) } }));

    return plist.finish (top);
}
} // namespace

//==============================================================================
// Pairs of floats that must come back bit for bit, as the state record stores parameters.
struct FloatPair
{
    // The name becomes the test name through the instantiation's name generator.
    const char* name;
    float id1, id2;
};

// Each case archives id1 and id2 together under two keys and checks both.
class KeyedArchiveFloatRoundTrip : public ::testing::TestWithParam<FloatPair> {};

TEST_P (KeyedArchiveFloatRoundTrip, FloatsComeBackBitExact)
{
    const auto& pair = GetParam();
    // Two entries make the archive use a real dictionary with more than one key and value, not a
    // one-entry special case.
    const auto bytes = archive ({ { "ID1", NSNumber::numberWithFloat (pair.id1) },
                                  { "ID2", NSNumber::numberWithFloat (pair.id2) } });

    std::shared_ptr<NSError> error;
    auto decoded = decode (bytes, &error);
    ASSERT_NE (decoded, nullptr) << (error != nullptr ? error->localizedDescription() : "");
    EXPECT_EQ (decoded->count(), 2u);

    // Bit comparison keeps negative zero and every NaN payload apart.
    for (auto& [key, original] : std::initializer_list<std::pair<NSString, float>> { { "ID1", pair.id1 }, { "ID2", pair.id2 } })
    {
        auto number = numberFor (*decoded, key);
        ASSERT_NE (number, nullptr) << key;
        EXPECT_EQ (floatBits (number->floatValue()), floatBits (original)) << key;
    }

    // Written the way Apple's archivers write reals: 8 bytes holding the float's exact value.
    for (auto original : { pair.id1, pair.id2 })
    {
        // 0x23 marks an 8-byte real. The body is the float widened to double, which is exact, so
        // the archive must hold exactly these 9 bytes.
        Bytes eightByteReal { 0x23 };
        appendBigEndian (eightByteReal, doubleBits (static_cast<double> (original)), 8);
        EXPECT_TRUE (contains (bytes, eightByteReal));
    }
}

// Cases cover zero signs, inexact decimals, both denormal extremes, the normal range limits,
// infinities, quiet NaNs with and without payload bits, and the largest float below 1
// (0.999999940f).
INSTANTIATE_TEST_SUITE_P (Values, KeyedArchiveFloatRoundTrip, ::testing::Values (
    FloatPair { "zeroAndOne",           0.0f, 1.0f },
    FloatPair { "negativeZero",         -0.0f, 0.0f },
    FloatPair { "large",                1e9f, -1e9f },
    FloatPair { "inexactDecimals",      123.456f, 0.1f },
    FloatPair { "smallestDenormal",     std::numeric_limits<float>::denorm_min(), -std::numeric_limits<float>::denorm_min() },
    FloatPair { "largestDenormal",      floatFromBits (0x007fffff), floatFromBits (0x807fffff) },
    FloatPair { "normalLimits",         std::numeric_limits<float>::min(), std::numeric_limits<float>::max() },
    FloatPair { "infinities",           std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity() },
    FloatPair { "quietNaNs",            std::numeric_limits<float>::quiet_NaN(), floatFromBits (0xffc00000) },
    FloatPair { "nanPayloads",          floatFromBits (0x7fc12345), floatFromBits (0xffd00001) },
    FloatPair { "parameterRange",       0.5f, 0.999999940f }),
    [] (const ::testing::TestParamInfo<FloatPair>& info) { return std::string (info.param.name); });

//==============================================================================
// The other kinds of number keep their kind and value.
struct NumberCase
{
    const char* name;
    // A captureless lambda converts to this function pointer. Each case builds a fresh number when
    // the test runs.
    std::shared_ptr<NSNumber> (*make)();
    // The kind the number must have after decoding.
    NSNumber::Kind decodedKind;
};

class KeyedArchiveNumberRoundTrip : public ::testing::TestWithParam<NumberCase> {};

TEST_P (KeyedArchiveNumberRoundTrip, KindAndValueSurvive)
{
    const auto& testCase = GetParam();
    const auto original = testCase.make();

    std::shared_ptr<NSError> error;
    auto decoded = decode (archive ({ { "value", original } }), &error);
    ASSERT_NE (decoded, nullptr) << (error != nullptr ? error->localizedDescription() : "");

    auto number = numberFor (*decoded, "value");
    ASSERT_NE (number, nullptr);
    // Checking the kind as well as the value catches a bool coming back as the integer 1, or a
    // whole double as an integer.
    EXPECT_EQ (number->kind(), testCase.decodedKind);
    // Comparing both the long long and the double views checks values that only one view would
    // show wrong, such as a fraction or the integer extremes.
    EXPECT_EQ (number->longLongValue(), original->longLongValue());
    EXPECT_EQ (doubleBits (number->doubleValue()), doubleBits (original->doubleValue()));
}

// The integer cases sit on either side of each size step a binary property list integer can take
// (255/256, 65535/65536, 2^32-1/2^32), plus both 64-bit extremes and -1.
INSTANTIATE_TEST_SUITE_P (Values, KeyedArchiveNumberRoundTrip, ::testing::Values (
    NumberCase { "integerZero",      [] { return NSNumber::numberWithLongLong (0); },          NSNumber::Kind::integer },
    NumberCase { "oneByteLimit",     [] { return NSNumber::numberWithLongLong (255); },        NSNumber::Kind::integer },
    NumberCase { "twoBytes",         [] { return NSNumber::numberWithLongLong (256); },        NSNumber::Kind::integer },
    NumberCase { "fourBytes",        [] { return NSNumber::numberWithLongLong (65536); },      NSNumber::Kind::integer },
    NumberCase { "fourByteLimit",    [] { return NSNumber::numberWithLongLong (4294967295LL); }, NSNumber::Kind::integer },
    NumberCase { "eightBytes",       [] { return NSNumber::numberWithLongLong (4294967296LL); }, NSNumber::Kind::integer },
    NumberCase { "largestInteger",   [] { return NSNumber::numberWithLongLong (std::numeric_limits<long long>::max()); }, NSNumber::Kind::integer },
    NumberCase { "minusOne",         [] { return NSNumber::numberWithLongLong (-1); },         NSNumber::Kind::integer },
    NumberCase { "smallestInteger",  [] { return NSNumber::numberWithLongLong (std::numeric_limits<long long>::min()); }, NSNumber::Kind::integer },
    NumberCase { "doubleFraction",   [] { return NSNumber::numberWithDouble (0.1); },          NSNumber::Kind::float64 },
    NumberCase { "doubleHuge",       [] { return NSNumber::numberWithDouble (-1e300); },       NSNumber::Kind::float64 },
    NumberCase { "doubleDenormal",   [] { return NSNumber::numberWithDouble (std::numeric_limits<double>::denorm_min()); }, NSNumber::Kind::float64 },
    NumberCase { "boolTrue",         [] { return NSNumber::numberWithBool (true); },           NSNumber::Kind::boolean },
    NumberCase { "boolFalse",        [] { return NSNumber::numberWithBool (false); },          NSNumber::Kind::boolean }),
    [] (const ::testing::TestParamInfo<NumberCase>& info) { return std::string (info.param.name); });

//==============================================================================
// Keys of every shape, and dictionaries big enough for long counts and 2-byte references.
struct KeySetCase
{
    const char* name;
    std::vector<NSString> keys;
};

class KeyedArchiveKeys : public ::testing::TestWithParam<KeySetCase> {};

TEST_P (KeyedArchiveKeys, AllKeysSurvive)
{
    std::map<NSString, std::shared_ptr<NSNumber>> entries;
    // Each key's value is its position times 0.5, so every value is distinct and exact as a float:
    // 0, 0.5, 1.0 and so on.
    for (std::size_t i = 0; i < GetParam().keys.size(); ++i)
        entries[GetParam().keys[i]] = NSNumber::numberWithFloat (static_cast<float> (i) * 0.5f);

    std::shared_ptr<NSError> error;
    auto decoded = decode (archive (entries), &error);
    ASSERT_NE (decoded, nullptr) << (error != nullptr ? error->localizedDescription() : "");
    // The count shows that no key was dropped, merged or added.
    ASSERT_EQ (decoded->count(), entries.size());

    for (auto& entry : entries)
    {
        auto number = numberFor (*decoded, entry.first);
        ASSERT_NE (number, nullptr) << entry.first;
        EXPECT_EQ (floatBits (number->floatValue()), floatBits (entry.second->floatValue())) << entry.first;
    }
}

// Gives "parameter0" up to "parameter<count-1>", all distinct.
std::vector<NSString> manyKeys (int count)
{
    std::vector<NSString> keys;
    for (int i = 0; i < count; ++i)
        keys.push_back ("parameter" + std::to_string (i));
    return keys;
}

// "sixteen" passes the count of 15 that forces the long count form. "threeHundred" makes over 600
// keys and values, so the object count needs references wider than one byte. The non-ASCII keys
// are UTF-8 byte strings.
INSTANTIATE_TEST_SUITE_P (Values, KeyedArchiveKeys, ::testing::Values (
    KeySetCase { "empty",        {} },
    KeySetCase { "emptyKey",     { "" } },
    KeySetCase { "longKey",      { "a key longer than fifteen characters" } },
    KeySetCase { "nonAscii",     { "gr\xc3\xb6\xc3\x9f" "e", "\xe5\xa3\xb0", "note \xf0\x9f\x8e\xb5" } },
    KeySetCase { "sixteen",      manyKeys (16) },
    KeySetCase { "threeHundred", manyKeys (300) }),
    [] (const ::testing::TestParamInfo<KeySetCase>& info) { return std::string (info.param.name); });

//==============================================================================
TEST (KeyedArchiveFormat, LayoutIsApplesKeyedArchive)
{
    // Two floats, one exact in decimal (0.25) and one not (123.456f), so the reals can be checked
    // in the written layout.
    const auto bytes = archive ({ { "ID1", NSNumber::numberWithFloat (0.25f) },
                                  { "ID2", NSNumber::numberWithFloat (123.456f) } });
    ASSERT_GE (bytes.size(), 8u);
    EXPECT_EQ (std::string (bytes.begin(), bytes.begin() + 8), "bplist00");

    // libplist parses the output independently of the codec under test, so the layout check does
    // not depend on the codec's own reader.
    auto top = parseWithLibplist (bytes);
    ASSERT_NE (top, nullptr);
    ASSERT_EQ (plist_get_node_type (top.get()), PLIST_DICT);
    EXPECT_EQ (stringValue (plist_dict_get_item (top.get(), "$archiver")), "NSKeyedArchiver");

    auto* version = plist_dict_get_item (top.get(), "$version");
    ASSERT_NE (version, nullptr);
    ASSERT_EQ (plist_get_node_type (version), PLIST_UINT);
    std::uint64_t versionValue = 0;
    plist_get_uint_val (version, &versionValue);
    EXPECT_EQ (versionValue, 100000u);

    auto* topEntries = plist_dict_get_item (top.get(), "$top");
    ASSERT_NE (topEntries, nullptr);
    ASSERT_EQ (plist_get_node_type (topEntries), PLIST_DICT);
    EXPECT_EQ (plist_dict_get_size (topEntries), 1u);
    // $top must hold exactly one entry, "root", naming UID 1.
    EXPECT_EQ (uidValue (plist_dict_get_item (topEntries, "root")), 1u);

    auto* objects = objectsOf (top.get());
    ASSERT_NE (objects, nullptr);
    ASSERT_EQ (plist_get_node_type (objects), PLIST_ARRAY);
    const auto count = plist_array_get_size (objects);
    ASSERT_GE (count, 2u);
    EXPECT_EQ (stringValue (plist_array_get_item (objects, 0)), "$null");

    // Resolves a UID to its $objects entry. Anything at or past the count gives nullptr, including
    // the all-ones value uidValue returns for a non-UID.
    auto object = [&] (std::uint64_t uid) -> plist_t { return uid < count ? plist_array_get_item (objects, static_cast<std::uint32_t> (uid)) : nullptr; };

    auto* root = object (1);
    ASSERT_NE (root, nullptr);
    ASSERT_EQ (plist_get_node_type (root), PLIST_DICT);
    auto* keys = plist_dict_get_item (root, "NS.keys");
    auto* values = plist_dict_get_item (root, "NS.objects");
    ASSERT_NE (keys, nullptr);
    ASSERT_NE (values, nullptr);
    ASSERT_EQ (plist_array_get_size (keys), 2u);
    ASSERT_EQ (plist_array_get_size (values), 2u);

    std::map<std::string, double> decoded;
    // Keys and values are paired by position in NS.keys and NS.objects. The map makes the check
    // independent of the order the archiver chose.
    for (std::uint32_t i = 0; i < 2; ++i)
    {
        auto* value = object (uidValue (uidItem (values, i)));
        ASSERT_NE (value, nullptr);
        ASSERT_EQ (plist_get_node_type (value), PLIST_REAL);
        double real = 0;
        plist_get_real_val (value, &real);
        decoded[stringValue (object (uidValue (uidItem (keys, i))))] = real;
    }
    // ID2 must come back as 123.456f widened exactly to double, not as the decimal 123.456.
    EXPECT_EQ (decoded, (std::map<std::string, double> { { "ID1", 0.25 }, { "ID2", static_cast<double> (123.456f) } }));

    // The class record is reached through the root's $class UID. It must name NSMutableDictionary
    // with the full chain down to NSObject.
    auto* classRecord = object (uidValue (plist_dict_get_item (root, "$class")));
    ASSERT_NE (classRecord, nullptr);
    ASSERT_EQ (plist_get_node_type (classRecord), PLIST_DICT);
    EXPECT_EQ (stringValue (plist_dict_get_item (classRecord, "$classname")), "NSMutableDictionary");

    auto* classes = plist_dict_get_item (classRecord, "$classes");
    ASSERT_NE (classes, nullptr);
    ASSERT_EQ (plist_get_node_type (classes), PLIST_ARRAY);
    std::vector<std::string> chain;
    for (std::uint32_t i = 0; i < plist_array_get_size (classes); ++i)
        chain.push_back (stringValue (plist_array_get_item (classes, i)));
    EXPECT_EQ (chain, (std::vector<std::string> { "NSMutableDictionary", "NSDictionary", "NSObject" }));
}

//==============================================================================
struct ArchivingFailure
{
    const char* name;
    // Builds the root handed to the archiver. Every case must be refused.
    std::shared_ptr<NSObject> (*makeRoot)();
};

class KeyedArchiveArchivingFailure : public ::testing::TestWithParam<ArchivingFailure> {};

TEST_P (KeyedArchiveArchivingFailure, RefusedWithError)
{
    std::shared_ptr<NSError> error;
    // The second argument requests secure coding, as in archive().
    auto data = NSKeyedArchiver::archivedDataWithRootObject (GetParam().makeRoot(), true, &error);

    EXPECT_EQ (data, nullptr);
    ASSERT_NE (error, nullptr);
    EXPECT_EQ (error->domain(), NSCocoaErrorDomain);
    EXPECT_EQ (error->code(), archivingError);
    ASSERT_EQ (error->userInfo().count (NSLocalizedDescriptionKey), 1u);
    EXPECT_FALSE (error->userInfo().at (NSLocalizedDescriptionKey).empty());
}

// Wraps one value in a one-entry mutable dictionary. Nesting calls builds the deeper roots used by
// the failure cases.
std::shared_ptr<NSObject> dictionaryWith (const NSString& key, std::shared_ptr<NSObject> value)
{
    auto dictionary = NSMutableDictionary::dictionary();
    dictionary->setObject (std::move (value), key);
    return dictionary;
}

// Refused roots: none at all, a number rather than a dictionary, dictionaries nested two deep,
// data values at either depth, and keys that are not valid UTF-8 (a stray byte, an encoded
// surrogate, or an embedded NUL).
INSTANTIATE_TEST_SUITE_P (Values, KeyedArchiveArchivingFailure, ::testing::Values (
    ArchivingFailure { "noRoot",             [] { return std::shared_ptr<NSObject>(); } },
    ArchivingFailure { "numberRoot",         [] { return std::shared_ptr<NSObject> (NSNumber::numberWithFloat (1.0f)); } },
    ArchivingFailure { "twiceNestedDictionary", [] { return dictionaryWith ("inner", dictionaryWith ("deeper", NSMutableDictionary::dictionary())); } },
    ArchivingFailure { "dataInInnerDictionary", [] { return dictionaryWith ("inner", dictionaryWith ("blob", NSData::data())); } },
    ArchivingFailure { "dataValue",          [] { return dictionaryWith ("blob", NSData::data()); } },
    ArchivingFailure { "invalidUtf8Key",     [] { return dictionaryWith ("\xff\xfe", NSNumber::numberWithFloat (1.0f)); } },
    ArchivingFailure { "surrogateInUtf8Key", [] { return dictionaryWith ("\xed\xa0\x80", NSNumber::numberWithFloat (1.0f)); } },
    ArchivingFailure { "keyWithNul",         [] { return dictionaryWith (std::string ("a\0b", 3), NSNumber::numberWithFloat (1.0f)); } }),
    [] (const ::testing::TestParamInfo<ArchivingFailure>& info) { return std::string (info.param.name); });

TEST (KeyedArchiveArchiving, ArchiveLargerThanTheReaderAcceptsIsRefused)
{
    // Each entry takes about 50 bytes, so this passes the 1 MiB the reader accepts.
    auto dictionary = NSMutableDictionary::dictionary();
    // 25000 entries at about 50 bytes each is roughly 1.25 MB, past the 1048576-byte limit. The
    // archiver must refuse to write it.
    for (int i = 0; i < 25000; ++i)
        dictionary->setObject (NSNumber::numberWithDouble (i), "parameter" + std::to_string (i));

    std::shared_ptr<NSError> error;
    EXPECT_EQ (NSKeyedArchiver::archivedDataWithRootObject (dictionary, true, &error), nullptr);
    ASSERT_NE (error, nullptr);
    EXPECT_EQ (error->code(), archivingError);
}

//==============================================================================
// Archives written by Apple's Foundation and by others, collected in the shared vectors.
TEST (KeyedArchiveVectors, AppleDictionaryDecodes)
{
    // This vector is the Apple-written dictionary also used by the corruption sweep.
    const auto bytes = readVector ("mw_simpleDict.plist");
    ASSERT_FALSE (bytes.empty()) << "missing vector in " << LYREBEND_VECTORS_DIR;

    // Its root is an NSDictionary of an NSArray and two NSStrings: a valid archive whose values
    // are all outside what the state record stores, so the dictionary comes back without them.
    std::shared_ptr<NSError> error;
    auto decoded = decode (bytes, &error);
    ASSERT_NE (decoded, nullptr) << (error != nullptr ? error->localizedDescription() : "");
    EXPECT_EQ (error, nullptr);
    // A count of zero shows that unsupported values are skipped one by one, not that the whole
    // archive is refused.
    EXPECT_EQ (decoded->count(), 0u);
    EXPECT_EQ (decoded->objectForKey ("First key"), nullptr);
}

// The parameter is a vector file name. Each one must decode to nullptr with the decoding error.
class KeyedArchiveRefusedVector : public ::testing::TestWithParam<const char*> {};

TEST_P (KeyedArchiveRefusedVector, RefusedCleanly)
{
    const auto bytes = readVector (GetParam());
    ASSERT_FALSE (bytes.empty()) << "missing vector " << GetParam() << " in " << LYREBEND_VECTORS_DIR;

    std::shared_ptr<NSError> error;
    auto decoded = decode (bytes, &error);
    expectDecodingError (decoded, error);
}

// The three commented vectors are refused for the reasons shown. The rest are named for their
// defect, and the last two are plain reals rather than keyed archives.
INSTANTIATE_TEST_SUITE_P (Vectors, KeyedArchiveRefusedVector, ::testing::Values (
    "sd_nsarray_gpuinfo.bplist",         // an NSMutableArray root
    "dp_dict.bin",                       // the root under "$0", not "root"
    "header_offset_attack.bplist",       // an object offset inside the header
    "bp_circular_archive.plist",
    "bp_recursive_archive.plist",
    "bp_invalid_type_archive.plist",
    "bp_invalid_uid_archive.plist",
    "bp_invalid_version_archive.plist",
    "bp_missing_uid_archive.plist",
    "bp_no_root_archive.plist",
    "bp_no_top_archive.plist",
    "bp_float32.plist",                  // bare reals, not archives
    "bp_float64.plist"),
    [] (const ::testing::TestParamInfo<const char*>& info)
    {
        // Test names allow only letters, digits and underscores, so each dot in a file name
        // becomes '_', for example "dp_dict_bin".
        std::string name;
        for (const char* c = info.param; *c != 0; ++c)
            name += std::isalnum (static_cast<unsigned char> (*c)) ? *c : '_';
        return name;
    });

//==============================================================================
TEST (KeyedArchiveForeignWriter, SharedObjectsAndFourByteRealsDecode)
{
    auto tree = makeForeignArchiveTree();
    // These bytes come from libplist's writer, not the codec, so the decoder sees another writer's
    // choices of widths and key order.
    const auto bytes = writeWithLibplist (tree.get());

    // The point of this archive: libplist stores 0.5 in the 4-byte form.
    Bytes fourByteReal { 0x22 };
    // 0.5 is exact in 4 bytes. This assertion proves the decoder below really meets the short real
    // form.
    appendBigEndian (fourByteReal, floatBits (0.5f), 4);
    ASSERT_TRUE (contains (bytes, fourByteReal));

    std::shared_ptr<NSError> error;
    auto decoded = decode (bytes, &error);
    ASSERT_NE (decoded, nullptr) << (error != nullptr ? error->localizedDescription() : "");
    // Five entries, not six: "label" maps to a string, which is not stored, while the rest still
    // decode.
    EXPECT_EQ (decoded->count(), 5u);

    struct Expected { const char* key; NSNumber::Kind kind; double value; };
    // gain and mirror share one object and must both decode to 0.5. A 4-byte real comes back as a
    // float64 kind, and fine must be exactly the double 0.1.
    for (auto& expected : { Expected { "gain",   NSNumber::Kind::float64, 0.5 },
                            Expected { "mirror", NSNumber::Kind::float64, 0.5 },
                            Expected { "pan",    NSNumber::Kind::integer, 7.0 },
                            Expected { "bypass", NSNumber::Kind::boolean, 1.0 },
                            Expected { "fine",   NSNumber::Kind::float64, 0.1 } })
    {
        auto number = numberFor (*decoded, expected.key);
        ASSERT_NE (number, nullptr) << expected.key;
        EXPECT_EQ (number->kind(), expected.kind) << expected.key;
        EXPECT_EQ (number->doubleValue(), expected.value) << expected.key;
    }

    EXPECT_EQ (decoded->objectForKey ("label"), nullptr);
}

TEST (KeyedArchiveForeignWriter, ValueReferringBackToTheRootIsLeftOut)
{
    auto tree = makeForeignArchiveTree();
    // Index 1 of NS.objects is pan's value. UID 1 is the root dictionary, so pan now refers back
    // to the object being decoded.
    plist_array_set_item (valuesOf (tree.get()), plist_new_uid (1), 1);  // pan -> the dictionary itself

    std::shared_ptr<NSError> error;
    auto decoded = decode (writeWithLibplist (tree.get()), &error);
    ASSERT_NE (decoded, nullptr) << (error != nullptr ? error->localizedDescription() : "");
    // Only the self-referring value is dropped. gain still decodes, and the result is a dictionary
    // rather than an error.
    EXPECT_EQ (decoded->objectForKey ("pan"), nullptr);
    EXPECT_NE (numberFor (*decoded, "gain"), nullptr);
}

TEST (KeyedArchiveForeignWriter, XmlFormIsRefused)
{
    auto tree = makeForeignArchiveTree();
    char* xml = nullptr;
    std::uint32_t length = 0;
    // The same tree as XML. Only the binary form is accepted, so this must fail with the decoding
    // error.
    plist_to_xml (tree.get(), &xml, &length);
    const Bytes bytes (xml, xml + length);
    plist_to_xml_free (xml);

    std::shared_ptr<NSError> error;
    expectDecodingError (decode (bytes, &error), error);
}

// One defect each in the otherwise valid archive above; every one must be refused.
struct ArchiveDefect
{
    const char* name;
    // Edits the valid foreign tree in place before it is written. Each case breaks exactly one
    // rule.
    void (*damage) (plist_t top);
};

class KeyedArchiveDefect : public ::testing::TestWithParam<ArchiveDefect> {};

TEST_P (KeyedArchiveDefect, Refused)
{
    auto tree = makeForeignArchiveTree();
    // The damage runs on the libplist tree, so each defect is one the libplist writer can still
    // serialise into a well-formed property list.
    GetParam().damage (tree.get());

    std::shared_ptr<NSError> error;
    expectDecodingError (decode (writeWithLibplist (tree.get()), &error), error);
}

// UIDs follow the foreign tree's layout. 2 is the "gain" string, 8 is the real 0.5, 13 is the
// class record, and 14 and up are past the end. duplicateKey makes two keys name "gain", and
// moreKeysThanValues gives 7 keys for 6 values.
INSTANTIATE_TEST_SUITE_P (Values, KeyedArchiveDefect, ::testing::Values (
    ArchiveDefect { "otherArchiver",        [] (plist_t t) { plist_dict_set_item (t, "$archiver", plist_new_string ("NSArchiver")); } },
    ArchiveDefect { "noArchiver",           [] (plist_t t) { plist_dict_remove_item (t, "$archiver"); } },
    ArchiveDefect { "otherVersion",         [] (plist_t t) { plist_dict_set_item (t, "$version", plist_new_uint (100001)); } },
    ArchiveDefect { "versionAsString",      [] (plist_t t) { plist_dict_set_item (t, "$version", plist_new_string ("100000")); } },
    ArchiveDefect { "noTop",                [] (plist_t t) { plist_dict_remove_item (t, "$top"); } },
    ArchiveDefect { "topWithoutRoot",       [] (plist_t t) { auto* d = plist_new_dict(); plist_dict_set_item (d, "$0", plist_new_uid (1)); plist_dict_set_item (t, "$top", d); } },
    ArchiveDefect { "rootNotUid",           [] (plist_t t) { plist_dict_set_item (plist_dict_get_item (t, "$top"), "root", plist_new_uint (1)); } },
    ArchiveDefect { "rootIsNull",           [] (plist_t t) { plist_dict_set_item (plist_dict_get_item (t, "$top"), "root", plist_new_uid (0)); } },
    ArchiveDefect { "rootOutOfRange",       [] (plist_t t) { plist_dict_set_item (plist_dict_get_item (t, "$top"), "root", plist_new_uid (14)); } },
    ArchiveDefect { "rootIsString",         [] (plist_t t) { plist_dict_set_item (plist_dict_get_item (t, "$top"), "root", plist_new_uid (2)); } },
    ArchiveDefect { "objectsNotArray",      [] (plist_t t) { plist_dict_set_item (t, "$objects", plist_new_dict()); } },
    ArchiveDefect { "firstObjectNotNull",   [] (plist_t t) { plist_array_set_item (objectsOf (t), plist_new_string ("null"), 0); } },
    ArchiveDefect { "arrayClass",           [] (plist_t t) { plist_dict_set_item (classRecordOf (t), "$classname", plist_new_string ("NSArray"));
                                                             // Both the class name and the chain are changed, so
                                                             // the refusal cannot rest on a name and chain that
                                                             // disagree.
                                                             plist_dict_set_item (classRecordOf (t), "$classes", arrayOf ({ plist_new_string ("NSArray"), plist_new_string ("NSObject") })); } },
    ArchiveDefect { "noClassChain",         [] (plist_t t) { plist_dict_remove_item (classRecordOf (t), "$classes"); } },
    ArchiveDefect { "chainWithoutDict",     [] (plist_t t) { plist_dict_set_item (classRecordOf (t), "$classes", arrayOf ({ plist_new_string ("NSObject") })); } },
    ArchiveDefect { "classIsTheRoot",       [] (plist_t t) { plist_dict_set_item (rootOf (t), "$class", plist_new_uid (1)); } },
    ArchiveDefect { "noClass",              [] (plist_t t) { plist_dict_remove_item (rootOf (t), "$class"); } },
    ArchiveDefect { "classOutOfRange",      [] (plist_t t) { plist_dict_set_item (rootOf (t), "$class", plist_new_uid (99)); } },
    ArchiveDefect { "noKeys",               [] (plist_t t) { plist_dict_remove_item (rootOf (t), "NS.keys"); } },
    ArchiveDefect { "noValues",             [] (plist_t t) { plist_dict_remove_item (rootOf (t), "NS.objects"); } },
    ArchiveDefect { "keyNotUid",            [] (plist_t t) { plist_array_set_item (keysOf (t), plist_new_uint (2), 0); } },
    ArchiveDefect { "keyOutOfRange",        [] (plist_t t) { plist_array_set_item (keysOf (t), plist_new_uid (14), 0); } },
    ArchiveDefect { "keyIsNumber",          [] (plist_t t) { plist_array_set_item (keysOf (t), plist_new_uid (8), 0); } },
    ArchiveDefect { "keyIsNull",            [] (plist_t t) { plist_array_set_item (keysOf (t), plist_new_uid (0), 0); } },
    ArchiveDefect { "duplicateKey",         [] (plist_t t) { plist_array_set_item (keysOf (t), plist_new_uid (2), 1); } },
    ArchiveDefect { "moreKeysThanValues",   [] (plist_t t) { plist_array_append_item (keysOf (t), plist_new_uid (7)); } },
    ArchiveDefect { "valueOutOfRange",      [] (plist_t t) { plist_array_set_item (valuesOf (t), plist_new_uid (14), 0); } },
    ArchiveDefect { "valueIsNull",          [] (plist_t t) { plist_array_set_item (valuesOf (t), plist_new_uid (0), 0); } },
    ArchiveDefect { "valueHugeUid",         [] (plist_t t) { plist_array_set_item (valuesOf (t), plist_new_uid (0xffffffffull), 0); } }),
    [] (const ::testing::TestParamInfo<ArchiveDefect>& info) { return std::string (info.param.name); });

//==============================================================================
// Damage at the binary property list level, in an extra $objects entry of a hand-laid archive.
struct RawCase
{
    const char* name;
    // Adds objects to the raw property list and returns the ones to append to $objects.
    std::vector<std::size_t> (*addExtras) (RawPlist&);
    // Whether decoding must succeed and return ID1 as 0.25.
    bool accepted;
};

class KeyedArchiveRawPlist : public ::testing::TestWithParam<RawCase> {};

TEST_P (KeyedArchiveRawPlist, DecodesOnlyWhenWellFormed)
{
    // The extras are reachable only through $objects, never through the root dictionary. Any
    // refusal therefore comes from checking the property list as a whole.
    const auto bytes = makeRawArchive (GetParam().addExtras);

    std::shared_ptr<NSError> error;
    auto decoded = decode (bytes, &error);

    if (GetParam().accepted)
    {
        ASSERT_NE (decoded, nullptr) << (error != nullptr ? error->localizedDescription() : "");
        auto number = numberFor (*decoded, "ID1");
        ASSERT_NE (number, nullptr);
        // 0.25 is exact in 4 bytes, so the float comparison can be exact.
        EXPECT_EQ (number->floatValue(), 0.25f);
    }
    else
    {
        expectDecodingError (decoded, error);
    }
}

// Creates `depth` arrays in total and returns only the outermost. It is nested depth levels deep
// but adds just depth objects.
std::vector<std::size_t> chainOfArrays (RawPlist& p, int depth)
{
    // Each array holds the next; the last is empty.
    auto next = p.add (RawPlist::array ({}));
    // Each new array refers to the one added before it, so references always point backwards.
    for (int i = 1; i < depth; ++i)
        next = p.add (RawPlist::array ({ next }));
    return { next };
}

// Adds one leaf and `levels` arrays, levels+1 objects in total. Expanding them visits width^levels
// leaves; for example, 2 levels of width 30 is 900 visits.
std::vector<std::size_t> fanOut (RawPlist& p, int levels, std::size_t width)
{
    // Every level refers to the next `width` times: width^levels nodes once expanded.
    auto next = p.add (RawPlist::ascii ("leaf"));
    // The same reference repeated `width` times, so the object count stays small while the
    // expanded tree grows.
    for (int i = 0; i < levels; ++i)
        next = p.add (RawPlist::array (std::vector<std::size_t> (width, next)));
    return { next };
}

// Accepted: shared objects, 8-deep nesting, and 900 expanded leaves. Refused: 40-deep nesting,
// 100^6 expanded leaves, cycles, bad references and offsets, malformed strings, unsupported
// integer or real widths, null and set objects, non-string dictionary keys, and bad long counts.
INSTANTIATE_TEST_SUITE_P (Values, KeyedArchiveRawPlist, ::testing::Values (
    RawCase { "nothingExtra",         [] (RawPlist&) { return std::vector<std::size_t>(); }, true },
    RawCase { "sharedString",         [] (RawPlist& p) { auto s = p.add (RawPlist::ascii ("shared")); return std::vector<std::size_t> { s, s, p.add (RawPlist::array ({ s, s })) }; }, true },
    RawCase { "shallowNesting",       [] (RawPlist& p) { return chainOfArrays (p, 8); }, true },
    RawCase { "modestFanOut",         [] (RawPlist& p) { return fanOut (p, 2, 30); }, true },
    RawCase { "deepNesting",          [] (RawPlist& p) { return chainOfArrays (p, 40); }, false },
    RawCase { "explosiveFanOut",      [] (RawPlist& p) { return fanOut (p, 6, 100); }, false },
    RawCase { "selfContainingArray",  [] (RawPlist& p) { auto a = p.objects.size(); p.add (RawPlist::array ({ a })); return std::vector<std::size_t> { a }; }, false },
    RawCase { "mutualArrays",         [] (RawPlist& p) { auto a = p.objects.size(); p.add (RawPlist::array ({ a + 1 })); p.add (RawPlist::array ({ a })); return std::vector<std::size_t> { a }; }, false },
    RawCase { "referenceOutOfRange",  [] (RawPlist& p) { return std::vector<std::size_t> { p.add (RawPlist::array ({ 60000 })) }; }, false },
    // At offset 0, "bplist00" would read as a well-formed two-character UTF-16 string.
    RawCase { "offsetInHeader",       [] (RawPlist& p) { auto s = p.add (RawPlist::ascii ("x")); p.offsetOverrides[s] = 0; return std::vector<std::size_t> { s }; }, false },
    RawCase { "offsetPastObjectArea",  [] (RawPlist& p) { auto s = p.add (RawPlist::ascii ("x")); p.offsetOverrides[s] = 0x7fffffff; return std::vector<std::size_t> { s }; }, false },
    RawCase { "stringWithNul",        [] (RawPlist& p) { return std::vector<std::size_t> { p.add ({ 0x53, 'a', 0, 'b' }) }; }, false },
    RawCase { "stringNotAscii",       [] (RawPlist& p) { return std::vector<std::size_t> { p.add ({ 0x52, 'a', 0xe9 }) }; }, false },
    RawCase { "unpairedSurrogate",    [] (RawPlist& p) { return std::vector<std::size_t> { p.add ({ 0x62, 0xd8, 0x00, 0x00, 0x41 }) }; }, false },
    RawCase { "emptyString",          [] (RawPlist& p) { return std::vector<std::size_t> { p.add ({ 0x50 }) }; }, true },
    RawCase { "validSurrogatePair",   [] (RawPlist& p) { return std::vector<std::size_t> { p.add ({ 0x62, 0xd8, 0x3c, 0xdf, 0xb5 }) }; }, true },
    RawCase { "sixteenByteInteger",   [] (RawPlist& p) { Bytes b { 0x14 }; b.insert (b.end(), 16, 1); return std::vector<std::size_t> { p.add (b) }; }, false },
    RawCase { "twoByteReal",          [] (RawPlist& p) { return std::vector<std::size_t> { p.add ({ 0x21, 0x3c, 0x00 }) }; }, false },
    RawCase { "nullObject",           [] (RawPlist& p) { return std::vector<std::size_t> { p.add ({ 0x00 }) }; }, false },
    RawCase { "setObject",            [] (RawPlist& p) { return std::vector<std::size_t> { p.add ({ 0xc0 }) }; }, false },
    RawCase { "dictionaryNumberKey",  [] (RawPlist& p) { return std::vector<std::size_t> { p.add (RawPlist::dictionary ({ { p.add (RawPlist::integer (1)), p.add (RawPlist::integer (2)) } })) }; }, false },
    RawCase { "countNotInteger",      [] (RawPlist& p) { return std::vector<std::size_t> { p.add ({ 0x5f, 0x50, 'a' }) }; }, false },
    RawCase { "countPastTheEnd",      [] (RawPlist& p) { return std::vector<std::size_t> { p.add ({ 0x5f, 0x12, 0x00, 0x10, 0x00, 0x00, 'a' }) }; }, false }),
    [] (const ::testing::TestParamInfo<RawCase>& info) { return std::string (info.param.name); });

//==============================================================================
// The trailer of a valid archive, one field damaged at a time.
struct TrailerDamage
{
    // The name becomes the test name.
    const char* name;
    std::size_t fieldOffset;  // from the start of the 32-byte trailer
    // Either 1 or 8 bytes, matching the trailer field being patched.
    int fieldSize;
    std::uint64_t value;      // or, with `relative`, a delta to the field's value
    bool relative;
};

class KeyedArchiveTrailer : public ::testing::TestWithParam<TrailerDamage> {};

TEST_P (KeyedArchiveTrailer, DamagedTrailerIsRefused)
{
    auto bytes = archive ({ { "ID1", NSNumber::numberWithFloat (0.25f) }, { "ID2", NSNumber::numberWithFloat (0.5f) } });
    // 40 bytes is the 8-byte header plus the 32-byte trailer, so anything longer holds at least
    // some objects and offsets.
    ASSERT_GT (bytes.size(), 40u);

    std::shared_ptr<NSError> error;
    // Decoding the intact bytes first shows the later refusal comes from the damage, not from the
    // archive itself.
    ASSERT_NE (decode (bytes, &error), nullptr);

    const auto& damage = GetParam();
    // Points at the field inside the last 32 bytes, the trailer.
    auto* field = bytes.data() + bytes.size() - 32 + damage.fieldOffset;
    std::uint64_t value = damage.value;
    // A relative case reads the current field big-endian and adds the delta. For example, an
    // object count of 13 with delta 1 becomes 14.
    if (damage.relative)
    {
        std::uint64_t original = 0;
        for (int i = 0; i < damage.fieldSize; ++i)
            original = (original << 8) | field[i];
        value += original;
    }

    Bytes encoded;
    appendBigEndian (encoded, value, damage.fieldSize);
    // Writes the new value over the field in place, keeping the archive the same length.
    std::copy (encoded.begin(), encoded.end(), field);

    expectDecodingError (decode (bytes, &error), error);
}

// Offsets 6 and 7 are the offset and reference sizes, 8 the object count, 16 the top index and 24
// the offset table's position. tableIntoTrailer moves the table one byte later, so its last entry
// runs into the trailer.
INSTANTIATE_TEST_SUITE_P (Values, KeyedArchiveTrailer, ::testing::Values (
    TrailerDamage { "offsetSizeZero",       6, 1, 0, false },
    TrailerDamage { "offsetSizeNine",       6, 1, 9, false },
    TrailerDamage { "refSizeZero",          7, 1, 0, false },
    TrailerDamage { "refSizeNine",          7, 1, 9, false },
    TrailerDamage { "noObjects",            8, 8, 0, false },
    TrailerDamage { "oneObjectTooMany",     8, 8, 1, true },
    TrailerDamage { "hugeObjectCount",      8, 8, 1ull << 63, false },
    TrailerDamage { "topPastObjects",       16, 8, 1000000, false },
    TrailerDamage { "topAllOnes",           16, 8, ~0ull, false },
    TrailerDamage { "tableAtZero",          24, 8, 0, false },
    TrailerDamage { "tableInHeader",        24, 8, 7, false },
    TrailerDamage { "tableIntoTrailer",     24, 8, 1, true },
    TrailerDamage { "tableAllOnes",         24, 8, ~0ull, false }),
    [] (const ::testing::TestParamInfo<TrailerDamage>& info) { return std::string (info.param.name); });

//==============================================================================
TEST (KeyedArchiveRobustness, EveryTruncationIsRefused)
{
    // A small valid archive, so the test tries every prefix length, from empty up to one byte
    // short.
    const auto bytes = archive ({ { "ID1", NSNumber::numberWithFloat (0.25f) }, { "ID2", NSNumber::numberWithFloat (0.5f) } });

    for (std::size_t length = 0; length < bytes.size(); ++length)
    {
        SCOPED_TRACE (length);
        std::shared_ptr<NSError> error;
        // Any cut is refused, because the trailer sits at the very end and no prefix keeps it
        // intact.
        expectDecodingError (decode (Bytes (bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t> (length)), &error), error);
    }
}

TEST (KeyedArchiveRobustness, EverySingleByteCorruptionGivesDictionaryOrError)
{
    // One self-written archive and the Apple vector, each swept separately.
    for (const auto& original : { archive ({ { "ID1", NSNumber::numberWithFloat (0.25f) }, { "ID2", NSNumber::numberWithFloat (0.5f) } }),
                                  readVector ("mw_simpleDict.plist") })
    {
        ASSERT_FALSE (original.empty());

        for (std::size_t position = 0; position < original.size(); ++position)
        {
            // The values are ints. 0xff+1 becomes 0x00 and 0x00-1 becomes 0xff after the cast, and
            // the check below skips any replacement that leaves the byte unchanged.
            for (int replacement : { original[position] ^ 0xff, original[position] + 1, original[position] - 1, 0x00, 0xff })
            {
                auto bytes = original;
                bytes[position] = static_cast<std::uint8_t> (replacement);
                if (bytes == original)
                    continue;

                SCOPED_TRACE (position);
                std::shared_ptr<NSError> error;
                auto decoded = decode (bytes, &error);

                // A damaged archive may still parse. Either way, the outcome must be a clean error
                // or a dictionary, never a crash.
                if (decoded == nullptr)
                {
                    ASSERT_NE (error, nullptr);
                    EXPECT_EQ (error->code(), decodingError);
                }
                else
                {
                    EXPECT_EQ (error, nullptr);
                    // Neither original holds more than two entries, so a corrupted byte must never
                    // produce extra entries.
                    EXPECT_LE (decoded->count(), 2u);
                }
            }
        }
    }
}

TEST (KeyedArchiveRobustness, MissingOrEmptyDataIsRefused)
{
    std::shared_ptr<NSError> error;
    // A null data pointer is refused the same way as damaged bytes.
    expectDecodingError (NSKeyedUnarchiver::unarchivedObjectOfClass<NSDictionary> (nullptr, &error), error);

    // The error is reset so the next check sees only what the empty-data call reports.
    error = nullptr;
    expectDecodingError (NSKeyedUnarchiver::unarchivedObjectOfClass<NSDictionary> (NSData::data(), &error), error);

    // The error out-parameter is optional.
    EXPECT_EQ (NSKeyedUnarchiver::unarchivedObjectOfClass<NSDictionary> (NSData::data(), nullptr), nullptr);
}

// Valid archives padded with a long unused string to an exact size around the 1 MiB limit.
class KeyedArchiveSizeLimit : public ::testing::TestWithParam<std::size_t> {};

TEST_P (KeyedArchiveSizeLimit, OnlyArchivesUpTo1MiBAreRead)
{
    // Appends one padding string as an extra $objects entry of the hand-laid archive.
    auto withPadding = [] (std::size_t padding)
    {
        return makeRawArchive ([padding] (RawPlist& p) { return std::vector<std::size_t> { p.add (RawPlist::ascii (std::string (padding, 'p'))) }; });
    };

    // The long string's header has a fixed size, so the total grows byte for byte with it.
    const std::size_t base = withPadding (100000).size() - 100000;
    // Example: with a base of B bytes, a 1048576-byte target gets 1048576-B padding characters.
    // This works because the string's header and the reference and offset widths stay the same
    // above 15 characters.
    const auto targetSize = GetParam();
    const auto bytes = withPadding (targetSize - base);
    // Confirms the size arithmetic before judging the decoder.
    ASSERT_EQ (bytes.size(), targetSize);

    std::shared_ptr<NSError> error;
    auto decoded = decode (bytes, &error);

    // The limit is inclusive: exactly 1048576 bytes must decode.
    if (targetSize <= archiveSizeLimit)
    {
        EXPECT_NE (decoded, nullptr) << (error != nullptr ? error->localizedDescription() : "");
    }
    else
    {
        expectDecodingError (decoded, error);
    }
}

// Sizes one below, at and one above the limit, plus four times it.
INSTANTIATE_TEST_SUITE_P (Sizes, KeyedArchiveSizeLimit,
                          ::testing::Values (archiveSizeLimit - 1, archiveSizeLimit, archiveSizeLimit + 1, 4 * archiveSizeLimit));

//==============================================================================
// Path strings.
struct JoinCase
{
    const char* path;
    const char* component;
    const char* expected;
};

class PathComponentJoin : public ::testing::TestWithParam<JoinCase> {};

TEST_P (PathComponentJoin, JoinsLikeFoundation)
{
    // Cases: any number of trailing slashes on the path collapse to one separator, and an empty
    // component leaves the path unchanged, trailing slash included. Leading, trailing and doubled
    // slashes in the component are reduced, and an empty path yields the component alone.
    EXPECT_EQ (stringByAppendingPathComponent (GetParam().path, GetParam().component), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P (Cases, PathComponentJoin, ::testing::Values (
    JoinCase { "/tmp",       "scratch.tiff",  "/tmp/scratch.tiff" },
    JoinCase { "/tmp/",      "scratch.tiff",  "/tmp/scratch.tiff" },
    JoinCase { "/tmp//",     "scratch.tiff",  "/tmp/scratch.tiff" },
    JoinCase { "/",          "scratch.tiff",  "/scratch.tiff" },
    JoinCase { "",           "scratch.tiff",  "scratch.tiff" },
    JoinCase { "/tmp",       "",              "/tmp" },
    JoinCase { "/tmp/",      "",              "/tmp/" },
    JoinCase { "",           "",              "" },
    JoinCase { "/tmp",       "/scratch.tiff", "/tmp/scratch.tiff" },
    JoinCase { "/tmp",       "presets/",      "/tmp/presets" },
    JoinCase { "/tmp",       "a//b",          "/tmp/a/b" },
    JoinCase { "/tmp",       "/",             "/tmp" },
    JoinCase { "relative",   "a/b",           "relative/a/b" },
    JoinCase { "",           "a/",            "a" }));

//==============================================================================
// The file manager, in a fresh temporary folder per test.
class FileManagerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // mkdtemp replaces the trailing XXXXXX in place, so the pattern string becomes the new
        // folder's path.
        std::string pattern = (std::filesystem::temp_directory_path() / "lyrebend-fm-XXXXXX").string();
        // Asserting here stops the test body from running when no folder could be made.
        ASSERT_NE (::mkdtemp (pattern.data()), nullptr);
        // root stays empty if mkdtemp failed, which tells TearDown there is nothing to remove.
        root = pattern;
    }

    void TearDown() override
    {
        // Removal errors are ignored, so cleanup never turns a passing test into a failing one.
        std::error_code ignored;
        if (! root.empty())
            std::filesystem::remove_all (root, ignored);
    }

    // Joins with a plain '/'. relative is expected not to start with one.
    std::string pathFor (const std::string& relative) const { return root + "/" + relative; }

    // Uses stat, which follows symbolic links, so a link to a folder counts as a folder.
    static bool isDirectory (const std::string& path)
    {
        struct stat info;
        return ::stat (path.c_str(), &info) == 0 && S_ISDIR (info.st_mode);
    }

    static bool isRegularFile (const std::string& path)
    {
        struct stat info;
        return ::stat (path.c_str(), &info) == 0 && S_ISREG (info.st_mode);
    }

    // Writes a small regular file. The create cases use it to stand where a folder is wanted.
    void makeFile (const std::string& relative) const
    {
        std::ofstream (pathFor (relative)) << "in the way";
        ASSERT_TRUE (isRegularFile (pathFor (relative)));
    }

    std::string root;
};

struct CreateCase
{
    // The name becomes the test name.
    const char* name;
    // Folders and files created under the temporary root before the call.
    std::vector<std::string> existingFolders, existingFiles;
    // Path relative to the temporary root.
    std::string target;
    // Whether missing parent folders may be created.
    bool intermediates;
    NSInteger expectedCode;  // 0: success
};

class FileManagerCreate : public FileManagerTest, public ::testing::WithParamInterface<CreateCase> {};

TEST_P (FileManagerCreate, CreatesOrFailsWithError)
{
    const auto& testCase = GetParam();
    // create_directories returns false if the folder already existed. The root is fresh, so this
    // also catches duplicated setup entries.
    for (auto& folder : testCase.existingFolders)
        ASSERT_TRUE (std::filesystem::create_directories (pathFor (folder)));
    for (auto& file : testCase.existingFiles)
        makeFile (file);

    const auto target = pathFor (testCase.target);
    std::shared_ptr<NSError> error;
    // No attributes are passed. Success must come with an untouched, still-null error.
    const bool created = NSFileManager::defaultManager().createDirectoryAtPath (target, testCase.intermediates, nullptr, &error);

    if (testCase.expectedCode == 0)
    {
        EXPECT_TRUE (created);
        EXPECT_EQ (error, nullptr);
        // The target must exist as a folder, not just be reported as created.
        EXPECT_TRUE (isDirectory (target));

        // Every folder on the way exists too.
        for (auto slash = testCase.target.find ('/'); slash != std::string::npos; slash = testCase.target.find ('/', slash + 1))
            EXPECT_TRUE (isDirectory (pathFor (testCase.target.substr (0, slash))));
    }
    else
    {
        EXPECT_FALSE (created);
        ASSERT_NE (error, nullptr);
        EXPECT_EQ (error->domain(), NSCocoaErrorDomain);
        EXPECT_EQ (error->code(), testCase.expectedCode);
        EXPECT_FALSE (error->localizedDescription().empty());

        // A failed call must not remove or replace the files standing in the way.
        for (auto& file : testCase.existingFiles)
            EXPECT_TRUE (isRegularFile (pathFor (file)));
        // With no pre-existing folders, nothing may be left at the target after a failure. Where a
        // folder already existed, that check would not apply.
        if (testCase.existingFolders.empty())
        {
            EXPECT_FALSE (isDirectory (target));
        }
    }
}

// A nested target without intermediates expects one code. The cases where a folder or file already
// stands at the target, or a file stands where the parent should be, all expect another.
INSTANTIATE_TEST_SUITE_P (Cases, FileManagerCreate, ::testing::Values (
    CreateCase { "nestedWithIntermediates",     {},      {},    "a/b/c",  true,  0 },
    CreateCase { "trailingSlash",               {},      {},    "a/b/",   true,  0 },
    CreateCase { "singleWithoutIntermediates",  {},      {},    "a",      false, 0 },
    CreateCase { "underExistingParent",         { "a" }, {},    "a/b",    false, 0 },
    CreateCase { "existingWithIntermediates",   { "a" }, {},    "a",      true,  0 },
    CreateCase { "nestedWithoutIntermediates",  {},      {},    "a/b/c",  false, 4 },
    CreateCase { "existingWithoutIntermediates",{ "a" }, {},    "a",      false, 516 },
    CreateCase { "fileInPlaceOfTarget",         {},      { "f" }, "f",    true,  516 },
    CreateCase { "fileInPlaceOfParent",         {},      { "f" }, "f/sub", true, 516 }),
    [] (const ::testing::TestParamInfo<CreateCase>& info) { return std::string (info.param.name); });

TEST_F (FileManagerTest, EmptyPathFails)
{
    std::shared_ptr<NSError> error;
    // An empty path must fail even with intermediates allowed.
    EXPECT_FALSE (NSFileManager::defaultManager().createDirectoryAtPath ("", true, nullptr, &error));
    ASSERT_NE (error, nullptr);
    EXPECT_EQ (error->domain(), NSCocoaErrorDomain);
}

TEST_F (FileManagerTest, PermissionsAttributeAppliesToEveryCreatedFolder)
{
    auto attributes = NSMutableDictionary::dictionary();
    // 0700 is octal: owner read, write and execute only.
    attributes->setObject (NSNumber::numberWithLongLong (0700), "NSFilePosixPermissions");

    // The error out-parameter is null here, so this call also checks that it is optional.
    ASSERT_TRUE (NSFileManager::defaultManager().createDirectoryAtPath (pathFor ("a/b"), true, attributes.get(), nullptr));

    // Both the intermediate "a" and the final "a/b" must carry the requested mode.
    for (auto& folder : { "a", "a/b" })
    {
        struct stat info;
        ASSERT_EQ (::stat (pathFor (folder).c_str(), &info), 0);
        // The mask keeps the permission bits, including setuid, setgid and sticky, and drops the
        // file-type bits.
        EXPECT_EQ (info.st_mode & 07777, 0700u) << folder;
    }
}

TEST_F (FileManagerTest, FileExistsForFilesAndFoldersOnly)
{
    makeFile ("file");
    ASSERT_TRUE (std::filesystem::create_directory (pathFor ("folder")));

    struct ExistsCase { std::string path; bool exists; };
    // A path through a regular file and an empty path both count as not existing. Files and
    // folders both count as existing.
    for (auto& testCase : { ExistsCase { pathFor ("file"), true },
                            ExistsCase { pathFor ("folder"), true },
                            ExistsCase { pathFor ("missing"), false },
                            ExistsCase { pathFor ("file/inside"), false },
                            ExistsCase { "", false } })
        EXPECT_EQ (NSFileManager::defaultManager().fileExistsAtPath (testCase.path), testCase.exists) << testCase.path;
}
