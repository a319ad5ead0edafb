// What Apple's Audio Unit headers ask of a host, which the stand-in refuses as macOS would: the
// MIDI block fetched before the render resources are allocated, and an input bus given something
// to pull. First the stand-in's refusals on a unit driven by hand, then the product through them.
#include "fixtures/FakeInstrument.h"
#include "plugin/PluginProcessor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

using namespace lyrebend::test;

namespace
{
std::shared_ptr<FakeInstrument> makeUnit (bool hasInputBus = true)
{
    auto behaviour = std::make_shared<FakeBehaviour>();
    behaviour->hasInputBus = hasInputBus;
    return std::make_shared<FakeInstrument> (lyrebend::instrumentComponentDescription(), behaviour);
}

struct Block
{
    explicit Block (UInt32 framesToUse)
        : frames (framesToUse), left (frames), right (frames), storage (audioBufferListSize (2))
    {
        list()->mNumberBuffers = 2;
        list()->mBuffers[0] = { 1, frames * 4, left.data() };
        list()->mBuffers[1] = { 1, frames * 4, right.data() };
    }

    AudioBufferList* list() { return reinterpret_cast<AudioBufferList*> (storage.data()); }

    AUAudioUnitStatus render (const AURenderBlock& block, const AURenderPullInputBlock& pull)
    {
        AudioTimeStamp timestamp {};
        timestamp.mFlags = kAudioTimeStampSampleTimeValid;
        AudioUnitRenderActionFlags flags = 0;
        return block (&flags, &timestamp, frames, 0, list(), pull);
    }

    UInt32 frames;
    std::vector<float> left, right;
    std::vector<unsigned char> storage;
};

// A pull block as a host would write one: points each buffer the unit left empty at its own
// samples, or leaves them empty (a faulty host) when told to.
AURenderPullInputBlock pullInto (std::vector<float>& samples, bool fillsBuffers, int* calls)
{
    return [&samples, fillsBuffers, calls] (AudioUnitRenderActionFlags*, const AudioTimeStamp*, AUAudioFrameCount frames,
                                            NSInteger, AudioBufferList* input) -> AUAudioUnitStatus
    {
        ++*calls;
        if (fillsBuffers)
            for (UInt32 i = 0; i < input->mNumberBuffers; ++i)
                input->mBuffers[i] = { 1, frames * 4, samples.data() + i * frames };
        return noErr;
    };
}

const UInt8 noteOn[] { 0x90, 60, 100 };
}

//==============================================================================
TEST (AudioUnitRules, AMidiBlockFetchedAfterTheAllocationSchedulesNothing)
{
    struct Case { const char* name; bool fetchedBeforeAllocation; size_t eventsArriving; };
    for (const auto& c : { Case { "fetched before", true, 1 }, Case { "fetched after", false, 0 } })
    {
        SCOPED_TRACE (c.name);
        auto unit = makeUnit();
        AUScheduleMIDIEventBlock midi;
        if (c.fetchedBeforeAllocation)
            midi = unit->scheduleMIDIEventBlock();
        ASSERT_TRUE (unit->allocateRenderResourcesAndReturnError (nullptr));
        if (! c.fetchedBeforeAllocation)
            midi = unit->scheduleMIDIEventBlock();

        ASSERT_TRUE (midi);
        midi (AUEventSampleTimeImmediate, 0, 3, noteOn);
        EXPECT_EQ (unit->midiEvents().size(), c.eventsArriving);

        // Released and allocated again, a block fetched before the first allocation still counts.
        unit->deallocateRenderResources();
        ASSERT_TRUE (unit->allocateRenderResourcesAndReturnError (nullptr));
        midi = unit->scheduleMIDIEventBlock();
        midi (AUEventSampleTimeImmediate, 0, 3, noteOn);
        EXPECT_EQ (unit->midiEvents().size(), 2 * c.eventsArriving);
    }
}

