// The 144 host parameters and the per-block sweep that imposes them on the instrument.
#include "fixtures/FakeInstrument.h"
#include "fixtures/HostDisplayChanges.h"
#include "bridge/AUBridgeImpl.h"
#include "plugin/PluginProcessor.h"

#include <gtest/gtest.h>

#include <map>

using namespace lyrebend::test;

namespace
{
// One expected host parameter as the table lists it. For a choice, the three floats hold 0, the
// last index and the default index rather than a plain range.
struct ParameterRow
{
    juce::String id, name;
    bool isChoice;
    float minValue, maxValue, defaultValue;   // for a choice: 0, choices - 1, default index
    juce::StringArray choices;
    bool automatable;
};

// Builds the 144 rows in host order: seven named rows at indices 0 to 6, reserved7 to reserved15
// at 7 to 15, and userParam1 to userParam128 at 16 to 143, so userParamN sits at index N + 15.
std::vector<ParameterRow> expectedParameters()
{
    // Only lyrebendVersion and the reserved rows are not automatable. Both mode choices default to
    // index 3, their "Off" entry, and finalVolume defaults to 1.
    std::vector<ParameterRow> rows = {
        { "lyrebendVersion", "Lyrebend Version", false, 0.0f, 1.0e9f, 0.0f, {}, false },
        { "programNumber", "Program Number", false, 0.0f, 1.0e9f, 0.0f, {}, true },
        { "setlistNumber", "Setlist Number", false, 0.0f, 1.0e9f, 0.0f, {}, true },
        { "playMode", "Play Mode", true, 0.0f, 3.0f, 3.0f, { "Mono", "String", "Poly", "Off" }, true },
        { "glissMode", "Gliss Mode", true, 0.0f, 3.0f, 3.0f, { "Piano", "Guitar", "Slide", "Off" }, true },
        { "finalVolume", "Preset Final Volume", false, 0.0f, 1000.0f, 1.0f, {}, true },
        { "connectMode", "Connect Mode", false, 0.0f, 2.0f, 0.0f, {}, true },
    };
    // Indices 7 to 15: nine rows whose ids carry their own index, all with the plain name
    // Reserved.
    for (int i = 7; i <= 15; ++i)
        rows.push_back ({ "reserved" + juce::String (i), "Reserved", false, 0.0f, 1.0f, 0.0f, {}, false });
    // Indices 16 to 143, each ranging 0 to 100 with default 0. Because n counts from 1, userParam5
    // lands at index 20.
    for (int n = 1; n <= 128; ++n)
        rows.push_back ({ "userParam" + juce::String (n), "User Param " + juce::String (n), false, 0.0f, 100.0f, 0.0f, {}, true });
    return rows;
}

// A processor prepared against a fake instrument and waited on until its bridge reports ready.
// Tests check ready before relying on the instrument.
struct ReadyProcessor
{
    // The installer member is declared before the processor, so it is constructed first and the
    // fake behaviour is already in place when prepareToPlay runs in the constructor body.
    explicit ReadyProcessor (std::shared_ptr<FakeBehaviour> behaviour = std::make_shared<FakeBehaviour>())
        : installer (std::move (behaviour))
    {
        // 48 kHz with 64-sample blocks, the same block size that block() uses.
        processor.prepareToPlay (48000.0, 64);
        // Keeps the wait's outcome for each test to assert; the constructor carries on either way.
        ready = waitForReady (processor.getBridge());
    }

    // Runs one silent stereo block of 64 samples with no MIDI, which is the unit in which the
    // processor sweeps its parameters.
    void block()
    {
        juce::AudioBuffer<float> buffer (2, 64);
        juce::MidiBuffer midi;
        processor.processBlock (buffer, midi);
    }

    // Sets a host parameter in plain units, as automation would. A float takes the value as it is;
    // a choice takes it truncated to an index (2.9 would give 2); any other parameter type is left
    // untouched.
    void setHost (int index, float plainValue)
    {
        auto* parameter = processor.getParameters()[index];
        if (auto* f = dynamic_cast<juce::AudioParameterFloat*> (parameter))
            *f = plainValue;
        else if (auto* c = dynamic_cast<juce::AudioParameterChoice*> (parameter))
            *c = (int) plainValue;
    }

    std::shared_ptr<FakeInstrument> unit() { return installer.instance(); }

