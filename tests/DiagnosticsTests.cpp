// The plug-in explains itself: one log line per failure, the load error kept for the window,
// the level switch and the rate limit, and thread rules that report when they are broken.
#include "fixtures/FakeInstrument.h"
#include "diagnostics/Log.h"
#include "diagnostics/Threads.h"
#include "plugin/PluginProcessor.h"
#include "ComponentModules.h"
#include "ComponentRegistry.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <mutex>
#include <thread>

using namespace lyrebend::test;
namespace lblog = lyrebend::log;

namespace
{
// Captures the log's lines for a test, at a chosen level, with a clock the test moves.
class CapturedLog
{
public:
    // Sets the shared log up in a known state: the given level, an empty rate limit so earlier
    // tests' lines hold nothing back, and the test clock fixed at one start value so each test's
    // timing begins in the same place.
    explicit CapturedLog (lblog::Level level = lblog::Level::error)
    {
        lblog::setLevel (level);
        lblog::resetRateLimit();
        lblog::setClock (&clockNow);
        clockMs() = 1000000;
        // The sink is installed last and guarded by the lock, because lines can arrive from
        // threads other than the test's, for example the watch that reports a failed render.
        lblog::setSink ([this] (lblog::Level, const std::string& line)
        {
            std::lock_guard<std::mutex> guard (lock);
            captured.push_back (line);
        });
    }

    // The sink is cleared first, because its lambda captures this; a line written after the object
    // is gone would otherwise reach a destroyed vector. The level goes back to error, the
    // constructor's default.
    ~CapturedLog()
    {
        lblog::setSink (nullptr);
        lblog::setClock (nullptr);
        lblog::resetRateLimit();
        lblog::setLevel (lblog::Level::error);
    }

    // Returns a copy taken under the lock, so callers can scan it while the sink keeps appending.
    std::vector<std::string> lines() const
    {
        std::lock_guard<std::mutex> guard (lock);
        return captured;
    }

    // The lines that contain the text.
    std::vector<std::string> linesWith (const std::string& text) const
    {
        std::vector<std::string> found;
        for (const auto& line : lines())
            if (line.find (text) != std::string::npos)
                found.push_back (line);
        return found;
    }

    // The clock is static, so every CapturedLog shares it. The rate-limit test moves it by 999 ms
    // and then by 1 ms to cross the one-second window exactly.
    static void advance (std::int64_t ms) { clockMs() += ms; }

private:
    // A function-local static backs the clock, so clockNow can be handed to setClock as a plain
    // function pointer that captures no instance.
    static std::int64_t& clockMs()
    {
        static std::int64_t now = 0;
        return now;
    }

    static std::int64_t clockNow() { return clockMs(); }

    mutable std::mutex lock;
    std::vector<std::string> captured;
};

// Builds a keyed archive of a dictionary from key and value pairs, so a test can hand the bridge
// records with chosen keys and values.
std::shared_ptr<NSData> archiveOf (std::initializer_list<std::pair<const char*, std::shared_ptr<NSObject>>> entries)
{
    auto dictionary = NSMutableDictionary::dictionary();
    for (const auto& [key, value] : entries)
        dictionary->setObject (value, key);
    return NSKeyedArchiver::archivedDataWithRootObject (dictionary, false, nullptr);
}
}

//==============================================================================
// Each way loading can fail: the one line it writes, and the error the loader keeps.
struct LoadFailureCase
{
    const char* name;
    bool installed;
    double sampleRate;
    std::function<void (FakeBehaviour&)> behave;
    // Compared after the prefix is added, and followed by the searched folders when
    // endsWithFolders is set.
    const char* line;          // the line, without the "Lyrebend: " prefix
    bool endsWithFolders;      // the folders searched follow it
    // Compared with getLoadErrorMessage, which is what the plug-in's window shows.
    const char* keptError;     // the kept error's description
};

