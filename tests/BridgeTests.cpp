// The bridge's block path, initialisation, progress and teardown, through fake instruments.
#include "fixtures/FakeInstrument.h"
#include "bridge/AUBridgeImpl.h"

#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <thread>

using namespace lyrebend::test;

namespace
{
// Fills every channel with values in [-1, 1) from a generator seeded with 42, so each call with
// the same shape gives the same samples. A block that comes back equal to its copy therefore
// reached nothing, and one the bridge wrote over no longer matches the noise.
juce::AudioBuffer<float> noiseBuffer (int channels, int frames)
{
    juce::AudioBuffer<float> buffer (channels, frames);
    juce::Random random (42);
    for (int ch = 0; ch < channels; ++ch)
        for (int i = 0; i < frames; ++i)
            buffer.setSample (ch, i, random.nextFloat() * 2.0f - 1.0f);
    return buffer;
}

// Any difference in channel count or length answers false before any sample is read. Samples are
// then compared as raw bytes, with no tolerance: a pass-through block must come back bit for bit.
bool buffersEqual (const juce::AudioBuffer<float>& a, const juce::AudioBuffer<float>& b)
{
    if (a.getNumChannels() != b.getNumChannels() || a.getNumSamples() != b.getNumSamples())
        return false;
    for (int ch = 0; ch < a.getNumChannels(); ++ch)
        if (std::memcmp (a.getReadPointer (ch), b.getReadPointer (ch), sizeof (float) * (size_t) a.getNumSamples()) != 0)
            return false;
    return true;
}

// Checks that channel ch of the buffer holds the instrument's signal from sample time `start`.
::testing::AssertionResult holdsInstrumentSignal (const juce::AudioBuffer<float>& buffer, int ch, SInt64 start)
{
    // Sample i is checked against the instrument's signal at absolute time start + i, so a bridge
    // that renders the right shape from the wrong sample time also fails. The first exact mismatch
    // ends the check and reports channel, index, found and expected values.
    for (int i = 0; i < buffer.getNumSamples(); ++i)
        if (buffer.getSample (ch, i) != FakeInstrument::expectedSample (ch, start + i))
            return ::testing::AssertionFailure() << "channel " << ch << " sample " << i << " is " << buffer.getSample (ch, i)
                                                 << ", expected " << FakeInstrument::expectedSample (ch, start + i);
    return ::testing::AssertionSuccess();
}

// The installer is declared before the bridge, so it is built first and destroyed last. ready is
// true only if initialize at 48 kHz accepts blockSize and the load then finishes. Every test using
// this asserts on ready before touching the bridge.
struct ReadyBridge
{
    // The default argument is evaluated on each construction, so every ReadyBridge gets its own
    // FakeBehaviour unless one is passed in.
    explicit ReadyBridge (int blockSize = 256, std::shared_ptr<FakeBehaviour> behaviour = std::make_shared<FakeBehaviour>())
        : installer (std::move (behaviour))
    {
        ready = bridge.initialize (48000.0, blockSize) && waitForReady (bridge);
    }

    std::shared_ptr<FakeInstrument> unit() { return installer.instance(); }

    FakeInstrumentInstaller installer;
    AUBridge bridge;
    bool ready = false;
};
}

//==============================================================================
TEST (Bridge, StartsEmptyWithNoProgress)
{
    // An instrument is installed, so the only reason nothing gets made here is that the bridge has
    // not been prepared yet.
    FakeInstrumentInstaller installer;
    AUBridge bridge;
    EXPECT_EQ (bridge.getInitializationProgress(), 0.0f);
    // The values the loader holds before the first prepare show nowhere else.
    EXPECT_EQ (loaderOf (bridge).sampleRate(), 44100.0);
    EXPECT_EQ (loaderOf (bridge).maxFramesPerSlice(), 512u);

    // Nothing is made or handed a block before a prepare.
    auto buffer = noiseBuffer (2, 64);
    const auto original = buffer;
    juce::MidiBuffer midi;
    // Before any prepare the block comes back unchanged and processBlock still answers true.
    // createdCount staying 0 shows no instance was made.
    EXPECT_TRUE (bridge.processBlock (buffer, midi, midi));
    EXPECT_TRUE (buffersEqual (buffer, original));
    EXPECT_EQ (installer.createdCount(), 0);

    // MIDI goes to the instrument until the host says otherwise.
    ASSERT_TRUE (bridge.initialize (48000.0, 64) && waitForReady (bridge));
    midi.addEvent (juce::MidiMessage::noteOn (1, 60, 0.5f), 0);
    bridge.processBlock (buffer, midi, midi);
    EXPECT_EQ (installer.instance()->midiEvents().size(), 1u);
}