TEST (AudioUnitRules, AnEnabledInputBusIsPulledAndFailsTheRenderWithoutAPullBlock)
{
    struct Case
    {
        const char* name;
        bool hasInputBus, busEnabled;
        enum { none, fills, leavesEmpty } pull;
        AUAudioUnitStatus status;
        int pulls;
    };
    const Case cases[] {
        { "input bus, no pull block",           true,  true,  Case::none,        kAudioUnitErr_NoConnection, 0 },
        { "input bus, a pull block",            true,  true,  Case::fills,       noErr,                      1 },
        { "input bus, a pull block giving none", true, true,  Case::leavesEmpty, kAudioUnitErr_NoConnection, 1 },
        { "input bus disabled, no pull block",  true,  false, Case::none,        noErr,                      0 },
        { "no input bus, no pull block",        false, true,  Case::none,        noErr,                      0 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        auto unit = makeUnit (c.hasInputBus);
        if (c.hasInputBus)
            unit->inputBusses()[0]->setEnabled (c.busEnabled);
        auto render = unit->renderBlock();
        ASSERT_TRUE (unit->allocateRenderResourcesAndReturnError (nullptr));

        Block block (256);
        std::vector<float> input (2 * 256, 0.0f);
        int pulls = 0;
        AURenderPullInputBlock pull;
        if (c.pull != Case::none)
            pull = pullInto (input, c.pull == Case::fills, &pulls);

        EXPECT_EQ (block.render (render, pull), c.status);
        EXPECT_EQ (pulls, c.pulls);
        EXPECT_EQ (unit->renderCalls().size(), c.status == noErr ? 1u : 0u);
    }
}

//==============================================================================
// The product under both rules: the fake has an input bus, takes MIDI only from a block fetched
// before its allocation, and is configured again at another block size (a new allocation).
TEST (AudioUnitRules, TheLoaderKeepsTheBlocksFromBeforeTheAllocationAndGivesSilenceToPull)
{
    FakeInstrumentInstaller installer;
    auto loader = LyrebendAULoader::alloc()->initWithSampleRate (48000.0, 256);
    ASSERT_TRUE (loader->loadAudioUnitWithError (nullptr));
    ASSERT_TRUE (waitForReady (*loader));

    for (const UInt32 frames : { 256u, 512u })
    {
        SCOPED_TRACE (frames);
        if (frames != 256u)
        {
            loader->setMaxFramesPerSlice (frames);
            ASSERT_TRUE (loader->reconfigureAudioUnitWithError (nullptr));
        }

        auto unit = installer.instance();
        unit->clearRecords();
        loader->sendMIDIData (noteOn, 3);

        Block in (frames), out (frames);
        ASSERT_TRUE (loader->processAudioWithInput (in.list(), out.list(), frames));

        ASSERT_EQ (unit->midiEvents().size(), 1u);
        const auto calls = unit->renderCalls();
        ASSERT_EQ (calls.size(), 1u);
        EXPECT_TRUE (calls[0].hadPullInput);
        EXPECT_EQ (out.right[frames - 1], FakeInstrument::expectedSample (1, calls[0].sampleTime + frames - 1));
    }
}

//==============================================================================
// What a host gives the instrument through the processor, beyond audio and MIDI: its tail told to
// the host, an export rendered offline (and back to real time after), the host's reset.
TEST (WhatTheHostGives, TheInstrumentsTailReachesTheHost)
{
    struct Case { const char* name; double tail, told; };
    for (const auto& c : { Case { "none", 0.0, 0.0 }, Case { "a release of 2.5 s", 2.5, 2.5 },
                           Case { "never stops", std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity() },
                           Case { "nonsense", -1.0, 0.0 } })
    {
        SCOPED_TRACE (c.name);
        FakeInstrumentInstaller installer;
        installer.behaviour().tailSeconds = c.tail;
        LyrebendVST3AudioProcessor p;
        EXPECT_EQ (p.getTailLengthSeconds(), 0.0);   // nothing loaded yet
        p.prepareToPlay (48000.0, 256);
        ASSERT_TRUE (p.getBridge().waitForLoad (5000));
        EXPECT_EQ (p.getTailLengthSeconds(), c.told);
    }
}

TEST (WhatTheHostGives, AnExportRendersTheInstrumentOfflineAndRealTimeAfter)
{
    FakeInstrumentInstaller installer;
    LyrebendVST3AudioProcessor p;

    // The host says offline before it prepares (an export right after opening the session): the
    // unit is configured offline, before its first render.
    p.setNonRealtime (true);
    p.prepareToPlay (48000.0, 256);
    ASSERT_TRUE (p.getBridge().waitForLoad (5000));
    auto unit = installer.instance();
    EXPECT_TRUE (unit->isRenderingOffline());

    // Back to real time, as a host sets it per block on its audio thread: told off that thread.
    juce::AudioBuffer<float> buffer (2, 256);
    juce::MidiBuffer midi;
    p.setNonRealtime (false);
    p.processBlock (buffer, midi);
    EXPECT_TRUE (waitUntil ([&] { return ! unit->isRenderingOffline(); }, 2000));

    // And an export again, prepared with the same values: told at prepare.
    p.setNonRealtime (true);
    p.prepareToPlay (48000.0, 256);
    EXPECT_TRUE (unit->isRenderingOffline());
}

TEST (WhatTheHostGives, TheHostsResetReachesTheInstrument)
{
    FakeInstrumentInstaller installer;
    LyrebendVST3AudioProcessor p;
    p.reset();   // nothing loaded: nothing to reset, nothing breaks

    p.prepareToPlay (48000.0, 256);
    ASSERT_TRUE (p.getBridge().waitForLoad (5000));
    auto unit = installer.instance();
    const auto before = unit->resetCount();
    p.reset();
    EXPECT_EQ (unit->resetCount(), before + 1);
}

//==============================================================================
// A preset selected inside the instrument moves its values with no report per parameter (only
// allParameterValues changes): the host parameters follow, and the sweep does not write the old
// host values back over them.
TEST (WhatTheHostGives, APresetSetInsideTheInstrumentReachesTheHostParameters)
{
    FakeInstrumentInstaller installer;
    // User Param 5 and 8 (host indices 20 and 23) are addresses 19 and 22.
    installer.behaviour().factoryPresets[7] = { { 19, 42.0f }, { 22, 75.0f } };
    LyrebendVST3AudioProcessor p;
    p.prepareToPlay (48000.0, 256);
    ASSERT_TRUE (p.getBridge().waitForLoad (5000));
    auto unit = installer.instance();

    juce::AudioBuffer<float> buffer (2, 256);
    juce::MidiBuffer midi;
    p.processBlock (buffer, midi);

    auto* macro = dynamic_cast<juce::RangedAudioParameter*> (p.getParameters()[20]);
    auto* other = dynamic_cast<juce::RangedAudioParameter*> (p.getParameters()[23]);
    ASSERT_NE (macro, nullptr);
    ASSERT_NE (other, nullptr);

    unit->selectFactoryPreset (7);
    EXPECT_EQ (unit->parameterValue (19), 42.0f);

    // The message thread follows what the watch read again; here the test is that thread.
    EXPECT_TRUE (waitUntil ([&]
    {
        p.followInstrumentChanges();
        return std::abs (macro->convertFrom0to1 (macro->getValue()) - 42.0f) < 1.0e-3f
            && std::abs (other->convertFrom0to1 (other->getValue()) - 75.0f) < 1.0e-3f;
    }, 3000));

    for (int i = 0; i < 4; ++i)
        p.processBlock (buffer, midi);
    EXPECT_NEAR (unit->parameterValue (19), 42.0f, 1.0e-3f);
    EXPECT_NEAR (unit->parameterValue (22), 75.0f, 1.0e-3f);
}
