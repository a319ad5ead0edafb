// What a DAW sees when it loads the built Lyrebend.vst3: the factory, the classes, the buses, the
// parameters, the units, the saved state and the audio, judged through a JUCE-free VST3 host.
#include "Vst3Client.h"

#include "pluginterfaces/vst/ivstcomponent.h"
#include "pluginterfaces/vst/ivsteditcontroller.h"

#include <gtest/gtest.h>

#if LYREBEND_JUCE_MAJOR >= 8
 #include "public.sdk/source/vst/moduleinfo/moduleinfoparser.h"
#endif

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#ifndef LYREBEND_VST3_BUNDLE
 #error "LYREBEND_VST3_BUNDLE must name the built Lyrebend.vst3"
#endif
#ifndef LYREBEND_JUCE_MAJOR
 #error "LYREBEND_JUCE_MAJOR must give the JUCE major version the bundle was built with"
#endif

namespace
{

using namespace lyrebend::vst3;
using PF = Steinberg::Vst::ParameterInfo;

//==============================================================================
// The ID JUCE gives a parameter: String::hashCode of its string ID, top bit cleared.
std::uint32_t juceParameterId (std::string_view stringId)
{
    std::uint32_t h = 0;

    for (unsigned char c : stringId)   // the IDs are ASCII, so bytes are code points
        h = h * 31u + c;

    return h & 0x7fffffffu;
}

ClassId classId (std::initializer_list<std::uint8_t> bytes)
{
    ClassId out {};
    std::copy (bytes.begin(), bytes.end(), out.begin());
    return out;
}

std::uint32_t bigEndian32 (const std::vector<std::uint8_t>& data, std::size_t offset)
{
    return (std::uint32_t (data[offset]) << 24) | (std::uint32_t (data[offset + 1]) << 16)
         | (std::uint32_t (data[offset + 2]) << 8) | std::uint32_t (data[offset + 3]);
}

std::uint64_t littleEndian64 (const std::vector<std::uint8_t>& data, std::size_t offset)
{
    std::uint64_t v = 0;

    for (int i = 7; i >= 0; --i)
        v = (v << 8) | data[offset + std::size_t (i)];

    return v;
}

std::string ascii (const std::vector<std::uint8_t>& data, std::size_t offset, std::size_t length)
{
    return std::string (data.begin() + std::ptrdiff_t (offset), data.begin() + std::ptrdiff_t (offset + length));
}

const ParameterInfo* findParameter (const std::vector<ParameterInfo>& params, std::uint32_t id)
{
    const auto it = std::find_if (params.begin(), params.end(), [id] (const auto& p) { return p.id == id; });
    return it != params.end() ? &*it : nullptr;
}

constexpr std::uint32_t bypassParameterId = 1652125811;        // 'byps'
constexpr std::uint32_t firstMidiCcParameterId = 1835232512;   // 'mcm\0'
constexpr int midiCcChannels = 16, midiCcPerChannel = 130;
constexpr std::size_t productParameterCount = 144;

const ClassId componentCid = classId ({ 0x56, 0x53, 0x54, 0x4C, 0x42, 0x56, 0x53, 0x6C,
                                        0x79, 0x72, 0x65, 0x62, 0x65, 0x6E, 0x64, 0x00 });
const ClassId controllerCid = classId ({ 0x56, 0x53, 0x45, 0x4C, 0x42, 0x56, 0x53, 0x6C,
                                         0x79, 0x72, 0x65, 0x62, 0x65, 0x6E, 0x64, 0x00 });
const ClassId compatibilityCid = classId ({ 0xAB, 0xCD, 0xEF, 0x01, 0xC0, 0xDE, 0xF0, 0x0D,
                                            0x51, 0x75, 0x6C, 0x74, 0x4C, 0x42, 0x56, 0x53 });

// Where a saved state's parts sit: the VstW header, then the fxBank, then the chunk.
constexpr std::size_t vstwHeaderSize = 16, bankOffset = vstwHeaderSize, bankHeaderSize = 160;
constexpr std::string_view jucePrivateDataId = "JUCEPrivateData";

//==============================================================================
// One loaded, connected instance shared by the tests that only read.
class LyrebendAsSeenByAHost : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        client = std::make_unique<Vst3Client>();

