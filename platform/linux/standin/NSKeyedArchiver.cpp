// Keyed archives of dictionaries of numbers (and of dictionaries of numbers, one level down), in
// Apple's binary property list form.
//
// Reading goes in two stages. The bytes are first checked as a binary property list by our own
// code (trailer, offset table, every object reachable from the top, nesting and total decoded
// size), because libplist 2.2.0 trusts some of these, e.g. it accepts object offsets inside the
// 8-byte header and it copies a shared object once per reference. Only then does libplist build
// the tree, which is read as a keyed archive, again checking every reference.
//
// Writing uses a small writer of our own: libplist's writer shrinks every real it can to 4 bytes
// and merges equal objects, whereas Apple's archivers write 8-byte reals.
#include "Foundation.h"

#include <plist/plist.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <set>
#include <vector>

namespace
{
constexpr std::size_t maxArchiveSize = 1u << 20;

// A keyed archive of a flat dictionary nests five deep ($objects, root, NS.keys, UID).
constexpr int maxNesting = 16;

// libplist makes a node per reference (a shared object is copied each time it is referred to),
// so what it allocates is bounded by a cost per node plus the payload bytes.
constexpr std::uint64_t nodeCost = 128;
constexpr std::uint64_t maxDecodedCost = 32u << 20;

constexpr NSInteger decodingErrorCode = 4864;   // NSCoderReadCorruptError
constexpr NSInteger archivingErrorCode = 4866;  // NSCoderInvalidValueError

constexpr std::uint64_t archiveVersion = 100000;

// The root dictionary and one level of dictionaries inside it; deeper ones are left out when read
// and refused when written.
constexpr int maxDictionaryDepth = 2;

// Entries read in all: a shared inner dictionary referred to from many entries is read once per
// reference, so this bounds the work an archive can cause.
constexpr std::size_t maxEntriesRead = 100000;
const char* const archiverName = "NSKeyedArchiver";

void setError (std::shared_ptr<NSError>* error, NSInteger code, const NSString& message)
{
    if (error != nullptr)
        *error = NSError::errorWithDomain (NSCocoaErrorDomain, code, { { NSLocalizedDescriptionKey, message } });
}

std::uint64_t readBigEndian (const std::uint8_t* bytes, int size) noexcept
{
    std::uint64_t value = 0;
    for (int i = 0; i < size; ++i)
        value = (value << 8) | bytes[i];
    return value;
}

void appendBigEndian (std::vector<std::uint8_t>& out, std::uint64_t value, int size)
{
    for (int shift = (size - 1) * 8; shift >= 0; shift -= 8)
        out.push_back (static_cast<std::uint8_t> (value >> shift));
}

// The width used for offsets, references and UIDs: 1, 2, 4 or 8 bytes.
int bytesNeeded (std::uint64_t value) noexcept
{
    if (value < (1ull << 8))  return 1;
    if (value < (1ull << 16)) return 2;
    if (value < (1ull << 32)) return 4;
    return 8;
}

bool isValidUtf8 (const NSString& text) noexcept
{
    auto* p = reinterpret_cast<const std::uint8_t*> (text.data());
    const auto* end = p + text.size();

    while (p < end)
    {
        const auto lead = *p++;
        std::uint32_t code = 0;
        int extra = 0;

        if (lead == 0)                  return false;  // property list strings stop at NUL
        if (lead < 0x80)                continue;
        if ((lead & 0xe0) == 0xc0)      { code = lead & 0x1fu; extra = 1; }
        else if ((lead & 0xf0) == 0xe0) { code = lead & 0x0fu; extra = 2; }
        else if ((lead & 0xf8) == 0xf0) { code = lead & 0x07u; extra = 3; }
        else                            return false;

        if (end - p < extra)
            return false;

        for (int i = 0; i < extra; ++i, ++p)
        {
            if ((*p & 0xc0) != 0x80)
                return false;
            code = (code << 6) | (*p & 0x3fu);
        }

        const std::uint32_t smallest[] = { 0, 0x80, 0x800, 0x10000 };
        if (code < smallest[extra] || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff))
            return false;
    }

    return true;
}