    // What the host hears when the message thread follows the instrument now (values and gestures).
    int hostHearsOnFollow()
    {
        // Counts every value change and every gesture begin and end as one each, so a single
        // followed change of one parameter counts 3.
        struct Counter : juce::AudioProcessorListener
        {
            void audioProcessorParameterChanged (juce::AudioProcessor*, int, float) override { ++heard; }
            void audioProcessorChanged (juce::AudioProcessor*, const ChangeDetails&) override {}
            void audioProcessorParameterChangeGestureBegin (juce::AudioProcessor*, int) override { ++heard; }
            void audioProcessorParameterChangeGestureEnd (juce::AudioProcessor*, int) override { ++heard; }
            int heard = 0;
        } counter;
        // Attached only around the one follow call, so only what that call reports is counted, and
        // detached before counter goes out of scope.
        processor.addListener (&counter);
        processor.followInstrumentChanges();
        processor.removeListener (&counter);
        return counter.heard;
    }

    FakeInstrumentInstaller installer;
    LyrebendVST3AudioProcessor processor;
    bool ready = false;
};
}

//==============================================================================
TEST (Parameters, TheSetMatchesItsTableInOrder)
{
    // Never prepared: the parameter set exists from construction, with no instrument needed.
    LyrebendVST3AudioProcessor p;
    const auto rows = expectedParameters();
    const auto& parameters = p.getParameters();
    // Both counts are asserted so the loop below cannot index past either list.
    ASSERT_EQ (parameters.size(), 144);
    ASSERT_EQ (rows.size(), 144u);

    for (int i = 0; i < 144; ++i)
    {
        // Tags every failure in the loop with its index.
        SCOPED_TRACE ("index " + std::to_string (i));
        const auto& row = rows[(size_t) i];
        auto* parameter = parameters[i];
        EXPECT_EQ (parameter->getParameterIndex(), i);
        // A maximum length of 1000 asks for the whole name, untruncated.
        EXPECT_EQ (parameter->getName (1000), row.name);
        EXPECT_EQ (parameter->getLabel(), "");
        EXPECT_EQ (parameter->isAutomatable(), row.automatable);
        EXPECT_FALSE (parameter->isMetaParameter());
        EXPECT_FALSE (parameter->isOrientationInverted());
        EXPECT_EQ (parameter->getCategory(), juce::AudioProcessorParameter::genericParameter);

        // Every row, choice or float, must be a ranged parameter carrying its string ID, with
        // version hint 1 throughout.
        auto* withId = dynamic_cast<juce::RangedAudioParameter*> (parameter);
        ASSERT_NE (withId, nullptr);
        EXPECT_EQ (withId->getParameterID(), row.id);
        EXPECT_EQ (withId->getVersionHint(), 1);

        if (row.isChoice)
        {
            auto* choice = dynamic_cast<juce::AudioParameterChoice*> (parameter);
            ASSERT_NE (choice, nullptr);
            EXPECT_EQ (choice->choices, row.choices);
            // On a fresh processor the current choice is the default index, which the row stores
            // as a float.
            EXPECT_EQ (choice->getIndex(), (int) row.defaultValue);
        }
        else
        {
            auto* f = dynamic_cast<juce::AudioParameterFloat*> (parameter);
            ASSERT_NE (f, nullptr);
            EXPECT_EQ (f->range.start, row.minValue);
            EXPECT_EQ (f->range.end, row.maxValue);
            // Interval 0 and skew 1 make the range continuous and linear, so no value is snapped.
            EXPECT_EQ (f->range.interval, 0.0f);
            EXPECT_EQ (f->range.skew, 1.0f);
            EXPECT_FALSE (f->range.symmetricSkew);
            EXPECT_EQ (f->get(), row.defaultValue);
            // Checks the stored normalised default as well: mapped back through the range it must
            // give the plain default, e.g. finalVolume's 0.001 over 0 to 1000 gives 1.
            EXPECT_FLOAT_EQ (f->convertFrom0to1 (static_cast<juce::AudioProcessorParameter*> (f)->getDefaultValue()), row.defaultValue);
        }
    }
}

// Index to address: indices 0 to 15 keep their number, and from 16 on the address is one lower. So
// reserved15 and userParam1 both land on 15, userParam128 at 143 lands on 142, and anything
// outside 0 to 143 has no address.
TEST (Parameters, IndexRule)
{
    const std::pair<int, AUParameterAddress> cases[] = {
        { 0, 0 }, { 1, 1 }, { 14, 14 }, { 15, 15 }, { 16, 15 }, { 17, 16 }, { 143, 142 },
        { 144, lyrebend::PublishedInstrument::noAddress }, { -1, lyrebend::PublishedInstrument::noAddress },
        { 100000, lyrebend::PublishedInstrument::noAddress },
    };
    for (const auto& [index, address] : cases)
    {
        EXPECT_EQ (lyrebend::ParameterMap::addressOfIndex (index), address) << "index " << index;
        // Back from the address: index 15 shares address 15 with index 16, which is swept.
        if (address != lyrebend::PublishedInstrument::noAddress)
        {
            // The reverse map picks the swept index 16 for address 15, so index 15 is the one case
            // that does not round-trip.
            EXPECT_EQ (lyrebend::ParameterMap::indexOfAddress (address), index == 15 ? 16 : index) << "index " << index;
        }
    }
    // The no-address marker is the all-ones 64-bit value.
    EXPECT_EQ (lyrebend::PublishedInstrument::noAddress, 0xffffffffffffffffull);
    // Address 143 lies past the last one used (142), so it maps to no index.
    EXPECT_EQ (lyrebend::ParameterMap::indexOfAddress (143), -1);
}