        if (client->load (LYREBEND_VST3_BUNDLE))
            client->instantiate();
    }

    static void TearDownTestSuite() { client.reset(); }

    void SetUp() override
    {
        ASSERT_TRUE (client->isLoaded() && client->isInstantiated())
            << "cannot host " << LYREBEND_VST3_BUNDLE << ": " << client->error();
    }

    static inline std::unique_ptr<Vst3Client> client;
};

TEST_F (LyrebendAsSeenByAHost, FactoryNamesTheCompanyAndIsUnicode)
{
    const auto info = client->factoryInfo();

    EXPECT_EQ (info.vendor, "Quillet");
    EXPECT_EQ (info.url, "https://www.quillet.audio");
    EXPECT_EQ (info.email, "support@quillet.audio");
    EXPECT_EQ (info.flags, 16);   // kUnicode
}

TEST_F (LyrebendAsSeenByAHost, FactoryListsExactlyTheClassesOfThisJuceVersion)
{
    const auto productClass = [] (const char* category, const ClassId& cid)
    {
        return ClassInfo { cid, 2147483647, category, "Lyrebend", 2, "Instrument|Synth", "Quillet", "1.0.0",
                           LYREBEND_JUCE_MAJOR >= 8 ? "VST 3.7.12" : "VST 3.7.2" };
    };

    std::vector<ClassInfo> expected { productClass ("Audio Module Class", componentCid),
                                      productClass ("Component Controller Class", controllerCid) };

    const auto actual = client->classInfos();

    if (LYREBEND_JUCE_MAJOR >= 8)
    {
        // Only these fields of the compatibility class are ours to expect; the rest is JUCE's.
        ASSERT_EQ (actual.size(), 3u);
        EXPECT_EQ (actual[2].category, "Plugin Compatibility Class");
        EXPECT_EQ (actual[2].cid, compatibilityCid);
        EXPECT_EQ (actual[2].classFlags, 0u);
        EXPECT_EQ (actual[2].subCategories, "");
    }
    else
    {
        ASSERT_EQ (actual.size(), 2u);
    }

    for (std::size_t i = 0; i < expected.size(); ++i)
    {
        SCOPED_TRACE ("class " + std::to_string (i));
        EXPECT_EQ (actual[i].category, expected[i].category);
        EXPECT_EQ (actual[i].name, expected[i].name);
        EXPECT_EQ (actual[i].vendor, expected[i].vendor);
        EXPECT_EQ (actual[i].version, expected[i].version);
        EXPECT_EQ (actual[i].sdkVersion, expected[i].sdkVersion);
        EXPECT_EQ (actual[i].classFlags, expected[i].classFlags);
        EXPECT_EQ (actual[i].subCategories, expected[i].subCategories);
        EXPECT_EQ (actual[i].cardinality, expected[i].cardinality);
        EXPECT_EQ (actual[i].cid, expected[i].cid);
    }
}

TEST_F (LyrebendAsSeenByAHost, UnicodeClassInfosSayTheSameAsTheAsciiOnes)
{
    const auto ascii = client->classInfos();
    const auto unicode = client->unicodeClassInfos();

    ASSERT_FALSE (unicode.empty()) << "no IPluginFactory3";
    EXPECT_TRUE (unicode == ascii);
}

TEST_F (LyrebendAsSeenByAHost, CompatibilityClassMatchesTheJuceVersion)
{
    std::string json;

    if (LYREBEND_JUCE_MAJOR >= 8)
    {
        ASSERT_TRUE (client->compatibilityJson (compatibilityCid, json)) << client->error();
        json.erase (std::remove_if (json.begin(), json.end(), [] (unsigned char c) { return std::isspace (c); }),
                    json.end());
        EXPECT_EQ (json, "[]");
    }
    else
    {
        const auto classes = client->classInfos();
        EXPECT_TRUE (std::none_of (classes.begin(), classes.end(),
                                   [] (const auto& c) { return c.category == "Plugin Compatibility Class"; }));
        EXPECT_FALSE (client->compatibilityJson (compatibilityCid, json));
    }
}

//==============================================================================
// What a host reads from the bundle before loading it: the module information JUCE 8 writes at
// build time, read with the VST3 SDK's own parser. JUCE 7 writes none.
#if LYREBEND_JUCE_MAJOR >= 8
std::string hex (const ClassId& cid)
{
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;

    for (auto b : cid)
    {
        out += digits[b >> 4];
        out += digits[b & 0xf];
    }

    return out;
}
#endif