// Only called on text that isValidUtf8 accepted.
std::vector<std::uint16_t> utf8ToUtf16 (const NSString& text)
{
    std::vector<std::uint16_t> units;
    auto* p = reinterpret_cast<const std::uint8_t*> (text.data());
    const auto* end = p + text.size();

    while (p < end)
    {
        const auto lead = *p++;
        std::uint32_t code = lead;
        int extra = 0;

        if (lead >= 0xf0)      { code = lead & 0x07u; extra = 3; }
        else if (lead >= 0xe0) { code = lead & 0x0fu; extra = 2; }
        else if (lead >= 0xc0) { code = lead & 0x1fu; extra = 1; }

        for (int i = 0; i < extra; ++i)
            code = (code << 6) | (*p++ & 0x3fu);

        if (code >= 0x10000)
        {
            code -= 0x10000;
            units.push_back (static_cast<std::uint16_t> (0xd800 + (code >> 10)));
            units.push_back (static_cast<std::uint16_t> (0xdc00 + (code & 0x3ff)));
        }
        else
        {
            units.push_back (static_cast<std::uint16_t> (code));
        }
    }

    return units;
}

//==============================================================================
// Structural check of a binary property list, done before libplist parses it.
class BinaryPlistCheck
{
public:
    BinaryPlistCheck (const std::uint8_t* bytes, std::size_t size) noexcept : data (bytes), length (size) {}

    // Returns nullptr when the bytes are a well-formed binary property list within our limits,
    // otherwise the reason they are not.
    const char* run()
    {
        if (length > maxArchiveSize)
            return "the archive is larger than 1 MiB";

        if (length < headerSize + trailerSize + 1 || std::memcmp (data, "bplist00", headerSize) != 0)
            return "the data is not a binary property list";

        const auto* trailer = data + length - trailerSize;
        offsetSize = trailer[6];
        refSize = trailer[7];
        numObjects = readBigEndian (trailer + 8, 8);
        const auto topObject = readBigEndian (trailer + 16, 8);
        tableStart = readBigEndian (trailer + 24, 8);

        const std::uint64_t trailerStart = length - trailerSize;

        if (offsetSize < 1 || offsetSize > 8 || refSize < 1 || refSize > 8)
            return "the property list trailer has invalid sizes";

        // Every object takes at least one byte between the header and the offset table.
        if (tableStart < headerSize + 1 || tableStart > trailerStart
             || numObjects == 0 || numObjects > tableStart - headerSize
             || numObjects > (trailerStart - tableStart) / offsetSize
             || topObject >= numObjects)
            return "the property list trailer is inconsistent";

        for (std::uint64_t i = 0; i < numObjects; ++i)
        {
            const auto offset = objectOffset (i);
            if (offset < headerSize || offset >= tableStart)
                return "a property list object lies outside the object area";
        }

        states.assign (numObjects, State::unvisited);
        types.assign (numObjects, 0);
        costs.assign (numObjects, 0);
        heights.assign (numObjects, 0);

        if (! visit (topObject, 1))
            return failure;

        if (costs[topObject] > maxDecodedCost)
            return "the archive would decode to too much data";

        return nullptr;
    }

private:
    static constexpr std::uint64_t headerSize = 8;
    static constexpr std::uint64_t trailerSize = 32;

    enum class State : std::uint8_t { unvisited, inProgress, done };

    struct Object
    {
        std::uint8_t type = 0;        // the marker's high nibble
        std::uint64_t payload = 0;    // bytes libplist allocates for it
        std::uint64_t refsStart = 0;  // containers: where the object references begin
        std::uint64_t refCount = 0;   // dictionaries: keys then values
        std::uint64_t keyCount = 0;
    };

    const std::uint8_t* data;
    std::uint64_t length;
    int offsetSize = 0, refSize = 0;
    std::uint64_t numObjects = 0, tableStart = 0;
    std::vector<State> states;
    std::vector<std::uint8_t> types;
    std::vector<std::uint64_t> costs;
    std::vector<int> heights;
    const char* failure = "the property list is malformed";

    std::uint64_t objectOffset (std::uint64_t index) const noexcept
    {
        return readBigEndian (data + tableStart + index * static_cast<std::uint64_t> (offsetSize), offsetSize);
    }

    std::uint64_t readRef (std::uint64_t position) const noexcept
    {
        return readBigEndian (data + position, refSize);
    }

    bool fail (const char* reason) noexcept
    {
        failure = reason;
        return false;
    }