//==============================================================================
TEST (Parameters, NothingIsWrittenBeforeReadinessThenEveryDifferenceAtOnce)
{
    // The gate holds the fake's instantiation, so the first block runs while the instrument is
    // still loading.
    auto gate = std::make_shared<Gate>();
    FakeInstrumentInstaller installer;
    // Set before the processor exists, so its loading meets the closed gate.
    installer.behaviour().instantiationGate = gate;

    LyrebendVST3AudioProcessor p;
    p.prepareToPlay (48000.0, 64);
    juce::AudioBuffer<float> buffer (2, 64);
    juce::MidiBuffer midi;
    p.processBlock (buffer, midi);   // still loading

    gate->open();
    // Readiness alone triggers no writes; they wait for the next block's sweep.
    ASSERT_TRUE (waitForReady (p.getBridge()));
    auto unit = installer.instance();
    EXPECT_TRUE (unit->parameterWrites().empty());

    // First sweep after readiness: every host value that differs from the instrument's is written
    // in this one block.
    p.processBlock (buffer, midi);

    // The defaults that differ from the instrument's zeros: both modes "Off" and the volume.
    const auto writes = unit->parameterWrites();
    // Exactly three writes, because playMode and glissMode default to index 3 and finalVolume to
    // 1, while every other default is 0 and already matches.
    ASSERT_EQ (writes.size(), 3u);
    EXPECT_EQ (writes[0].address, 3u); EXPECT_EQ (writes[0].value, 3.0f);
    EXPECT_EQ (writes[1].address, 4u); EXPECT_EQ (writes[1].value, 3.0f);
    EXPECT_EQ (writes[2].address, 5u); EXPECT_EQ (writes[2].value, 1.0f);

    // Cleared so only this block's writes are counted; an unchanged host set must produce none.
    unit->clearRecords();
    p.processBlock (buffer, midi);
    EXPECT_TRUE (unit->parameterWrites().empty()) << "unchanged values were written again";
}

TEST (Parameters, SweepWritesEachHostValueToItsAddress)
{
    ReadyProcessor r;
    ASSERT_TRUE (r.ready);

    // Plain host values by index, including both holders of address 15: reserved15 at index 15,
    // and userParam1 at index 16, left at its default 0.
    std::map<int, float> hostValues = {
        { 0, 1234.0f }, { 3, 0.0f }, { 4, 2.0f }, { 5, 999.5f }, { 6, 1.5f }, { 7, 0.25f }, { 13, 0.75f }, { 15, 0.5f },
        { 17, 12.5f }, { 143, 100.0f },
    };
    for (const auto& [index, value] : hostValues)
        r.setHost (index, value);

    // One block sweeps them all.
    r.block();

    // Expected values by address: indices below 15 keep their number, index 17 becomes 16 and 143
    // becomes 142. Address 15 is checked separately below.
    std::map<AUParameterAddress, float> expected = {
        { 0, 1234.0f }, { 3, 0.0f }, { 4, 2.0f }, { 5, 999.5f }, { 6, 1.5f }, { 7, 0.25f }, { 13, 0.75f },
        { 16, 12.5f }, { 142, 100.0f },
    };
    auto unit = r.unit();
    for (const auto& [address, value] : expected)
        EXPECT_EQ (unit->parameterValue (address), value) << "address " << address;

    // reserved15 (0.5) and userParam1 (0) share address 15: only userParam1 is written there, so
    // the instrument never sees a value that is not the one it keeps.
    const auto writes = unit->parameterWrites();
    for (const auto& w : writes)
        EXPECT_FALSE (w.address == 15 && w.value == 0.5f) << "reserved15 was written to address 15";
    EXPECT_EQ (unit->parameterValue (15), 0.0f);

    // Now userParam1 itself moves, and its change must reach address 15.
    r.setHost (16, 7.0f);
    unit->clearRecords();
    // Two blocks: the first writes the new value, and the second finds nothing changed.
    r.block();
    r.block();
    const auto again = unit->parameterWrites();
    ASSERT_EQ (again.size(), 1u) << "address 15 is written once, and then not again";
    EXPECT_EQ (again[0].address, 15u);
    EXPECT_EQ (again[0].value, 7.0f);
}