TEST_F (LyrebendAsSeenByAHost, ModuleInformationInTheBundleMatchesTheFactory)
{
    const auto path = std::filesystem::path (LYREBEND_VST3_BUNDLE) / "Contents" / "Resources" / "moduleinfo.json";

   #if LYREBEND_JUCE_MAJOR >= 8
    std::ifstream file (path);
    ASSERT_TRUE (file) << "no " << path;
    const std::string text { std::istreambuf_iterator<char> (file), std::istreambuf_iterator<char>() };

    std::ostringstream parseErrors;
    const auto info = Steinberg::ModuleInfoLib::parseJson (text, &parseErrors);
    ASSERT_TRUE (info.has_value()) << parseErrors.str();

    EXPECT_EQ (info->name, "Lyrebend");
    EXPECT_EQ (info->version, "1.0.0");
    EXPECT_EQ (info->factoryInfo.vendor, "Quillet");
    EXPECT_EQ (info->factoryInfo.url, "https://www.quillet.audio");
    EXPECT_EQ (info->factoryInfo.email, "support@quillet.audio");
    EXPECT_EQ (info->factoryInfo.flags, 16);   // kUnicode
    EXPECT_TRUE (info->compatibility.empty());

    struct Row { ClassId cid; const char* category; std::uint32_t flags; std::vector<std::string> subCategories; };
    const Row rows[] = {
        { componentCid,     "Audio Module Class",         2, { "Instrument", "Synth" } },
        { controllerCid,    "Component Controller Class", 2, { "Instrument", "Synth" } },
        { compatibilityCid, "Plugin Compatibility Class", 0, {} },
    };

    ASSERT_EQ (info->classes.size(), std::size (rows));
    const auto loaded = client->classInfos();
    ASSERT_EQ (loaded.size(), std::size (rows));

    for (std::size_t i = 0; i < std::size (rows); ++i)
    {
        const auto& written = info->classes[i];
        SCOPED_TRACE ("class " + std::to_string (i) + " " + written.category);

        EXPECT_EQ (written.cid, hex (rows[i].cid));
        EXPECT_EQ (written.category, rows[i].category);
        EXPECT_EQ (written.name, "Lyrebend");
        EXPECT_EQ (written.vendor, "Quillet");
        EXPECT_EQ (written.version, "1.0.0");
        EXPECT_EQ (written.sdkVersion, "VST 3.7.12");
        EXPECT_EQ (written.flags, rows[i].flags);
        EXPECT_EQ (written.subCategories, rows[i].subCategories);
        EXPECT_EQ (written.cardinality, 2147483647);

        // A host that trusts the file sees what one that loads the bundle sees.
        const auto& live = loaded[i];
        std::string joinedSubCategories;
        for (const auto& sub : written.subCategories)
            joinedSubCategories += (joinedSubCategories.empty() ? "" : "|") + sub;

        EXPECT_EQ (written.cid, hex (live.cid));
        EXPECT_EQ (written.category, live.category);
        EXPECT_EQ (written.name, live.name);
        EXPECT_EQ (written.vendor, live.vendor);
        EXPECT_EQ (written.version, live.version);
        EXPECT_EQ (written.sdkVersion, live.sdkVersion);
        EXPECT_EQ (written.flags, live.classFlags);
        EXPECT_EQ (written.cardinality, live.cardinality);
        EXPECT_EQ (joinedSubCategories, live.subCategories);
    }
   #else
    EXPECT_FALSE (std::filesystem::exists (path)) << "JUCE 7 writes no module information";
   #endif
}

TEST_F (LyrebendAsSeenByAHost, ComponentNamesTheControllerClass)
{
    EXPECT_EQ (client->controllerClassId(), controllerCid);
}

TEST_F (LyrebendAsSeenByAHost, BusesAreOneStereoPairAndOneSixteenChannelMidiPortEachWay)
{
    struct Row { MediaType type; Direction dir; const char* name; std::int32_t channels; };
    const Row rows[] = {
        { MediaType::audio, Direction::input,  "Input",       2 },
        { MediaType::audio, Direction::output, "Output",      2 },
        { MediaType::event, Direction::input,  "MIDI Input",  16 },
        { MediaType::event, Direction::output, "MIDI Output", 16 },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        const auto buses = client->buses (row.type, row.dir);

        ASSERT_EQ (buses.size(), 1u);
        EXPECT_EQ (buses[0].name, row.name);
        EXPECT_EQ (buses[0].channelCount, row.channels);
        EXPECT_EQ (buses[0].busType, Steinberg::Vst::kMain);
        EXPECT_EQ (buses[0].flags & Steinberg::Vst::BusInfo::kDefaultActive, Steinberg::Vst::BusInfo::kDefaultActive);
    }
}

