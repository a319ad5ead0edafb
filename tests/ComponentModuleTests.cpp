// Installed component modules: which folders are searched, which files are taken and which are
// let go (and why), units made on the far side of the module boundary, and how installed
// components join the in-process ones behind AudioComponentFindNext and AVAudioUnit.
#include "ComponentModules.h"

#include "fixtures/FakeInstrument.h"
#include "fixtures/FakeModuleHost.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <future>
#include <map>
#include <thread>

#ifndef LYREBEND_TEST_COMPONENTS_DIR
 #error "LYREBEND_TEST_COMPONENTS_DIR must name the folder of the test modules"
#endif

namespace
{
using namespace platform;
using lyrebend::test::FakeBehaviour;
using lyrebend::test::FakeInstrument;

// The folder comes from the build define required above.
const NSString testFolder = LYREBEND_TEST_COMPONENTS_DIR;

// What the good test module offers (see tests/fixtures/modules/TestModules.cpp).
constexpr AudioComponentDescription testTone { kAudioUnitType_MusicDevice, fourCharCode ("LBtt"), fourCharCode ("Qlwn"), 0, 0 };
// The four descriptions differ only in subtype and use zero flags and mask, which is what
// sameComponent compares.
constexpr AudioComponentDescription refusingUnit { kAudioUnitType_MusicDevice, fourCharCode ("LBtf"), fourCharCode ("Qlwn"), 0, 0 };
constexpr AudioComponentDescription throwingUnit { kAudioUnitType_MusicDevice, fourCharCode ("LBtx"), fourCharCode ("Qlwn"), 0, 0 };
constexpr AudioComponentDescription unitWithoutCreate { kAudioUnitType_MusicDevice, fourCharCode ("LBtn"), fourCharCode ("Qlwn"), 0, 0 };

// This process searches the test modules' folder and nothing else, whatever is installed on the
// machine. Set before the first test, so before the registry's one search.
class TestComponentPath : public ::testing::Environment
{
public:
    // The 1 overwrites any existing value, so this process searches only the test folder whatever
    // its environment holds.
    void SetUp() override { ::setenv ("AUDIO_COMPONENT_PATH", testFolder.c_str(), 1); }
};

// Registration happens during static initialisation, before any test runs. gtest takes ownership
// of the environment object; the variable only exists to trigger the call.
[[maybe_unused]] const auto* const componentPath = ::testing::AddGlobalTestEnvironment (new TestComponentPath());

// Flags take part in the comparison; componentFlagsMask does not.
bool sameComponent (const AudioComponentDescription& a, const AudioComponentDescription& b)
{
    return a.componentType == b.componentType && a.componentSubType == b.componentSubType
        && a.componentManufacturer == b.componentManufacturer && a.componentFlags == b.componentFlags;
}

// A linear search. The pointer returned points into search.components, so it is valid only while
// that search result is alive.
const ModuleComponent* findComponent (const ModuleSearch& search, const AudioComponentDescription& wanted)
{
    auto it = std::find_if (search.components.begin(), search.components.end(),
                            [&] (const auto& c) { return sameComponent (c.description, wanted); });
    return it != search.components.end() ? &*it : nullptr;
}

// With no '/' in the path, find_last_of gives npos, and npos + 1 wraps to 0, so the whole string
// is returned.
NSString fileName (const NSString& path)
{
    return path.substr (path.find_last_of ('/') + 1);
}

// One block of stereo float from a unit's render block.
struct StereoBlock
{
    // Both vectors start at −1 so samples the unit did not write stand out. The list is calloc'd
    // for two buffers and freed with std::free. Each buffer points into a vector, so the vectors
    // must keep their size.
    explicit StereoBlock (UInt32 frames)
        : left (frames, -1.0f), right (frames, -1.0f),
          list (static_cast<AudioBufferList*> (std::calloc (1, audioBufferListSize (2))), &std::free)
    {
        list->mNumberBuffers = 2;
        float* channels[] = { left.data(), right.data() };
        for (int c = 0; c < 2; ++c)
            list->mBuffers[c] = { 1, UInt32 (frames * sizeof (float)), channels[c] };
    }