TEST (Bridge, BlocksPassThroughUntouchedUntilReady)
{
    // The gate holds the instantiation until it is opened, which keeps the bridge loading for as
    // long as the test needs.
    auto gate = std::make_shared<Gate>();
    FakeInstrumentInstaller installer;
    installer.behaviour().instantiationGate = gate;

    AUBridge bridge;
    // Each call builds a fresh noise block with one note at sample 0. The bridge must return it
    // untouched and leave the host's MIDI buffer holding that note.
    auto check = [&]
    {
        auto buffer = noiseBuffer (2, 128);
        const auto original = buffer;
        juce::MidiBuffer midi;
        midi.addEvent (juce::MidiMessage::noteOn (1, 60, 0.5f), 0);
        EXPECT_TRUE (bridge.processBlock (buffer, midi, midi));
        EXPECT_TRUE (buffersEqual (buffer, original));
        EXPECT_EQ (midi.getNumEvents(), 1);
    };

    check();   // before any initialize
    // initialize answers true at once even though the load is still held at the gate; loading goes
    // on in the background.
    ASSERT_TRUE (bridge.initialize (48000.0, 128));
    check();   // while loading
    // Progress stays at 0 for the whole time the gate is shut.
    EXPECT_EQ (bridge.getInitializationProgress(), 0.0f);

    gate->open();
    ASSERT_TRUE (waitForReady (bridge));
    EXPECT_EQ (bridge.getInitializationProgress(), 1.0f);
    EXPECT_TRUE (installer.instance()->midiEvents().empty());   // the early events were dropped, not queued
}

// Each case gives one reason to refuse: a zero sample rate, a zero block size, or nothing
// installed to load.
struct RefusedInitCase { double sampleRate; int blockSize; bool installed; };
class BridgeRefusedInitialize : public ::testing::TestWithParam<RefusedInitCase> {};

TEST_P (BridgeRefusedInitialize, AnswersFalseAndPassesBlocksThrough)
{
    const auto& c = GetParam();
    // The installer exists only when the case asks for it, so the third case runs with no
    // instrument to find.
    std::unique_ptr<FakeInstrumentInstaller> installer;
    if (c.installed)
        installer = std::make_unique<FakeInstrumentInstaller>();

    AUBridge bridge;
    EXPECT_FALSE (bridge.initialize (c.sampleRate, c.blockSize));
    EXPECT_EQ (bridge.getInitializationProgress(), 0.0f);

    auto buffer = noiseBuffer (2, 64);
    const auto original = buffer;
    juce::MidiBuffer midi;
    EXPECT_TRUE (bridge.processBlock (buffer, midi, midi));
    EXPECT_TRUE (buffersEqual (buffer, original));
}

INSTANTIATE_TEST_SUITE_P (Cases, BridgeRefusedInitialize, ::testing::Values (
    RefusedInitCase { 0.0, 256, true },
    RefusedInitCase { 48000.0, 0, true },
    RefusedInitCase { 48000.0, 256, false }));

// As the instrument sees them in its first render: its output and the input it pulls.
TEST (Bridge, BuildsTwoZeroFilledMonoListsOfTheBlockSize)
{
    auto behaviour = std::make_shared<FakeBehaviour>();
    // With pullsInput set, the fake calls the input pull during its render and records the buffer
    // list it got back, next to its output list.
    behaviour->pullsInput = true;
    // A 300-frame prepare gives mono float buffers of 300 × 4 = 1200 bytes, the size checked
    // below.
    ReadyBridge r (300, behaviour);
    ASSERT_TRUE (r.ready);

    auto buffer = noiseBuffer (2, 300);
    juce::MidiBuffer midi;
    r.bridge.processBlock (buffer, midi, midi);
    const auto calls = r.unit()->renderCalls();
    ASSERT_EQ (calls.size(), 1u);
    ASSERT_TRUE (calls[0].pulledInput);
    EXPECT_EQ (calls[0].pullStatus, noErr);

    // Input and output lists are checked alike: two buffers, one channel each, 1200 bytes, real
    // memory, and flagged silent.
    for (const auto* list : { &calls[0].input, &calls[0].output })
    {
        ASSERT_EQ (list->size(), 2u);
        for (const auto& b : *list)
        {
            EXPECT_EQ (b.channels, 1u);
            EXPECT_EQ (b.bytes, 1200u);
            ASSERT_NE (b.data, nullptr);
            EXPECT_TRUE (b.silent);
        }
    }
    // The input and output lists point at different memory, so the instrument cannot overwrite its
    // own input while it renders.
    EXPECT_NE (calls[0].input[0].data, calls[0].output[0].data);
}

//==============================================================================
TEST (Bridge, ReadyBlockRendersTheInstrumentAndNotTheInput)
{
    ReadyBridge r;
    ASSERT_TRUE (r.ready);

    // Three 256-frame blocks start at 0, 256 and 512. The bridge advances the instrument's sample
    // time by each block's length, and the noise is replaced on both channels.
    for (SInt64 start : { 0, 256, 512 })
    {
        auto buffer = noiseBuffer (2, 256);
        juce::MidiBuffer midi;
        EXPECT_TRUE (r.bridge.processBlock (buffer, midi, midi));
        EXPECT_TRUE (holdsInstrumentSignal (buffer, 0, start));
        EXPECT_TRUE (holdsInstrumentSignal (buffer, 1, start));
    }
}