// A real parameter keeps its value in its own range. A host value outside it is written once
// (and kept as the instrument clamps it), not again in every block.
TEST (Parameters, AValueOutsideTheInstrumentsRangeIsWrittenOnceClamped)
{
    // The fake clamps every parameter to 0 to 50, narrower than the host ranges of finalVolume (0
    // to 1000) and the user parameters (0 to 100).
    auto behaviour = std::make_shared<FakeBehaviour>();
    behaviour->parameterMin = 0.0f;
    behaviour->parameterMax = 50.0f;
    ReadyProcessor r (behaviour);
    ASSERT_TRUE (r.ready);
    // One settling block, so the defaults' writes are out of the way before each case clears the
    // record.
    r.block();

    const std::tuple<int, float, AUParameterAddress, float> cases[] = {
        { 16, 80.0f, 15, 50.0f },      // userParam1 above the instrument's maximum
        { 5, 999.5f, 5, 50.0f },       // finalVolume
        { 20, 42.0f, 19, 42.0f },      // inside: as it is
    };

    for (const auto& [index, hostValue, address, kept] : cases)
    {
        r.setHost (index, hostValue);
        r.unit()->clearRecords();
        // Three blocks yet only one write: for a host value of 80 the instrument keeps 50, which
        // still differs from the host value, and the sweep must not write it again.
        r.block();
        r.block();
        r.block();

        const auto writes = r.unit()->parameterWrites();
        ASSERT_EQ (writes.size(), 1u) << "index " << index;
        EXPECT_EQ (writes[0].address, address);
        EXPECT_EQ (r.unit()->parameterValue (address), kept);
    }
}

TEST (Parameters, ChoicesAreWrittenAsTheirIndexAndFloatsUnsnapped)
{
    ReadyProcessor r;
    ASSERT_TRUE (r.ready);

    // Each case gives an index, a plain host value and the value expected at the address equal to
    // that index; indices under 15 map to themselves, which allows the cast below. Choices arrive
    // as their index, and connectMode's 0.123 arrives unrounded.
    const std::tuple<int, float, float> cases[] = {
        { 3, 0.0f, 0.0f }, { 3, 1.0f, 1.0f }, { 3, 2.0f, 2.0f }, { 3, 3.0f, 3.0f },
        { 4, 1.0f, 1.0f }, { 6, 1.5f, 1.5f }, { 6, 0.123f, 0.123f }, { 5, 0.5f, 0.5f },
    };
    for (const auto& [index, hostValue, written] : cases)
    {
        r.setHost (index, hostValue);
        r.block();
        // The 1e-6 tolerance allows for the float's trip through the normalised 0 to 1 value the
        // host stores.
        EXPECT_NEAR (r.unit()->parameterValue ((AUParameterAddress) index), written, 1.0e-6f) << "index " << index;
    }
}

TEST (Parameters, ProgramSetlistAndMarkerAreNeverWritten)
{
    ReadyProcessor r;
    ASSERT_TRUE (r.ready);
    // Lets the first sweep's default writes pass before recording starts.
    r.block();
    r.unit()->clearRecords();

    // programNumber, setlistNumber and reserved14, at indices 1, 2 and 14, get new host values;
    // these indices map to addresses 1, 2 and 14.
    r.setHost (1, 77.0f);
    r.setHost (2, 88.0f);
    r.setHost (14, 1.0f);
    r.block();
    // Writing through updateAUParameter must be refused for these addresses too.
    r.processor.updateAUParameter (1, 5.0f);
    r.processor.updateAUParameter (14, 5.0f);

    for (const auto& w : r.unit()->parameterWrites())
        EXPECT_TRUE (w.address != 1 && w.address != 2 && w.address != 14) << "wrote address " << w.address;
    // The fake starts these parameters at 0, so 0 here means nothing reached them.
    EXPECT_EQ (r.unit()->parameterValue (1), 0.0f);
    EXPECT_EQ (r.unit()->parameterValue (2), 0.0f);
    EXPECT_EQ (r.unit()->parameterValue (14), 0.0f);
}

