// The processor as a host drives it: fixed answers, layouts, prepare, blocks, teardown.
#include "fixtures/FakeInstrument.h"
#include "plugin/PluginProcessor.h"
#include "diagnostics/Log.h"

#include <gtest/gtest.h>

#include <future>

#include <thread>

using namespace lyrebend::test;

namespace
{
juce::AudioBuffer<float> noiseBuffer (int channels, int frames)
{
    juce::AudioBuffer<float> buffer (channels, frames);
    juce::Random random (7);
    for (int ch = 0; ch < channels; ++ch)
        for (int i = 0; i < frames; ++i)
            buffer.setSample (ch, i, random.nextFloat() - 0.5f);
    return buffer;
}

// The fake instrument's signal from sample time 0 on both channels.
bool holdsTheFakeSignal (const juce::AudioBuffer<float>& buffer)
{
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < buffer.getNumSamples(); ++i)
            if (buffer.getSample (ch, i) != FakeInstrument::expectedSample (ch, i))
                return false;
    return true;
}
}

TEST (Processor, FixedAnswers)
{
    LyrebendVST3AudioProcessor p;
    EXPECT_EQ (p.getName(), LYREBEND_EXPECTED_PLUGIN_NAME);
    EXPECT_TRUE (p.acceptsMidi());
    EXPECT_TRUE (p.producesMidi());
    EXPECT_FALSE (p.isMidiEffect());
    EXPECT_TRUE (p.supportsMPE());
    EXPECT_EQ (p.getTailLengthSeconds(), 0.0);
    EXPECT_EQ (p.getNumPrograms(), 1);
    EXPECT_FALSE (p.supportsDoublePrecisionProcessing());
    // Offered from the start, whatever the instrument does: the window says why it is missing.
    EXPECT_TRUE (p.hasEditor());
    p.prepareToPlay (48000.0, 256);   // no instrument installed
    EXPECT_TRUE (p.hasEditor());

    for (int index : { -1, 0, 1, 1000 })
    {
        p.setCurrentProgram (index);
        EXPECT_EQ (p.getCurrentProgram(), 0);
        EXPECT_EQ (p.getProgramName (index), "Default") << "a program without a name";
        p.changeProgramName (index, "renamed");
        EXPECT_EQ (p.getProgramName (index), "Default");
    }
}

TEST (Processor, DeclaresAStereoPair)
{
    LyrebendVST3AudioProcessor p;
    ASSERT_EQ (p.getBusCount (true), 1);
    ASSERT_EQ (p.getBusCount (false), 1);
    EXPECT_EQ (p.getBus (true, 0)->getName(), "Input");
    EXPECT_EQ (p.getBus (false, 0)->getName(), "Output");
    EXPECT_EQ (p.getBus (true, 0)->getDefaultLayout(), juce::AudioChannelSet::stereo());
    EXPECT_EQ (p.getBus (false, 0)->getDefaultLayout(), juce::AudioChannelSet::stereo());
    EXPECT_TRUE (p.getBus (true, 0)->isEnabledByDefault());
    EXPECT_TRUE (p.getBus (false, 0)->isEnabledByDefault());
}

struct LayoutCase
{
    const char* name;
    juce::AudioChannelSet input, output;
    bool hasInput, hasOutput;
    bool accepted;
};

class ProcessorLayouts : public ::testing::TestWithParam<LayoutCase> {};

TEST_P (ProcessorLayouts, AcceptsOnlyStereoOrMonoInWithStereoOut)
{
    const auto& c = GetParam();
    LyrebendVST3AudioProcessor p;
    juce::AudioProcessor::BusesLayout layout;
    if (c.hasInput)
        layout.inputBuses.add (c.input);
    if (c.hasOutput)
        layout.outputBuses.add (c.output);

    // Asked directly: JUCE's own check refuses layouts whose bus count differs before it asks us.
    EXPECT_EQ (p.isBusesLayoutSupported (layout), c.accepted);
    if (c.hasInput && c.hasOutput)
    {
        EXPECT_EQ (p.checkBusesLayoutSupported (layout), c.accepted);
    }
}