// Each event at its own sample: "immediate" plus its offset in the block, so notes start where the
// host put them, whatever its block size. One placed past the block's end (a host's slip) lands at
// its last sample.
TEST (Bridge, EventsGoInBufferOrderBeforeTheRenderAtTheirSample)
{
    ReadyBridge r;
    ASSERT_TRUE (r.ready);

    juce::MidiBuffer midi;
    // The four events sit at 0, 100 and twice at 300. Both events at 300 are past the last sample
    // of this 256-frame block.
    midi.addEvent (juce::MidiMessage::noteOn (1, 60, (juce::uint8) 100), 0);
    midi.addEvent (juce::MidiMessage::controllerEvent (2, 64, 127), 100);
    midi.addEvent (juce::MidiMessage::pitchWheel (3, 9000), 300);
    midi.addEvent (juce::MidiMessage::midiClock(), 300);

    auto buffer = noiseBuffer (2, 256);
    r.bridge.processBlock (buffer, midi, midi);

    const auto events = r.unit()->midiEvents();
    ASSERT_EQ (events.size(), 4u);
    // Note on channel 1 gives status 0x90, controller on channel 2 gives 0xb1, and pitch wheel on
    // channel 3 gives 0xe2. The 14-bit bend is split low 7 bits first: 9000 = 70 × 128 + 40, so 40
    // then 70. The clock is the single byte 0xf8.
    const std::vector<std::vector<UInt8>> expected = { { 0x90, 60, 100 }, { 0xb1, 64, 127 }, { 0xe2, 9000 & 0x7f, 9000 >> 7 }, { 0xf8 } };
    // The two events at 300 are clamped to 255, the last sample of a 256-frame block.
    const AUEventSampleTime offsets[] = { 0, 100, 255, 255 };
    for (size_t i = 0; i < events.size(); ++i)
    {
        EXPECT_EQ (events[i].bytes, expected[i]) << "event " << i;
        EXPECT_EQ (events[i].time, AUEventSampleTimeImmediate + offsets[i]) << "event " << i;
        EXPECT_EQ (events[i].cable, 0);
        // renderCallsBefore counts the renders the instrument had done when the event came in; 0
        // means it arrived before this block's only render.
        EXPECT_EQ (events[i].renderCallsBefore, 0) << "event " << i << " arrived after the render";
    }
    EXPECT_EQ (r.unit()->renderCalls().size(), 1u);
    EXPECT_EQ (midi.getNumEvents(), 4);   // the bridge only reads the host's MIDI
}

class BridgeSysEx : public ::testing::TestWithParam<int> {};

TEST_P (BridgeSysEx, IsSentWholeInOneCall)
{
    ReadyBridge r;
    ASSERT_TRUE (r.ready);

    // i % 128 keeps every payload byte below 0x80, so none of them reads as a status byte inside
    // the SysEx.
    std::vector<juce::uint8> payload ((size_t) GetParam());
    for (size_t i = 0; i < payload.size(); ++i)
        payload[i] = (juce::uint8) (i % 128);

    juce::MidiBuffer midi;
    // createSysExMessage adds the 0xf0 and 0xf7 framing. The instrument must get payload + 2 bytes
    // in one event: 1024 bytes for 1022 and 1025 for 1023.
    midi.addEvent (juce::MidiMessage::createSysExMessage (payload.data(), (int) payload.size()), 10);
    midi.addEvent (juce::MidiMessage::noteOff (1, 60), 20);

    auto buffer = noiseBuffer (2, 256);
    r.bridge.processBlock (buffer, midi, midi);

    const auto events = r.unit()->midiEvents();
    ASSERT_EQ (events.size(), 2u);
    ASSERT_EQ (events[0].bytes.size(), payload.size() + 2);
    EXPECT_EQ (events[0].bytes.front(), 0xf0);
    EXPECT_EQ (events[0].bytes.back(), 0xf7);
    EXPECT_TRUE (std::equal (payload.begin(), payload.end(), events[0].bytes.begin() + 1));
    // noteOff with no velocity gives 0x80 60 0, and it arrives after the SysEx, in buffer order.
    EXPECT_EQ (events[1].bytes, (std::vector<UInt8> { 0x80, 60, 0 }));
}

INSTANTIATE_TEST_SUITE_P (Sizes, BridgeSysEx, ::testing::Values (200, 1022, 1023, 3000));

TEST (Bridge, DefeatedMidiStillRenders)
{
    ReadyBridge r;
    ASSERT_TRUE (r.ready);
    // Defeating MIDI send withholds the host's events from the instrument, but the block is still
    // rendered from sample time 0.
    r.bridge.setDefeatMidiSendToAU (true);

    juce::MidiBuffer midi;
    midi.addEvent (juce::MidiMessage::noteOn (1, 60, 0.5f), 0);
    auto buffer = noiseBuffer (2, 256);
    r.bridge.processBlock (buffer, midi, midi);

    EXPECT_TRUE (r.unit()->midiEvents().empty());
    EXPECT_TRUE (holdsInstrumentSignal (buffer, 0, 0));
}