// A control moved in the instrument's own window sticks: the sweep leaves it alone until the host
// parameter has followed it (on the message thread, as a gesture the host records), and the host's
// own writes never come back as changes of the instrument's.
TEST (Parameters, AValueChangedOnTheInstrumentIsFollowedByItsHostParameter)
{
    // Records the parameter index for each callback kind, so a case can check it got exactly one
    // begin, one change and one end, all on its own index.
    struct Gestures : juce::AudioProcessorListener
    {
        void audioProcessorParameterChanged (juce::AudioProcessor*, int index, float) override { changed.push_back (index); }
        void audioProcessorChanged (juce::AudioProcessor*, const ChangeDetails&) override {}
        void audioProcessorParameterChangeGestureBegin (juce::AudioProcessor*, int index) override { begun.push_back (index); }
        void audioProcessorParameterChangeGestureEnd (juce::AudioProcessor*, int index) override { ended.push_back (index); }
        std::vector<int> changed, begun, ended;
    };

    ReadyProcessor r;
    ASSERT_TRUE (r.ready);
    // A host write of userParam5 first, which must not then be mistaken for a change made on the
    // instrument.
    r.setHost (20, 42.0f);
    r.block();
    EXPECT_EQ (r.hostHearsOnFollow(), 0) << "the host's own write came back as a change";

    Gestures gestures;
    r.processor.addListener (&gestures);

    // Each case gives the address the instrument changes, its value, the host index expected to
    // follow and that index's plain value. Address 15 must be followed by userParam1 at 16, the
    // index that indexOfAddress chooses.
    const std::tuple<AUParameterAddress, float, int, float> cases[] = {
        { 5, 600.0f, 5, 600.0f },     // finalVolume, the reference instrument's volume
        { 19, 3.0f, 20, 3.0f },       // userParam5
        { 15, 7.5f, 16, 7.5f },       // userParam1, not reserved15
        { 3, 2.0f, 3, 2.0f },         // playMode "Poly"
    };

    for (const auto& [address, value, index, hostValue] : cases)
    {
        gestures = {};
        r.unit()->setParameterFromInstrument (address, value);
        // Two blocks after the instrument's change, during which the sweep must not restore the
        // host's older value.
        r.block();
        r.block();
        EXPECT_EQ (r.unit()->parameterValue (address), value) << "snapped back before the host followed, address " << address;

        r.processor.followInstrumentChanges();   // what the message thread does when told
        auto* parameter = dynamic_cast<juce::RangedAudioParameter*> (r.processor.getParameters()[index]);
        ASSERT_NE (parameter, nullptr);
        // Compared in plain units after a round trip through the normalised value.
        EXPECT_FLOAT_EQ (parameter->convertFrom0to1 (parameter->getValue()), hostValue) << "index " << index;
        EXPECT_EQ (gestures.begun, std::vector<int> { index });
        EXPECT_EQ (gestures.changed, std::vector<int> { index });
        EXPECT_EQ (gestures.ended, std::vector<int> { index });

        // The host keeps the value normalised, as a 32-bit float: its copy may come back once,
        // a rounding away (inaudible), and never again.
        r.unit()->clearRecords();
        r.block();
        const auto writes = r.unit()->parameterWrites();
        EXPECT_LE (writes.size(), 1u) << "address " << address;
        // A relative tolerance of one part in a million, e.g. 6e-4 around 600, covering float
        // rounding of the host's normalised copy.
        EXPECT_NEAR (r.unit()->parameterValue (address), value, std::abs (value) * 1.0e-6f);
        r.unit()->clearRecords();
        r.block();
        EXPECT_TRUE (r.unit()->parameterWrites().empty()) << "written again and again: an echo";
        // The gestures listener is detached so it does not see hostHearsOnFollow's call, then
        // attached again for the next case.
        r.processor.removeListener (&gestures);
        EXPECT_EQ (r.hostHearsOnFollow(), 0) << "the host's write came back as a change";
        r.processor.addListener (&gestures);
    }

    // The host's automation still wins where it plays back.
    r.setHost (5, 250.0f);
    // After the instrument's 600 has been followed, a new host value still reaches the instrument
    // on the next block.
    r.block();
    EXPECT_EQ (r.unit()->parameterValue (5), 250.0f);
    r.processor.removeListener (&gestures);
    // That host write is not reported back as an instrument change either.
    EXPECT_EQ (r.hostHearsOnFollow(), 0);
}

