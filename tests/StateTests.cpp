// Saving and restoring the state record (program and setlist) through processor, bridge and
// loader, the pending record, and the per-instance shared-state path.
#include "fixtures/FakeInstrument.h"
#include "fixtures/HostDisplayChanges.h"
#include "plugin/PluginProcessor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <future>
#include <limits>
#include <map>
#include <optional>
#include <stdexcept>
#include <pwd.h>
#include <thread>
#include <unistd.h>

using namespace lyrebend::test;

namespace
{
// Builds a dictionary from the given key and object pairs and archives it with NSKeyedArchiver. If
// archiving yields no data, a non-fatal failure is recorded and the null data is still returned,
// so the calling test goes on.
std::shared_ptr<NSData> recordOf (std::initializer_list<std::pair<const char*, std::shared_ptr<NSObject>>> entries)
{
    auto dictionary = NSMutableDictionary::dictionary();
    for (const auto& [key, value] : entries)
        dictionary->setObject (value, key);
    auto data = NSKeyedArchiver::archivedDataWithRootObject (dictionary, false, nullptr);
    if (data == nullptr)
        ADD_FAILURE() << "could not archive a test record";
    return data;
}

// The usual record has ID1 holding the program and ID2 holding the setlist, both as float
// NSNumbers. For example, record (7, 3) archives {ID1: 7, ID2: 3}.
std::shared_ptr<NSData> record (float program, float setlist)
{
    return recordOf ({ { "ID1", NSNumber::numberWithFloat (program) }, { "ID2", NSNumber::numberWithFloat (setlist) } });
}

// Copies the archived bytes into a juce::MemoryBlock, so they compare byte for byte with what a
// save wrote. The data must not be null.
juce::MemoryBlock bytesOf (const std::shared_ptr<NSData>& data)
{
    return juce::MemoryBlock (data->bytes(), data->length());
}

// Brings up an AUBridge whose instrument comes from the given behaviour. Tests assert ready before
// they touch the unit or the loader.
struct ReadyBridge
{
    explicit ReadyBridge (std::shared_ptr<FakeBehaviour> behaviour = std::make_shared<FakeBehaviour>())
        : installer (std::move (behaviour))
    {
        // The && short-circuits: when initialize fails, ready is false at once and waitForReady is
        // never called.
        ready = bridge.initialize (48000.0, 128) && waitForReady (bridge);
    }

    // The loader's own answers to a save and a restore, which the bridge does not pass on.
    LyrebendAULoader& loader() { return loaderOf (bridge); }
    // The instance the installer made, which is the unit the bridge loaded.
    std::shared_ptr<FakeInstrument> unit() { return installer.instance(); }

    // Declared before bridge, so the instrument is installed before the bridge is built and stays
    // installed until after the bridge is destroyed.
    FakeInstrumentInstaller installer;
    AUBridge bridge;
    bool ready = false;
};

// The expected order of writes for one applied restore: the restore marker to address 14, then the
// setlist to 2, then the program to 1. For example, restoreWrites (42, 9) gives {14, marker}, {2,
// 9}, {1, 42}.
std::vector<ParameterWrite> restoreWrites (float program, float setlist)
{
    return { { 14, lyrebend::restoreMarker }, { 2, setlist }, { 1, program } };
}

// An empty block gives null without calling the unarchiver. Otherwise it asks for a dictionary
// root, and any error is dropped.
std::shared_ptr<NSDictionary> decode (const juce::MemoryBlock& block)
{
    if (block.isEmpty())
        return nullptr;
    return NSKeyedUnarchiver::unarchivedObjectOfClass<NSDictionary> (NSData::dataWithBytes (block.getData(), block.getSize()), nullptr);
}

// Program and setlist of a saved record; {-1, -1} when it has none.
std::pair<float, float> programAndSetlist (const juce::MemoryBlock& block)
{
    // Both entries must be NSNumbers. If either is missing or of another class, the pair is {-1,
    // -1}, so a record holding only ID1 still reads as none.
    auto record = decode (block);
    auto program = record != nullptr ? std::dynamic_pointer_cast<NSNumber> (record->objectForKey ("ID1")) : nullptr;
    auto setlist = record != nullptr ? std::dynamic_pointer_cast<NSNumber> (record->objectForKey ("ID2")) : nullptr;
    if (program == nullptr || setlist == nullptr)
        return { -1.0f, -1.0f };
    return { program->floatValue(), setlist->floatValue() };
}

// ASSERT_EQ on the sizes returns from this helper only; the calling test goes on. Values are
// compared exactly, and the index is printed with each mismatch.
void expectWrites (const std::vector<ParameterWrite>& actual, const std::vector<ParameterWrite>& expected)
{
    ASSERT_EQ (actual.size(), expected.size());
    for (size_t i = 0; i < actual.size(); ++i)
    {
        EXPECT_EQ (actual[i].address, expected[i].address) << "write " << i;
        EXPECT_EQ (actual[i].value, expected[i].value) << "write " << i;
    }
}
}

//==============================================================================
//==============================================================================
// The record itself, read and written in one place: what each entry counts as.
struct RecordReadingCase
{
    const char* name;
    // A factory, so each run builds its own bytes. It may return null, which stands for no data at
    // all.
    std::function<std::shared_ptr<NSData>()> bytes;
    // readable is whether decode yields a record. namesProgram and namesSetlist are whether the
    // key is present, even when its value is not a usable number.
    bool readable, namesProgram, namesSetlist;
    // The finite values expected. nullopt means the entry is absent or is not a finite number.
    std::optional<float> program, setlist;
    // Expected host parameters, sorted by ID, with only the finite numbers kept.
    std::vector<std::pair<std::string, float>> hostParameters;
};

// Makes gtest print the case name in place of the struct's bytes.
void PrintTo (const RecordReadingCase& c, std::ostream* os) { *os << c.name; }

class StateRecordReading : public ::testing::TestWithParam<RecordReadingCase> {};

TEST_P (StateRecordReading, EachEntryCountsForWhatItHolds)
{
    const auto& c = GetParam();
    std::string why;
    const auto bytes = c.bytes();
    // Null bytes are passed as nullptr, so the "Nothing" case decodes an absent record. why
    // receives the reason when decoding fails.
    const auto decoded = lyrebend::StateRecord::decode (bytes != nullptr ? platform::bytesOf (bytes) : nullptr, &why);

    ASSERT_EQ (decoded.has_value(), c.readable);
    if (! c.readable)
    {
        EXPECT_FALSE (why.empty()) << "an unreadable record says why";
        return;
    }

    EXPECT_EQ (decoded->namesProgram, c.namesProgram);
    EXPECT_EQ (decoded->namesSetlist, c.namesSetlist);
    EXPECT_EQ (decoded->program, c.program);
    EXPECT_EQ (decoded->setlist, c.setlist);
    EXPECT_EQ (decoded->hostParameters, c.hostParameters);

    // Written again, it reads the same, with what was not a finite number left out.
    const auto again = lyrebend::StateRecord::decode (decoded->encode());
    ASSERT_TRUE (again.has_value());
    EXPECT_EQ (again->program, c.program);
    EXPECT_EQ (again->setlist, c.setlist);
    EXPECT_EQ (again->hostParameters, c.hostParameters);
    EXPECT_EQ (again->namesProgram, c.program.has_value());
}