// Lets gtest name a failing case by its name.
void PrintTo (const LoadFailureCase& c, std::ostream* os) { *os << c.name; }

class LoadFailureDiagnostics : public ::testing::TestWithParam<LoadFailureCase> {};

TEST_P (LoadFailureDiagnostics, WriteOneLineAndKeepTheError)
{
    const auto& c = GetParam();

    // The first lookup searches the installed modules and reports on them: not this test's lines.
    const auto description = lyrebend::instrumentComponentDescription();
    AudioComponentFindNext (nullptr, &description);
    // Capture starts after the first lookup, so the one-line check below counts only this load's
    // report.
    CapturedLog captured;

    std::unique_ptr<FakeInstrumentInstaller> installer;
    // Without an installer no instrument can be found, which gives the NoInstrument case. behave
    // can only change an installed fake.
    if (c.installed)
    {
        installer = std::make_unique<FakeInstrumentInstaller>();
        if (c.behave)
            c.behave (installer->behaviour());
    }

    AUBridge bridge;
    bridge.initialize (c.sampleRate, 256);
    // Waits for the background instantiation, so the kept error and the log line exist before they
    // are checked.
    platform::waitForPendingInstantiations();

    EXPECT_FALSE (bridge.isInstrumentReady());
    EXPECT_FALSE (bridge.isLoading());
    EXPECT_EQ (bridge.getLoadErrorMessage(), juce::String (c.keptError));

    const auto lines = captured.lines();
    // On a wrong count, the first captured line is printed to show what was written instead.
    ASSERT_EQ (lines.size(), 1u) << (lines.empty() ? "" : lines.front());
    EXPECT_EQ (lines.front(), std::string ("Lyrebend: ") + c.line + (c.endsWithFolders ? platform::installedComponentLocations() : ""));
}

INSTANTIATE_TEST_SUITE_P (Cases, LoadFailureDiagnostics, ::testing::Values (
    LoadFailureCase { "NoInstrument", false, 48000.0, nullptr,
                      "instrument not found (aumu/LBAU/Qlwn) in: ", true, "AudioUnit component not found" },
    LoadFailureCase { "NoSampleRate", true, 0.0, nullptr,
                      "could not load the instrument: the host gave no usable sample rate and block size (0 Hz, 256 frames)", false,
                      "Sample rate not set by host" },
    LoadFailureCase { "FailedInstantiation", true, 48000.0, [] (FakeBehaviour& b) { b.failInstantiation = true; },
                      "could not load the instrument: failed (NSOSStatusErrorDomain -3000)", false, "failed" },
    LoadFailureCase { "RefusedRenderResources", true, 48000.0, [] (FakeBehaviour& b) { b.refuseRenderResources = true; },
                      "the instrument refused its render resources at 48000 Hz, 256 frames: refused (NSOSStatusErrorDomain -10875)", false,
                      "refused" },
    LoadFailureCase { "RefusedFormat", true, 48000.0, [] (FakeBehaviour& b) { b.refusedSampleRates = { 48000.0 }; },
                      "the instrument refused the host's format at 48000 Hz, 256 frames: Format not supported (NSOSStatusErrorDomain -10868)",
                      false, "Format not supported" }),
    [] (const auto& info) { return std::string (info.param.name); });