// The audio thread's write is scheduled, as Apple's hosts must do it on the render thread: the
// instrument takes it at the start of its next render, once, and its observers never hear of it.
TEST (Parameters, AHostValueIsScheduledForTheInstrumentsNextRenderOnce)
{
    ReadyProcessor r;
    ASSERT_TRUE (r.ready);
    r.block();   // host and instrument agree from here on
    auto& bridge = r.processor.getBridge();
    // userParam1 is host index 16, which maps to address 15.
    const AUParameterAddress userParam1 = 15;
    const auto before = r.unit()->parameterValue (userParam1);
    // Precondition: 42 must be a change, or the write count below would prove nothing.
    ASSERT_NE (before, 42.0f);

    // The host value is set first, so the sweep's view agrees with what is sent directly below.
    r.setHost (16, 42.0f);
    r.unit()->clearRecords();
    // The bridge takes the host index, 16, and schedules the value rather than writing it; the
    // second identical call must not add a second write.
    bridge.setParameterValue (16, 42.0f);
    bridge.setParameterValue (16, 42.0f);   // the same value again: already on its way
    // Neither call has reached the instrument yet, because no render has run.
    EXPECT_EQ (r.unit()->parameterValue (userParam1), before) << "taken before the render";
    EXPECT_TRUE (r.unit()->parameterWrites().empty());

    r.block();   // its sweep finds the value already sent
    const auto writes = r.unit()->parameterWrites();
    // One write in total: the scheduled value, applied once at render, with no second write from
    // the sweep.
    ASSERT_EQ (writes.size(), 1u);
    EXPECT_EQ (writes[0].address, userParam1);
    EXPECT_EQ (writes[0].value, 42.0f);
    EXPECT_EQ (r.unit()->parameterValue (userParam1), 42.0f);
    EXPECT_EQ (r.hostHearsOnFollow(), 0) << "the host's own write came back as the instrument's";

    // What the instrument changes itself is heard, and not overwritten by the next sweep.
    r.unit()->setParameterFromInstrument (userParam1, 7.0f);
    // The block must leave the instrument's 7 in place rather than restoring the host's 42.
    r.block();
    EXPECT_EQ (r.unit()->parameterValue (userParam1), 7.0f);
    EXPECT_EQ (r.hostHearsOnFollow(), 3) << "a value with no touch: begin, set, end";
}

TEST (Parameters, MissingInstrumentParametersAreSkippedSilently)
{
    auto behaviour = std::make_shared<FakeBehaviour>();
    // The fake exposes only addresses 3 and 5, so every other address the sweep tries to reach is
    // absent.
    behaviour->parameterAddresses = { 3, 5 };
    ReadyProcessor r (behaviour);
    ASSERT_TRUE (r.ready);

    // Index 0 maps to address 0, which does not exist. Its write must be dropped without
    // disturbing the rest of the sweep.
    r.setHost (0, 9.0f);
    r.block();
    // The present parameters still receive the defaults that differ from 0: playMode's 3 and
    // finalVolume's 1.
    EXPECT_EQ (r.unit()->parameterValue (3), 3.0f);
    EXPECT_EQ (r.unit()->parameterValue (5), 1.0f);
    // Reading the absent address gives 0.
    EXPECT_EQ (r.processor.getBridge().getParameterValue (0), 0.0f);
}

TEST (Parameters, ReadsAnswerZeroWhereverTheyCannotReachAParameter)
{
    {
        // A bridge with nothing loaded: the read gives 0, and the write must simply return.
        AUBridge bridge;   // no instrument at all
        EXPECT_EQ (bridge.getParameterValue (5), 0.0f);
        bridge.setParameterValue (5, 1.0f);
    }

    ReadyProcessor r;
    ASSERT_TRUE (r.ready);
    // Set from the instrument side, so the reads below have non-zero values to find.
    r.unit()->setParameterFromInstrument (142, 17.0f);
    r.unit()->setParameterFromInstrument (15, 4.0f);

    auto& bridge = r.processor.getBridge();
    // The bridge reads by host index: 143 reaches address 142 and 16 reaches address 15, while
    // indices 144 and -1 have no address and give 0.
    EXPECT_EQ (bridge.getParameterValue (143), 17.0f);
    EXPECT_EQ (bridge.getParameterValue (16), 4.0f);
    EXPECT_EQ (bridge.getParameterValue (144), 0.0f);
    EXPECT_EQ (bridge.getParameterValue (-1), 0.0f);

    // The processor's own accessor answers 0 for these indices even with an instrument loaded,
    // including 143, whose address now holds 17.
    for (int index : { 0, 5, 143 })
        EXPECT_EQ (r.processor.getAUParameterValue (index), 0.0f);
}

TEST (Parameters, DebugListComposesOneLinePerParameter)
{
    // No instrument or prepare is needed; the list comes from the host parameters alone.
    LyrebendVST3AudioProcessor p;
    const auto lines = p.debugParameterList();
    ASSERT_EQ (lines.size(), 144);
    // Each line reads "[index] ID: id, Name: name", using the table's names.
    EXPECT_EQ (lines[0], "[0] ID: lyrebendVersion, Name: Lyrebend Version");
    EXPECT_EQ (lines[3], "[3] ID: playMode, Name: Play Mode");
    EXPECT_EQ (lines[143], "[143] ID: userParam128, Name: User Param 128");
}