INSTANTIATE_TEST_SUITE_P (Cases, StateRecordReading, ::testing::Values (
    RecordReadingCase { "ProgramAndSetlist", [] { return record (7.0f, 3.0f); }, true, true, true, 7.0f, 3.0f, {} },
    RecordReadingCase { "NotANumberIsNamedButHasNoValue",
                        [] { return recordOf ({ { "ID1", NSMutableDictionary::dictionary() }, { "ID2", NSNumber::numberWithFloat (std::nanf ("")) } }); },
                        true, true, true, std::nullopt, std::nullopt, {} },
    RecordReadingCase { "HostParametersOnlyFiniteNumbersInIdOrder",
                        [] {
                            // The host parameters go in a nested dictionary under
                            // hostParametersKey, inserted out of ID order.
                            auto values = NSMutableDictionary::dictionary();
                            values->setObject (NSNumber::numberWithFloat (0.5f), "volume");
                            values->setObject (NSNumber::numberWithFloat (0.25f), "attack");
                            // An infinite double is not a finite number, so "gone" is dropped. The
                            // rest come back sorted as attack 0.25, then volume 0.5.
                            values->setObject (NSNumber::numberWithDouble (std::numeric_limits<double>::infinity()), "gone");
                            return recordOf ({ { lyrebend::hostParametersKey, values } });
                        },
                        true, false, false, std::nullopt, std::nullopt, { { "attack", 0.25f }, { "volume", 0.5f } } },
    RecordReadingCase { "HostParametersThatAreNoDictionary",
                        [] { return recordOf ({ { "ID1", NSNumber::numberWithFloat (1.0f) }, { lyrebend::hostParametersKey, NSNumber::numberWithFloat (1.0f) } }); },
                        true, true, false, 1.0f, std::nullopt, {} },
    RecordReadingCase { "Garbage", [] { return NSData::dataWithBytes ("bplist00 not really", 19); }, false, false, false, std::nullopt, std::nullopt, {} },
    RecordReadingCase { "Nothing", [] { return std::shared_ptr<NSData>(); }, false, false, false, std::nullopt, std::nullopt, {} }));

// A ready bridge saves the instrument's live program and setlist and nothing else.
TEST (State, SaveWhileReadyArchivesExactlyProgramAndSetlist)
{
    ReadyBridge r;
    ASSERT_TRUE (r.ready);
    // Values set from the instrument's side are not counted in parameterWrites, which is why the
    // list below must stay empty after a save.
    r.unit()->setParameterFromInstrument (1, 12.5f);
    r.unit()->setParameterFromInstrument (2, 0.1f);

    juce::MemoryBlock block;
    r.bridge.getStateInformation (block);
    ASSERT_GT (block.getSize(), 0u);

    std::shared_ptr<NSError> error;
    auto decoded = NSKeyedUnarchiver::unarchivedObjectOfClass<NSDictionary> (NSData::dataWithBytes (block.getData(), block.getSize()), &error);
    ASSERT_NE (decoded, nullptr);
    EXPECT_EQ (error, nullptr);
    // Exactly two entries: the bridge's own save carries no host parameter dictionary.
    ASSERT_EQ (decoded->count(), 2u);

    auto program = std::dynamic_pointer_cast<NSNumber> (decoded->objectForKey ("ID1"));
    auto setlist = std::dynamic_pointer_cast<NSNumber> (decoded->objectForKey ("ID2"));
    ASSERT_NE (program, nullptr);
    ASSERT_NE (setlist, nullptr);
    // Exact equality holds because the values are archived as floats and read back as floats.
    EXPECT_EQ (program->floatValue(), 12.5f);
    EXPECT_EQ (setlist->floatValue(), 0.1f);
    EXPECT_TRUE (r.unit()->parameterWrites().empty()) << "saving wrote to the instrument";
}

TEST (State, SaveAnswersNothingOrTheWaitingRecordWhileNotReady)
{
    FakeInstrumentInstaller installer;
    auto gate = std::make_shared<Gate>();
    // The gate holds the unit's instantiation until it is opened, keeping the bridge in its
    // loading state.
    installer.behaviour().instantiationGate = gate;

    AUBridge bridge;
    // Pre-filled with "host", so any change a save makes to the host's block shows.
    juce::MemoryBlock block ("host", 4);
    bridge.getStateInformation (block);
    EXPECT_EQ (block, juce::MemoryBlock ("host", 4)) << "an empty save must leave the host's block alone";

    // initialize succeeds while instantiation is still held by the gate.
    ASSERT_TRUE (bridge.initialize (48000.0, 128));   // loading
    bridge.getStateInformation (block);
    EXPECT_EQ (block, juce::MemoryBlock ("host", 4));

    const auto pending = record (7.0f, 3.0f);
    // With no ready unit, this restore is kept as the waiting record.
    bridge.setStateInformation (pending->bytes(), (int) pending->length());

    juce::MemoryBlock saved;
    bridge.getStateInformation (saved);
    // The save returns the waiting record's exact bytes, not a re-encoding of them.
    EXPECT_EQ (saved, bytesOf (pending)) << "a re-save while loading lost the restored record";

    gate->open();
    ASSERT_TRUE (waitForReady (bridge));
    platform::waitForPendingInstantiations();   // the hand-off runs just after readiness
    // Once ready, the waiting record's program 7 reached the unit.
    EXPECT_EQ (installer.instance()->parameterValue (1), 7.0f);
}