// The audio thread only flags a failed render; nobody need call the plug-in for it to be told (a
// host that shows the instrument's view calls nothing): the watch writes the line within a second.
TEST (Diagnostics, AFailedRenderIsToldWithinASecondWithNoCallFromTheHost)
{
    FakeInstrumentInstaller installer;
    AUBridge bridge;
    // The load finishes before capture begins, so its own lines are never counted here.
    ASSERT_TRUE (bridge.initialize (48000.0, 256) && waitForReady (bridge));
    CapturedLog captured;

    // Only one block renders with the failing status. Restoring noErr afterwards leaves exactly
    // one failure to report.
    installer.behaviour().renderStatus = -1;
    {
        juce::AudioBuffer<float> buffer (2, 256);
        juce::MidiBuffer midi;
        bridge.processBlock (buffer, midi, midi);
    }
    installer.behaviour().renderStatus = noErr;

    // Polls for up to 1000 ms. processBlock only flags the failure, so the line appears later from
    // the watch.
    ASSERT_TRUE (waitUntil ([&] { return ! captured.linesWith ("failed to render").empty(); }, 1000));
    EXPECT_EQ (captured.linesWith ("failed to render").front(), "Lyrebend: the instrument failed to render (status -1)");
    EXPECT_TRUE (bridge.isInstrumentReady()) << "one failed render is not a failed instrument";
    EXPECT_EQ (bridge.getLoadErrorMessage(), "The instrument failed to render (status -1)");
}

TEST (Diagnostics, ANewLoadClearsTheKeptError)
{
    FakeInstrumentInstaller installer;
    installer.behaviour().failInstantiation = true;
    CapturedLog captured;

    AUBridge bridge;
    bridge.initialize (48000.0, 256);
    platform::waitForPendingInstantiations();
    EXPECT_FALSE (bridge.getLoadErrorMessage().isEmpty());

    installer.behaviour().failInstantiation = false;
    // The gate holds the retry's instantiation, so the state while loading can be observed. It is
    // open only after the error is checked.
    auto gate = std::make_shared<Gate>();
    installer.behaviour().instantiationGate = gate;
    bridge.initialize (48000.0, 256);
    EXPECT_TRUE (bridge.getLoadErrorMessage().isEmpty()) << "a retry under way still shows the old error";
    gate->open();
    ASSERT_TRUE (bridge.waitForLoad (5000));
    EXPECT_TRUE (bridge.getLoadErrorMessage().isEmpty());
}

//==============================================================================
// Refused records say why, never what they held.
struct RefusedRecordCase
{
    const char* name;
    // A factory called inside the test, so each case builds its bytes fresh.
    std::function<std::shared_ptr<NSData>()> bytes;
    const char* why;
};

void PrintTo (const RefusedRecordCase& c, std::ostream* os) { *os << c.name; }

class RefusedRecordDiagnostics : public ::testing::TestWithParam<RefusedRecordCase> {};

TEST_P (RefusedRecordDiagnostics, SayWhy)
{
    FakeInstrumentInstaller installer;
    AUBridge bridge;
    ASSERT_TRUE (bridge.initialize (48000.0, 128) && bridge.waitForLoad (5000));
    // Capture starts after the load, so the single line counted is the refusal.
    CapturedLog captured;

    const auto data = GetParam().bytes();
    ASSERT_NE (data, nullptr);
    bridge.setStateInformation (data->bytes(), (int) data->length());

    const auto lines = captured.lines();
    ASSERT_EQ (lines.size(), 1u);
    EXPECT_EQ (lines.front().rfind ("Lyrebend: the saved state was not applied: ", 0), 0u) << lines.front();
    EXPECT_NE (lines.front().find (GetParam().why), std::string::npos) << lines.front();
    // NotAnArchive puts the word in its bytes and MissingKey uses it as a key. Finding it in the
    // line would mean record content was logged.
    EXPECT_EQ (lines.front().find ("secret"), std::string::npos) << "the record's bytes reached the log";
    // A refused state is only logged; it leaves the load error empty.
    EXPECT_TRUE (bridge.getLoadErrorMessage().isEmpty());
}

INSTANTIATE_TEST_SUITE_P (Cases, RefusedRecordDiagnostics, ::testing::Values (
    RefusedRecordCase { "NotAnArchive", [] { return NSData::dataWithBytes ("secret bytes, no archive", 24); }, "not a readable archive" },
    RefusedRecordCase { "MissingKey", [] { return archiveOf ({ { "ID1", NSNumber::numberWithFloat (1.0f) }, { "secret", NSNumber::numberWithFloat (2.0f) } }); },
                        "is missing" },
    RefusedRecordCase { "NotFinite", [] { return archiveOf ({ { "ID1", NSNumber::numberWithFloat (1.0f) },
                                                               { "ID2", NSNumber::numberWithDouble (std::numeric_limits<double>::infinity()) } }); },
                        "not a finite number" }),
    [] (const auto& info) { return std::string (info.param.name); });