//==============================================================================
// The product's parameters in host order.
struct ProductParameter
{
    std::string stringId, title;
    bool automatable = true;
    std::optional<std::int32_t> stepCount;   // exact, where the product fixes it
    bool discrete = false;                   // a choice of unspecified size: some steps
};

std::vector<ProductParameter> productParameterTable()
{
    std::vector<ProductParameter> table {
        { "lyrebendVersion", "Lyrebend Version",    false, {}, false },
        { "programNumber",   "Program Number",      true,  {}, false },
        { "setlistNumber",   "Setlist Number",      true,  {}, false },
        { "playMode",        "Play Mode",           true,  3,  true  },
        { "glissMode",       "Gliss Mode",          true,  {}, true  },
        { "finalVolume",     "Preset Final Volume", true,  {}, false },
        { "connectMode",     "Connect Mode",        true,  {}, false },
    };

    for (int i = 7; i <= 15; ++i)
        table.push_back ({ "reserved" + std::to_string (i), "Reserved", false, {}, false });

    for (int i = 1; i <= 128; ++i)
        table.push_back ({ "userParam" + std::to_string (i), "User Param " + std::to_string (i), true, {}, false });

    return table;
}

TEST_F (LyrebendAsSeenByAHost, ProductParametersComeFirstWithHashedIdsTitlesAndAutomation)
{
    const auto params = client->parameters();
    const auto table = productParameterTable();
    ASSERT_EQ (table.size(), productParameterCount);
    ASSERT_GE (params.size(), table.size());

    for (std::size_t i = 0; i < table.size(); ++i)
    {
        const auto& want = table[i];
        const auto& got = params[i];
        SCOPED_TRACE ("index " + std::to_string (i) + " " + want.stringId);

        EXPECT_EQ (got.id, juceParameterId (want.stringId));
        EXPECT_EQ (got.title, want.title);
        EXPECT_EQ ((got.flags & PF::kCanAutomate) != 0, want.automatable);
        EXPECT_EQ (got.flags & (PF::kIsBypass | PF::kIsProgramChange | PF::kIsReadOnly | PF::kIsHidden), 0);
        EXPECT_EQ (got.unitId, 0);
        EXPECT_GE (got.defaultNormalizedValue, 0.0);
        EXPECT_LE (got.defaultNormalizedValue, 1.0);

        if (want.stepCount)
        {
            EXPECT_EQ (got.stepCount, *want.stepCount);
        }
        else if (want.discrete)
        {
            EXPECT_GT (got.stepCount, 0);
        }
    }
}

TEST_F (LyrebendAsSeenByAHost, SetlistNumberIsFoundUnderItsHashedId)
{
    const auto params = client->parameters();
    const auto* setlist = findParameter (params, juceParameterId ("setlistNumber"));

    ASSERT_NE (setlist, nullptr);
    EXPECT_EQ (setlist->title, "Setlist Number");
}

TEST_F (LyrebendAsSeenByAHost, WrapperAddsOnlyBypassAndMidiCcParameters)
{
    const auto params = client->parameters();

    EXPECT_EQ (params.size(), productParameterCount + 1 + std::size_t (midiCcChannels * midiCcPerChannel));

    std::set<std::uint32_t> ids;
    for (const auto& p : params)
        ids.insert (p.id);
    EXPECT_EQ (ids.size(), params.size()) << "parameter IDs repeat";

    const auto* bypass = findParameter (params, bypassParameterId);
    ASSERT_NE (bypass, nullptr);
    EXPECT_EQ (bypass->title, "Bypass");
    EXPECT_NE (bypass->flags & PF::kIsBypass, 0);
    EXPECT_EQ (std::count_if (params.begin(), params.end(), [] (const auto& p) { return (p.flags & PF::kIsBypass) != 0; }), 1);

    EXPECT_TRUE (std::none_of (params.begin(), params.end(), [] (const auto& p)
                               { return p.title == "Program" || (p.flags & PF::kIsProgramChange) != 0; }));

    // Channel-major: channel c, controller n has ID first + c * 130 + n.
    int missing = 0;

    for (int c = 0; c < midiCcChannels; ++c)
    {
        for (int n = 0; n < midiCcPerChannel; ++n)
        {
            const auto id = firstMidiCcParameterId + std::uint32_t (c * midiCcPerChannel + n);
            const auto* cc = findParameter (params, id);

            if (cc == nullptr)
            {
                ++missing;
                continue;
            }

            const auto title = "MIDI CC " + std::to_string (c) + "|" + std::to_string (n);
            EXPECT_EQ (cc->title, title) << "ID " << id;
        }
    }

    EXPECT_EQ (missing, 0);
}