// A waiting record outlives both a processor that was never prepared and a load whose unit refused
// its render resources.
TEST (State, SaveKeepsTheWaitingRecordWhenLoadingFailedOrNeverStarted)
{
    const auto pending = record (5.0f, 6.0f);

    LyrebendVST3AudioProcessor neverPrepared;
    neverPrepared.setStateInformation (pending->bytes(), (int) pending->length());
    juce::MemoryBlock saved;
    neverPrepared.getStateInformation (saved);
    EXPECT_EQ (programAndSetlist (saved), std::make_pair (5.0f, 6.0f));

    auto behaviour = std::make_shared<FakeBehaviour>();
    // The unit is instantiated but refuses its render resources, so it never becomes ready.
    behaviour->refuseRenderResources = true;
    FakeInstrumentInstaller installer (behaviour);
    LyrebendVST3AudioProcessor failed;
    failed.setStateInformation (pending->bytes(), (int) pending->length());
    failed.prepareToPlay (48000.0, 128);
    // Waits until the refused load has finished, so that the unit exists when the save runs.
    platform::waitForPendingInstantiations();
    saved.reset();
    failed.getStateInformation (saved);
    EXPECT_EQ (programAndSetlist (saved), std::make_pair (5.0f, 6.0f)) << "the waiting record comes before the refused unit's values";
}

// A unit that exists but is not ready (still configuring, refused its resources, failed a
// render) still holds the session's program and setlist: a save reads them.
enum class NotReady { configuring, refusedResources, failedRender };

void PrintTo (NotReady n, std::ostream* os)
{
    *os << (n == NotReady::configuring ? "configuring" : n == NotReady::refusedResources ? "refused resources" : "failed render");
}

class StateSaveNotReady : public ::testing::TestWithParam<NotReady> {};

// In each case the unit exists but is not ready. A save must read the program and setlist from
// that unit, not answer nothing.
TEST_P (StateSaveNotReady, ReadsTheUnitsLiveValues)
{
    auto behaviour = std::make_shared<FakeBehaviour>();
    auto allocationGate = std::make_shared<Gate>();
    FakeInstrumentInstaller installer (behaviour);
    AUBridge bridge;

    switch (GetParam())
    {
        case NotReady::configuring:
            // The allocation blocks on the gate. The wait below ensures the unit has entered
            // allocation exactly once, so it is mid-configuration.
            behaviour->allocationGate = allocationGate;
            ASSERT_TRUE (bridge.initialize (48000.0, 128));
            ASSERT_TRUE (waitUntil ([&] { return behaviour->allocationsEntered.load() == 1; }));
            break;

        case NotReady::refusedResources:
            behaviour->refuseRenderResources = true;
            ASSERT_TRUE (bridge.initialize (48000.0, 128));
            // Lets the refused load finish, so the not-ready unit is in place.
            platform::waitForPendingInstantiations();
            break;

        case NotReady::failedRender:
        {
            // Set before the failures: the reload that follows carries them on.
            ASSERT_TRUE (bridge.initialize (48000.0, 128) && waitForReady (bridge));
            installer.instance()->setParameterFromInstrument (1, 21.0f);
            installer.instance()->setParameterFromInstrument (2, 4.0f);
            // Every render now fails. The loop renders exactly failedRendersBeforeReload blocks.
            behaviour->renderStatus = -1;
            for (int i = 0; i < LyrebendAULoader::failedRendersBeforeReload; ++i)
            {
                juce::AudioBuffer<float> buffer (2, 128);
                juce::MidiBuffer midi;
                bridge.processBlock (buffer, midi, midi);
            }
            break;
        }
    }

    // In the other two cases the values are set only now, once the held unit exists.
    if (GetParam() != NotReady::failedRender)
    {
        ASSERT_FALSE (bridge.isInstrumentReady());
        auto unit = installer.instance();   // the one unit made, held though not ready
        ASSERT_NE (unit, nullptr);
        unit->setParameterFromInstrument (1, 21.0f);
        unit->setParameterFromInstrument (2, 4.0f);
    }

    juce::MemoryBlock saved;
    bridge.getStateInformation (saved);
    // 21 and 4 are the values set on the unit, so the save read the live unit.
    EXPECT_EQ (programAndSetlist (saved), std::make_pair (21.0f, 4.0f));
    // Lets a held allocation finish before the bridge is destroyed. In the other cases this gate
    // is attached to nothing.
    allocationGate->open();
}

INSTANTIATE_TEST_SUITE_P (Cases, StateSaveNotReady,
                          ::testing::Values (NotReady::configuring, NotReady::refusedResources, NotReady::failedRender));

// The completion hands the waiting record over while a host saves: every save answers the
// record (before the hand-off) or the values it set (after it), never nothing.
TEST (State, SavesRacingTheHandOffAlwaysAnswerTheRecord)
{
    FakeInstrumentInstaller installer;

    // Thirty rounds, so that the hand-off falls at varied points among the host thread's saves.
    for (int round = 0; round < 30; ++round)
    {
        auto gate = std::make_shared<Gate>();
        installer.behaviour().instantiationGate = gate;
        AUBridge bridge;
        ASSERT_TRUE (bridge.initialize (48000.0, 64));
        const auto pending = record (11.0f, 12.0f);
        bridge.setStateInformation (pending->bytes(), (int) pending->length());

        // emptySaves counts any save that did not decode to (11, 12): an empty block and a save
        // holding other values both count.
        std::atomic<int> emptySaves { 0 }, saves { 0 };
        std::atomic<bool> stop { false };
        std::thread host ([&]
        {
            while (! stop)
            {
                juce::MemoryBlock saved;
                bridge.getStateInformation (saved);
                ++saves;
                // Before the hand-off the save is the waiting record. After it, the unit holds the
                // record's values. Either way the pair is (11, 12).
                if (programAndSetlist (saved) != std::make_pair (11.0f, 12.0f))
                    ++emptySaves;
            }
        });

        // At least one save has run before the gate opens, so saves overlap the loading.
        ASSERT_TRUE (waitUntil ([&] { return saves.load() > 0; }));
        gate->open();
        ASSERT_TRUE (waitForReady (bridge));
        const int savesAtReady = saves.load();
        // More than two saves after readiness, so some saves also run after the hand-off.
        ASSERT_TRUE (waitUntil ([&] { return saves.load() > savesAtReady + 2; }));
        stop = true;
        host.join();
        // Lets the hand-off's work finish before the bridge goes out of scope.
        platform::waitForPendingInstantiations();
        EXPECT_EQ (emptySaves.load(), 0) << "round " << round;
        // Cleared, so no later instantiation waits on this round's gate.
        installer.behaviour().instantiationGate = nullptr;
    }
}