TEST (Diagnostics, EveryRefusedModuleIsLoggedWithItsReason)
{
    CapturedLog captured;
    // Searches the test components folder and logs a report for each module found.
    platform::ComponentRegistry::logModuleReports (platform::ComponentModules::search ({ LYREBEND_TEST_COMPONENTS_DIR }));

    // Only the first element of each pair is used; each expected refusal must appear exactly once
    // with its reason.
    const std::pair<const char*, const char*> expected[] = {
        { "/future-version.so refused (unsupported version): interface version", "" },
        { "/missing-entry.so refused (no entry point): no AudioComponentModuleEntry", "" },
        { "/no-components.so refused (no components)", "" },
        { "/null-module.so refused (no module)", "" },
        { "/other-layout.so refused (layout mismatch)", "" },
        { "/unresolved-symbol.so refused (not loadable)", "" },
        { "/not-a-library.so refused (not loadable)", "" },
        { "/zz-link-to-good.so refused (duplicate)", "" },
    };

    for (const auto& [text, unused] : expected)
        EXPECT_EQ (captured.linesWith (text).size(), 1u) << text;

    // The capture level is error, so a line logged at info never reaches the sink.
    EXPECT_TRUE (captured.linesWith ("good.so accepted").empty()) << "an accepted module is logged at info only";
}

//==============================================================================
TEST (Diagnostics, TextIsBuiltOnlyForLinesThatAreWritten)
{
    int formatted = 0;
    // Counts evaluations, which shows whether the macro built the text at all.
    auto text = [&formatted] { ++formatted; return std::string ("formatted"); };

    {
        CapturedLog captured (lblog::Level::error);
        // Both lines are below the error level, so neither text is evaluated.
        LYREBEND_LOG_LINE (lblog::Level::info, lblog::Event::startup, text());
        LYREBEND_LOG_LINE (lblog::Level::debug, lblog::Event::trace, text());
        EXPECT_EQ (formatted, 0);
        EXPECT_TRUE (captured.lines().empty());

        LYREBEND_LOG_LINE (lblog::Level::error, lblog::Event::loadFailed, text());
        EXPECT_EQ (formatted, 1);
        // The second line of the same kind inside one second is dropped before its text is built.
        LYREBEND_LOG_LINE (lblog::Level::error, lblog::Event::loadFailed, text());   // held back by the rate limit
        EXPECT_EQ (formatted, 1);
    }

    {
        // A new CapturedLog resets the rate limit, so only the off level keeps this error line,
        // and its text, out.
        CapturedLog captured (lblog::Level::off);
        LYREBEND_LOG_LINE (lblog::Level::error, lblog::Event::loadFailed, text());
        EXPECT_EQ (formatted, 1);
        EXPECT_TRUE (captured.lines().empty());
    }

    {
        // At debug, a debug line is built and written with the "Lyrebend: " prefix.
        CapturedLog captured (lblog::Level::debug);
        LYREBEND_LOG_LINE (lblog::Level::debug, lblog::Event::trace, text());
        EXPECT_EQ (formatted, 2);
        EXPECT_EQ (captured.lines(), std::vector<std::string> { "Lyrebend: formatted" });
    }
}

