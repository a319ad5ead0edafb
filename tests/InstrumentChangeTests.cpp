// What the instrument changes of itself against what the user set in the host: a reopened session
// plays as it was saved, the instrument's own moves reach the host as the gestures they were, and
// host and instrument always end up agreeing without fighting over a value.
#include "fixtures/FakeInstrument.h"
#include "plugin/PluginProcessor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <thread>

using namespace lyrebend::test;

namespace
{
constexpr int finalVolume = 5, userParam1 = 16, userParam2 = 17;
constexpr AUParameterAddress volumeAddress = 5, userParam1Address = 15, userParam2Address = 16;

// Program 2's preset, as a real instrument's: it sets the volume and the first user parameters.
std::shared_ptr<FakeBehaviour> instrumentWithPresets()
{
    auto behaviour = std::make_shared<FakeBehaviour>();
    behaviour->programPresets[2] = { { volumeAddress, 3.0f }, { userParam1Address, 40.0f }, { userParam2Address, 60.0f } };
    behaviour->programPresets[5] = { { volumeAddress, 7.0f } };
    return behaviour;
}

// What a host sees of its parameters: the values it is told of and the gestures around them.
struct HostListener : juce::AudioProcessorListener
{
    void audioProcessorParameterChanged (juce::AudioProcessor*, int index, float value) override { events.push_back ("set " + std::to_string (index) + " " + std::to_string (value)); }
    void audioProcessorChanged (juce::AudioProcessor*, const ChangeDetails&) override {}
    void audioProcessorParameterChangeGestureBegin (juce::AudioProcessor*, int index) override { events.push_back ("begin " + std::to_string (index)); }
    void audioProcessorParameterChangeGestureEnd (juce::AudioProcessor*, int index) override { events.push_back ("end " + std::to_string (index)); }
    std::vector<std::string> events;
};

std::string normalisedText (float plain, float maxValue) { return std::to_string (plain / maxValue); }

struct Session
{
    explicit Session (FakeInstrumentInstaller& installerToUse, bool waitForTheInstrument = true)
        : installer (installerToUse)
    {
        processor.prepareToPlay (48000.0, 64);
        if (waitForTheInstrument)
            ready = waitForReady (processor.getBridge());
    }

    // Acts as the loader's watch thread does on its tick, and reads the values as last heard,
    // which only the loader keeps.
    LyrebendAULoader& loader() { return loaderOf (processor.getBridge()); }
    std::shared_ptr<FakeInstrument> unit() { return unitOf<FakeInstrument> (processor.getBridge()); }

    void blocks (int count = 3)
    {
        for (int i = 0; i < count; ++i)
        {
            juce::AudioBuffer<float> buffer (2, 64);
            juce::MidiBuffer midi;
            processor.processBlock (buffer, midi);
        }
    }

    void setHost (int index, float plainValue)
    {
        auto* parameter = dynamic_cast<juce::RangedAudioParameter*> (processor.getParameters()[index]);
        parameter->setValueNotifyingHost (parameter->convertTo0to1 (plainValue));
    }

    float host (int index)
    {
        auto* parameter = dynamic_cast<juce::RangedAudioParameter*> (processor.getParameters()[index]);
        return parameter->convertFrom0to1 (parameter->getValue());
    }

    juce::MemoryBlock save()
    {
        juce::MemoryBlock state;
        processor.getStateInformation (state);
        return state;
    }

    void restore (const juce::MemoryBlock& state) { processor.setStateInformation (state.getData(), (int) state.getSize()); }

    // What the message thread does when the instrument's changes wait.
    void follow() { processor.followInstrumentChanges(); }

    FakeInstrumentInstaller& installer;
    LyrebendVST3AudioProcessor processor;
    bool ready = false;
};

float savedHostValue (const juce::MemoryBlock& state, const juce::String& id)
{
    for (const auto& [savedId, value] : AUBridge::readHostParameterValues (state.getData(), (int) state.getSize()))
        if (savedId == id)
            return value;
    return -1.0f;
}

// The user picks program 2 in the instrument (its preset sets volume and user parameters), then
// turns the volume down to 0.5 and User Param 1 to 12 in the host, and saves.
juce::MemoryBlock sessionWithATweakedPreset()
{
    FakeInstrumentInstaller installer (instrumentWithPresets());
    Session s (installer);
    EXPECT_TRUE (s.ready);
    s.blocks();
    s.unit()->setParameterFromInstrument (1, 2.0f);   // the instrument's own program menu
    s.blocks();
    s.follow();
    EXPECT_FLOAT_EQ (s.host (finalVolume), 3.0f) << "the preset's volume did not reach the host";
    s.setHost (finalVolume, 0.5f);
    s.setHost (userParam1, 12.0f);
    s.blocks();
    EXPECT_FLOAT_EQ (s.unit()->parameterValue (volumeAddress), 0.5f);
    return s.save();
}
}