TEST (Bridge, OneChannelBlockExchangesOnlyChannelZero)
{
    ReadyBridge r;
    ASSERT_TRUE (r.ready);

    // With a one-channel host block, only the instrument's channel 0 comes back, even though it
    // rendered two.
    auto buffer = noiseBuffer (1, 256);
    juce::MidiBuffer midi;
    r.bridge.processBlock (buffer, midi, midi);

    EXPECT_TRUE (holdsInstrumentSignal (buffer, 0, 0));
    EXPECT_EQ (r.unit()->renderCalls().at (0).numberBuffers, 2u);   // the instrument still renders both
}

TEST (Bridge, NoChannelBlockStillSendsMidiAndRenders)
{
    ReadyBridge r;
    ASSERT_TRUE (r.ready);

    // With no channels and 256 frames, there is nowhere to copy audio, yet the note is delivered
    // and one render runs.
    juce::AudioBuffer<float> buffer (0, 256);
    juce::MidiBuffer midi;
    midi.addEvent (juce::MidiMessage::noteOn (1, 60, 0.5f), 0);
    EXPECT_TRUE (r.bridge.processBlock (buffer, midi, midi));
    EXPECT_EQ (r.unit()->midiEvents().size(), 1u);
    EXPECT_EQ (r.unit()->renderCalls().size(), 1u);
}

// A host block longer than what one render may take renders in chunks that fit both the lists and
// the unit's frame maximum, each at its own sample time; nothing lands past the lists, channels
// past two stay as they came, and the byte sizes a short chunk left behind do not starve the next
// render (the fake shrinks them to what it rendered, as real units do).
struct ChunkCase
{
    // The name labels the case in the test output through PrintTo and the instantiation's name
    // generator.
    const char* name;
    // The block size passed to initialize, which sizes the bridge's lists.
    int preparedFrames;
    bool unitTakesFrameMaximum;   // otherwise the unit keeps its own maximum (1156)
    // The length of the block actually handed to processBlock, which may be longer than
    // preparedFrames.
    int hostFrames;
    // The frame count of each render the instrument must see, in order. They add up to hostFrames.
    std::vector<UInt32> chunks;
};

void PrintTo (const ChunkCase& c, std::ostream* os) { *os << c.name; }

class BridgeChunks : public ::testing::TestWithParam<ChunkCase> {};

TEST_P (BridgeChunks, OversizedBlockRendersInChunksThatFitListsAndUnit)
{
    const auto& c = GetParam();
    auto behaviour = std::make_shared<FakeBehaviour>();
    behaviour->respondsToMaximumFrames = c.unitTakesFrameMaximum;
    ReadyBridge r (c.preparedFrames, behaviour);
    ASSERT_TRUE (r.ready);

    // Four channels, all zero. The bridge fills only the first two, so channels 2 and 3 must still
    // read zero afterwards.
    juce::AudioBuffer<float> buffer (4, c.hostFrames);
    buffer.clear();

    // Events on both sides of every chunk boundary, and at the block's two ends: each goes before
    // the render that covers its sample, at its offset from that render's start.
    struct Placed { int position; int render; AUEventSampleTime offset; };
    std::vector<Placed> placed;
    int chunkStart = 0;
    // Chunk k of length n starting at s gets events at s (offset 0) and at s + n − 1 (offset n −
    // 1). For 64, 64, 64, 5 the positions are 0, 63, 64, 127, 128, 191, 192 and 196; the last
    // chunk's offsets are 0 and 4.
    for (size_t k = 0; k < c.chunks.size(); ++k)
    {
        placed.push_back ({ chunkStart, (int) k, 0 });
        placed.push_back ({ chunkStart + (int) c.chunks[k] - 1, (int) k, (AUEventSampleTime) c.chunks[k] - 1 });
        chunkStart += (int) c.chunks[k];
    }

    juce::MidiBuffer midi;
    for (size_t i = 0; i < placed.size(); ++i)
        midi.addEvent (juce::MidiMessage::noteOn (1, (int) i, 0.5f), placed[i].position);
    r.bridge.processBlock (buffer, midi, midi);

    EXPECT_TRUE (holdsInstrumentSignal (buffer, 0, 0));
    EXPECT_TRUE (holdsInstrumentSignal (buffer, 1, 0));
    for (int ch : { 2, 3 })
        EXPECT_EQ (buffer.getMagnitude (ch, 0, buffer.getNumSamples()), 0.0f);

    const auto calls = r.unit()->renderCalls();
    ASSERT_EQ (calls.size(), c.chunks.size());
    // Chunk i starts at the sum of the chunks before it; for the 64-frame case that is 0, 64, 128
    // and 192.
    double sampleTime = 0.0;
    for (size_t i = 0; i < calls.size(); ++i)
    {
        EXPECT_EQ (calls[i].frameCount, c.chunks[i]) << "chunk " << i;
        EXPECT_EQ (calls[i].sampleTime, sampleTime) << "chunk " << i;
        sampleTime += c.chunks[i];
    }
    const auto events = r.unit()->midiEvents();
    ASSERT_EQ (events.size(), placed.size());
    for (size_t i = 0; i < events.size(); ++i)
    {
        EXPECT_EQ (events[i].bytes[1], (UInt8) i) << "out of order";
        EXPECT_EQ (events[i].renderCallsBefore, placed[i].render) << "event at " << placed[i].position;
        EXPECT_EQ (events[i].time, AUEventSampleTimeImmediate + placed[i].offset) << "event at " << placed[i].position;
    }

    // The next ordinary block still renders whole.
    auto next = noiseBuffer (2, c.preparedFrames);
    juce::MidiBuffer none;
    r.bridge.processBlock (next, none, none);
    EXPECT_TRUE (holdsInstrumentSignal (next, 0, (SInt64) c.hostFrames));
    // No render was refused for asking more frames than the unit allows.
    EXPECT_EQ (r.unit()->refusedRenders(), 0);
    EXPECT_TRUE (r.bridge.isInstrumentReady());
}