    // Reads an object's header and checks that its contents lie before the offset table.
    bool parseObject (std::uint64_t offset, Object& object)
    {
        const auto marker = data[offset];
        object.type = marker >> 4;
        std::uint64_t count = marker & 0x0f;
        std::uint64_t position = offset + 1;

        auto fits = [this, &position] (std::uint64_t bytes) { return bytes <= tableStart - position; };

        switch (object.type)
        {
            case 0x0:  // only false and true: libplist has no null and fill
                return (marker == 0x08 || marker == 0x09) || fail ("unsupported property list object");

            case 0x1:  // integers of 1, 2, 4 or 8 bytes; 16-byte ones do not fit a long long
                return (count <= 3 && fits (1ull << count)) || fail ("invalid property list integer");

            case 0x2:  // reals of 4 or 8 bytes
                return ((count == 2 || count == 3) && fits (1ull << count)) || fail ("invalid property list real");

            case 0x3:
                return (marker == 0x33 && fits (8)) || fail ("invalid property list date");

            case 0x8:  // UIDs are 32-bit, in 1 to 4 bytes
                return (count <= 3 && fits (count + 1)) || fail ("invalid property list UID");

            case 0x4: case 0x5: case 0x6: case 0xa: case 0xd:
                break;

            default:
                return fail ("unsupported property list object");
        }

        if (count == 0x0f)
        {
            // A long count follows as an integer object of 1, 2, 4 or 8 bytes.
            if (! fits (1))
                return fail ("truncated property list object");

            const auto countMarker = data[position++];
            const int countSize = 1 << (countMarker & 0x0f);
            if ((countMarker & 0xf0) != 0x10 || countSize > 8 || ! fits (static_cast<std::uint64_t> (countSize)))
                return fail ("invalid property list object count");

            count = readBigEndian (data + position, countSize);
            position += static_cast<std::uint64_t> (countSize);
        }

        // Counts are bounded by the file size before any multiplication.
        if (count > tableStart)
            return fail ("truncated property list object");

        switch (object.type)
        {
            case 0x4:
                object.payload = count;
                return fits (count) || fail ("truncated property list data");

            case 0x5:
            {
                if (! fits (count))
                    return fail ("truncated property list string");

                // ASCII only, and no NUL, which libplist would silently cut the string at.
                for (std::uint64_t i = 0; i < count; ++i)
                    if (data[position + i] == 0 || data[position + i] >= 0x80)
                        return fail ("invalid property list string");

                object.payload = count + 1;
                return true;
            }

            case 0x6:
            {
                // Empty strings are always ASCII; libplist cannot read an empty UTF-16 one.
                if (count == 0)
                    return fail ("invalid property list string");

                if (! fits (count * 2))
                    return fail ("truncated property list string");

                for (std::uint64_t i = 0; i < count; ++i)
                {
                    const auto unit = readBigEndian (data + position + 2 * i, 2);
                    const bool lead = unit >= 0xd800 && unit <= 0xdbff;
                    const bool trail = unit >= 0xdc00 && unit <= 0xdfff;

                    if (unit == 0 || trail)
                        return fail ("invalid property list string");

                    if (lead)
                    {
                        if (i + 1 >= count)
                            return fail ("invalid property list string");

                        const auto next = readBigEndian (data + position + 2 * (i + 1), 2);
                        if (next < 0xdc00 || next > 0xdfff)
                            return fail ("invalid property list string");

                        ++i;
                    }
                }

                object.payload = 4 * (count + 1);
                return true;
            }

            case 0xa:
            case 0xd:
            {
                const auto refCount = object.type == 0xd ? count * 2 : count;
                if (! fits (refCount * static_cast<std::uint64_t> (refSize)))
                    return fail ("truncated property list container");

                object.refsStart = position;
                object.refCount = refCount;
                object.keyCount = object.type == 0xd ? count : 0;
                return true;
            }

            default:
                return fail ("unsupported property list object");
        }
    }