// While the instrument allocates its render resources (which may take long), saves and restores
// answer at once; the restore waits as a record and is applied when the instrument is ready.
TEST (State, SavesAndRestoresNeverWaitForTheInstrumentsAllocation)
{
    auto behaviour = std::make_shared<FakeBehaviour>();
    auto allocationGate = std::make_shared<Gate>();
    // The allocation blocks on this gate, which stays closed until both calls below have been
    // checked.
    behaviour->allocationGate = allocationGate;
    FakeInstrumentInstaller installer (behaviour);

    LyrebendVST3AudioProcessor p;
    p.prepareToPlay (48000.0, 128);
    ASSERT_TRUE (waitUntil ([&] { return behaviour->allocationsEntered.load() == 1; }));

    const auto data = record (31.0f, 32.0f);
    // Each call runs on its own thread, so wait_for can time it while the allocation is held. A
    // call that blocked would only finish after the gate opens below, so the test still ends.
    auto restore = std::async (std::launch::async, [&] { p.setStateInformation (data->bytes(), (int) data->length()); });
    auto save = std::async (std::launch::async, [&] { juce::MemoryBlock b; p.getStateInformation (b); return b; });

    EXPECT_EQ (restore.wait_for (std::chrono::seconds (20)), std::future_status::ready) << "a restore waited for the allocation";
    EXPECT_EQ (save.wait_for (std::chrono::seconds (20)), std::future_status::ready) << "a save waited for the allocation";
    // The gate is still closed, so both calls returned while the allocation was still held.
    EXPECT_FALSE (allocationGate->isOpen());

    allocationGate->open();
    ASSERT_TRUE (p.getBridge().waitForLoad (5000));   // ready, and the record handed over
    // The record that waited through the allocation was applied once, in marker, setlist, program
    // order.
    expectWrites (installer.instance()->parameterWrites(), restoreWrites (31.0f, 32.0f));
}

TEST (State, RestoreWhileReadyWritesMarkerThenSetlistThenProgram)
{
    ReadyBridge r;
    ASSERT_TRUE (r.ready);

    const auto data = record (42.0f, 9.0f);
    r.bridge.setStateInformation (data->bytes(), (int) data->length());
    expectWrites (r.unit()->parameterWrites(), restoreWrites (42.0f, 9.0f));
}

// ID1 given as a long long 12 counts as 12.0f, and ID2 as a double 2.5 counts as 2.5f. ID3 is
// written nowhere.
TEST (State, ExtraEntriesAreIgnoredAndIntegersCount)
{
    ReadyBridge r;
    ASSERT_TRUE (r.ready);

    const auto data = recordOf ({ { "ID1", NSNumber::numberWithLongLong (12) }, { "ID2", NSNumber::numberWithDouble (2.5) },
                                  { "ID3", NSNumber::numberWithFloat (99.0f) } });
    r.bridge.setStateInformation (data->bytes(), (int) data->length());
    expectWrites (r.unit()->parameterWrites(), restoreWrites (12.0f, 2.5f));
}

// A second restore before readiness replaces the first. The first is never written, and the second
// is written once.
TEST (State, TwoRestoresBeforeReadyApplyOnlyTheSecondOnce)
{
    FakeInstrumentInstaller installer;
    auto gate = std::make_shared<Gate>();
    installer.behaviour().instantiationGate = gate;

    AUBridge bridge;
    ASSERT_TRUE (bridge.initialize (48000.0, 128));
    const auto first = record (1.0f, 2.0f), second = record (3.0f, 4.0f);
    bridge.setStateInformation (first->bytes(), (int) first->length());
    bridge.setStateInformation (second->bytes(), (int) second->length());

    gate->open();
    ASSERT_TRUE (waitForReady (bridge));
    platform::waitForPendingInstantiations();

    expectWrites (installer.instance()->parameterWrites(), restoreWrites (3.0f, 4.0f));
    // Nothing stays waiting after the hand-off, so a save reflects the unit, not a record.
    EXPECT_TRUE (saveAnswersTheLiveProgram (bridge, *installer.instance())) << "a record stayed waiting";
}

// A restore of zero bytes, or of null data, is ignored. The record given before the first prepare
// still waits and is applied.
TEST (State, AnEmptyRestoreKeepsTheWaitingRecord)
{
    FakeInstrumentInstaller installer;
    auto gate = std::make_shared<Gate>();
    installer.behaviour().instantiationGate = gate;

    LyrebendVST3AudioProcessor p;
    const auto data = record (8.0f, 1.0f);
    p.setStateInformation (data->bytes(), (int) data->length());   // before the first prepare
    p.setStateInformation (data->bytes(), 0);
    p.setStateInformation (nullptr, 10);
    p.prepareToPlay (48000.0, 128);

    gate->open();
    ASSERT_TRUE (waitForReady (p.getBridge()));
    platform::waitForPendingInstantiations();
    expectWrites (installer.instance()->parameterWrites(), restoreWrites (8.0f, 1.0f));
}

// cleanup drops the waiting record: the next save is empty, and the next load writes nothing.
TEST (State, CleanupDiscardsTheWaitingRecord)
{
    FakeInstrumentInstaller installer;
    auto gate = std::make_shared<Gate>();
    installer.behaviour().instantiationGate = gate;

    AUBridge bridge;
    ASSERT_TRUE (bridge.initialize (48000.0, 128));
    const auto data = record (8.0f, 1.0f);
    bridge.setStateInformation (data->bytes(), (int) data->length());
    bridge.cleanup();
    juce::MemoryBlock saved;
    bridge.getStateInformation (saved);
    EXPECT_TRUE (saved.isEmpty()) << "the record still waits";

    gate->open();
    // A fresh load after the cleanup, with the gate now open.
    ASSERT_TRUE (bridge.initialize (48000.0, 128));
    ASSERT_TRUE (waitForReady (bridge));
    platform::waitForPendingInstantiations();
    // The unit of the load after the cleanup (the one before it was let go).
    auto unit = unitOf<FakeInstrument> (bridge);
    ASSERT_NE (unit, nullptr);
    EXPECT_TRUE (unit->parameterWrites().empty());
}

struct RefusedRestoreCase
{
    const char* name;
    std::function<std::shared_ptr<NSData>()> bytes;
    // The parameter addresses the instrument exposes. The last two cases leave out the marker (14)
    // or the program (1).
    std::vector<AUParameterAddress> instrumentParameters;
};

class StateRefusedRestores : public ::testing::TestWithParam<RefusedRestoreCase> {};

TEST_P (StateRefusedRestores, WriteNothingNotEvenTheMarker)
{
    auto behaviour = std::make_shared<FakeBehaviour>();
    behaviour->parameterAddresses = GetParam().instrumentParameters;
    ReadyBridge r (behaviour);
    ASSERT_TRUE (r.ready);

    const auto data = GetParam().bytes();
    ASSERT_NE (data, nullptr);
    // The loader refuses the bytes. The bridge, given the same bytes, writes nothing either.
    EXPECT_FALSE (r.loader().setStateData (platform::bytesOf (data)));
    r.bridge.setStateInformation (data->bytes(), (int) data->length());
    EXPECT_TRUE (r.unit()->parameterWrites().empty());
}