// 197 frames on 64-frame lists split as 64 × 3 + 5. A unit keeping 1156 as its maximum splits 2048
// as 1156 + 892. 256 on 256 needs one render. 8192 splits into two 4096-frame renders.
INSTANTIATE_TEST_SUITE_P (Cases, BridgeChunks, ::testing::Values (
    ChunkCase { "ThreeAndAHalfLists", 64, true, 64 * 3 + 5, { 64, 64, 64, 5 } },
    ChunkCase { "UnitMaximumBelowTheList", 2048, false, 2048, { 1156, 892 } },
    ChunkCase { "ExactlyTheList", 256, true, 256, { 256 } },
    ChunkCase { "AnImmediateEventsOffsetStaysBelow4096", 8192, true, 8192, { 4096, 4096 } }),
    [] (const auto& info) { return std::string (info.param.name); });

// An 8192-frame block with a note at frame 6000: the unit (which refuses immediate events 4096
// frames or more into a render, as Apple's do) gets it before the render that starts at 4096, at
// offset 1904, and nothing is refused.
TEST (Bridge, ANoteLateInALargeBlockArrivesAtItsFrame)
{
    ReadyBridge r (8192);
    ASSERT_TRUE (r.ready);

    juce::AudioBuffer<float> buffer (2, 8192);
    juce::MidiBuffer midi;
    midi.addEvent (juce::MidiMessage::noteOn (1, 60, 0.5f), 6000);
    r.bridge.processBlock (buffer, midi, midi);

    EXPECT_EQ (r.unit()->refusedMidiEvents(), 0);
    const auto events = r.unit()->midiEvents();
    ASSERT_EQ (events.size(), 1u);
    const auto calls = r.unit()->renderCalls();
    // The index is checked against the render count before it is used to pick that render's sample
    // time.
    ASSERT_GT (calls.size(), (size_t) events[0].renderCallsBefore);
    EXPECT_EQ (calls[(size_t) events[0].renderCallsBefore].sampleTime + double (events[0].time - AUEventSampleTimeImmediate), 6000.0)
        << "the note sounds elsewhere than at frame 6000";
}

TEST (Bridge, AnEmptyBlockRendersNothingButItsEventsArrive)
{
    ReadyBridge r;
    ASSERT_TRUE (r.ready);

    // Two zero-length blocks, one with two channels and one with none. Each carries one note off,
    // so two events are expected and no render.
    for (int channels : { 2, 0 })
    {
        juce::AudioBuffer<float> empty (channels, 0);
        juce::MidiBuffer midi;
        midi.addEvent (juce::MidiMessage::noteOff (1, 60), 0);
        EXPECT_TRUE (r.bridge.processBlock (empty, midi, midi));
    }

    EXPECT_TRUE (r.unit()->renderCalls().empty());
    EXPECT_EQ (r.unit()->midiEvents().size(), 2u);   // a note off is never lost
    EXPECT_TRUE (r.bridge.isInstrumentReady());
}

TEST (Bridge, AFailedRenderCostsItsBlockOnly)
{
    ReadyBridge r;
    ASSERT_TRUE (r.ready);
    juce::MidiBuffer midi;

    // A renderStatus of −1 makes the fake's render fail. The block comes back as the host gave it,
    // and the instrument stays ready.
    r.installer.behaviour().renderStatus = -1;
    auto failed = noiseBuffer (2, 256);
    const auto failedOriginal = failed;
    EXPECT_TRUE (r.bridge.processBlock (failed, midi, midi));
    EXPECT_TRUE (buffersEqual (failed, failedOriginal));
    EXPECT_TRUE (r.bridge.isInstrumentReady());

    r.installer.behaviour().renderStatus = noErr;
    midi.addEvent (juce::MidiMessage::noteOn (1, 60, 0.5f), 0);
    auto next = noiseBuffer (2, 256);
    EXPECT_TRUE (r.bridge.processBlock (next, midi, midi));
    EXPECT_EQ (r.unit()->midiEvents().size(), 1u);
    // The next block starts at 256, so the failed render's frames still advanced the sample time.
    EXPECT_TRUE (holdsInstrumentSignal (next, 0, 256));   // the failed render's frames counted
    // One failed render does not lead to a reload: still only one instance.
    EXPECT_EQ (r.installer.createdCount(), 1);
}