    // Depth-first walk of what libplist will build. The recursion is bounded by maxNesting, which
    // also stops reference cycles; costs are memoised so shared objects are walked once.
    bool visit (std::uint64_t index, int level)
    {
        if (level > maxNesting)
            return fail ("the property list nests too deeply");

        if (states[index] == State::done)
            return level + heights[index] - 1 <= maxNesting || fail ("the property list nests too deeply");

        if (states[index] == State::inProgress)
            return fail ("the property list refers to itself");

        states[index] = State::inProgress;

        Object object;
        if (! parseObject (objectOffset (index), object))
            return false;

        std::uint64_t cost = nodeCost + object.payload;
        int height = 1;

        for (std::uint64_t i = 0; i < object.refCount; ++i)
        {
            const auto child = readRef (object.refsStart + i * static_cast<std::uint64_t> (refSize));
            if (child >= numObjects)
                return fail ("a property list reference is out of range");

            if (! visit (child, level + 1))
                return false;

            if (i < object.keyCount && types[child] != 0x5 && types[child] != 0x6)
                return fail ("a property list dictionary key is not a string");

            cost += costs[child];
            height = std::max (height, heights[child] + 1);

            if (cost > maxDecodedCost)
                return fail ("the archive would decode to too much data");
        }

        states[index] = State::done;
        types[index] = object.type;
        costs[index] = cost;
        heights[index] = height;
        return true;
    }
};

//==============================================================================
struct PlistDeleter
{
    void operator() (void* node) const noexcept { plist_free (node); }
};

using PlistPtr = std::unique_ptr<void, PlistDeleter>;

bool isType (plist_t node, plist_type type) noexcept
{
    return node != nullptr && plist_get_node_type (node) == type;
}

bool getString (plist_t node, NSString& result)
{
    if (! isType (node, PLIST_STRING))
        return false;

    char* text = nullptr;
    plist_get_string_val (node, &text);
    if (text == nullptr)
        return false;

    result = text;
    std::free (text);
    return true;
}

bool isString (plist_t node, const char* expected)
{
    NSString text;
    return getString (node, text) && text == expected;
}

// An array's items in one pass (indexing each one would walk the list every time).
std::vector<plist_t> itemsOf (plist_t array)
{
    std::vector<plist_t> items;
    plist_array_iter rawIter = nullptr;
    plist_array_new_iter (array, &rawIter);
    std::unique_ptr<void, decltype (&std::free)> iter (rawIter, &std::free);

    if (iter != nullptr)
    {
        for (plist_t item = nullptr;;)
        {
            plist_array_next_item (array, iter.get(), &item);
            if (item == nullptr)
                break;
            items.push_back (item);
        }
    }

    return items;
}

// Reads an archive from the tree libplist built. The objects are only ever followed a bounded
// number of references deep from the root (to keys, values, classes, and one level of inner
// dictionaries), so cycles between them cannot trap us.
class ArchiveReader
{
public:
    explicit ArchiveReader (plist_t topLevel) : top (topLevel) {}

    std::shared_ptr<NSDictionary> read()
    {
        if (! isType (top, PLIST_DICT))
            return refuse ("the archive is not a dictionary");

        if (! isString (plist_dict_get_item (top, "$archiver"), archiverName))
            return refuse ("the archive was not written by NSKeyedArchiver");

        auto* version = plist_dict_get_item (top, "$version");
        std::uint64_t versionValue = 0;
        if (! isType (version, PLIST_UINT))
            return refuse ("the archive has no version");

        plist_get_uint_val (version, &versionValue);
        if (versionValue != archiveVersion)
            return refuse ("the archive version is not supported");

        auto* objectArray = plist_dict_get_item (top, "$objects");
        if (! isType (objectArray, PLIST_ARRAY))
            return refuse ("the archive has no object table");

        objects = itemsOf (objectArray);
        if (objects.empty() || ! isString (objects[0], "$null"))
            return refuse ("the archive object table does not start with $null");

        auto* topEntries = plist_dict_get_item (top, "$top");
        if (! isType (topEntries, PLIST_DICT))
            return refuse ("the archive has no $top");

        std::uint64_t rootIndex = 0;
        if (! getReference (plist_dict_get_item (topEntries, "root"), rootIndex))
            return refuse ("the archive has no valid root reference");

        auto* root = objects[rootIndex];
        if (! isType (root, PLIST_DICT))
            return refuse ("the archive root is not an object");

        if (! hasDictionaryClass (root))
            return refuse ("the archive root is not a dictionary");

        innerDictionaries.insert (rootIndex);
        return readEntries (root, 1);
    }