TEST_F (LyrebendAsSeenByAHost, UnitsAreTheRootUnitWithOneUnnamedFactoryPreset)
{
    const auto units = client->units();
    ASSERT_EQ (units.size(), 1u);
    EXPECT_EQ (units[0].id, 0);
    EXPECT_EQ (units[0].parentUnitId, -1);
    EXPECT_EQ (units[0].name, "Root Unit");
    EXPECT_EQ (units[0].programListId, 1886548852);   // 'prst'

    const auto lists = client->programLists();
    ASSERT_EQ (lists.size(), 1u);
    EXPECT_EQ (lists[0].id, 1886548852);
    EXPECT_EQ (lists[0].name, "Factory Presets");
    EXPECT_EQ (lists[0].programCount, 1);
    EXPECT_EQ (lists[0].programNames, std::vector<std::string> { "Default" }) << "a program without a name fails Steinberg's validator";
}

//==============================================================================
// A fresh instance per test, for tests that change it.
class FreshLyrebend : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE (open (client)) << client.error(); }

    static bool open (Vst3Client& c) { return c.load (LYREBEND_VST3_BUNDLE) && c.instantiate(); }

    static std::vector<std::uint8_t> stateOf (Vst3Client& c)
    {
        std::vector<std::uint8_t> state;
        EXPECT_EQ (c.getState (state), resultOk);
        return state;
    }

    static AudioChannels sine (std::size_t channels, std::size_t samples)
    {
        AudioChannels audio (channels, std::vector<float> (samples));

        for (std::size_t c = 0; c < channels; ++c)
            for (std::size_t i = 0; i < samples; ++i)
                audio[c][i] = 0.5f * std::sin (0.05f * float (i + 7 * c) + 0.1f);

        return audio;
    }

    Vst3Client client;
};

TEST_F (FreshLyrebend, SavedStateIsAVstwWrappedFxBankWithJucePrivateDataAndTheHostParameters)
{
    const auto state = stateOf (client);
    ASSERT_GE (state.size(), vstwHeaderSize + bankHeaderSize);

    EXPECT_EQ (ascii (state, 0, 4), "VstW");
    EXPECT_EQ (bigEndian32 (state, 4), 8u);    // header size
    EXPECT_EQ (bigEndian32 (state, 8), 1u);    // version
    EXPECT_EQ (bigEndian32 (state, 12), 0u);   // not bypassed

    const auto chunkSize = state.size() - vstwHeaderSize - bankHeaderSize;
    EXPECT_EQ (ascii (state, bankOffset, 4), "CcnK");
    EXPECT_EQ (bigEndian32 (state, bankOffset + 4), bankHeaderSize - 8 + chunkSize);   // byteSize
    EXPECT_EQ (ascii (state, bankOffset + 8, 4), "FBCh");
    EXPECT_EQ (bigEndian32 (state, bankOffset + 12), 2u);                              // version
    EXPECT_EQ (ascii (state, bankOffset + 16, 4), "LBVS");                             // fxID
    EXPECT_EQ (bigEndian32 (state, bankOffset + 20), 65536u);                          // fxVersion 1.0.0
    // numPrograms: JUCE 8 writes through the SDK's writer, which counts the one program.
    EXPECT_EQ (bigEndian32 (state, bankOffset + 24), LYREBEND_JUCE_MAJOR >= 8 ? 1u : 0u);
    EXPECT_TRUE (std::all_of (state.begin() + std::ptrdiff_t (bankOffset + 28),
                              state.begin() + std::ptrdiff_t (bankOffset + 156), [] (auto b) { return b == 0; }))
        << "the 128 future bytes are not zero";
    EXPECT_EQ (bigEndian32 (state, bankOffset + 156), chunkSize);                      // content.data.size

    // The chunk: processor bytes, an 8-byte zero marker, JUCE's private data, its size, its name.
    const auto chunk = bankOffset + bankHeaderSize;
    const auto idSize = jucePrivateDataId.size();
    ASSERT_GE (chunkSize, 8 + 8 + idSize);
    EXPECT_EQ (ascii (state, state.size() - idSize, idSize), jucePrivateDataId);

    const auto privateSize = littleEndian64 (state, state.size() - idSize - 8);
    ASSERT_LE (privateSize + 8 + 8 + idSize, chunkSize);
    const auto processorSize = chunkSize - idSize - 8 - privateSize - 8;
    EXPECT_EQ (littleEndian64 (state, chunk + processorSize), 0u);

    // No instrument here: the processor's record (a binary keyed archive) keeps the host
    // parameters, and has no program or setlist to keep.
    const auto record = ascii (state, chunk, processorSize);
    std::cout << "[ measured ] record saved without an instrument: " << processorSize << " bytes" << std::endl;
    EXPECT_EQ (record.substr (0, 8), "bplist00");
    EXPECT_NE (record.find ("hostParameters"), std::string::npos);
    EXPECT_NE (record.find ("finalVolume"), std::string::npos);
    EXPECT_NE (record.find ("userParam128"), std::string::npos);
    EXPECT_EQ (record.find ("ID1"), std::string::npos);
    EXPECT_EQ (record.find ("ID2"), std::string::npos);

    const auto privateData = ascii (state, chunk + processorSize + 8, privateSize);
    EXPECT_NE (privateData.find ("Bypass"), std::string::npos);
}