// An instance that fails render after render, or whose extension crashed, is replaced with no
// call from the host: the new one gets the old one's program and setlist (the restore marker
// first, exactly once), and plays. An instance invalidated while a prepare reconfigures it is never
// published as ready: that prepare loads a new one at once.
enum class Stop { failedRenders, invalidated, refusedReconfiguration, invalidatedWhileReconfiguring };

void PrintTo (Stop stop, std::ostream* os)
{
    *os << (stop == Stop::failedRenders ? "failed renders"
            : stop == Stop::invalidated ? "invalidated"
            : stop == Stop::refusedReconfiguration ? "refused reconfiguration"
                                                   : "invalidated while reconfiguring");
}

class BridgeReplacement : public ::testing::TestWithParam<Stop> {};

TEST_P (BridgeReplacement, TheNewInstanceKeepsProgramAndSetlistAndPlays)
{
    ReadyBridge r;
    ASSERT_TRUE (r.ready);
    auto first = r.unit();
    // These writes come from the instrument side, so the bridge records them as program and
    // setlist state. The replacement must get them back: address 14 first, then 2 = 4, then 1 =
    // 21.
    first->setParameterFromInstrument (1, 21.0f);
    first->setParameterFromInstrument (2, 4.0f);
    juce::MidiBuffer none;

    switch (GetParam())
    {
        case Stop::failedRenders:
            // failedRendersBeforeReload failing blocks in a row trigger the reload. The status is
            // reset afterwards so the new instance renders.
            r.installer.behaviour().renderStatus = -1;
            for (int i = 0; i < LyrebendAULoader::failedRendersBeforeReload; ++i)
            {
                auto buffer = noiseBuffer (2, 256);
                r.bridge.processBlock (buffer, none, none);
            }
            r.installer.behaviour().renderStatus = noErr;
            break;

        case Stop::invalidated:
        {
            auto reload = std::make_shared<Gate>();   // held until the stop has been seen
            r.installer.behaviour().instantiationGate = reload;
            // Readiness must drop straight after the invalidation, while the reload is still held
            // at its gate.
            first->invalidate();
            EXPECT_FALSE (r.bridge.isInstrumentReady()) << "an invalidated instance is still rendered";
            reload->open();
            break;
        }

        case Stop::refusedReconfiguration:
            // This unit takes no new rate; the fresh one (which the host's prepare starts) does.
            first->outputBusses()[0]->formatFilter = [] (const AVAudioFormat& f) { return f.sampleRate() != 96000.0; };
            EXPECT_TRUE (r.bridge.initialize (96000.0, 256));
            break;

        case Stop::invalidatedWhileReconfiguring:
        {
            auto allocation = std::make_shared<Gate>();
            // The allocation gate parks the unit inside its allocation, so the invalidation below
            // lands in the middle of the reconfigure.
            r.installer.behaviour().allocationGate = allocation;
            const int allocationsBefore = r.installer.behaviour().allocationsEntered.load();
            // initialize runs on its own thread because it blocks at the gate. The main thread
            // waits until the allocation has begun, invalidates the unit, then lets the allocation
            // finish.
            std::thread prepare ([&] { r.bridge.initialize (96000.0, 256); });   // the host's control thread
            ASSERT_TRUE (waitUntil ([&] { return r.installer.behaviour().allocationsEntered.load() > allocationsBefore; }));
            first->invalidate();
            allocation->open();
            prepare.join();
            break;
        }
    }

    const auto stopped = std::chrono::steady_clock::now();
    // In every case there must be exactly two instances, with the bridge ready on the second.
    ASSERT_TRUE (waitUntil ([&] { return r.installer.createdCount() == 2 && r.bridge.isInstrumentReady(); }));
    std::cout << "[ measured ] " << ::testing::PrintToString (GetParam()) << ": ready again after "
              << std::chrono::duration<double, std::milli> (std::chrono::steady_clock::now() - stopped).count() << " ms" << std::endl;
    ASSERT_TRUE (r.bridge.waitForLoad (5000));
    // Index 1 is the second instance made, the replacement.
    auto second = r.installer.instance (1);
    ASSERT_NE (second, nullptr);

    // Only writes to addresses 1, 2 and 14 are program and setlist state; writes to any other
    // address are ignored here.
    std::vector<ParameterWrite> stateWrites;
    for (const auto& w : second->parameterWrites())
        if (w.address == 1 || w.address == 2 || w.address == 14)
            stateWrites.push_back (w);
    ASSERT_EQ (stateWrites.size(), 3u) << "program and setlist are applied exactly once";
    EXPECT_EQ (stateWrites[0].address, 14u);
    EXPECT_EQ (stateWrites[1].address, 2u);
    EXPECT_EQ (stateWrites[1].value, 4.0f);
    EXPECT_EQ (stateWrites[2].address, 1u);
    EXPECT_EQ (stateWrites[2].value, 21.0f);
    EXPECT_TRUE (saveAnswersTheLiveProgram (r.bridge, *second)) << "a record stayed waiting";

    auto buffer = noiseBuffer (2, 256);
    r.bridge.processBlock (buffer, none, none);
    EXPECT_FALSE (second->renderCalls().empty());
    // The replacement's first render may not start at sample 0, so the expected sample is taken at
    // that render's own time.
    EXPECT_EQ (buffer.getSample (0, 0), FakeInstrument::expectedSample (0, (SInt64) second->renderCalls().front().sampleTime));
}