    NSString reason;

private:
    plist_t top;
    std::vector<plist_t> objects;
    std::size_t entriesRead = 0;
    std::set<std::uint64_t> innerDictionaries;   // the root and every inner one read so far

    std::shared_ptr<NSDictionary> refuse (const char* why)
    {
        reason = why;
        return nullptr;
    }

    // A UID naming an entry of $objects other than $null.
    bool getReference (plist_t node, std::uint64_t& index) const
    {
        if (! isType (node, PLIST_UID))
            return false;

        plist_get_uid_val (node, &index);
        return index != 0 && index < objects.size();
    }

    bool hasDictionaryClass (plist_t object) const
    {
        std::uint64_t classIndex = 0;
        if (! getReference (plist_dict_get_item (object, "$class"), classIndex))
            return false;

        auto* record = objects[classIndex];
        if (! isType (record, PLIST_DICT))
            return false;

        NSString className;
        if (! getString (plist_dict_get_item (record, "$classname"), className)
             || (className != "NSDictionary" && className != "NSMutableDictionary"))
            return false;

        // The class chain must agree that this is a dictionary.
        auto* classes = plist_dict_get_item (record, "$classes");
        if (! isType (classes, PLIST_ARRAY))
            return false;

        for (auto* item : itemsOf (classes))
            if (isString (item, "NSDictionary"))
                return true;

        return false;
    }

    bool collectReferences (plist_t array, std::vector<std::uint64_t>& indices) const
    {
        if (! isType (array, PLIST_ARRAY))
            return false;

        for (auto* item : itemsOf (array))
        {
            std::uint64_t index = 0;
            if (! getReference (item, index))
                return false;
            indices.push_back (index);
        }

        return true;
    }

    static std::shared_ptr<NSNumber> makeNumber (plist_t value)
    {
        switch (plist_get_node_type (value))
        {
            case PLIST_REAL:
            {
                // 4-byte reals arrive widened to double; the value is exact either way.
                double real = 0;
                plist_get_real_val (value, &real);
                return NSNumber::numberWithDouble (real);
            }

            case PLIST_UINT:
            {
                // 8-byte integers are signed in the format.
                std::uint64_t bits = 0;
                plist_get_uint_val (value, &bits);
                long long integer = 0;
                std::memcpy (&integer, &bits, sizeof (integer));
                return NSNumber::numberWithLongLong (integer);
            }

            case PLIST_BOOLEAN:
            {
                std::uint8_t flag = 0;
                plist_get_bool_val (value, &flag);
                return NSNumber::numberWithBool (flag != 0);
            }

            default:
                return nullptr;
        }
    }

    std::shared_ptr<NSDictionary> readEntries (plist_t root, int depth)
    {
        std::vector<std::uint64_t> keyIndices, valueIndices;

        if (! collectReferences (plist_dict_get_item (root, "NS.keys"), keyIndices)
             || ! collectReferences (plist_dict_get_item (root, "NS.objects"), valueIndices))
            return refuse ("the dictionary's keys or values are not valid references");

        if (keyIndices.size() != valueIndices.size())
            return refuse ("the dictionary has different numbers of keys and values");

        auto result = NSMutableDictionary::dictionary();
        std::set<NSString> seen;

        for (std::size_t i = 0; i < keyIndices.size(); ++i)
        {
            NSString key;
            if (! getString (objects[keyIndices[i]], key))
                return refuse ("a dictionary key is not a string");

            if (! seen.insert (key).second)
                return refuse ("a dictionary key appears twice");

            if (++entriesRead > maxEntriesRead)
                return refuse ("the archive holds too many entries");

            auto* value = objects[valueIndices[i]];

            if (auto number = makeNumber (value))
            {
                result->setObject (std::move (number), key);
                continue;
            }

            // An inner dictionary is read as strictly as the root; deeper ones, and values other
            // than numbers and dictionaries (strings, arrays, data), are outside what we store,
            // so they are left out rather than refusing an otherwise valid archive.
            if (depth < maxDictionaryDepth && isType (value, PLIST_DICT) && hasDictionaryClass (value))
            {
                // An archiver writes each inner dictionary once: one met again (or the root) is
                // left out, so no reference is read twice and no cycle is followed.
                if (! innerDictionaries.insert (valueIndices[i]).second)
                    continue;

                auto inner = readEntries (value, depth + 1);
                if (inner == nullptr)
                    return nullptr;
                result->setObject (std::move (inner), key);
            }
        }

        return result;
    }
};