// Each case lacks something a restore needs: both entries, readable bytes, finite values, or the
// instrument's marker and program parameters.
INSTANTIATE_TEST_SUITE_P (Cases, StateRefusedRestores, ::testing::Values (
    RefusedRestoreCase { "OnlyProgram", [] { return recordOf ({ { "ID1", NSNumber::numberWithFloat (1.0f) } }); }, FakeBehaviour::defaultAddresses() },
    RefusedRestoreCase { "OnlySetlist", [] { return recordOf ({ { "ID2", NSNumber::numberWithFloat (1.0f) } }); }, FakeBehaviour::defaultAddresses() },
    RefusedRestoreCase { "NotAnArchive", [] { return NSData::dataWithBytes ("not an archive at all", 21); }, FakeBehaviour::defaultAddresses() },
    RefusedRestoreCase { "TruncatedArchive", [] { auto d = record (1.0f, 2.0f); return NSData::dataWithBytes (d->bytes(), d->length() - 9); }, FakeBehaviour::defaultAddresses() },
    RefusedRestoreCase { "NotANumber", [] { return record (std::numeric_limits<float>::quiet_NaN(), 2.0f); }, FakeBehaviour::defaultAddresses() },
    RefusedRestoreCase { "InfiniteSetlist", [] { return record (1.0f, -std::numeric_limits<float>::infinity()); }, FakeBehaviour::defaultAddresses() },
    RefusedRestoreCase { "InfiniteDouble", [] { return recordOf ({ { "ID1", NSNumber::numberWithDouble (1.0e300) }, { "ID2", NSNumber::numberWithFloat (1.0f) } }); }, FakeBehaviour::defaultAddresses() },
    RefusedRestoreCase { "NoMarkerParameter", [] { return record (1.0f, 2.0f); }, { 1, 2, 3, 13, 15 } },
    RefusedRestoreCase { "NoProgramParameter", [] { return record (1.0f, 2.0f); }, { 2, 14 } }),
    [] (const auto& info) { return std::string (info.param.name); });

// A save followed by a restore returns the very bits that were saved.
TEST (State, SaveThenRestoreIsBitExact)
{
    ReadyBridge r;
    ASSERT_TRUE (r.ready);

    // The values cover a fraction with no exact binary form, a large value, the smallest normal
    // float, a subnormal and a rounded value.
    const float programs[] = { 0.1f, 999999936.0f, 1.17549435e-38f, 1.0e-45f, 3.14159274f };
    for (float program : programs)
    {
        // Dividing by three gives a second value that differs from the program and rounds in its
        // own way.
        const float setlist = program / 3.0f;
        r.unit()->setParameterFromInstrument (1, program);
        r.unit()->setParameterFromInstrument (2, setlist);

        juce::MemoryBlock block;
        r.bridge.getStateInformation (block);
        // Both are overwritten with -1 first, so a restore that wrote nothing would fail the
        // checks below.
        r.unit()->setParameterFromInstrument (1, -1.0f);
        r.unit()->setParameterFromInstrument (2, -1.0f);
        r.bridge.setStateInformation (block.getData(), (int) block.getSize());

        const float restoredProgram = r.unit()->parameterValue (1), restoredSetlist = r.unit()->parameterValue (2);
        // memcmp compares bit patterns, so any rounding on the way through the archive would fail.
        EXPECT_EQ (std::memcmp (&restoredProgram, &program, sizeof (float)), 0) << program;
        EXPECT_EQ (std::memcmp (&restoredSetlist, &setlist, sizeof (float)), 0) << setlist;
    }
}

TEST (State, SaveIsEmptyWhenTheInstrumentLacksProgramOrSetlist)
{
    auto behaviour = std::make_shared<FakeBehaviour>();
    // The instrument exposes the program and the marker but no setlist.
    behaviour->parameterAddresses = { 1, 14 };
    ReadyBridge r (behaviour);
    ASSERT_TRUE (r.ready);

    platform::SharedBytes out;
    // The loader reports success but hands back no bytes. The bridge then leaves the host's block
    // untouched.
    EXPECT_TRUE (r.loader().getStateData (&out));
    EXPECT_EQ (out, nullptr);

    juce::MemoryBlock block ("host", 4);
    r.bridge.getStateInformation (block);
    EXPECT_EQ (block, juce::MemoryBlock ("host", 4));
}

//==============================================================================
// Restores on the host's state thread racing load completions: a record kept pending is applied
// exactly once, none is lost, and the last record given is what the instrument ends with.
TEST (State, StressPendingRestoresRaceCompletions)
{
    FakeInstrumentInstaller installer;

    for (int round = 0; round < 40; ++round)
    {
        auto gate = std::make_shared<Gate>();
        installer.behaviour().instantiationGate = gate;
        // Drives the loader directly, with no bridge in between.
        auto loader = LyrebendAULoader::alloc()->initWithSampleRate (48000.0, 64);
        ASSERT_TRUE (loader->loadAudioUnitWithError (nullptr));

        // Record k holds program k and setlist 1000 + k, so the last one given is (30, 1030).
        constexpr int records = 30;
        std::vector<std::shared_ptr<NSData>> data;
        for (int k = 1; k <= records; ++k)
            data.push_back (record ((float) k, (float) (1000 + k)));

        // The host thread restores the records in order while the opener thread releases the
        // instantiation, so the completion lands somewhere among the restores.
        std::thread host ([&]
        {
            for (const auto& d : data)
                loader->setStateData (platform::bytesOf (d));
        });
        std::thread opener ([&] { gate->open(); });
        host.join();
        opener.join();
        ASSERT_TRUE (waitForReady (*loader));
        platform::waitForPendingInstantiations();

        auto unit = unitOf<FakeInstrument> (*loader);
        ASSERT_NE (unit, nullptr);
        // The last record given is what the unit ends with, whichever records were applied before
        // it.
        EXPECT_EQ (unit->parameterValue (1), (float) records) << "round " << round;
        EXPECT_EQ (unit->parameterValue (2), (float) (1000 + records)) << "round " << round;

        // Counts the writes to address 1 for each program value. Records that were replaced may
        // never be applied, but none may be applied twice.
        std::map<float, int> applied;
        for (const auto& w : unit->parameterWrites())
            if (w.address == 1)
                ++applied[w.value];
        for (const auto& [program, count] : applied)
            EXPECT_EQ (count, 1) << "record " << program << " applied " << count << " times in round " << round;

        // Nothing waits: a save answers the unit's live program, not a record's.
        unit->setParameterFromInstrument (1, 4321.0f);
        platform::SharedBytes saved;
        ASSERT_TRUE (loader->getStateData (&saved));
        const auto live = lyrebend::StateRecord::decode (saved);
        ASSERT_TRUE (live) << "round " << round;
        EXPECT_EQ (live->program, 4321.0f) << "a record stayed waiting in round " << round;
        installer.behaviour().instantiationGate = nullptr;
    }
}