    std::vector<float> left, right;
    std::unique_ptr<AudioBufferList, decltype (&std::free)> list;
};

AUAudioUnitStatus renderOnce (AUAudioUnit& unit, StereoBlock& block, SInt64 sampleTime = 0)
{
    // Only the sample time is marked valid. The block renders on bus 0, and the null pull block
    // gives the unit no input.
    AudioTimeStamp timestamp {};
    timestamp.mSampleTime = Float64 (sampleTime);
    timestamp.mFlags = kAudioTimeStampSampleTimeValid;
    AudioUnitRenderActionFlags flags = 0;
    return unit.renderBlock() (&flags, &timestamp, UInt32 (block.left.size()), 0, block.list.get(), nullptr);
}

//==============================================================================
// The folders.
struct SearchPathCase
{
    const char* name;
    const char* environmentValue;   // nullptr: unset
    // The home folder the standard path is built from; empty means there is none.
    NSString home;
    std::vector<NSString> expected;
};

void PrintTo (const SearchPathCase& c, std::ostream* os) { *os << c.name; }

class ComponentSearchPath : public ::testing::TestWithParam<SearchPathCase> {};

TEST_P (ComponentSearchPath, ComesFromTheVariableOrTheStandardFolders)
{
    const auto& c = GetParam();
    EXPECT_EQ (ComponentModules::searchPath (c.environmentValue, c.home), c.expected);
}

INSTANTIATE_TEST_SUITE_P (Cases, ComponentSearchPath, ::testing::Values (
    SearchPathCase { "UnsetMeansHomeThenSystem", nullptr, "/home/ada",
                     { "/home/ada/.audiocomponents", "/usr/local/lib/audiocomponents", "/usr/lib/audiocomponents" } },
    SearchPathCase { "UnsetWithoutAHomeMeansSystemOnly", nullptr, "",
                     { "/usr/local/lib/audiocomponents", "/usr/lib/audiocomponents" } },
    SearchPathCase { "SetButEmptyMeansNothing", "", "/home/ada", {} },
    SearchPathCase { "OnlyColonsMeanNothing", ":::", "/home/ada", {} },
    SearchPathCase { "OneFolderReplacesTheStandardOnes", "/opt/units", "/home/ada", { "/opt/units" } },
    SearchPathCase { "EmptyEntriesAreSkippedAndOrderKept", ":/b::/a:", "/home/ada", { "/b", "/a" } },
    SearchPathCase { "RelativeEntriesStayAsGiven", "units:/abs", "/home/ada", { "units", "/abs" } }),
    [] (const auto& info) { return std::string (info.param.name); });

TEST (ComponentSearchPath, FollowsTheEnvironmentOfTheProcess)
{
    // The environment set by TestComponentPath before the first test leaves exactly the test
    // folder.
    EXPECT_EQ (ComponentModules::searchPath(), std::vector<NSString> { testFolder });
}

//==============================================================================
// The files.
TEST (ComponentModuleSearch, EachFileIsTakenOrLetGoForItsOwnReason)
{
    // std::map keeps its keys sorted, so walking it gives the names in the order the search must
    // report the files.
    const std::map<NSString, ModuleStatus> expected {
        { "future-version.so",     ModuleStatus::unsupportedVersion },
        { "good.so",               ModuleStatus::accepted },
        { "missing-entry.so",      ModuleStatus::noEntryPoint },
        { "no-components.so",      ModuleStatus::noComponents },
        { "not-a-library.so",      ModuleStatus::notLoadable },
        { "null-module.so",        ModuleStatus::noModule },
        { "old-interface.so",      ModuleStatus::unsupportedVersion },
        { "other-layout.so",       ModuleStatus::layoutMismatch },
        { "unresolved-symbol.so",  ModuleStatus::notLoadable },
        { "zz-link-to-good.so",    ModuleStatus::duplicate },
    };

    // Refused modules point at a connect function that does not exist: connecting one crashes.
    const auto search = ComponentModules::search ({ testFolder }, lyrebend::test::FakeModuleHost::instance().table());

    // Only "*.so" files, in name order: no folder named like one, no other file.
    std::vector<NSString> names;
    for (const auto& report : search.modules)
        names.push_back (fileName (report.path));

    std::vector<NSString> expectedNames;
    for (const auto& [name, status] : expected)
        expectedNames.push_back (name);

    ASSERT_EQ (names, expectedNames);

    for (const auto& report : search.modules)
    {
        SCOPED_TRACE (report.path + ": " + report.detail);
        // Statuses are compared through toString, so a mismatch prints their names.
        EXPECT_EQ (toString (report.status), toString (expected.at (fileName (report.path))));
        EXPECT_EQ (report.path, testFolder + "/" + fileName (report.path));
    }
}

TEST (ComponentModuleSearch, RefusalsSayWhatWasWrong)
{
    const auto search = ComponentModules::search ({ testFolder });
    std::map<NSString, NSString> details;
    for (const auto& report : search.modules)
        details[fileName (report.path)] = report.detail;

    // The future module's detail names the version one above the host's.
    EXPECT_NE (details["future-version.so"].find ("interface version " + std::to_string (kLyrebendComponentModuleInterfaceVersion + 1)),
               NSString::npos) << details["future-version.so"];
    EXPECT_NE (details["unresolved-symbol.so"].find ("lyrebendTestSymbolThatExistsNowhere"), NSString::npos)
        << details["unresolved-symbol.so"];
    EXPECT_NE (details["old-interface.so"].find ("interface version 1, this host speaks " + std::to_string (kLyrebendComponentModuleInterfaceVersion)),
               NSString::npos) << details["old-interface.so"];
    EXPECT_EQ (details["good.so"], "3 components");
}

TEST (ComponentModuleSearch, OffersTheGoodModulesComponentsThatCanBeCreated)
{
    const auto search = ComponentModules::search ({ testFolder });

    ASSERT_EQ (search.components.size(), 3u) << "the tone, the refusing and the throwing unit; not the one without a create function";

    const auto* tone = findComponent (search, testTone);
    ASSERT_NE (tone, nullptr);
    EXPECT_EQ (tone->name, "Quillet: Lyrebend Test Tone");
    EXPECT_EQ (tone->version, 0x00020103u);
    EXPECT_EQ (tone->modulePath, testFolder + "/good.so");
    EXPECT_TRUE (static_cast<bool> (tone->factory));

    const auto* refusing = findComponent (search, refusingUnit);
    ASSERT_NE (refusing, nullptr);
    EXPECT_EQ (refusing->name, "Quillet: Lyrebend Failing Test Unit");

    EXPECT_EQ (findComponent (search, unitWithoutCreate), nullptr);
}

TEST (ComponentModuleSearch, UnusablePathEntriesArePassedOver)
{
    const auto alone = ComponentModules::search ({ testFolder });
    // Of these entries, only testFolder is a usable folder: an empty entry, a missing folder,
    // single files and a relative path add nothing.
    const auto amongOthers = ComponentModules::search ({ "", "/nonexistent/audiocomponents", testFolder + "/not-a-library.so",
                                                        testFolder + "/notes.txt", testFolder, "relative/nowhere" });

    ASSERT_EQ (amongOthers.modules.size(), alone.modules.size());
    ASSERT_EQ (amongOthers.components.size(), alone.components.size());
    for (std::size_t i = 0; i < alone.components.size(); ++i)
        EXPECT_EQ (amongOthers.components[i].name, alone.components[i].name);

    // A path to a module file is not searched as a module; only folders are read.
    const auto nothing = ComponentModules::search ({ "", "/nonexistent/audiocomponents", testFolder + "/good.so" });
    EXPECT_TRUE (nothing.components.empty());
    EXPECT_TRUE (nothing.modules.empty());
}

TEST (ComponentModuleSearch, AFolderListedTwiceOffersItsModulesOnce)
{
    // Listing the same folder twice still accepts one module and offers three components.
    const auto search = ComponentModules::search ({ testFolder, testFolder });

    EXPECT_EQ (search.components.size(), 3u);
    const auto accepted = std::count_if (search.modules.begin(), search.modules.end(),
                                         [] (const auto& r) { return r.status == ModuleStatus::accepted; });
    EXPECT_EQ (accepted, 1);
}

//==============================================================================
// Units from the far side of the boundary.
TEST (ComponentModuleUnits, AUnitMadeByAModuleWorksHereAndGoesWithItsLastReference)
{
    const auto search = ComponentModules::search ({ testFolder });
    const auto* tone = findComponent (search, testTone);
    ASSERT_NE (tone, nullptr);

    std::shared_ptr<NSError> error;
    auto unit = tone->factory (testTone, &error);
    ASSERT_NE (unit, nullptr);
    EXPECT_EQ (error, nullptr);
    EXPECT_TRUE (sameComponent (unit->componentDescription(), testTone));

    // Our copies of the platform's code on the module's objects, and the module's on ours.
    ASSERT_EQ (unit->outputBusses().count(), 1u);
    // A copy of the bus format with a new rate goes back through setFormat. The module's object
    // must take a format built on this side.
    AudioStreamBasicDescription asbd = *unit->outputBusses()[0]->format()->streamDescription();
    asbd.mSampleRate = 96000.0;
    ASSERT_TRUE (unit->outputBusses()[0]->setFormat (AVAudioFormat::initWithStreamDescription (&asbd), nullptr));
    EXPECT_EQ (unit->outputBusses()[0]->format()->sampleRate(), 96000.0);
    ASSERT_TRUE (unit->allocateRenderResourcesAndReturnError (nullptr));

    auto* level = unit->parameterTree()->parameterWithAddress (0);
    ASSERT_NE (level, nullptr);
    EXPECT_EQ (level->value(), 0.25f);

    StereoBlock block (64);
    ASSERT_EQ (renderOnce (*unit, block), noErr);
    // The left channel plays the level, 0.25, and the right channel twice it, 0.5. After setting
    // the level to 0.5, the right channel reads 1.0.
    EXPECT_TRUE (std::all_of (block.left.begin(), block.left.end(), [] (float s) { return s == 0.25f; }));
    EXPECT_TRUE (std::all_of (block.right.begin(), block.right.end(), [] (float s) { return s == 0.5f; }));

    level->setValue (0.5f);
    ASSERT_EQ (renderOnce (*unit, block), noErr);
    EXPECT_TRUE (std::all_of (block.right.begin(), block.right.end(), [] (float s) { return s == 1.0f; }));

    // The weak pointer expires when the last reference goes, so the module's deleter ran at that
    // reset.
    std::weak_ptr<AUAudioUnit> watch = unit;
    unit = nullptr;
    EXPECT_TRUE (watch.expired()) << "the module's deleter did not run";
}

TEST (ComponentModuleUnits, AModuleThatRefusesHandsBackItsOwnError)
{
    const auto search = ComponentModules::search ({ testFolder });
    const auto* refusing = findComponent (search, refusingUnit);
    ASSERT_NE (refusing, nullptr);

    std::shared_ptr<NSError> error;
    // The factory gives no unit, and the error carries the module's own domain, code and message.
    EXPECT_EQ (refusing->factory (refusingUnit, &error), nullptr);
    ASSERT_NE (error, nullptr);
    EXPECT_EQ (error->domain(), NSOSStatusErrorDomain);
    EXPECT_EQ (error->code(), -4242);
    EXPECT_EQ (error->localizedDescription(), "The test module refuses");

    EXPECT_EQ (refusing->factory (refusingUnit, nullptr), nullptr) << "no out-parameter: the same answer";
}

TEST (ComponentModuleUnits, AModuleThatThrowsFailsThatInstantiationOnly)
{
    const auto search = ComponentModules::search ({ testFolder });
    const auto* throwing = findComponent (search, throwingUnit);
    ASSERT_NE (throwing, nullptr);

    std::shared_ptr<NSError> error;
    // A throwing module gives a null unit and an error naming the component. The same module still
    // makes other units.
    EXPECT_EQ (throwing->factory (throwingUnit, &error), nullptr);
    ASSERT_NE (error, nullptr);
    EXPECT_EQ (error->localizedDescription(), "\"Quillet: Lyrebend Throwing Test Unit\" could not be instantiated");

    const auto* tone = findComponent (search, testTone);
    ASSERT_NE (tone, nullptr);
    EXPECT_NE (tone->factory (testTone, nullptr), nullptr) << "the module is still usable";
}

//==============================================================================
// The host's services, as the module sees them: its main queue is the host's.
TEST (ComponentModuleHost, AConnectedModuleHandsItsWorkToTheHostsMainQueue)
{
    auto& host = lyrebend::test::FakeModuleHost::instance();
    // Work left queued by earlier tests is dropped, so the counts below start at zero.
    host.dropPending();
    // Searching with the host's table connects the module to this host's queue.
    const auto search = ComponentModules::search ({ testFolder }, host.table());
    const auto* tone = findComponent (search, testTone);
    ASSERT_NE (tone, nullptr);
    auto unit = tone->factory (testTone, nullptr);
    ASSERT_NE (unit, nullptr);

    std::shared_ptr<NSViewController> delivered;
    int deliveries = 0;
    unit->requestViewControllerWithCompletionHandler ([&] (auto controller) { delivered = std::move (controller); ++deliveries; });

    EXPECT_EQ (deliveries, 0) << "not before the main queue runs it";
    EXPECT_EQ (host.pendingCount(), 1u);
    EXPECT_EQ (host.runPending(), 1u);
    EXPECT_EQ (deliveries, 1);
    ASSERT_NE (delivered, nullptr);
    EXPECT_EQ (delivered->view()->frame(), NSMakeRect (0, 0, 320, 200));

    // A main queue that goes away frees the module's work without running it.
    unit->requestViewControllerWithCompletionHandler ([&] (auto) { ++deliveries; });
    // dropPending returns how many items it discarded, and discarding does not run the completion.
    EXPECT_EQ (host.dropPending(), 1u);
    EXPECT_EQ (deliveries, 1);
}

TEST (ComponentModuleHost, AModuleSearchedWithoutAHostKeepsTheHostItHad)
{
    auto& host = lyrebend::test::FakeModuleHost::instance();
    host.dropPending();
    ComponentModules::search ({ testFolder }, host.table());
    // A search without a table leaves the module connected to the earlier host, so the request
    // still lands in that host's queue.
    const auto again = ComponentModules::search ({ testFolder });   // connects nothing
    auto unit = findComponent (again, testTone)->factory (testTone, nullptr);
    ASSERT_NE (unit, nullptr);

    unit->requestViewControllerWithCompletionHandler ([] (auto) {});
    EXPECT_EQ (host.dropPending(), 1u);
}

//==============================================================================
// Installed components behind the platform's own lookup.
struct Instantiation
{
    std::shared_ptr<AVAudioUnit> unit;
    std::shared_ptr<NSError> error;
    std::thread::id thread;
};

// Blocks on a promise until the completion runs, recording the thread it ran on. It then waits for
// pending instantiations so the worker has finished before the promise goes out of scope.
Instantiation instantiate (const AudioComponentDescription& description)
{
    std::promise<Instantiation> done;
    auto result = done.get_future();
    AVAudioUnit::instantiateWithComponentDescription (description, 0,
        [&done] (std::shared_ptr<AVAudioUnit> unit, std::shared_ptr<NSError> error)
        {
            done.set_value ({ std::move (unit), std::move (error), std::this_thread::get_id() });
        });
    auto answer = result.get();
    platform::waitForPendingInstantiations();
    return answer;
}

TEST (InstalledComponents, AreFoundOnceEachThroughTheComponentPath)
{
    // Searching on from the first match finds nothing more, so the link to good.so added no second
    // entry.
    const auto first = AudioComponentFindNext (nullptr, &testTone);
    ASSERT_NE (first, nullptr);
    EXPECT_EQ (AudioComponentFindNext (first, &testTone), nullptr) << "the link to the same module must not add it twice";

    EXPECT_NE (AudioComponentFindNext (nullptr, &refusingUnit), nullptr);
    EXPECT_EQ (AudioComponentFindNext (nullptr, &unitWithoutCreate), nullptr);
}

TEST (InstalledComponents, InstantiateOnAWorkerThreadThroughAVAudioUnit)
{
    const auto made = instantiate (testTone);
    ASSERT_NE (made.unit, nullptr) << (made.error ? made.error->localizedDescription() : "");
    // The completion ran on a thread other than the caller's.
    EXPECT_NE (made.thread, std::this_thread::get_id());
    ASSERT_NE (made.unit->auAudioUnit(), nullptr);
    EXPECT_TRUE (sameComponent (made.unit->auAudioUnit()->componentDescription(), testTone));

    const auto refused = instantiate (refusingUnit);
    EXPECT_EQ (refused.unit, nullptr);
    ASSERT_NE (refused.error, nullptr);
    EXPECT_EQ (refused.error->code(), -4242);
}

TEST (InstalledComponents, AnInProcessRegistrationComesFirstAndOnlyItIsUnregistered)
{
    // The installed components are in the table before the registration arrives.
    ASSERT_NE (AudioComponentFindNext (nullptr, &testTone), nullptr);

    // An in-process registration under the same description as the installed tone.
    AUAudioUnit::registerSubclass ([] (const AudioComponentDescription& d, std::shared_ptr<NSError>*) -> std::shared_ptr<AUAudioUnit>
                                   { return std::make_shared<FakeInstrument> (d, std::make_shared<FakeBehaviour>()); },
                                   testTone, "Test: In-Process Tone", 1);

    // The fake has 143 parameters, the module's tone one.
    const auto shadowed = instantiate (testTone);
    ASSERT_NE (shadowed.unit, nullptr);
    EXPECT_EQ (shadowed.unit->auAudioUnit()->parameterTree()->allParameters().size(), 143u);

    // Unregistering removes only the in-process entry; the installed component is found and made
    // again.
    AUAudioUnit::unregisterSubclass (testTone);

    const auto installed = instantiate (testTone);
    ASSERT_NE (installed.unit, nullptr);
    EXPECT_EQ (installed.unit->auAudioUnit()->parameterTree()->allParameters().size(), 1u);
    EXPECT_NE (AudioComponentFindNext (nullptr, &testTone), nullptr);
}
}