//==============================================================================
// Writes a binary property list whose objects are listed up front and referenced by index.
class BinaryPlistWriter
{
public:
    using Ref = std::uint64_t;

    Ref addString (const NSString& utf8Text)
    {
        bool ascii = true;
        for (auto c : utf8Text)
            ascii = ascii && static_cast<std::uint8_t> (c) < 0x80;

        Object object;
        if (ascii)
        {
            appendMarker (object.head, 0x50, utf8Text.size());
            object.head.insert (object.head.end(), utf8Text.begin(), utf8Text.end());
        }
        else
        {
            const auto units = utf8ToUtf16 (utf8Text);
            appendMarker (object.head, 0x60, units.size());
            for (auto unit : units)
                appendBigEndian (object.head, unit, 2);
        }
        return add (std::move (object));
    }

    Ref addInteger (long long value)
    {
        Object object;
        appendInteger (object.head, value);
        return add (std::move (object));
    }

    Ref addReal (double value)
    {
        Object object;
        std::uint64_t bits = 0;
        std::memcpy (&bits, &value, sizeof (bits));
        object.head.push_back (0x23);
        appendBigEndian (object.head, bits, 8);
        return add (std::move (object));
    }

    Ref addBoolean (bool value)
    {
        Object object;
        object.head.push_back (value ? 0x09 : 0x08);
        return add (std::move (object));
    }

    Ref addUid (std::uint64_t value)
    {
        Object object;
        const auto size = bytesNeeded (value);
        object.head.push_back (static_cast<std::uint8_t> (0x80 | (size - 1)));
        appendBigEndian (object.head, value, size);
        return add (std::move (object));
    }

    Ref addArray (std::vector<Ref> items)
    {
        Object object;
        appendMarker (object.head, 0xa0, items.size());
        object.refs = std::move (items);
        return add (std::move (object));
    }

    Ref addDictionary (const std::vector<std::pair<Ref, Ref>>& entries)
    {
        Object object;
        appendMarker (object.head, 0xd0, entries.size());
        for (auto& entry : entries) object.refs.push_back (entry.first);
        for (auto& entry : entries) object.refs.push_back (entry.second);
        return add (std::move (object));
    }

    std::vector<std::uint8_t> finish (Ref topObject) const
    {
        const int refSize = bytesNeeded (objects.size());
        std::vector<std::uint8_t> out { 'b', 'p', 'l', 'i', 's', 't', '0', '0' };
        std::vector<std::uint64_t> offsets;
        offsets.reserve (objects.size());

        for (auto& object : objects)
        {
            offsets.push_back (out.size());
            out.insert (out.end(), object.head.begin(), object.head.end());
            for (auto ref : object.refs)
                appendBigEndian (out, ref, refSize);
        }

        const std::uint64_t tableStart = out.size();
        const int offsetSize = bytesNeeded (tableStart);
        for (auto offset : offsets)
            appendBigEndian (out, offset, offsetSize);

        out.insert (out.end(), 6, 0);
        out.push_back (static_cast<std::uint8_t> (offsetSize));
        out.push_back (static_cast<std::uint8_t> (refSize));
        appendBigEndian (out, objects.size(), 8);
        appendBigEndian (out, topObject, 8);
        appendBigEndian (out, tableStart, 8);
        return out;
    }

private:
    struct Object
    {
        std::vector<std::uint8_t> head;  // marker, count and any scalar payload
        std::vector<Ref> refs;           // containers' references, sized when the file is written
    };

    std::vector<Object> objects;

    Ref add (Object object)
    {
        objects.push_back (std::move (object));
        return objects.size() - 1;
    }

    static void appendInteger (std::vector<std::uint8_t>& out, long long value)
    {
        // Negative integers take all 8 bytes: only the 8-byte form is signed.
        const auto bits = static_cast<std::uint64_t> (value);
        const int size = value < 0 ? 8 : bytesNeeded (bits);
        out.push_back (static_cast<std::uint8_t> (0x10 | (size == 1 ? 0 : size == 2 ? 1 : size == 4 ? 2 : 3)));
        appendBigEndian (out, bits, size);
    }