TEST_F (FreshLyrebend, StateRoundTripsThroughTheSameInstanceAndAnotherOne)
{
    const auto saved = stateOf (client);

    ASSERT_EQ (client.setState (saved), resultOk);
    EXPECT_EQ (stateOf (client), saved);

    Vst3Client other;
    ASSERT_TRUE (open (other)) << other.error();
    ASSERT_EQ (other.setState (saved), resultOk);
    EXPECT_EQ (stateOf (other), saved);
}

//==============================================================================
// Host parameter changes arrive inside an audio block or in a flush with no audio.
enum class Delivery { inAudioBlock, inParameterFlush };

void PrintTo (Delivery d, std::ostream* os) { *os << (d == Delivery::inAudioBlock ? "in an audio block" : "in a parameter flush"); }

class HostParameterChanges : public FreshLyrebend, public ::testing::WithParamInterface<Delivery>
{
protected:
    std::int32_t deliver (Vst3Client& c, std::uint32_t id, double value)
    {
        const std::vector<ParameterPoint> change { { id, 0, value } };

        if (GetParam() == Delivery::inParameterFlush)
            return c.flushParameters (change);

        auto input = sine (2, 64);
        AudioChannels output (2, std::vector<float> (64));
        return c.process (input, output, 64, {}, change);
    }
};

TEST_P (HostParameterChanges, BypassShowsInTheSavedStateAndTravelsToAnotherInstance)
{
    ASSERT_TRUE (client.startProcessing (48000.0, 64)) << client.error();

    ASSERT_EQ (deliver (client, bypassParameterId, 1.0), resultOk);
    const auto bypassed = stateOf (client);
    ASSERT_GE (bypassed.size(), vstwHeaderSize);
    EXPECT_EQ (bigEndian32 (bypassed, 12), 1u);

    Vst3Client other;
    ASSERT_TRUE (open (other)) << other.error();
    EXPECT_EQ (other.parameterValue (bypassParameterId), 0.0);
    ASSERT_EQ (other.setState (bypassed), resultOk);
    EXPECT_EQ (other.parameterValue (bypassParameterId), 1.0) << "the controller did not follow the state";
    const auto restored = stateOf (other);
    ASSERT_GE (restored.size(), vstwHeaderSize);
    EXPECT_EQ (bigEndian32 (restored, 12), 1u);

    ASSERT_EQ (deliver (client, bypassParameterId, 0.0), resultOk);
    const auto active = stateOf (client);
    ASSERT_GE (active.size(), vstwHeaderSize);
    EXPECT_EQ (bigEndian32 (active, 12), 0u);
}

