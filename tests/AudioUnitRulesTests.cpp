// What Apple's Audio Unit headers ask of a host, which the stand-in refuses as macOS would: the
// MIDI block fetched before the render resources are allocated, and an input bus given something
// to pull. First the stand-in's refusals on a unit driven by hand, then the product through them.
#include "fixtures/FakeInstrument.h"

#include <gtest/gtest.h>

#include <cstring>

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