//==============================================================================
// Reopened in every way a host may reopen it, the session plays at the user's values, not the
// preset's, and saves them again; the program comes from the record.
TEST (InstrumentChanges, AReopenedSessionPlaysTheUsersValuesNotTheProgramsPreset)
{
    const auto saved = sessionWithATweakedPreset();
    ASSERT_FLOAT_EQ (savedHostValue (saved, "finalVolume"), 0.5f);

    enum class Reopen { restoreWhenReady, restoreWhileLoading, reloadAfterFailedRenders };
    for (const auto how : { Reopen::restoreWhenReady, Reopen::restoreWhileLoading, Reopen::reloadAfterFailedRenders })
    {
        SCOPED_TRACE ((int) how);
        auto behaviour = instrumentWithPresets();
        auto gate = std::make_shared<Gate>();
        if (how == Reopen::restoreWhileLoading)
            behaviour->instantiationGate = gate;
        FakeInstrumentInstaller installer (behaviour);
        Session s (installer, how != Reopen::restoreWhileLoading);

        s.restore (saved);
        gate->open();
        ASSERT_TRUE (waitForReady (s.processor.getBridge()));
        s.blocks();
        s.follow();
        s.blocks();

        if (how == Reopen::reloadAfterFailedRenders)
        {
            // The instrument fails render after render and is loaded again with its program.
            const auto serial = s.processor.getBridge().getInstrumentSerial();
            behaviour->renderStatus = -50;
            s.blocks (LyrebendAULoader::failedRendersBeforeReload);
            behaviour->renderStatus = noErr;
            ASSERT_TRUE (waitUntil ([&] { return s.processor.getBridge().getInstrumentSerial() != serial && waitForReady (s.processor.getBridge(), 0); }));
            s.blocks();
            s.follow();
            s.blocks();
        }

        EXPECT_FLOAT_EQ (s.unit()->parameterValue (1), 2.0f) << "the record's program";
        EXPECT_FLOAT_EQ (s.unit()->parameterValue (volumeAddress), 0.5f) << "plays at the preset's volume";
        EXPECT_FLOAT_EQ (s.unit()->parameterValue (userParam1Address), 12.0f);
        EXPECT_FLOAT_EQ (s.host (finalVolume), 0.5f) << "the preset's volume was copied over the user's";
        EXPECT_FLOAT_EQ (s.host (userParam1), 12.0f);

        const auto next = s.save();
        EXPECT_FLOAT_EQ (savedHostValue (next, "finalVolume"), 0.5f) << "the next save lost the tweak";
        EXPECT_FLOAT_EQ (savedHostValue (next, "userParam1"), 12.0f);
        const auto record = lyrebend::StateRecord::decode (platform::copyBytes (next.getData(), next.getSize()));
        ASSERT_TRUE (record && record->program);
        EXPECT_FLOAT_EQ (*record->program, 2.0f);
    }
}

// After the session is open, a program the user picks in the instrument is the user's move: its
// preset reaches the host.
TEST (InstrumentChanges, AProgramPickedAfterARestoreStillBringsItsPresetToTheHost)
{
    const auto saved = sessionWithATweakedPreset();
    FakeInstrumentInstaller installer (instrumentWithPresets());
    Session s (installer);
    ASSERT_TRUE (s.ready);
    s.restore (saved);
    s.blocks();
    s.follow();
    // The restore has settled: a block rendered, and the instrument has been quiet a while. (What
    // it reports of itself before then is the record's consequence.)
    std::this_thread::sleep_for (std::chrono::milliseconds (lyrebend::ParameterMap::settleQuietMs + 20));

    s.unit()->setParameterFromInstrument (1, 5.0f);
    s.blocks();
    s.follow();
    s.blocks();
    EXPECT_FLOAT_EQ (s.host (finalVolume), 7.0f);
    EXPECT_FLOAT_EQ (s.unit()->parameterValue (volumeAddress), 7.0f);
}