//==============================================================================
// The audio thread's steady state: sweep, MIDI hand-off and render allocate and free nothing.
TEST (Parameters, SteadyStateBlocksAllocateNothing)
{
    auto behaviour = std::make_shared<FakeBehaviour>();
    // Recording is switched off, so the fake's record-keeping of writes stays out of the measured
    // blocks.
    behaviour->record = false;
    ReadyProcessor r (behaviour);
    ASSERT_TRUE (r.ready);

    juce::AudioBuffer<float> buffer (2, 64);
    juce::MidiBuffer midi;
    // A 3000-byte SysEx payload, carried in every block alongside note and controller events.
    std::vector<juce::uint8> sysex (3000, 0x11);
    // Adds four events per block at samples 0, 10, 20 and 63, the last still inside a 64-sample
    // block. The note cycles over 12 keys and the controller value over 0 to 127.
    auto fill = [&] (int block)
    {
        midi.addEvent (juce::MidiMessage::noteOn (1, 60 + block % 12, 0.5f), 0);
        midi.addEvent (juce::MidiMessage::controllerEvent (1, 1, block % 128), 10);
        midi.addEvent (juce::MidiMessage::createSysExMessage (sysex.data(), (int) sysex.size()), 20);
        midi.addEvent (juce::MidiMessage::noteOff (1, 60 + block % 12), 63);
    };

    fill (0);
    // One unmeasured block first, so allocations that happen only once are not counted.
    r.processor.processBlock (buffer, midi);   // warm-up

    long allocations = 0, frees = 0;
    for (int block = 1; block < 200; ++block)
    {
        fill (block);                                     // the host's side
        // Each block changes one user parameter among indices 16 to 115 (block % 100) and cycles
        // playMode through its four choices, so the sweeps keep having values to write.
        r.setHost (16 + block % 100, (float) (block % 50)); // values change between blocks
        r.setHost (3, (float) (block % 4));

        // The counter spans only processBlock; filling MIDI and setting host values above may
        // allocate freely.
        ScopedAllocationCounter counter;
        r.processor.processBlock (buffer, midi);
        allocations += counter.allocations();
        frees += counter.frees();
    }

    // Totals over the 199 measured blocks must both be exactly zero.
    EXPECT_EQ (allocations, 0);
    EXPECT_EQ (frees, 0);
}

// Checks the counter itself, so that a zero above means no heap use rather than a counter that
// sees nothing.
TEST (Parameters, TheAllocationCounterSeesHeapUseOnItsThread)
{
    ScopedAllocationCounter counter;
    auto boxed = std::make_unique<int> (3);
    juce::HeapBlock<float> block (1000);   // through the C allocator
    juce::MidiBuffer midi;
    midi.addEvent (juce::MidiMessage::noteOn (1, 1, 0.5f), 0);
    // The lower bound rises from 1 to 2 where the counter also sees the C allocator that HeapBlock
    // uses.
    EXPECT_GE (counter.allocations(), ScopedAllocationCounter::countsCAllocator() ? 2 : 1);
    boxed.reset();
    // Resetting the unique_ptr frees its int while the counter is still live.
    EXPECT_GE (counter.frees(), 1);
}

//==============================================================================
// Automation lanes read what the instrument calls its parameters, with their units, once it has
// loaded (and again after a reload that brings other names); the host is told when they change.
// Where the instrument has no name, and before it loads, the table's names stay.
// Before the instrument names a parameter its values read as JUCE writes them, to the letter
// (hosts and sessions see no change); once it does, as the instrument writes them.
TEST (Parameters, ValueTextsAreTheInstrumentsOnceItNamesTheParameter)
{
    // The fake names only address 19 (userParam5, index 20) and writes every value as "a", the
    // address, "=" and the rounded value.
    auto behaviour = std::make_shared<FakeBehaviour>();
    behaviour->parameterNaming = [] (AUParameterAddress address, int) -> std::pair<std::string, std::string>
    {
        return address == 19 ? std::pair<std::string, std::string> { "Filter Cutoff", "%" } : std::pair<std::string, std::string> { "", "" };
    };
    behaviour->valueText = [] (AUParameterAddress address, AUValue value) { return "a" + std::to_string (address) + "=" + std::to_string (std::lround (value)); };

    LyrebendVST3AudioProcessor p;
    const auto textOf = [&] (int index, float normalised, int length = 0) { return p.getParameters()[index]->getText (normalised, length); };

    struct Range { int index; float low, high, initial; };
    // Representative float ranges from the table, each compared with a plain JUCE parameter of the
    // same range and default.
    for (const auto r : { Range { 0, 0.0f, 1.0e9f, 0.0f }, Range { 5, 0.0f, 1000.0f, 1.0f }, Range { 6, 0.0f, 2.0f, 0.0f },
                          Range { 7, 0.0f, 1.0f, 0.0f }, Range { 20, 0.0f, 100.0f, 0.0f } })
    {
        // The reference parameter: same range and default, so any difference in text comes from
        // the processor.
        const juce::AudioParameterFloat plain (juce::ParameterID { "plain", 1 }, "Plain", juce::NormalisableRange<float> (r.low, r.high), r.initial);
        // Normalised points including both ends, each tried at lengths 0, 4 and 100.
        for (const float normalised : { 0.0f, 0.001f, 0.333f, 0.5f, 1.0f })
            for (const int length : { 0, 4, 100 })
                EXPECT_EQ (textOf (r.index, normalised, length), static_cast<const juce::AudioProcessorParameter&> (plain).getText (normalised, length))
                    << r.index << " at " << normalised;
    }

    // Installed only now, so the comparisons above ran with no instrument.
    FakeInstrumentInstaller installer (behaviour);
    p.prepareToPlay (48000.0, 64);
    ASSERT_TRUE (waitForReady (p.getBridge()));
    p.updateInstrumentNames();   // what the message thread does when the instrument is ready

    // 0.42 of 0 to 100 is 42, and address 19 belongs to userParam5.
    EXPECT_EQ (textOf (20, 0.42f), "a19=42") << "named: the instrument's text";
    // A maximum length of 3 cuts "a19=42" to its first three characters.
    EXPECT_EQ (textOf (20, 0.42f, 3), "a19") << "cut to the host's length";
    const juce::AudioParameterFloat plain (juce::ParameterID { "plain", 1 }, "Plain", juce::NormalisableRange<float> (0.0f, 100.0f), 0.0f);
    EXPECT_EQ (textOf (21, 0.42f), static_cast<const juce::AudioProcessorParameter&> (plain).getText (0.42f, 0)) << "not named: JUCE's text still";
    // Releases resources while the installer, constructed after p and so destroyed before it,
    // still exists.
    p.releaseResources();
}