INSTANTIATE_TEST_SUITE_P (Cases, BridgeReplacement, ::testing::Values (Stop::failedRenders, Stop::invalidated, Stop::refusedReconfiguration,
                                                                     Stop::invalidatedWhileReconfiguring));

// An instrument that fails again right after each reload is loaded again a few times, then left
// silent until the host prepares: no endless loop of instantiations.
TEST (Bridge, AnInstrumentThatKeepsFailingIsReloadedOnlyAFewTimes)
{
    ReadyBridge r;
    ASSERT_TRUE (r.ready);
    // The shared behaviour makes every instance fail, reloaded ones included.
    r.installer.behaviour().renderStatus = -1;
    juce::MidiBuffer none;

    // Two rounds past the limit. Each round within the limit must reload within 10 s. Each later
    // round must show no new ready instance within 500 ms.
    for (int round = 0; round < LyrebendAULoader::automaticReloadLimit + 2; ++round)
    {
        const int created = r.installer.createdCount();
        for (int i = 0; i < LyrebendAULoader::failedRendersBeforeReload; ++i)
        {
            auto buffer = noiseBuffer (2, 256);
            r.bridge.processBlock (buffer, none, none);
        }

        const auto reloaded = [&] { return r.installer.createdCount() > created && r.bridge.isInstrumentReady(); };
        if (round < LyrebendAULoader::automaticReloadLimit)
            ASSERT_TRUE (waitUntil (reloaded, 10000)) << "round " << round;
        else
            EXPECT_FALSE (waitUntil (reloaded, 500)) << "loaded again past the limit, round " << round;
    }

    EXPECT_EQ (r.installer.createdCount(), 1 + LyrebendAULoader::automaticReloadLimit);

    // The host's next prepare loads it again.
    r.installer.behaviour().renderStatus = noErr;
    // With renders working again, a host prepare loads exactly one more instance despite the spent
    // limit.
    ASSERT_TRUE (r.bridge.initialize (48000.0, 256));
    ASSERT_TRUE (r.bridge.waitForLoad (5000));
    EXPECT_EQ (r.installer.createdCount(), 2 + LyrebendAULoader::automaticReloadLimit);
}

// A host that changes its block size or sample rate after the instrument has loaded: the same unit
// is brought to the new values in place and plays the first block after prepare.
struct ReconfigureCase
{
    const char* name;
    double sampleRate;
    int blockSize;
};

void PrintTo (const ReconfigureCase& c, std::ostream* os) { *os << c.name; }

class BridgeReconfigure : public ::testing::TestWithParam<ReconfigureCase> {};

TEST_P (BridgeReconfigure, ALoadedInstrumentTakesTheNewValuesInPlace)
{
    const auto& c = GetParam();
    ReadyBridge r (256);
    ASSERT_TRUE (r.ready);
    auto unit = r.unit();

    ASSERT_TRUE (r.bridge.initialize (c.sampleRate, c.blockSize));
    ASSERT_TRUE (r.bridge.isInstrumentReady());
    // Still the first instance, with no new load. It was deallocated once and allocated again at
    // the new rate and maximum frame count.
    EXPECT_EQ (r.installer.createdCount(), 1);
    EXPECT_EQ (r.unit(), unit);
    EXPECT_EQ (unit->allocatedMaximumFrames(), (UInt32) c.blockSize);
    EXPECT_EQ (unit->allocatedSampleRate(), c.sampleRate);
    EXPECT_EQ (unit->deallocateCount(), 1);

    auto buffer = noiseBuffer (2, c.blockSize);
    juce::MidiBuffer midi;
    r.bridge.processBlock (buffer, midi, midi);
    EXPECT_TRUE (holdsInstrumentSignal (buffer, 1, 0));
    ASSERT_EQ (unit->renderCalls().size(), 1u);
    // Output buffers match the new block size at 4 bytes a frame, for example 4096 → 16384.
    EXPECT_EQ (unit->renderCalls()[0].output.at (0).bytes, (UInt32) c.blockSize * 4u);
    EXPECT_EQ (unit->refusedRenders(), 0);
}