TEST_P (HostParameterChanges, ProductParametersTakeTheValueTheHostSent)
{
    ASSERT_TRUE (client.startProcessing (48000.0, 64)) << client.error();
    const auto params = client.parameters();

    for (const char* stringId : { "programNumber", "playMode", "finalVolume", "userParam1", "userParam128" })
    {
        SCOPED_TRACE (stringId);
        const auto* param = findParameter (params, juceParameterId (stringId));
        ASSERT_NE (param, nullptr);

        // The far end from the default: exact on any grid of steps.
        const double target = param->defaultNormalizedValue < 0.5 ? 1.0 : 0.0;
        ASSERT_EQ (deliver (client, param->id, target), resultOk);

        // Let the controller read the processor's values, as after a host loads a state.
        ASSERT_EQ (client.setState (stateOf (client)), resultOk);
        EXPECT_EQ (client.parameterValue (param->id), target);
    }
}

INSTANTIATE_TEST_SUITE_P (Vst3Host, HostParameterChanges,
                          ::testing::Values (Delivery::inAudioBlock, Delivery::inParameterFlush),
                          [] (const auto& info)
                          { return info.param == Delivery::inAudioBlock ? "InAudioBlock" : "InParameterFlush"; });

//==============================================================================
struct ProcessSetup
{
    double sampleRate;
    std::int32_t maxBlock;
};

void PrintTo (const ProcessSetup& p, std::ostream* os) { *os << p.sampleRate << " Hz, blocks of " << p.maxBlock; }

class SilenceWithoutAnInstrument : public FreshLyrebend, public ::testing::WithParamInterface<ProcessSetup> {};

TEST_P (SilenceWithoutAnInstrument, OutputIsZeroForNotesAndLoudInput)
{
    const auto setup = GetParam();
    ASSERT_TRUE (client.startProcessing (setup.sampleRate, setup.maxBlock)) << client.error();

    const auto max = setup.maxBlock;
    struct Block { std::int32_t samples; std::vector<NoteEvent> notes; };
    const std::vector<Block> blocks {
        { max,     { { 0, true, 0, 60, 0.8f }, { max / 2, true, 0, 64, 1.0f } } },
        { max / 2, { { 3, true, 9, 36, 0.5f } } },
        { max,     { { 0, false, 0, 60, 0.0f }, { 1, false, 0, 64, 0.0f }, { max - 1, false, 9, 36, 0.0f } } },
        { 1,       {} },
        { max,     {} },
    };

    const auto input = sine (2, std::size_t (max));

    for (std::size_t b = 0; b < blocks.size(); ++b)
    {
        SCOPED_TRACE ("block " + std::to_string (b));
        // Pre-filled so a plug-in that leaves the buffer alone is caught too.
        AudioChannels output (2, std::vector<float> (std::size_t (max), 0.25f));

        ASSERT_EQ (client.process (input, output, blocks[b].samples, blocks[b].notes), resultOk);

        for (std::size_t c = 0; c < output.size(); ++c)
        {
            const auto end = output[c].begin() + blocks[b].samples;
            const auto loud = std::find_if (output[c].begin(), end, [] (float s) { return s != 0.0f; });
            EXPECT_EQ (loud, end) << "channel " << c << " sample " << (loud - output[c].begin())
                                  << " is " << (loud != end ? *loud : 0.0f);
        }
    }

    // Stopping and starting again, as hosts do on a settings change, keeps it working.
    client.stopProcessing();
    ASSERT_TRUE (client.startProcessing (setup.sampleRate, setup.maxBlock)) << client.error();
    AudioChannels output (2, std::vector<float> (std::size_t (max), 0.25f));
    ASSERT_EQ (client.process (input, output, max, { { 0, true, 0, 72, 1.0f } }), resultOk);
    EXPECT_TRUE (std::all_of (output.begin(), output.end(), [] (const auto& ch)
                              { return std::all_of (ch.begin(), ch.end(), [] (float s) { return s == 0.0f; }); }));
}

INSTANTIATE_TEST_SUITE_P (Vst3Host, SilenceWithoutAnInstrument,
                          ::testing::Values (ProcessSetup { 44100.0, 512 }, ProcessSetup { 48000.0, 128 },
                                             ProcessSetup { 96000.0, 1024 }),
                          [] (const auto& info)
                          { return std::to_string (int (info.param.sampleRate)) + "Hz" + std::to_string (info.param.maxBlock); });

} // namespace