TEST (Diagnostics, LevelsReadFromTheEnvironmentValue)
{
    // Matching ignores case. An empty or unknown value, and null below, fall back to error.
    const std::pair<const char*, lblog::Level> cases[] = {
        { "off", lblog::Level::off }, { "ERROR", lblog::Level::error }, { "info", lblog::Level::info },
        { "Debug", lblog::Level::debug }, { "", lblog::Level::error }, { "verbose", lblog::Level::error },
    };
    for (const auto& [text, level] : cases)
        EXPECT_EQ (lblog::parseLevel (text), level) << text;
    EXPECT_EQ (lblog::parseLevel (nullptr), lblog::Level::error);
}

// Traced: render 0 is written at start time, and renders 1 to 4 are suppressed. The stateRefused
// line is another kind, so it is written. "too soon" at +999 ms is the fifth suppression. At +1000
// ms the window has passed, so "a second later" is written with the count of 5.
TEST (Diagnostics, OneLinePerKindPerSecondAndTheRestCounted)
{
    CapturedLog captured;

    for (int i = 0; i < 5; ++i)
        LYREBEND_LOG_LINE (lblog::Level::error, lblog::Event::renderFailed, "render " + std::to_string (i));
    LYREBEND_LOG_LINE (lblog::Level::error, lblog::Event::stateRefused, std::string ("another kind"));

    CapturedLog::advance (999);
    LYREBEND_LOG_LINE (lblog::Level::error, lblog::Event::renderFailed, std::string ("too soon"));
    CapturedLog::advance (1);
    LYREBEND_LOG_LINE (lblog::Level::error, lblog::Event::renderFailed, std::string ("a second later"));

    EXPECT_EQ (captured.lines(), (std::vector<std::string> {
        "Lyrebend: render 0",
        "Lyrebend: another kind",
        "Lyrebend: a second later (5 similar lines suppressed)" }));
}

TEST (Diagnostics, TheStartupLineNamesVersionsHostAndFolders)
{
    // The line must start with the plug-in name and 1.0.0, mention the host, and list the folders
    // the instruments are searched in.
    const auto line = LyrebendVST3AudioProcessor::startupDescription();
    EXPECT_EQ (line.rfind (std::string (LYREBEND_EXPECTED_PLUGIN_NAME) + " 1.0.0 (JUCE v", 0), 0u) << line;
    EXPECT_NE (line.find (", host "), std::string::npos) << line;
    EXPECT_NE (line.find ("instruments searched in: " + platform::installedComponentLocations()), std::string::npos) << line;
}

//==============================================================================
// The thread rules check themselves.
namespace
{
struct CapturedViolations
{
    CapturedViolations()
    {
        // Each violation is stored as "where: rule", the form the expected strings below use.
        lyrebend::threads::setViolationHandler ([this] (const char* rule, const char* where)
        {
            std::lock_guard<std::mutex> guard (lock);
            seen.emplace_back (std::string (where) + ": " + rule);
        });
    }

    // Clears the handler before the lambda's captured object is destroyed.
    ~CapturedViolations() { lyrebend::threads::setViolationHandler (nullptr); }

    std::vector<std::string> violations()
    {
        std::lock_guard<std::mutex> guard (lock);
        return seen;
    }

    std::mutex lock;
    std::vector<std::string> seen;
};
}

TEST (ThreadRules, ControlAndStateEntriesRefuseTheAudioThread)
{
    FakeInstrumentInstaller installer;
    LyrebendVST3AudioProcessor p;
    CapturedViolations captured;

    {
        // Calls made while audio is in scope count as audio-thread calls. The expected list shows
        // that both the processor and the inner layer each report.
        const lyrebend::threads::ScopedAudioThread audio;
        p.prepareToPlay (48000.0, 128);
        juce::MemoryBlock block;
        p.getStateInformation (block);
    }

    const auto violations = captured.violations();
    for (const char* expected : { "LyrebendVST3AudioProcessor::prepareToPlay: never on the audio thread",
                                  "AUBridgeImpl::initialize: never on the audio thread",
                                  "LyrebendVST3AudioProcessor::getStateInformation: never on the audio thread",
                                  "LyrebendAULoader::getStateData: never on the audio thread" })
        EXPECT_NE (std::find (violations.begin(), violations.end(), expected), violations.end()) << expected;

    // The same calls where they belong say nothing.
    const auto before = captured.violations().size();
    p.prepareToPlay (44100.0, 256);
    juce::MemoryBlock block;
    p.getStateInformation (block);
    // Waits for any instantiation the prepare started, so violations from its background work
    // would be counted before the comparison.
    platform::waitForPendingInstantiations();
    EXPECT_EQ (captured.violations().size(), before);
}