    static void appendMarker (std::vector<std::uint8_t>& out, std::uint8_t type, std::size_t count)
    {
        if (count < 0x0f)
        {
            out.push_back (static_cast<std::uint8_t> (type | count));
            return;
        }

        out.push_back (static_cast<std::uint8_t> (type | 0x0f));
        appendInteger (out, static_cast<long long> (count));
    }
};
//==============================================================================
// The $objects table of an archive, in the order the archiver meets the objects: $null, then each
// dictionary followed by its keys and values (inner dictionaries in place), and one class record.
class ArchiveLayout
{
public:
    struct Item
    {
        enum class Kind { string, number, dictionary, classRecord };
        Kind kind = Kind::string;
        NSString text;
        std::shared_ptr<NSNumber> number;
        std::vector<std::uint64_t> keys, values;
        std::uint64_t classUid = 0;

        static Item of (Kind kind, NSString text = {})
        {
            Item item;
            item.kind = kind;
            item.text = std::move (text);
            return item;
        }
    };

    ArchiveLayout() { items.push_back (Item::of (Item::Kind::string, "$null")); }

    // The dictionary's UID, or 0 with `problem` set.
    std::uint64_t addDictionary (const NSDictionary& dictionary, int depth, NSString& problem)
    {
        if (depth > maxDictionaryDepth)
        {
            problem = "Dictionaries nest too deeply to be archived.";
            return 0;
        }

        const std::uint64_t uid = items.size();
        items.push_back (Item::of (Item::Kind::dictionary));

        std::vector<std::uint64_t> keys, values;

        for (auto& entry : dictionary.allEntries())
        {
            if (! isValidUtf8 (entry.first))
            {
                problem = "A dictionary key is not valid UTF-8 text.";
                return 0;
            }
            keys.push_back (add (Item::of (Item::Kind::string, entry.first)));
        }

        for (auto& entry : dictionary.allEntries())
        {
            if (auto number = std::dynamic_pointer_cast<NSNumber> (entry.second))
            {
                auto item = Item::of (Item::Kind::number);
                item.number = std::move (number);
                values.push_back (add (std::move (item)));
            }
            else if (auto inner = std::dynamic_pointer_cast<NSDictionary> (entry.second))
            {
                const auto innerUid = addDictionary (*inner, depth + 1, problem);
                if (innerUid == 0)
                    return 0;
                values.push_back (innerUid);
            }
            else
            {
                problem = "The value for key \"" + entry.first + "\" is not a number or a dictionary.";
                return 0;
            }
        }

        if (classUid == 0)
            classUid = add (Item::of (Item::Kind::classRecord));

        auto& item = items[uid];
        item.keys = std::move (keys);
        item.values = std::move (values);
        item.classUid = classUid;
        return uid;
    }

    std::vector<Item> items;

private:
    std::uint64_t classUid = 0;

    std::uint64_t add (Item item)
    {
        items.push_back (std::move (item));
        return items.size() - 1;
    }
};