INSTANTIATE_TEST_SUITE_P (Cases, ProcessorLayouts, ::testing::Values (
    LayoutCase { "StereoInStereoOut", juce::AudioChannelSet::stereo(), juce::AudioChannelSet::stereo(), true, true, true },
    LayoutCase { "MonoInStereoOut", juce::AudioChannelSet::mono(), juce::AudioChannelSet::stereo(), true, true, true },
    LayoutCase { "DisabledInStereoOut", juce::AudioChannelSet::disabled(), juce::AudioChannelSet::stereo(), true, true, false },
    LayoutCase { "NoInputBusStereoOut", {}, juce::AudioChannelSet::stereo(), false, true, false },
    LayoutCase { "StereoInMonoOut", juce::AudioChannelSet::stereo(), juce::AudioChannelSet::mono(), true, true, false },
    LayoutCase { "StereoInSurroundOut", juce::AudioChannelSet::stereo(), juce::AudioChannelSet::create5point1(), true, true, false },
    LayoutCase { "QuadInStereoOut", juce::AudioChannelSet::quadraphonic(), juce::AudioChannelSet::stereo(), true, true, false },
    LayoutCase { "StereoInNoOutput", juce::AudioChannelSet::stereo(), {}, true, false, false }),
    [] (const auto& info) { return std::string (info.param.name); });

//==============================================================================
TEST (Processor, RepeatedPrepareAfterSuccessTouchesTheBridgeOnce)
{
    FakeInstrumentInstaller installer;
    auto gate = std::make_shared<Gate>();
    installer.behaviour().instantiationGate = gate;   // still loading during both prepares

    LyrebendVST3AudioProcessor p;
    p.prepareToPlay (48000.0, 256);
    p.prepareToPlay (48000.0, 256);
    EXPECT_TRUE (p.isBridgeReady());
    EXPECT_TRUE (waitUntil ([&] { return installer.behaviour().instantiationsEntered.load() >= 1; }));

    gate->open();
    platform::waitForPendingInstantiations();
    EXPECT_EQ (installer.behaviour().instantiationsEntered.load(), 1);
}

TEST (Processor, RepeatedPrepareAfterFailureRetries)
{
    LyrebendVST3AudioProcessor p;
    p.prepareToPlay (48000.0, 256);   // nothing installed yet
    EXPECT_FALSE (p.isBridgeReady());

    FakeInstrumentInstaller installer;
    p.prepareToPlay (48000.0, 256);
    EXPECT_TRUE (p.isBridgeReady());
    EXPECT_TRUE (waitForReady (p.getBridge()));
}

// A load that failed in any way is tried again by the next prepare, even with the same values.
enum class LoadFailure { instantiation, renderResources, format };

void PrintTo (LoadFailure f, std::ostream* os)
{
    *os << (f == LoadFailure::instantiation ? "instantiation" : f == LoadFailure::renderResources ? "render resources" : "format");
}

class ProcessorRetries : public ::testing::TestWithParam<LoadFailure> {};

TEST_P (ProcessorRetries, APrepareWithTheSameValuesLoadsAgain)
{
    FakeInstrumentInstaller installer;
    auto& behaviour = installer.behaviour();
    behaviour.failInstantiation = GetParam() == LoadFailure::instantiation;
    behaviour.refuseRenderResources = GetParam() == LoadFailure::renderResources;
    if (GetParam() == LoadFailure::format)
        behaviour.refusedSampleRates = { 48000.0 };

    LyrebendVST3AudioProcessor p;
    p.prepareToPlay (48000.0, 256);
    EXPECT_TRUE (p.isBridgeReady());   // a load was started: the editor can show it
    platform::waitForPendingInstantiations();

    ASSERT_FALSE (p.getBridge().isInstrumentReady());

    behaviour.failInstantiation = false;
    behaviour.refuseRenderResources = false;
    behaviour.refusedSampleRates.clear();
    p.prepareToPlay (48000.0, 256);
    ASSERT_TRUE (waitForReady (p.getBridge()));
    EXPECT_EQ (behaviour.instantiationsEntered.load(), 2);

    auto buffer = noiseBuffer (2, 256);
    juce::MidiBuffer midi;
    p.processBlock (buffer, midi);
    EXPECT_GT (buffer.getMagnitude (0, 256), 0.0f);
}