TEST (ThreadRules, WindowWorkRefusesOtherThreadsThanTheMainOne)
{
    CapturedViolations captured;
    AUBridge bridge;
    bridge.attachViewToJuceComponent (bridge.createAUView(), nullptr);   // this test's thread is not the main one

    const auto violations = captured.violations();
    EXPECT_NE (std::find (violations.begin(), violations.end(), "AUBridge::attachViewToJuceComponent: on the main thread only"),
               violations.end());
}

TEST (ThreadRules, TheAudioPathStaysSilentAndAllocationFreeWhenARenderFails)
{
    FakeInstrumentInstaller installer;
    installer.behaviour().record = false;
    LyrebendVST3AudioProcessor p;
    p.prepareToPlay (48000.0, 128);
    ASSERT_TRUE (p.getBridge().waitForLoad (5000));
    juce::AudioBuffer<float> buffer (2, 128);
    juce::MidiBuffer midi;
    // The first block runs before counting begins, so any first-use allocations stay outside the
    // counter.
    p.processBlock (buffer, midi);   // warm

    CapturedLog captured;
    CapturedViolations violations;
    installer.behaviour().renderStatus = -1;
    {
        // Ten failing blocks must make no allocation or free on the audio path, and must write no
        // line from it.
        ScopedAllocationCounter counter;
        for (int i = 0; i < 10; ++i)
            p.processBlock (buffer, midi);
        EXPECT_EQ (counter.allocations(), 0);
        EXPECT_EQ (counter.frees(), 0);
    }
    EXPECT_TRUE (captured.lines().empty());
    EXPECT_TRUE (violations.violations().empty());

    // Reported from elsewhere, once.
    EXPECT_FALSE (p.getBridge().getLoadErrorMessage().isEmpty());
    // Ten failed blocks give exactly one line.
    EXPECT_EQ (captured.linesWith ("failed to render").size(), 1u);
}

TEST (ThreadRules, InstantiationWorkersAreNamed)
{
    std::string seenName;
    // Zeroed, so the expectation below fails cleanly if pthread_getname_np writes nothing.
    char systemName[32] = {};
    auto behaviour = std::make_shared<FakeBehaviour>();
    const auto description = lyrebend::instrumentComponentDescription();
    // The registered factory records the thread's name, both as Lyrebend reads it and as the
    // system reads it, while the instantiation runs. It then returns a fake instrument.
    AUAudioUnit::registerSubclass ([&] (const AudioComponentDescription& d, std::shared_ptr<NSError>*) -> std::shared_ptr<AUAudioUnit>
                                   {
                                       seenName = lyrebend::threads::currentThreadName();
                                       pthread_getname_np (pthread_self(), systemName, sizeof (systemName));
                                       return std::make_shared<FakeInstrument> (d, behaviour);
                                   },
                                   description, "Quillet: named-thread probe", 1);

    auto loader = LyrebendAULoader::alloc()->initWithSampleRate (48000.0, 64);
    ASSERT_TRUE (loader->loadAudioUnitWithError (nullptr));
    platform::waitForPendingInstantiations();
    // Unregistering after the wait keeps the factory, and the locals it captures by reference, in
    // place until the instantiation has run.
    AUAudioUnit::unregisterSubclass (description);

    EXPECT_EQ (seenName, "Lyrebend load");
    EXPECT_STREQ (systemName, "Lyrebend load");
    loader->cleanup();
}