//==============================================================================
namespace
{
// Reads the home directory from the password database for the current user, not from the
// environment. It is empty if the lookup fails.
std::string homeDirectory()
{
    const auto* entry = getpwuid (getuid());
    return entry != nullptr ? entry->pw_dir : "";
}

// The shared-state folder inside the instrument bundle's container under the home directory.
std::string sharedStateDirectory()
{
    return homeDirectory() + "/Library/Containers/" + lyrebend::instrumentBundleIdentifier
         + "/Data/Library/Application Support/Lyrebend/SharedState";
}

// Removes what a test created under the home directory, and nothing that was there before.
struct HomeLibraryGuard
{
    // Notes whether ~/Library existed before the test, so the destructor removes only what the
    // test created.
    HomeLibraryGuard() : library (homeDirectory() + "/Library"), existed (std::filesystem::exists (library)) {}
    ~HomeLibraryGuard()
    {
        std::error_code ignored;
        // Removes all of ~/Library only when it was absent at the start. Errors are ignored.
        if (! existed)
            std::filesystem::remove_all (library, ignored);
    }
    std::string library;
    bool existed;
};
}

TEST (State, SharedStatePathLiesInTheInstrumentsContainer)
{
    HomeLibraryGuard guard;
    auto loader = LyrebendAULoader::alloc()->initWithSampleRate (44100.0, 512);

    const NSString identifier = "A1";
    // The path is instance_<identifier>.plist in the shared-state folder. The check below shows
    // that the folder is created along the way.
    const auto path = loader->getStateFilePathForInstance (&identifier);
    EXPECT_EQ (path, sharedStateDirectory() + "/instance_A1.plist");
    EXPECT_TRUE (std::filesystem::is_directory (sharedStateDirectory()));
}

TEST (State, SharedStatePathRefusesMissingAndUnsafeIdentifiers)
{
    HomeLibraryGuard guard;
    auto loader = LyrebendAULoader::alloc()->initWithSampleRate (44100.0, 512);
    // A null identifier yields an empty path.
    EXPECT_EQ (loader->getStateFilePathForInstance (nullptr), "");

    // Each identifier holds a separator, a parent reference, an absolute path or an embedded NUL.
    // The std::string built with length 5 keeps the NUL and the byte after it.
    const std::vector<NSString> unsafe = { "../escape", "a/b", "..", "x/../../y", "/etc/passwd", std::string ("nul\0x", 5) };
    for (const auto& identifier : unsafe)
        EXPECT_EQ (loader->getStateFilePathForInstance (&identifier), "") << identifier;

    // This can only be checked when ~/Library did not exist before, since otherwise other
    // directories may already be there.
    if (! guard.existed)
    {
        EXPECT_FALSE (std::filesystem::exists (guard.library)) << "a refused identifier created directories";
    }
}

//==============================================================================
// The host parameters travel in the record too, so a reloaded session sounds as it was saved.
namespace
{
// A linear search over the processor's parameters by ID. An unknown ID throws rather than
// returning some other parameter.
juce::RangedAudioParameter& parameter (LyrebendVST3AudioProcessor& p, const juce::String& id)
{
    for (auto* candidate : p.getParameters())
        if (auto* ranged = dynamic_cast<juce::RangedAudioParameter*> (candidate); ranged != nullptr && ranged->getParameterID() == id)
            return *ranged;
    throw std::runtime_error ("no parameter " + id.toStdString());
}

// Converts the normalised value back into the parameter's own range. For example, finalVolume set
// to 250 reads back as 250.
float plainValue (LyrebendVST3AudioProcessor& p, const juce::String& id)
{
    auto& ranged = parameter (p, id);
    return ranged.convertFrom0to1 (ranged.getValue());
}

void setPlainValue (LyrebendVST3AudioProcessor& p, const juce::String& id, float value)
{
    auto& ranged = parameter (p, id);
    // setValueNotifyingHost takes a 0 to 1 value, so the plain value is normalised first.
    ranged.setValueNotifyingHost (ranged.convertTo0to1 (value));
}

const std::vector<std::pair<juce::String, float>> sessionValues = {
    { "finalVolume", 250.0f }, { "playMode", 1.0f }, { "glissMode", 0.0f }, { "connectMode", 1.5f },
    { "lyrebendVersion", 7.0f }, { "programNumber", 3.0f }, { "setlistNumber", 9.0f }, { "reserved14", 0.5f },
    { "userParam1", 12.0f }, { "userParam128", 99.0f },
};
}

TEST (State, HostParameterValuesTravelWithTheRecord)
{
    FakeInstrumentInstaller installer;
    juce::MemoryBlock saved;
    {
        // The session lives in its own scope, so it is destroyed before the reload while the
        // installer stays in place.
        LyrebendVST3AudioProcessor session;
        session.prepareToPlay (48000.0, 128);
        ASSERT_TRUE (waitForReady (session.getBridge()));
        for (const auto& [id, value] : sessionValues)
            setPlainValue (session, id, value);
        // The instrument's own program is 3, which the save puts in ID1.
        installer.instance()->setParameterFromInstrument (1, 3.0f);
        session.getStateInformation (saved);
    }

    auto record = decode (saved);
    ASSERT_NE (record, nullptr);
    auto hostParameters = std::dynamic_pointer_cast<NSDictionary> (record->objectForKey (lyrebend::hostParametersKey));
    ASSERT_NE (hostParameters, nullptr);
    EXPECT_EQ (hostParameters->count(), 144u);

    // Restored before the first prepare, as hosts restore a session: the values are back at once
    // and the first blocks impose them on the instrument.
    LyrebendVST3AudioProcessor reloaded;
    // Restored before any prepare, so the values are back with no instrument loaded.
    reloaded.setStateInformation (saved.getData(), (int) saved.getSize());
    for (const auto& [id, value] : sessionValues)
        EXPECT_FLOAT_EQ (plainValue (reloaded, id), value) << id;

    reloaded.prepareToPlay (48000.0, 128);
    ASSERT_TRUE (reloaded.getBridge().waitForLoad (5000));   // ready, and the record handed over
    juce::AudioBuffer<float> buffer (2, 128);
    juce::MidiBuffer midi;
    // One block after the load imposes the restored host values on the instrument.
    reloaded.processBlock (buffer, midi);

    auto unit = installer.instance();
    EXPECT_EQ (unit->parameterValue (5), 250.0f);     // finalVolume
    EXPECT_EQ (unit->parameterValue (3), 1.0f);       // playMode "String"
    EXPECT_EQ (unit->parameterValue (15), 12.0f);     // userParam1 writes address 15 last
    EXPECT_EQ (unit->parameterValue (142), 99.0f);    // userParam128
    EXPECT_EQ (unit->parameterValue (1), 3.0f);       // the program, from ID1
    EXPECT_NE (unit->parameterValue (14), 0.5f);      // reserved14 is never written to the instrument
}