INSTANTIATE_TEST_SUITE_P (Cases, ProcessorRetries,
                          ::testing::Values (LoadFailure::instantiation, LoadFailure::renderResources, LoadFailure::format));

// What hosts do after the instrument has loaded: another block size, another sample rate, both;
// the first block after prepare plays at the new size from the same instrument.
TEST (Processor, EachNewConfigurationPlaysFromTheFirstBlockAfterPrepare)
{
    FakeInstrumentInstaller installer;
    LyrebendVST3AudioProcessor p;
    p.prepareToPlay (48000.0, 256);
    ASSERT_TRUE (waitForReady (p.getBridge()));
    auto unit = installer.instance();

    const std::pair<double, int> configurations[] = { { 48000.0, 1024 }, { 44100.0, 1024 }, { 96000.0, 64 }, { 96000.0, 4096 }, { 48000.0, 256 } };
    for (const auto& [rate, block] : configurations)
    {
        p.releaseResources();
        p.prepareToPlay (rate, block);
        ASSERT_TRUE (p.getBridge().isInstrumentReady()) << rate << "/" << block;

        auto buffer = noiseBuffer (2, block);
        juce::MidiBuffer midi;
        p.processBlock (buffer, midi);

        EXPECT_EQ (unit->allocatedSampleRate(), rate);
        EXPECT_EQ (unit->allocatedMaximumFrames(), (UInt32) block);
        EXPECT_GT (buffer.getMagnitude (0, 0, block), 0.0f) << rate << "/" << block;
    }

    EXPECT_EQ (installer.createdCount(), 1);
    EXPECT_EQ (unit->refusedRenders(), 0);
}

// Offline (export, freeze) a block that finds the instrument loading waits for it; in real time
// the block goes by silent.
TEST (Processor, OfflineBlocksWaitForALoadUnderWayRealtimeBlocksDoNot)
{
    FakeInstrumentInstaller installer;
    auto gate = std::make_shared<Gate>();
    installer.behaviour().instantiationGate = gate;

    LyrebendVST3AudioProcessor p;
    p.prepareToPlay (48000.0, 256);

    auto realtime = noiseBuffer (2, 256);
    juce::MidiBuffer midi;
    p.processBlock (realtime, midi);
    EXPECT_EQ (realtime.getMagnitude (0, 256), 0.0f);

    p.setNonRealtime (true);
    std::atomic<bool> done { false };
    juce::AudioBuffer<float> offline (2, 256);
    std::thread audio ([&]
    {
        juce::MidiBuffer notes;
        notes.addEvent (juce::MidiMessage::noteOn (1, 60, 0.8f), 0);
        p.processBlock (offline, notes);
        done = true;
    });

    // Still waiting while the instrument has not loaded.
    ASSERT_TRUE (waitUntil ([&] { return installer.behaviour().instantiationsEntered.load() == 1; }));
    EXPECT_FALSE (done.load());
    gate->open();
    audio.join();

    EXPECT_TRUE (holdsTheFakeSignal (offline));
    ASSERT_EQ (installer.instance()->midiEvents().size(), 1u);
}