TEST (Parameters, HostParametersShowTheInstrumentsNamesOnceItHasLoaded)
{
    auto behaviour = std::make_shared<FakeBehaviour>();
    // Address 19 is named Filter Cutoff when the fake's second argument is 0 and Brightness
    // otherwise; address 15 is Attack in ms; every other address is unnamed.
    behaviour->parameterNaming = [] (AUParameterAddress address, int entry) -> std::pair<std::string, std::string>
    {
        if (address == 19)
            return { entry == 0 ? "Filter Cutoff" : "Brightness", "%" };
        if (address == 15)
            return { "Attack", "ms" };
        return { "", "" };   // unnamed: the table's name stays
    };

    LyrebendVST3AudioProcessor p;
    const auto nameOf = [&] (int index) { return p.getParameters()[index]->getName (100); };
    const auto unitOf = [&] (int index) { return p.getParameters()[index]->getLabel(); };
    // Before any instrument the table's name shows.
    EXPECT_EQ (nameOf (20), "User Param 5") << "before any instrument";

    FakeInstrumentInstaller installer (behaviour);
    // Collects the host-display change notifications the processor sends.
    HostDisplayChanges listener;
    p.addListener (&listener);
    p.prepareToPlay (48000.0, 64);
    ASSERT_TRUE (waitForReady (p.getBridge()));

    p.updateInstrumentNames();   // what the message thread does when the instrument is ready
    EXPECT_EQ (nameOf (20), "Filter Cutoff");
    EXPECT_EQ (unitOf (20), "%");
    EXPECT_EQ (nameOf (16), "Attack") << "User Param 1 is at address 15";
    EXPECT_EQ (unitOf (16), "ms");
    EXPECT_EQ (nameOf (15), "Reserved") << "Reserved 15 shares address 15 and keeps its name";
    EXPECT_EQ (nameOf (21), "User Param 6") << "no name from the instrument";
    EXPECT_EQ (dynamic_cast<juce::AudioParameterFloat*> (p.getParameters()[20])->getParameterID(), "userParam5") << "IDs never change";
    // One notification covers the whole set of renamings.
    EXPECT_EQ (listener.parameterInfo, 1);

    // A second pass with the same names must not notify again.
    p.updateInstrumentNames();
    EXPECT_EQ (listener.parameterInfo, 1) << "told again with nothing changed";

    // The instrument's extension crashes; the one loaded again calls it otherwise.
    const auto serial = p.getBridge().getInstrumentSerial();
    installer.instance()->invalidate();
    // Polls until the bridge reports a serial other than the earlier one and is ready again.
    ASSERT_TRUE (waitUntil ([&] { return p.getBridge().getInstrumentSerial() != serial && waitForReady (p.getBridge(), 0); }));
    // Names are refreshed only when asked: the reloaded instance's name appears after this call,
    // with one more notification.
    p.updateInstrumentNames();
    EXPECT_EQ (nameOf (20), "Brightness");
    EXPECT_EQ (listener.parameterInfo, 2);
    p.removeListener (&listener);
}