TEST (State, RecordsWithoutHostParametersLeaveThemAlone)
{
    LyrebendVST3AudioProcessor p;
    // Set with no instrument loaded. A record without host parameters must leave this value as it
    // is.
    setPlainValue (p, "finalVolume", 40.0f);

    const auto old = record (2.0f, 3.0f);
    p.setStateInformation (old->bytes(), (int) old->length());
    EXPECT_FLOAT_EQ (plainValue (p, "finalVolume"), 40.0f);

    // Unknown IDs and values that are not finite are passed over; the rest are taken.
    auto values = NSMutableDictionary::dictionary();
    // NaN is passed over, so finalVolume stays 40. noSuchParameter matches no ID and is ignored.
    // userParam2 is taken as 50.
    values->setObject (NSNumber::numberWithFloat (std::numeric_limits<float>::quiet_NaN()), "finalVolume");
    values->setObject (NSNumber::numberWithFloat (50.0f), "userParam2");
    values->setObject (NSNumber::numberWithFloat (1.0f), "noSuchParameter");
    const auto withValues = recordOf ({ { "ID1", NSNumber::numberWithFloat (2.0f) }, { "ID2", NSNumber::numberWithFloat (3.0f) },
                                        { lyrebend::hostParametersKey, values } });
    p.setStateInformation (withValues->bytes(), (int) withValues->length());
    EXPECT_FLOAT_EQ (plainValue (p, "finalVolume"), 40.0f);
    EXPECT_FLOAT_EQ (plainValue (p, "userParam2"), 50.0f);
}

//==============================================================================
// What the user set survives a save made while the instrument is missing, still loading for the
// first time, or failed to load: the record then carries the host parameters without program and
// setlist, and restoring it (on a machine that has the instrument) sets them back and writes
// nothing to the instrument, not even the restore marker.
enum class Absent { missing, loading, failed };

void PrintTo (Absent a, std::ostream* os)
{
    *os << (a == Absent::missing ? "missing" : a == Absent::loading ? "loading" : "failed");
}

class StateWithoutInstrument : public ::testing::TestWithParam<Absent> {};

TEST_P (StateWithoutInstrument, TheSaveKeepsTheHostParametersAndTheRestoreWritesNothingToTheInstrument)
{
    const std::vector<std::pair<juce::String, float>> userValues = {
        { "finalVolume", 0.5f }, { "userParam1", 12.0f }, { "playMode", 0.0f },
    };

    juce::MemoryBlock saved;
    {
        // In the missing case no instrument is installed, so the session has nothing to load.
        std::unique_ptr<FakeInstrumentInstaller> installer;
        auto gate = std::make_shared<Gate>();
        if (GetParam() != Absent::missing)
        {
            installer = std::make_unique<FakeInstrumentInstaller>();
            // failed makes instantiation fail. loading holds instantiation on the gate, so the
            // unit never becomes ready inside this scope.
            installer->behaviour().failInstantiation = GetParam() == Absent::failed;
            installer->behaviour().instantiationGate = GetParam() == Absent::loading ? gate : nullptr;
        }

        LyrebendVST3AudioProcessor session;
        session.prepareToPlay (48000.0, 128);
        // Lets the failed instantiation finish, so the session has settled in its not-ready state
        // before saving.
        if (GetParam() == Absent::failed)
            platform::waitForPendingInstantiations();
        ASSERT_FALSE (session.getBridge().isInstrumentReady());

        for (const auto& [id, value] : userValues)
            setPlainValue (session, id, value);
        session.getStateInformation (saved);
        // Releases a held instantiation before the session is destroyed. In the other cases the
        // gate is attached to nothing.
        gate->open();
    }

    ASSERT_GT (saved.getSize(), 0u) << "nothing was saved";
    auto record = decode (saved);
    ASSERT_NE (record, nullptr);
    // No unit held values, so the record has neither a program nor a setlist entry.
    EXPECT_EQ (record->objectForKey ("ID1"), nullptr);
    EXPECT_EQ (record->objectForKey ("ID2"), nullptr);
    auto hostParameters = std::dynamic_pointer_cast<NSDictionary> (record->objectForKey (lyrebend::hostParametersKey));
    ASSERT_NE (hostParameters, nullptr);
    EXPECT_EQ (hostParameters->count(), 144u);

    // Reopened where the instrument is installed, restored once before and once after it is ready.
    FakeInstrumentInstaller installer;
    // Restores once before the first prepare and once after the load is ready. Both orders must
    // end the same way.
    for (bool restoreBeforePrepare : { true, false })
    {
        LyrebendVST3AudioProcessor reopened;
        if (restoreBeforePrepare)
            reopened.setStateInformation (saved.getData(), (int) saved.getSize());

        reopened.prepareToPlay (48000.0, 128);
        ASSERT_TRUE (reopened.getBridge().waitForLoad (5000));
        if (! restoreBeforePrepare)
            reopened.setStateInformation (saved.getData(), (int) saved.getSize());

        for (const auto& [id, value] : userValues)
            EXPECT_FLOAT_EQ (plainValue (reopened, id), value) << id;

        juce::AudioBuffer<float> buffer (2, 128);
        juce::MidiBuffer midi;
        reopened.processBlock (buffer, midi);

        auto unit = installer.instance();
        for (const auto& w : unit->parameterWrites())
            EXPECT_TRUE (w.address != 1 && w.address != 2 && w.address != 14) << "wrote address " << w.address;
        // The host values did reach the instrument through the block: finalVolume at 5, userParam1
        // at 15, playMode at 3.
        EXPECT_EQ (unit->parameterValue (5), 0.5f);
        EXPECT_EQ (unit->parameterValue (15), 12.0f);
        EXPECT_EQ (unit->parameterValue (3), 0.0f);
        EXPECT_TRUE (saveAnswersTheLiveProgram (reopened.getBridge(), *unit)) << "a record stayed pending";
    }
}

INSTANTIATE_TEST_SUITE_P (Cases, StateWithoutInstrument, ::testing::Values (Absent::missing, Absent::loading, Absent::failed));