// An export that starts while the instrument's load hangs waits once, not in every block: after
// the first block's wait the export goes on (silent) at full speed, and a line says why.
TEST (Processor, AnOfflineExportWaitsForAHangingLoadOnlyOnce)
{
    FakeInstrumentInstaller installer;
    auto gate = std::make_shared<Gate>();
    installer.behaviour().instantiationGate = gate;

    LyrebendVST3AudioProcessor p;
    p.setOfflineLoadWaitMs (300);
    p.prepareToPlay (48000.0, 256);
    p.setNonRealtime (true);

    std::vector<std::string> lines;
    std::mutex linesLock;
    lyrebend::log::resetRateLimit();
    lyrebend::log::setSink ([&] (lyrebend::log::Level, const std::string& line)
    {
        std::lock_guard<std::mutex> guard (linesLock);
        if (line.find ("offline") != std::string::npos)
            lines.push_back (line);
    });
    struct SinkGuard { ~SinkGuard() { lyrebend::log::setSink (nullptr); } } sinkGuard;

    // Had any block after the first waited as well, the load would be over before the last one.
    std::thread opener ([&] { std::this_thread::sleep_for (std::chrono::milliseconds (1500)); gate->open(); });
    int blocks = 0;
    for (; blocks < 50; ++blocks)
    {
        juce::AudioBuffer<float> buffer (2, 256);
        juce::MidiBuffer midi;
        p.processBlock (buffer, midi);
    }
    EXPECT_FALSE (gate->isOpen()) << "blocks after the first waited for the load too";
    EXPECT_FALSE (p.getBridge().isInstrumentReady());
    opener.join();

    ASSERT_TRUE (p.getBridge().waitForLoad (5000));
    ASSERT_TRUE (waitUntil ([&]
    {
        std::lock_guard<std::mutex> guard (linesLock);
        return ! lines.empty();
    }, 1000));
    std::lock_guard<std::mutex> guard (linesLock);
    ASSERT_EQ (lines.size(), 1u);
    EXPECT_NE (lines[0].find ("an offline render (export) began before the instrument was ready"), std::string::npos) << lines[0];
}

// The instrument's latency reaches the host, in samples at the prepared rate, and follows a
// reconfiguration; with none it stays 0.
TEST (Processor, TheInstrumentsLatencyIsReportedToTheHost)
{
    const std::tuple<double, double, int, double, int> cases[] = {
        // latency s, rate, expected samples, rate after a new prepare, expected then
        { 0.0,   48000.0, 0,   96000.0, 0 },
        { 0.005, 48000.0, 240, 96000.0, 480 },
        { 0.010, 44100.0, 441, 48000.0, 480 },
    };

    for (const auto& [latency, rate, samples, newRate, newSamples] : cases)
    {
        FakeInstrumentInstaller installer;
        installer.behaviour().latencySeconds = latency;
        LyrebendVST3AudioProcessor p;
        p.prepareToPlay (rate, 256);
        ASSERT_TRUE (p.getBridge().waitForLoad (5000));

        // The load completed after prepare: the message thread tells the host (here, this thread).
        p.updateLatency();
        EXPECT_EQ (p.getLatencySamples(), samples) << latency << " s at " << rate << " Hz";

        p.prepareToPlay (newRate, 256);   // reconfigured in place, ready before prepare returns
        EXPECT_EQ (p.getLatencySamples(), newSamples) << latency << " s at " << newRate << " Hz";
    }
}

// The instrument changes its latency while it plays: the watch notices, and the host hears of it.
TEST (Processor, ALatencyTheInstrumentChangesLaterIsFollowed)
{
    FakeInstrumentInstaller installer;
    LyrebendVST3AudioProcessor p;
    p.prepareToPlay (48000.0, 256);
    ASSERT_TRUE (p.getBridge().waitForLoad (5000));
    p.updateLatency();
    ASSERT_EQ (p.getLatencySamples(), 0);

    installer.instance()->setLatency (0.01);
    EXPECT_TRUE (waitUntil ([&] { return p.getBridge().getInstrumentLatencySeconds() == 0.01; }, 2000));
    p.updateLatency();   // what the message thread does when told
    EXPECT_EQ (p.getLatencySamples(), 480);
}