//==============================================================================
// One drag of a control in the instrument's window is one gesture in the host, with every value
// in it, however the message thread's turns fall; a change without a touch is a gesture of its own.
TEST (InstrumentChanges, AControlDraggedInTheInstrumentIsOneGestureWithEveryValue)
{
    FakeInstrumentInstaller installer;
    Session s (installer);
    ASSERT_TRUE (s.ready);
    s.blocks();
    HostListener listener;
    s.processor.addListener (&listener);

    auto unit = s.unit();
    unit->touchParameter (volumeAddress);
    unit->setParameterFromInstrument (volumeAddress, 100.0f);
    s.follow();
    s.blocks (1);
    unit->setParameterFromInstrument (volumeAddress, 200.0f);
    unit->setParameterFromInstrument (volumeAddress, 300.0f);
    s.blocks (1);
    s.follow();
    unit->releaseParameter (volumeAddress);
    s.follow();

    const std::vector<std::string> drag = {
        "begin 5", "set 5 " + normalisedText (100.0f, 1000.0f), "set 5 " + normalisedText (200.0f, 1000.0f),
        "set 5 " + normalisedText (300.0f, 1000.0f), "end 5",
    };
    EXPECT_EQ (listener.events, drag);
    s.blocks();
    EXPECT_FLOAT_EQ (unit->parameterValue (volumeAddress), 300.0f) << "snapped back during or after the drag";

    // A learned control moved by MIDI: no touch, one short gesture per value.
    listener.events.clear();
    unit->setParameterFromInstrument (userParam2Address, 25.0f);
    s.follow();
    const std::vector<std::string> learned = { "begin 17", "set 17 " + normalisedText (25.0f, 100.0f), "end 17" };
    EXPECT_EQ (listener.events, learned);
    s.processor.removeListener (&listener);
}

//==============================================================================
// An export without a message loop: the instrument moves its own volume (a CC 7 in the MIDI), and
// later host automation of it still reaches the instrument; when the host finally follows, the
// instrument's old value does not overwrite the newer automation.
TEST (InstrumentChanges, HostAutomationStillReachesTheInstrumentAfterItsOwnChange)
{
    FakeInstrumentInstaller installer;
    Session s (installer);
    ASSERT_TRUE (s.ready);
    s.blocks();

    s.unit()->setParameterFromInstrument (volumeAddress, 0.8f);
    s.blocks();
    EXPECT_FLOAT_EQ (s.unit()->parameterValue (volumeAddress), 0.8f) << "snapped back";

    s.setHost (finalVolume, 250.0f);   // automation, later in the song
    s.blocks();
    EXPECT_FLOAT_EQ (s.unit()->parameterValue (volumeAddress), 250.0f) << "host automation ignored after the instrument's change";

    s.follow();   // the message thread, late
    s.blocks();
    EXPECT_FLOAT_EQ (s.host (finalVolume), 250.0f) << "the stale instrument value overwrote newer automation";
    EXPECT_FLOAT_EQ (s.unit()->parameterValue (volumeAddress), 250.0f);
}

// Whatever the order of host writes and instrument changes, once neither moves the two agree, and
// nothing is written again until one of them moves.
TEST (InstrumentChanges, HostAndInstrumentConvergeAndThenStopWriting)
{
    struct Case
    {
        const char* name;
        std::function<AUValue (AUParameterAddress, AUValue)> keepsValueAs;
        std::function<void (Session&)> moves;
        float expectedInstrument;   // NaN: whatever, as long as host and instrument agree
    };

    const float any = std::nanf ("");
    const Case cases[] = {
        { "host write and instrument change in one block", nullptr,
          [] (Session& s) { s.setHost (userParam1, 30.0f); s.unit()->setParameterFromInstrument (userParam1Address, 70.0f); }, any },
        { "instrument change while a host write is on its way", nullptr,
          [] (Session& s) { s.processor.getBridge().setParameterValue (userParam1, 30.0f); s.setHost (userParam1, 30.0f);
                            s.unit()->setParameterFromInstrument (userParam1Address, 70.0f); }, any },
        { "an instrument that rounds silently", [] (AUParameterAddress, AUValue v) { return std::round (v); },
          [] (Session& s) { s.setHost (userParam1, 12.4f); }, 12.0f },
        { "an instrument that clamps silently", [] (AUParameterAddress, AUValue v) { return std::min (v, 50.0f); },
          [] (Session& s) { s.setHost (userParam1, 80.0f); }, 50.0f },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        auto behaviour = std::make_shared<FakeBehaviour>();
        behaviour->keepsValueAs = c.keepsValueAs;
        FakeInstrumentInstaller installer (behaviour);
        Session s (installer);
        ASSERT_TRUE (s.ready);
        s.blocks();

        c.moves (s);
        s.blocks (2);
        s.follow();
        s.blocks (2);
        s.loader().readBackWrittenValues();   // what the watch does on its tick
        s.blocks (2);

        const auto instrument = s.unit()->parameterValue (userParam1Address);
        if (std::isnan (c.expectedInstrument))
            EXPECT_FLOAT_EQ (s.host (userParam1), instrument) << "host and instrument disagree for good";
        else
            EXPECT_FLOAT_EQ (instrument, c.expectedInstrument);

        EXPECT_FLOAT_EQ (s.loader().parameterMap().currentValue (userParam1Address), instrument)
            << "the current value does not know what the instrument holds";

        s.unit()->clearRecords();
        s.blocks (10);
        EXPECT_TRUE (s.unit()->parameterWrites().empty()) << "written again without either side moving";

        s.setHost (userParam1, 20.0f);
        s.blocks (2);
        EXPECT_FLOAT_EQ (s.unit()->parameterValue (userParam1Address), 20.0f) << "a host move no longer reaches it";
    }
}