// The latest restore is the session: one that carries no program drops an older record that
// was still waiting for the instrument.
TEST (State, ARecordWithoutProgramReplacesAWaitingOne)
{
    FakeInstrumentInstaller installer;
    auto gate = std::make_shared<Gate>();
    installer.behaviour().instantiationGate = gate;
    LyrebendVST3AudioProcessor p;
    p.prepareToPlay (48000.0, 128);

    const auto older = record (7.0f, 8.0f);
    // The instrument is still held by the gate, so this record waits.
    p.setStateInformation (older->bytes(), (int) older->length());
    // What the bridge saves while the instrument loads: the waiting record, else nothing.
    const auto waiting = [&]
    {
        juce::MemoryBlock saved;
        p.getBridge().getStateInformation (saved);
        return saved;
    };
    ASSERT_EQ (programAndSetlist (waiting()), std::make_pair (7.0f, 8.0f));

    // A record with an empty host parameter dictionary and neither ID1 nor ID2.
    const auto hostOnly = recordOf ({ { lyrebend::hostParametersKey, NSMutableDictionary::dictionary() } });
    p.setStateInformation (hostOnly->bytes(), (int) hostOnly->length());
    // The later record replaced the waiting one, so the bridge now has nothing to save.
    EXPECT_TRUE (waiting().isEmpty());

    gate->open();
    ASSERT_TRUE (p.getBridge().waitForLoad (5000));
    // The dropped record is never applied, and the empty host dictionary writes nothing, so the
    // unit sees no writes at all.
    EXPECT_TRUE (installer.instance()->parameterWrites().empty());
}

// A value the instrument holds that is no number (NaN, infinity) is left out of the record, so
// the rest of it (the other value, the host parameters) stays readable.
TEST (State, NonFiniteInstrumentValuesAreLeftOutOfTheSave)
{
    auto behaviour = std::make_shared<FakeBehaviour>();
    // An infinite range lets the instrument hold the NaN and infinite values set below.
    behaviour->parameterMin = -std::numeric_limits<float>::infinity();
    behaviour->parameterMax = std::numeric_limits<float>::infinity();
    FakeInstrumentInstaller installer (behaviour);
    LyrebendVST3AudioProcessor p;
    p.prepareToPlay (48000.0, 128);
    ASSERT_TRUE (waitForReady (p.getBridge()));

    // Each case is program, setlist, and whether ID1 and ID2 are expected. Only a finite value is
    // kept, and the third case keeps neither.
    const std::tuple<float, float, bool, bool> cases[] = {
        { std::numeric_limits<float>::quiet_NaN(), 4.0f, false, true },
        { 3.0f, std::numeric_limits<float>::infinity(), true, false },
        { -std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN(), false, false },
    };

    for (const auto& [program, setlist, hasProgram, hasSetlist] : cases)
    {
        installer.instance()->setParameterFromInstrument (1, program);
        installer.instance()->setParameterFromInstrument (2, setlist);
        juce::MemoryBlock saved;
        p.getStateInformation (saved);

        auto decoded = decode (saved);
        ASSERT_NE (decoded, nullptr);
        EXPECT_EQ (decoded->objectForKey ("ID1") != nullptr, hasProgram) << program;
        EXPECT_EQ (decoded->objectForKey ("ID2") != nullptr, hasSetlist) << setlist;
        // The host parameter entry is saved whatever the instrument holds.
        EXPECT_NE (decoded->objectForKey (lyrebend::hostParametersKey), nullptr);
    }
}

// The one program shows the name of the instrument's current program, wherever that program came
// from (a restore, the instrument's own program change), and "Default" where it names none; the
// host is told only when the name changes.
TEST (State, TheProgramIsNamedAfterTheInstrumentsCurrentProgram)
{
    auto behaviour = std::make_shared<FakeBehaviour>();
    // Program 0 has an empty name, and every other program is named "Patch N".
    behaviour->programName = [] (int program) { return program == 0 ? std::string() : "Patch " + std::to_string (program); };
    FakeInstrumentInstaller installer (behaviour);

    LyrebendVST3AudioProcessor p;
    // listener.program counts how many times the host was told the program changed.
    HostDisplayChanges listener;
    p.addListener (&listener);
    EXPECT_EQ (p.getProgramName (0), "Default") << "before any instrument";

    p.prepareToPlay (48000.0, 128);
    ASSERT_TRUE (p.getBridge().waitForLoad (5000));
    p.updateProgramName();   // what the message thread does once the instrument is ready
    EXPECT_EQ (p.getProgramName (0), "Default") << "its program 0 has no name";
    // The name is still "Default", so the host has not been told of any change.
    EXPECT_EQ (listener.program, 0);

    struct Step
    {
        const char* what;
        std::function<void()> move;
        const char* name;
        // The running count of program notices the host should have had after this step.
        int told;
    };
    // Restores the given program with the setlist fixed at 2.
    const auto restore = [&p] (float program)
    {
        const auto data = record (program, 2.0f);
        p.setStateInformation (data->bytes(), (int) data->length());
    };
    // The steps run in order. Restoring 7 shows "Patch 7" and tells the host once. The
    // instrument's change to 9 tells it a second time. Doing nothing, or moving parameter 20,
    // keeps "Patch 9" and leaves the count at 2. Restoring program 0 gives an empty name, shown as
    // "Default", and the count reaches 3.
    const Step steps[] = {
        { "a restore", [&] { restore (7.0f); }, "Patch 7", 1 },
        { "its own program change", [&] { installer.instance()->setParameterFromInstrument (1, 9.0f); }, "Patch 9", 2 },
        { "nothing moved", [] {}, "Patch 9", 2 },
        { "a control of its own that is not the program", [&] { installer.instance()->setParameterFromInstrument (20, 4.0f); }, "Patch 9", 2 },
        { "a restore of its unnamed program", [&] { restore (0.0f); }, "Default", 3 },
    };
    juce::AudioBuffer<float> buffer (2, 128);
    juce::MidiBuffer midi;
    for (const auto& step : steps)
    {
        step.move();
        p.processBlock (buffer, midi);   // a restore settles once a block has followed it
        p.followInstrumentChanges();   // the message thread's work after a restore or a change
        EXPECT_EQ (p.getProgramName (0), step.name) << step.what;
        // Every index reads the same name, since there is only one program.
        EXPECT_EQ (p.getProgramName (5), step.name) << step.what << ": any index names the one program";
        EXPECT_EQ (listener.program, step.told) << step.what;
    }

    p.removeListener (&listener);
    // Releases the unit's resources while the installer is still in scope.
    p.releaseResources();
}