// A host that, told of a new latency, waits for another thread that reports too: no lock held
// across the host's callback, so neither waits for the other.
TEST (Processor, AHostWaitingInsideTheLatencyReportDoesNotDeadlock)
{
    struct WaitingHost : juce::AudioProcessorListener
    {
        void audioProcessorParameterChanged (juce::AudioProcessor*, int, float) override {}
        void audioProcessorChanged (juce::AudioProcessor*, const ChangeDetails& details) override
        {
            if (! details.latencyChanged || waited.exchange (true))
                return;
            auto other = std::async (std::launch::async, [this] { processor->updateLatency(); });
            finishedInTime = other.wait_for (std::chrono::seconds (5)) == std::future_status::ready;
        }
        LyrebendVST3AudioProcessor* processor = nullptr;
        std::atomic<bool> waited { false };
        bool finishedInTime = false;
    };

    FakeInstrumentInstaller installer;
    installer.behaviour().latencySeconds = 0.005;
    LyrebendVST3AudioProcessor p;
    WaitingHost host;
    host.processor = &p;
    p.addListener (&host);
    p.prepareToPlay (48000.0, 256);
    ASSERT_TRUE (p.getBridge().waitForLoad (5000));
    p.updateLatency();
    p.removeListener (&host);

    EXPECT_TRUE (host.waited);
    EXPECT_TRUE (host.finishedInTime) << "the other report waited for the host, which waited for it";
    EXPECT_EQ (p.getLatencySamples(), 240);
}

#ifdef LYREBEND_SLOW_COMPONENTS_DIR
// The first prepare searches every folder for installed modules, and one may take its time: a
// save meanwhile (the host's message thread, autosaving) does not wait for it.
TEST (Processor, ASaveDoesNotWaitForTheFirstSearchOfInstalledModules)
{
    const auto gate = juce::File::createTempFile (".gate");
    const auto entered = juce::File (gate.getFullPathName() + ".entered");
    ASSERT_TRUE (gate.create());
    const char* previousPath = std::getenv ("AUDIO_COMPONENT_PATH");
    const std::string previous = previousPath != nullptr ? previousPath : "";
    ::setenv ("LYREBEND_TEST_SLOW_MODULE_GATE", gate.getFullPathName().toRawUTF8(), 1);
    ::setenv ("AUDIO_COMPONENT_PATH", LYREBEND_SLOW_COMPONENTS_DIR, 1);

    FakeInstrumentInstaller installer;
    LyrebendVST3AudioProcessor p;
    auto prepared = std::async (std::launch::async, [&] { p.prepareToPlay (48000.0, 256); });

    const bool searching = waitUntil ([&] { return entered.existsAsFile(); }, 3000);
    std::future<size_t> saved;
    if (searching)
        saved = std::async (std::launch::async, [&] { juce::MemoryBlock state; p.getStateInformation (state); return state.getSize(); });

    const bool savedInTime = searching && saved.wait_for (std::chrono::seconds (2)) == std::future_status::ready;
    gate.deleteFile();
    prepared.get();
    if (saved.valid())
        saved.get();
    entered.deleteFile();
    ::unsetenv ("LYREBEND_TEST_SLOW_MODULE_GATE");
    if (previousPath != nullptr)
        ::setenv ("AUDIO_COMPONENT_PATH", previous.c_str(), 1);
    else
        ::unsetenv ("AUDIO_COMPONENT_PATH");

    if (! searching)
        GTEST_SKIP() << "this process had searched for modules already";
    EXPECT_TRUE (savedInTime) << "the save waited for the search";
    EXPECT_TRUE (waitForReady (p.getBridge()));
}
#endif

// A session load while the instrument allocates its render resources: the audio thread keeps
// processing blocks while a restore and a save go through.
TEST (Processor, TheAudioThreadNeverWaitsForARestoreDuringAllocation)
{
    FakeInstrumentInstaller installer;
    auto allocationGate = std::make_shared<Gate>();
    installer.behaviour().allocationGate = allocationGate;

    LyrebendVST3AudioProcessor p;
    p.prepareToPlay (48000.0, 64);
    ASSERT_TRUE (waitUntil ([&] { return installer.behaviour().allocationsEntered.load() == 1; }));

    std::atomic<bool> stop { false };
    std::atomic<long> blocks { 0 };
    std::thread audio ([&]
    {
        juce::AudioBuffer<float> buffer (2, 64);
        juce::MidiBuffer midi;
        while (! stop)
        {
            p.processBlock (buffer, midi);
            ++blocks;
        }
    });

    juce::MemoryBlock saved;
    p.getStateInformation (saved);
    for (int i = 0; i < 20; ++i)
    {
        p.setStateInformation (saved.getData(), (int) saved.getSize());
        const long before = blocks.load();
        EXPECT_TRUE (waitUntil ([&] { return blocks.load() > before; })) << "the audio thread stalled";
    }

    EXPECT_FALSE (allocationGate->isOpen());
    stop = true;
    audio.join();
    allocationGate->open();
}