// An instrument that keeps a value beyond the host parameter's range is not fought over: the host
// follows as far as it can, and the sweep never snaps the instrument back on its own.
TEST (InstrumentChanges, AValueBeyondTheHostsRangeIsNotSnappedBack)
{
    FakeInstrumentInstaller installer;
    Session s (installer);
    ASSERT_TRUE (s.ready);
    s.blocks();

    s.unit()->setParameterFromInstrument (volumeAddress, 1500.0f);   // the host's range ends at 1000
    s.blocks();
    s.follow();
    s.blocks (5);
    EXPECT_FLOAT_EQ (s.host (finalVolume), 1000.0f);
    EXPECT_FLOAT_EQ (s.unit()->parameterValue (volumeAddress), 1500.0f) << "snapped back to the host's range";

    s.setHost (finalVolume, 400.0f);
    s.blocks();
    EXPECT_FLOAT_EQ (s.unit()->parameterValue (volumeAddress), 400.0f);
}

//==============================================================================
// A record the instrument cannot take keeps its program and setlist for the next save, and a
// waiting record that cannot be read is saved with the host parameters, which are never dropped.
TEST (InstrumentChanges, RecordsThatCannotBeAppliedLoseNothingAtTheNextSave)
{
    lyrebend::StateRecord record;
    record.program = 7.0f;
    record.setlist = 3.0f;
    record.hostParameters = { { "userParam1", 12.0f } };
    const auto bytes = record.encode();
    ASSERT_NE (bytes, nullptr);
    const juce::MemoryBlock state (bytes->data(), bytes->size());

    {
        auto behaviour = std::make_shared<FakeBehaviour>();
        behaviour->parameterAddresses = { 3, 5, 15 };   // no program, setlist or marker to take it
        FakeInstrumentInstaller installer (behaviour);
        Session s (installer);
        ASSERT_TRUE (s.ready);
        s.restore (state);
        const auto next = s.save();
        const auto saved = lyrebend::StateRecord::decode (platform::copyBytes (next.getData(), next.getSize()));
        ASSERT_TRUE (saved && saved->program && saved->setlist);
        EXPECT_FLOAT_EQ (*saved->program, 7.0f);
        EXPECT_FLOAT_EQ (*saved->setlist, 3.0f);
        EXPECT_FLOAT_EQ (savedHostValue (next, "userParam1"), 12.0f);
    }

    {
        auto behaviour = std::make_shared<FakeBehaviour>();
        auto gate = std::make_shared<Gate>();
        behaviour->instantiationGate = gate;
        FakeInstrumentInstaller installer (behaviour);
        Session s (installer, false);
        s.setHost (userParam1, 33.0f);
        const char garbage[] = "bplist00 but not an archive";
        s.processor.getBridge().setStateInformation (garbage, (int) sizeof (garbage));   // waits for the instrument
        const auto next = s.save();
        EXPECT_FLOAT_EQ (savedHostValue (next, "userParam1"), 33.0f) << "the host parameters were dropped";
        gate->open();
        EXPECT_TRUE (waitForReady (s.processor.getBridge()));
    }
}