INSTANTIATE_TEST_SUITE_P (Cases, BridgeReconfigure, ::testing::Values (
    ReconfigureCase { "LargerBlock", 48000.0, 1024 },
    ReconfigureCase { "OtherSampleRate", 44100.0, 256 },
    ReconfigureCase { "BothSmaller", 96000.0, 64 },
    ReconfigureCase { "HugeBlock", 48000.0, 4096 }),
    [] (const auto& info) { return std::string (info.param.name); });

TEST (Bridge, ReinitialisingWithTheSameValuesTouchesNoInstrument)
{
    ReadyBridge r (256);
    ASSERT_TRUE (r.ready);

    ASSERT_TRUE (r.bridge.initialize (48000.0, 256));
    // The allocation counted is the one from the initial load; preparing again with the same
    // values does not deallocate.
    EXPECT_EQ (r.unit()->allocateCount(), 1);
    EXPECT_EQ (r.unit()->deallocateCount(), 0);
}

TEST (Bridge, AnInstrumentRefusingNewValuesIsReplacedByAFreshLoad)
{
    ReadyBridge r (256);
    ASSERT_TRUE (r.ready);
    auto first = r.installer.weakInstance (0);

    // With allocation refused, the 512-frame prepare cannot reconfigure the unit. It starts a
    // second load, which also fails to allocate, so the bridge is not ready.
    r.installer.behaviour().refuseRenderResources = true;
    EXPECT_TRUE (r.bridge.initialize (48000.0, 512));   // a load was started
    platform::waitForPendingInstantiations();
    EXPECT_FALSE (r.bridge.isInstrumentReady());
    EXPECT_EQ (r.installer.createdCount(), 2);

    r.installer.behaviour().refuseRenderResources = false;
    ASSERT_TRUE (r.bridge.initialize (48000.0, 512));
    ASSERT_TRUE (r.bridge.waitForLoad (5000));
    // The first instance has been released, and the working one is allocated for 512 frames.
    EXPECT_TRUE (first.expired());
    EXPECT_EQ (r.unit()->allocatedMaximumFrames(), 512u);
}

TEST (Bridge, CleanupThenInitializeStartsAFreshLoad)
{
    ReadyBridge r;
    ASSERT_TRUE (r.ready);
    auto first = r.installer.weakInstance (0);

    auto gate = std::make_shared<Gate>();
    r.installer.behaviour().instantiationGate = gate;
    // A second cleanup in a row is harmless. After the first, the old instance is gone and blocks
    // reach nothing.
    r.bridge.cleanup();
    r.bridge.cleanup();
    EXPECT_TRUE (first.expired());
    EXPECT_EQ (r.bridge.getInitializationProgress(), 0.0f);
    auto buffer = noiseBuffer (2, 256);
    const auto original = buffer;
    juce::MidiBuffer midi;
    EXPECT_TRUE (r.bridge.processBlock (buffer, midi, midi));
    EXPECT_TRUE (buffersEqual (buffer, original)) << "a block after the cleanup reached something";

    // The fresh load is held at the gate, so progress stays 0 until it opens.
    ASSERT_TRUE (r.bridge.initialize (48000.0, 256));
    EXPECT_EQ (r.bridge.getInitializationProgress(), 0.0f);
    gate->open();
    ASSERT_TRUE (waitForReady (r.bridge));
    EXPECT_EQ (r.installer.createdCount(), 2);
}

TEST (Bridge, DestroyedWhileItsInstrumentIsStillLoading)
{
    FakeInstrumentInstaller installer;
    auto gate = std::make_shared<Gate>();
    installer.behaviour().instantiationGate = gate;

    {
        AUBridge bridge;
        ASSERT_TRUE (bridge.initialize (48000.0, 256));
        bridge.cleanup();
    }

    {
        AUBridge bridge;
        ASSERT_TRUE (bridge.initialize (48000.0, 256));
    }

    gate->open();
    // Both instances get made once the gate opens, but neither bridge still exists to keep one, so
    // both are released.
    platform::waitForPendingInstantiations();
    EXPECT_EQ (installer.createdCount(), 2);
    EXPECT_TRUE (installer.weakInstance (0).expired());
    EXPECT_TRUE (installer.weakInstance (1).expired());
}

TEST (Bridge, ConvertMidiMessageCopiesTheRawBytes)
{
    const juce::MidiMessage messages[] = { juce::MidiMessage::noteOn (16, 127, (juce::uint8) 1),
                                           juce::MidiMessage::programChange (5, 42),
                                           juce::MidiMessage::midiStop() };
    for (const auto& m : messages)
    {
        unsigned char scratch[16] = {};
        // length starts at 99, so a call that left it untouched would not match any of the one-,
        // two- and three-byte messages.
        unsigned int length = 99;
        AUBridgeImpl::convertMidiMessage (m, scratch, length);
        ASSERT_EQ ((int) length, m.getRawDataSize());
        EXPECT_EQ (std::memcmp (scratch, m.getRawData(), length), 0);
    }
}