TEST (Processor, ReleaseKeepsTheInstrumentLoaded)
{
    FakeInstrumentInstaller installer;
    LyrebendVST3AudioProcessor p;
    p.prepareToPlay (44100.0, 512);
    ASSERT_TRUE (waitForReady (p.getBridge()));
    auto unit = unitOf (p.getBridge());

    p.releaseResources();
    p.prepareToPlay (44100.0, 512);
    p.prepareToPlay (48000.0, 128);   // new values re-initialise the bridge, the instrument stays

    EXPECT_TRUE (p.getBridge().isInstrumentReady());
    EXPECT_EQ (unitOf (p.getBridge()), unit);
    EXPECT_EQ (installer.createdCount(), 1);

    // Rendered into buffers of the new block size.
    auto buffer = noiseBuffer (2, 128);
    juce::MidiBuffer midi;
    p.processBlock (buffer, midi);
    const auto calls = installer.instance()->renderCalls();
    ASSERT_EQ (calls.size(), 1u);
    EXPECT_EQ (calls[0].output.at (0).bytes, 512u);
}

TEST (Processor, SilenceAndNoMidiOutBeforeTheInstrumentIsReady)
{
    for (bool prepared : { false, true })
    {
        LyrebendVST3AudioProcessor p;   // nothing installed: never ready
        if (prepared)
            p.prepareToPlay (48000.0, 256);

        auto buffer = noiseBuffer (2, 256);
        juce::MidiBuffer midi;
        midi.addEvent (juce::MidiMessage::noteOn (1, 64, 0.8f), 3);
        p.processBlock (buffer, midi);

        EXPECT_EQ (buffer.getMagnitude (0, 256), 0.0f) << "prepared " << prepared;
        EXPECT_TRUE (midi.isEmpty());
    }
}

TEST (Processor, OutputIsTheInstrumentNeverTheInput)
{
    auto behaviour = std::make_shared<FakeBehaviour>();
    behaviour->pullsInput = true;
    FakeInstrumentInstaller installer (behaviour);
    LyrebendVST3AudioProcessor p;
    p.prepareToPlay (48000.0, 128);
    ASSERT_TRUE (waitForReady (p.getBridge()));

    auto buffer = noiseBuffer (2, 128);
    juce::MidiBuffer midi;
    midi.addEvent (juce::MidiMessage::noteOn (1, 64, 0.8f), 3);
    p.processBlock (buffer, midi);

    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < 128; ++i)
            ASSERT_EQ (buffer.getSample (ch, i), FakeInstrument::expectedSample (ch, i));

    EXPECT_TRUE (midi.isEmpty());
    ASSERT_EQ (installer.instance()->midiEvents().size(), 1u);

    // The instrument received silence as its input, never the host's audio.
    const auto calls = installer.instance()->renderCalls();
    ASSERT_EQ (calls.size(), 1u);
    ASSERT_TRUE (calls[0].pulledInput);
    EXPECT_EQ (calls[0].pullStatus, noErr);
    ASSERT_EQ (calls[0].input.size(), 2u);
    for (const auto& b : calls[0].input)
    {
        EXPECT_EQ (b.bytes, 128u * sizeof (float));
        EXPECT_TRUE (b.silent);
    }
}