std::shared_ptr<NSData> archiveDictionary (const std::shared_ptr<NSObject>& rootObject, std::shared_ptr<NSError>* error)
{
    auto dictionary = std::dynamic_pointer_cast<NSDictionary> (rootObject);
    if (dictionary == nullptr)
    {
        setError (error, archivingErrorCode, "Only dictionaries can be archived.");
        return nullptr;
    }

    ArchiveLayout layout;
    NSString problem;
    if (layout.addDictionary (*dictionary, 1, problem) == 0)
    {
        setError (error, archivingErrorCode, problem);
        return nullptr;
    }

    BinaryPlistWriter writer;
    std::vector<BinaryPlistWriter::Ref> objects;

    for (const auto& item : layout.items)
    {
        using Kind = ArchiveLayout::Item::Kind;

        switch (item.kind)
        {
            case Kind::string:
                objects.push_back (writer.addString (item.text));
                break;

            case Kind::number:
            {
                const auto& number = *item.number;
                switch (number.kind())
                {
                    // A float widens to double exactly, so 8 bytes hold its value bit for bit.
                    case NSNumber::Kind::float32: objects.push_back (writer.addReal (static_cast<double> (number.floatValue()))); break;
                    case NSNumber::Kind::float64: objects.push_back (writer.addReal (number.doubleValue())); break;
                    case NSNumber::Kind::integer: objects.push_back (writer.addInteger (number.longLongValue())); break;
                    case NSNumber::Kind::boolean: objects.push_back (writer.addBoolean (number.longLongValue() != 0)); break;
                }
                break;
            }

            case Kind::dictionary:
            {
                std::vector<BinaryPlistWriter::Ref> keyUids, valueUids;
                for (auto key : item.keys)     keyUids.push_back (writer.addUid (key));
                for (auto value : item.values) valueUids.push_back (writer.addUid (value));

                objects.push_back (writer.addDictionary ({ { writer.addString ("NS.keys"),    writer.addArray (std::move (keyUids)) },
                                                           { writer.addString ("NS.objects"), writer.addArray (std::move (valueUids)) },
                                                           { writer.addString ("$class"),     writer.addUid (item.classUid) } }));
                break;
            }

            case Kind::classRecord:
            {
                const auto classNames = writer.addArray ({ writer.addString ("NSMutableDictionary"),
                                                           writer.addString ("NSDictionary"),
                                                           writer.addString ("NSObject") });
                objects.push_back (writer.addDictionary ({ { writer.addString ("$classname"), writer.addString ("NSMutableDictionary") },
                                                           { writer.addString ("$classes"), classNames } }));
                break;
            }
        }
    }

    const auto topEntries = writer.addDictionary ({ { writer.addString ("root"), writer.addUid (1) } });
    const auto top = writer.addDictionary ({ { writer.addString ("$version"),  writer.addInteger (static_cast<long long> (archiveVersion)) },
                                             { writer.addString ("$archiver"), writer.addString (archiverName) },
                                             { writer.addString ("$top"),      topEntries },
                                             { writer.addString ("$objects"),  writer.addArray (std::move (objects)) } });

    const auto bytes = writer.finish (top);

    // Never write what the reader would refuse.
    if (BinaryPlistCheck (bytes.data(), bytes.size()).run() != nullptr)
    {
        setError (error, archivingErrorCode, "The dictionary is too large to archive.");
        return nullptr;
    }

    return NSData::dataWithBytes (bytes.data(), bytes.size());
}

std::shared_ptr<NSDictionary> unarchiveDictionary (const std::shared_ptr<NSData>& data, std::shared_ptr<NSError>* error)
{
    auto refuse = [error] (const NSString& why) -> std::shared_ptr<NSDictionary>
    {
        setError (error, decodingErrorCode, "The data couldn't be read because it isn't in the correct format: " + why + ".");
        return nullptr;
    };

    if (data == nullptr)
        return refuse ("there is no data");

    const auto* bytes = static_cast<const std::uint8_t*> (data->bytes());
    const auto size = static_cast<std::size_t> (data->length());

    if (auto* reason = BinaryPlistCheck (bytes, size).run())
        return refuse (reason);

    plist_t parsed = nullptr;
    plist_from_bin (reinterpret_cast<const char*> (bytes), static_cast<std::uint32_t> (size), &parsed);
    PlistPtr tree (parsed);

    if (tree == nullptr)
        return refuse ("the property list could not be parsed");

    ArchiveReader reader (tree.get());
    auto result = reader.read();
    if (result == nullptr)
        return refuse (reader.reason);

    return result;
}
} // namespace

//==============================================================================
// Allocation failure is the one exception possible in here; it becomes an error like any other.
std::shared_ptr<NSData> NSKeyedArchiver::archivedDataWithRootObject (const std::shared_ptr<NSObject>& rootObject,
                                                                     bool /*requiringSecureCoding*/,
                                                                     std::shared_ptr<NSError>* error)
{
    // Only numbers and dictionaries are ever written, which is secure coding whether or not it was
    // asked for.
    try
    {
        return archiveDictionary (rootObject, error);
    }
    catch (const std::exception&)
    {
        setError (error, archivingErrorCode, "There was not enough memory to archive the dictionary.");
        return nullptr;
    }
}

template <>
std::shared_ptr<NSDictionary> NSKeyedUnarchiver::unarchivedObjectOfClass<NSDictionary> (const std::shared_ptr<NSData>& data,
                                                                                       std::shared_ptr<NSError>* error)
{
    try
    {
        return unarchiveDictionary (data, error);
    }
    catch (const std::exception&)
    {
        setError (error, decodingErrorCode, "There was not enough memory to read the archive.");
        return nullptr;
    }
}