TEST (Processor, DestroyedWhileLoadingAndWhileReady)
{
    FakeInstrumentInstaller installer;
    auto gate = std::make_shared<Gate>();
    installer.behaviour().instantiationGate = gate;

    {
        LyrebendVST3AudioProcessor loading;
        loading.prepareToPlay (48000.0, 256);
    }

    gate->open();
    platform::waitForPendingInstantiations();

    std::weak_ptr<FakeInstrument> readyUnit;
    {
        LyrebendVST3AudioProcessor ready;
        ready.prepareToPlay (48000.0, 256);
        ASSERT_TRUE (waitForReady (ready.getBridge()));
        readyUnit = installer.weakInstance (1);
        ASSERT_FALSE (readyUnit.expired());
        EXPECT_EQ (installer.instance (1)->deallocateCount(), 0);
    }

    EXPECT_TRUE (readyUnit.expired());
    EXPECT_TRUE (installer.weakInstance (0).expired());
    // The ready unit's render resources were released before it went; the one still loading had
    // none to release.
    EXPECT_EQ (installer.behaviour().deallocations.load(), 1);
}

TEST (Processor, CreatedThroughThePluginEntryPoint)
{
    std::unique_ptr<juce::AudioProcessor> p (createPluginFilter());
    ASSERT_NE (dynamic_cast<LyrebendVST3AudioProcessor*> (p.get()), nullptr);
    EXPECT_EQ (p->getParameters().size(), 144);
}

TEST (Processor, DumpMidiMessagesComposesOneLinePerEventSkippingClock)
{
    juce::MidiBuffer midi;
    midi.addEvent (juce::MidiMessage::controllerEvent (3, 7, 100), 0);
    midi.addEvent (juce::MidiMessage::midiClock(), 1);
    midi.addEvent (juce::MidiMessage::noteOn (16, 60, (juce::uint8) 90), 2);

    const auto lines = LyrebendVST3AudioProcessor::dumpMidiMessages (midi, "label");
    ASSERT_EQ (lines.size(), 2);
    EXPECT_EQ (lines[0], "Controller 7 100 Channel 3");
    EXPECT_EQ (lines[1], juce::MidiMessage::noteOn (16, 60, (juce::uint8) 90).getDescription());
}

//==============================================================================
// The host's tempo and transport, as the instrument sees them from inside each render, while a
// play head moves, loops back and stops; nothing where the host gives nothing.
namespace
{
struct TestPlayHead : juce::AudioPlayHead
{
    juce::Optional<PositionInfo> getPosition() const override { return position; }
    juce::Optional<PositionInfo> position;
};

juce::AudioPlayHead::PositionInfo positionAt (double ppq, long long samples, bool playing, double bpm = 120.0)
{
    juce::AudioPlayHead::PositionInfo info;
    info.setBpm (bpm);
    info.setTimeSignature (juce::AudioPlayHead::TimeSignature { 3, 4 });
    info.setPpqPosition (ppq);
    info.setPpqPositionOfLastBarStart (std::floor (ppq / 3.0) * 3.0);
    info.setTimeInSamples (samples);
    info.setIsPlaying (playing);
    return info;
}
}

TEST (Processor, TheInstrumentSeesTheHostsTempoAndTransportInEachRender)
{
    FakeInstrumentInstaller installer;
    LyrebendVST3AudioProcessor p;
    constexpr double rate = 48000.0;
    constexpr int block = 480;                                  // 0.02 quarter notes at 120 bpm
    p.prepareToPlay (rate, block);
    ASSERT_TRUE (waitForReady (p.getBridge()));

    TestPlayHead head;
    p.setPlayHead (&head);
    auto play = [&] (const juce::Optional<juce::AudioPlayHead::PositionInfo>& position)
    {
        head.position = position;
        juce::AudioBuffer<float> buffer (2, block);
        juce::MidiBuffer midi;
        installer.instance()->clearRecords();
        p.processBlock (buffer, midi);
        const auto calls = installer.instance()->renderCalls();
        return calls.empty() ? RenderCall {} : calls.front();
    };

    // No position from the host: both blocks answer false, as Apple's hosts do.
    auto call = play ({});
    EXPECT_FALSE (call.hasMusicalContext);
    EXPECT_FALSE (call.hasTransport);

    // Playing from 2.99 quarter notes: the bar (3/4) changes within the next beat.
    call = play (positionAt (2.99, 143520, true));
    ASSERT_TRUE (call.hasMusicalContext);
    EXPECT_EQ (call.tempo, 120.0);
    EXPECT_EQ (call.numerator, 3.0);
    EXPECT_EQ (call.denominator, 4);
    EXPECT_DOUBLE_EQ (call.beat, 2.99);
    EXPECT_EQ (call.offsetToNextBeat, 240);                     // 0.01 quarter notes at 24000 samples a quarter
    EXPECT_DOUBLE_EQ (call.downbeat, 0.0);
    ASSERT_TRUE (call.hasTransport);
    EXPECT_EQ (call.transportFlags, AUHostTransportStateMoving | AUHostTransportStateChanged);
    EXPECT_EQ (call.samplePosition, 143520.0);

    call = play (positionAt (3.01, 144000, true));               // the next block, on time
    EXPECT_EQ (call.transportFlags, AUHostTransportStateMoving);
    EXPECT_DOUBLE_EQ (call.downbeat, 3.0);

    // Looping back to the loop's start: cycling, and a change.
    auto looped = positionAt (0.0, 0, true);
    looped.setIsLooping (true);
    looped.setLoopPoints (juce::AudioPlayHead::LoopPoints { 0.0, 3.03 });
    call = play (looped);
    EXPECT_EQ (call.transportFlags, AUHostTransportStateMoving | AUHostTransportStateCycling | AUHostTransportStateChanged);
    EXPECT_EQ (call.cycleStart, 0.0);
    EXPECT_EQ (call.cycleEnd, 3.03);
    EXPECT_EQ (call.offsetToNextBeat, 0);                        // on the beat

    // Stopped: not moving, a change once, then none.
    call = play (positionAt (0.02, 480, false));
    EXPECT_EQ (call.transportFlags, AUHostTransportStateChanged);
    call = play (positionAt (0.02, 480, false));
    EXPECT_EQ (call.transportFlags, 0u);
    EXPECT_TRUE (call.hasMusicalContext) << "a stopped host still has a tempo";

    p.setPlayHead (nullptr);
}

// A block rendered in several pieces: each render sees the position of its own first frame.
TEST (Processor, EachRenderOfABlockSeesItsOwnPosition)
{
    auto behaviour = std::make_shared<FakeBehaviour>();
    behaviour->respondsToMaximumFrames = false;                  // keeps its own maximum, 1156
    FakeInstrumentInstaller installer (behaviour);
    LyrebendVST3AudioProcessor p;
    p.prepareToPlay (48000.0, 2048);
    ASSERT_TRUE (waitForReady (p.getBridge()));

    TestPlayHead head;
    head.position = positionAt (10.0, 480000, true);
    p.setPlayHead (&head);
    juce::AudioBuffer<float> buffer (2, 2048);
    juce::MidiBuffer midi;
    p.processBlock (buffer, midi);
    p.setPlayHead (nullptr);

    const auto calls = installer.instance()->renderCalls();
    ASSERT_EQ (calls.size(), 2u);
    EXPECT_DOUBLE_EQ (calls[0].beat, 10.0);
    EXPECT_DOUBLE_EQ (calls[1].beat, 10.0 + 1156.0 / 24000.0);
    EXPECT_EQ (calls[1].samplePosition, 480000.0 + 1156.0);
    EXPECT_EQ (calls[1].transportFlags, AUHostTransportStateMoving) << "a change is told once, at the block's start";

    // Stopped, the position stands still across the renders of a block.
    head.position = positionAt (10.0, 480000, false);
    p.setPlayHead (&head);
    installer.instance()->clearRecords();
    p.processBlock (buffer, midi);
    p.setPlayHead (nullptr);

    const auto stopped = installer.instance()->renderCalls();
    ASSERT_EQ (stopped.size(), 2u);
    EXPECT_DOUBLE_EQ (stopped[1].beat, 10.0) << "the beat moved while the transport stood";
    EXPECT_EQ (stopped[1].samplePosition, 480000.0);
}
