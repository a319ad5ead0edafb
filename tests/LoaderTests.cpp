// The loader against fake instruments: finding, instantiating, configuring, rendering, MIDI,
// progress, cleanup, and loads that overlap.
#include "fixtures/FakeInstrument.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using namespace lyrebend::test;

namespace
{
std::shared_ptr<LyrebendAULoader> makeLoader (double sampleRate = 48000.0, UInt32 frames = 256)
{
    return LyrebendAULoader::alloc()->initWithSampleRate (sampleRate, frames);
}

// Two mono float channels of a given size, as the bridge builds them.
struct TwoChannelList
{
    // Each channel gets its own vector of frames floats, and each buffer's byte size is frames *
    // 4, so a 64-frame list reports 256 bytes per buffer. The storage is sized by
    // audioBufferListSize (2), so both mBuffers entries fit in one block.
    explicit TwoChannelList (UInt32 frames)
        : left (frames), right (frames), storage (audioBufferListSize (2))
    {
        list()->mNumberBuffers = 2;
        // Each entry holds one channel that points at its vector's data. The pointers stay valid
        // only while left and right are neither resized nor moved.
        list()->mBuffers[0] = { 1, frames * 4, left.data() };
        list()->mBuffers[1] = { 1, frames * 4, right.data() };
    }

    // The byte storage is read as the list header, so the returned pointer lives exactly as long
    // as this object and its storage vector.
    AudioBufferList* list() { return reinterpret_cast<AudioBufferList*> (storage.data()); }

    std::vector<float> left, right;
    std::vector<unsigned char> storage;
};
}

//==============================================================================
struct LoadErrorCase
{
    // A sample rate of zero or below, or zero frames, is what the cases treat as values the host
    // never set.
    double sampleRate;
    UInt32 frames;
    // This says whether a fake instrument component is registered while the case runs. With false,
    // the loader has nothing to find.
    bool installed;
    // This is the expected error description. The row with zero rate, zero frames and no component
    // shows the missing sample rate is reported ahead of the missing component.
    const char* message;
};

class LoaderLoadErrors : public ::testing::TestWithParam<LoadErrorCase> {};

// Every case must fail synchronously with an NSOSStatusErrorDomain error of code -1, leave the
// loader empty, and enter no instantiation.
TEST_P (LoaderLoadErrors, RefusesWithTheMessageAndStartsNothing)
{
    const auto& c = GetParam();
    // The installer is held through a pointer so that the component is registered only for cases
    // that ask for it; it unregisters when the case ends.
    std::unique_ptr<FakeInstrumentInstaller> installer;
    if (c.installed)
        installer = std::make_unique<FakeInstrumentInstaller>();

    auto loader = makeLoader (c.sampleRate, c.frames);

    std::shared_ptr<platform::Error> error;
    EXPECT_FALSE (loader->loadAudioUnitWithError (&error));
    ASSERT_NE (error, nullptr);
    EXPECT_EQ (error->domain, "NSOSStatusErrorDomain");
    EXPECT_EQ (error->code, -1);
    EXPECT_EQ (error->description, c.message);

    // Without an out-parameter: the same answer, nothing to store into.
    EXPECT_FALSE (loader->loadAudioUnitWithError (nullptr));

    // Waiting lets any instantiation that was wrongly started finish before the state is read, so
    // the checks below cannot pass merely because a load is still in flight.
    platform::waitForPendingInstantiations();
    EXPECT_FALSE (loader->isInitialized());
    EXPECT_EQ (loader->initializationProgress(), 0.0f);
    if (installer != nullptr)
    {
        // A zero count here proves the refusal came before any instantiation was requested. This
        // can only be checked when an installer exists.
        EXPECT_EQ (installer->behaviour().instantiationsEntered.load(), 0);
    }
}

// The rows cover a zero rate, a negative rate, zero frames, nothing set with no component, and
// valid values with no component.
INSTANTIATE_TEST_SUITE_P (Cases, LoaderLoadErrors, ::testing::Values (
    LoadErrorCase { 0.0, 512, true, "Sample rate not set by host" },
    LoadErrorCase { -44100.0, 512, true, "Sample rate not set by host" },
    LoadErrorCase { 44100.0, 0, true, "Sample rate not set by host" },
    LoadErrorCase { 0.0, 0, false, "Sample rate not set by host" },
    LoadErrorCase { 44100.0, 512, false, "AudioUnit component not found" }));

// A component with the instrument's description but another manufacturer code must not be matched,
// so the lookup depends on the manufacturer as well.
TEST (Loader, ComponentFromAnotherMakerIsNotTheInstrument)
{
    // The instrument's own description is copied and only the manufacturer is changed, so every
    // other field would still match.
    auto description = lyrebend::instrumentComponentDescription();
    description.componentManufacturer = fourCharCode ("Othr");
    AUAudioUnit::registerSubclass ([] (const AudioComponentDescription& d, std::shared_ptr<NSError>*) -> std::shared_ptr<AUAudioUnit>
                                   { return std::make_shared<FakeInstrument> (d, std::make_shared<FakeBehaviour>()); },
                                   description, "Other: Lookalike", 1);

    std::shared_ptr<platform::Error> error;
    EXPECT_FALSE (makeLoader()->loadAudioUnitWithError (&error));
    ASSERT_NE (error, nullptr);
    EXPECT_EQ (error->description, "AudioUnit component not found");

    // Unregistering keeps the lookalike out of the later tests that run in the same process.
    AUAudioUnit::unregisterSubclass (description);
}

//==============================================================================
TEST (Loader, ConfiguresTheInstrumentBeforeReportingReady)
{
    FakeInstrumentInstaller installer;
    // An uneven block size of 333 shows that the loader's own value reached the unit, rather than
    // some default.
    auto loader = makeLoader (96000.0, 333);

    ASSERT_TRUE (loader->loadAudioUnitWithError (nullptr));
    ASSERT_TRUE (waitForReady (*loader));
    EXPECT_EQ (loader->initializationProgress(), 1.0f);

    auto unit = installer.instance();
    ASSERT_NE (unit, nullptr);
    // unitOf yields the instance the loader holds, and it must be the one the installer created.
    EXPECT_EQ (unitOf (*loader), unit);
    ASSERT_NE (loader->audioUnit(), nullptr);
    EXPECT_EQ (loader->audioUnit(), loader->auAudioUnit());   // one instrument behind both
    // The maximum frame count is set before the unit allocates, and the unit allocates exactly
    // once per load.
    EXPECT_EQ (unit->maximumFramesToRender(), 333u);
    EXPECT_EQ (unit->allocateCount(), 1);
    EXPECT_TRUE (unit->renderResourcesAllocated());

    // Both buses must get the same stream format: the loader's rate, linear PCM, 32 bits per
    // channel and two channels. Bytes per frame and per packet are 4, which fits one buffer per
    // channel as TwoChannelList builds them. The flags value is compared literally.
    for (auto format : { unit->inputFormat(), unit->outputFormat() })
    {
        ASSERT_NE (format, nullptr);
        const auto* d = format->streamDescription();
        EXPECT_EQ (d->mSampleRate, 96000.0);
        EXPECT_EQ (d->mFormatID, kAudioFormatLinearPCM);
        EXPECT_EQ (d->mFormatFlags, 41u);
        EXPECT_EQ (d->mBytesPerPacket, 4u);
        EXPECT_EQ (d->mFramesPerPacket, 1u);
        EXPECT_EQ (d->mBytesPerFrame, 4u);
        EXPECT_EQ (d->mChannelsPerFrame, 2u);
        EXPECT_EQ (d->mBitsPerChannel, 32u);
        EXPECT_EQ (d->mReserved, 0u);
    }
}

// A unit that does not take a maximum frame count and has no input bus still loads to ready. The
// loader skips those steps instead of failing.
TEST (Loader, OptionalCapabilitiesAreOnlyUsedWhenOffered)
{
    auto behaviour = std::make_shared<FakeBehaviour>();
    behaviour->respondsToMaximumFrames = false;
    behaviour->hasInputBus = false;
    FakeInstrumentInstaller installer (behaviour);

    auto loader = makeLoader (48000.0, 128);
    ASSERT_TRUE (loader->loadAudioUnitWithError (nullptr));
    ASSERT_TRUE (waitForReady (*loader));

    auto unit = installer.instance();
    EXPECT_EQ (unit->maximumFramesToRender(), 1156u);   // the unit's own default, untouched
    // The unit has no input bus, so no input format was ever set on one.
    EXPECT_EQ (unit->inputFormat(), nullptr);
    ASSERT_NE (unit->outputFormat(), nullptr);
    EXPECT_EQ (unit->outputFormat()->sampleRate(), 48000.0);
}

// loadAudioUnitWithError still returns true because the load only starts here. The failure shows
// up afterwards as an unchanged, empty loader.
TEST (Loader, FailedInstantiationChangesNothing)
{
    auto behaviour = std::make_shared<FakeBehaviour>();
    behaviour->failInstantiation = true;
    FakeInstrumentInstaller installer (behaviour);

    auto loader = makeLoader();
    ASSERT_TRUE (loader->loadAudioUnitWithError (nullptr));
    platform::waitForPendingInstantiations();

    EXPECT_FALSE (loader->isInitialized());
    EXPECT_EQ (loader->initializationProgress(), 0.0f);
    EXPECT_EQ (loader->audioUnit(), nullptr);
    EXPECT_EQ (loader->auAudioUnit(), nullptr);
}

// The unit instantiates but refuses its render resources. Progress stops at 0.7, the unit is kept,
// and the loader stays unready.
TEST (Loader, RefusedRenderResourcesLeaveItUnreadyAtSeventyPercent)
{
    auto behaviour = std::make_shared<FakeBehaviour>();
    behaviour->refuseRenderResources = true;
    FakeInstrumentInstaller installer (behaviour);

    auto loader = makeLoader();
    ASSERT_TRUE (loader->loadAudioUnitWithError (nullptr));
    platform::waitForPendingInstantiations();

    EXPECT_FALSE (loader->isInitialized());
    EXPECT_FLOAT_EQ (loader->initializationProgress(), 0.7f);
    EXPECT_NE (loader->auAudioUnit(), nullptr);   // the unit is kept

    TwoChannelList out (64);
    // Rendering is refused and the fake records no render call, so a loader that is not ready
    // never reaches the unit's render block.
    EXPECT_FALSE (loader->processAudioWithInput (nullptr, out.list(), 64));
    EXPECT_TRUE (installer.instance()->renderCalls().empty());
}

//==============================================================================
// Each stage of a load is one state, and progress and the error follow from it.
enum class Stage { instantiating, allocating, loaded, refused, instantiationFailed, cleanedUp };

// Each row holds what every query must say at one frozen stage: the state, the progress, whether
// lastLoadError is set, and whether a unit is held.
struct StateCase
{
    Stage stage;
    LyrebendAULoader::LoadState state;
    float progress;
    bool hasError, holdsUnit;
};

// This gives gtest a short label for each row instead of a byte dump of the struct.
void PrintTo (const StateCase& c, std::ostream* os) { *os << "stage " << static_cast<int> (c.stage); }

class LoaderStates : public ::testing::TestWithParam<StateCase> {};

// Each case holds the load at one stage, either by gating instantiation or allocation or by
// letting it run to its end. It then reads every query at once, so all of them must agree.
TEST_P (LoaderStates, EachStageIsOneStateWithItsProgressAndError)
{
    const auto& c = GetParam();
    FakeInstrumentInstaller installer;
    auto& behaviour = installer.behaviour();
    // One gate serves both gated stages. It is opened at the end even when no stage used it, which
    // is harmless.
    auto gate = std::make_shared<Gate>();
    behaviour.failInstantiation = c.stage == Stage::instantiationFailed;
    behaviour.refuseRenderResources = c.stage == Stage::refused;
    if (c.stage == Stage::instantiating)
        behaviour.instantiationGate = gate;
    if (c.stage == Stage::allocating)
        behaviour.allocationGate = gate;

    auto loader = makeLoader();
    ASSERT_TRUE (loader->loadAudioUnitWithError (nullptr));

    // For a gated stage the check waits until the fake has entered the gated call, so the loader
    // is seen mid-stage. Otherwise every instantiation is allowed to finish first.
    if (c.stage == Stage::instantiating)
        ASSERT_TRUE (waitUntil ([&] { return behaviour.instantiationsEntered.load() == 1; }));
    else if (c.stage == Stage::allocating)
        ASSERT_TRUE (waitUntil ([&] { return behaviour.allocationsEntered.load() == 1; }));
    else
        platform::waitForPendingInstantiations();

    // The cleanedUp row loads fully and then cleans up, and expects the empty state with no unit
    // and no error.
    if (c.stage == Stage::cleanedUp)
        loader->cleanup();

    EXPECT_EQ (loader->loadState(), c.state);
    EXPECT_EQ (loader->isInitialized(), c.state == LyrebendAULoader::LoadState::ready);
    // isLoading is true only while instantiation or allocation is still under way.
    EXPECT_EQ (loader->isLoading(), c.stage == Stage::instantiating || c.stage == Stage::allocating);
    EXPECT_FLOAT_EQ (loader->initializationProgress(), c.progress);
    EXPECT_EQ (loader->lastLoadError() != nullptr, c.hasError);
    EXPECT_EQ (loader->auAudioUnit() != nullptr, c.holdsUnit);

    // The gate is opened before cleanup so that the blocked thread can return. Cleanup and the
    // wait then leave nothing pending for the next case.
    gate->open();
    loader->cleanup();
    platform::waitForPendingInstantiations();
}

using State = LyrebendAULoader::LoadState;
// Progress 0.7 marks a held unit that is not allocated, whether configuring or unready. Only
// failed and unready carry an error, and only configuring, ready and unready hold a unit.
INSTANTIATE_TEST_SUITE_P (Stages, LoaderStates, ::testing::Values (
    StateCase { Stage::instantiating,       State::instantiating, 0.0f, false, false },
    StateCase { Stage::allocating,          State::configuring,   0.7f, false, true },
    StateCase { Stage::loaded,              State::ready,         1.0f, false, true },
    StateCase { Stage::refused,             State::unready,       0.7f, true,  true },
    StateCase { Stage::instantiationFailed, State::failed,        0.0f, true,  false },
    StateCase { Stage::cleanedUp,           State::empty,         0.0f, false, false }));

// An extension that crashes while its unit allocates is never published as ready: once that load
// has ended, the watch loads it again with no call from the host.
TEST (Loader, AnInstanceInvalidatedWhileItConfiguresIsLoadedAgainNotPublished)
{
    FakeInstrumentInstaller installer;
    auto allocation = std::make_shared<Gate>();
    installer.behaviour().allocationGate = allocation;

    auto loader = makeLoader();
    ASSERT_TRUE (loader->loadAudioUnitWithError (nullptr));
    ASSERT_TRUE (waitUntil ([&] { return installer.behaviour().allocationsEntered.load() == 1; }));
    // The first instance is invalidated while its allocation is blocked by the gate.
    auto first = installer.instance (0);
    first->invalidate();
    // Opening the gate lets the allocation finish on the invalidated instance, and the loader must
    // not publish that instance as ready.
    allocation->open();

    // The test passes once a second instance exists and the loader is ready with it, with no
    // further load call made here.
    ASSERT_TRUE (waitUntil ([&] { return installer.createdCount() == 2 && loader->isInitialized(); }));
    // The unit the loader now holds must be the second instance the installer created.
    EXPECT_EQ (platform::standin (loader->auAudioUnit()), installer.instance (1));
    TwoChannelList out (64);
    EXPECT_TRUE (loader->processAudioWithInput (nullptr, out.list(), 64));
    EXPECT_TRUE (first->renderCalls().empty()) << "the invalidated instance was rendered";
}

//==============================================================================
TEST (Loader, RenderCarriesARunningSampleTimeAcrossCleanupAndReload)
{
    FakeInstrumentInstaller installer;
    auto loader = makeLoader (44100.0, 512);
    ASSERT_TRUE (loader->loadAudioUnitWithError (nullptr));
    ASSERT_TRUE (waitForReady (*loader));

    TwoChannelList in (512), out (512);
    ASSERT_TRUE (loader->processAudioWithInput (in.list(), out.list(), 512));
    // This block uses only 100 of the 512 frames, so the clock advances to 512 + 100 = 612.
    ASSERT_TRUE (loader->processAudioWithInput (in.list(), out.list(), 100));

    auto calls = installer.instance()->renderCalls();
    ASSERT_EQ (calls.size(), 2u);
    EXPECT_EQ (calls[0].sampleTime, 0.0);
    EXPECT_EQ (calls[1].sampleTime, 512.0);
    for (const auto& call : calls)
    {
        // Every render call must carry only the sample-time-valid flag, bus 0, no action flags and
        // two buffers.
        EXPECT_EQ (call.timestampFlags, kAudioTimeStampSampleTimeValid);
        EXPECT_EQ (call.bus, 0);
        EXPECT_EQ (call.actionFlags, 0u);
        EXPECT_TRUE (call.hadPullInput);   // the fake has an input bus: it is given silence to pull, never nothing
        EXPECT_EQ (call.numberBuffers, 2u);
    }
    // The fake's expected sample is taken for channel 0 at running sample 611, which is 512 + 99.
    // This shows the second block's data landed at the right offset in the caller's buffers.
    EXPECT_EQ (out.left[99], FakeInstrument::expectedSample (0, 512 + 99));
    EXPECT_EQ (out.right[0], FakeInstrument::expectedSample (1, 512));

    loader->cleanup();
    // Cleanup resets progress to 0 but not the running sample time, as the reloaded unit's first
    // render shows.
    EXPECT_EQ (loader->initializationProgress(), 0.0f);
    ASSERT_TRUE (loader->loadAudioUnitWithError (nullptr));
    ASSERT_TRUE (waitForReady (*loader));
    ASSERT_TRUE (loader->processAudioWithInput (in.list(), out.list(), 64));

    auto reloaded = installer.instance();
    ASSERT_EQ (installer.createdCount(), 2);
    ASSERT_EQ (reloaded->renderCalls().size(), 1u);
    // The value 612 is carried over from the two blocks rendered before cleanup.
    EXPECT_EQ (reloaded->renderCalls()[0].sampleTime, 612.0);
    ASSERT_TRUE (loader->processAudioWithInput (in.list(), out.list(), 64));
    // The next block starts at 676, which is 612 + 64.
    EXPECT_EQ (reloaded->renderCalls().at (1).sampleTime, 676.0);
}

// One failed render costs its block; several in a row stop the instrument (progress 0.7, the unit
// kept), and the loader's watch loads it again with no call from the host.
TEST (Loader, AFailedRenderCostsItsBlockSeveralInARowReloadTheInstrument)
{
    FakeInstrumentInstaller installer;
    auto loader = makeLoader();
    ASSERT_TRUE (loader->loadAudioUnitWithError (nullptr));
    ASSERT_TRUE (waitForReady (*loader));

    TwoChannelList out (64);
    // Any status other than noErr makes the fake's render fail. The loader reports the failure as
    // false for that block.
    installer.behaviour().renderStatus = -50;
    EXPECT_FALSE (loader->processAudioWithInput (nullptr, out.list(), 64));
    EXPECT_TRUE (loader->isInitialized()) << "one failed render stopped the instrument";

    installer.behaviour().renderStatus = noErr;
    EXPECT_TRUE (loader->processAudioWithInput (nullptr, out.list(), 64));
    // The failed render's frames still count.
    const auto calls = installer.instance()->renderCalls();
    ASSERT_EQ (calls.size(), 2u);
    // The failed block's 64 frames still advance the clock, so the second call starts at 64.
    EXPECT_EQ (calls[1].sampleTime, 64.0);

    installer.behaviour().renderStatus = -50;
    // Failing one time fewer than failedRendersBeforeReload in a row stays under the limit, so the
    // loader remains ready.
    for (int i = 0; i < LyrebendAULoader::failedRendersBeforeReload - 1; ++i)
        EXPECT_FALSE (loader->processAudioWithInput (nullptr, out.list(), 64));
    // Index 2 is the first of these failures, and it starts at 128 after two 64-frame blocks.
    EXPECT_EQ (installer.instance()->renderCalls().at (2).sampleTime, 128.0) << "and so do the successful one's";
    EXPECT_TRUE (loader->isInitialized()) << "the count of failures in a row starts again after a success";

    installer.behaviour().renderStatus = noErr;
    EXPECT_TRUE (loader->processAudioWithInput (nullptr, out.list(), 64));
    installer.behaviour().renderStatus = -50;
    // After the success, exactly failedRendersBeforeReload failures in a row are enough to stop
    // the instrument.
    for (int i = 0; i < LyrebendAULoader::failedRendersBeforeReload; ++i)
        EXPECT_FALSE (loader->processAudioWithInput (nullptr, out.list(), 64));
    installer.behaviour().renderStatus = noErr;

    // Stopped (the watch has not had its tick yet); then loaded again with no call from the host.
    EXPECT_FALSE (loader->isInitialized());
    // The loader's watch must create a second instance and bring it to ready by itself.
    ASSERT_TRUE (waitUntil ([&] { return installer.createdCount() == 2 && loader->isInitialized(); }));
    EXPECT_TRUE (loader->processAudioWithInput (nullptr, out.list(), 64));
    // The render after the reload goes to the new instance, and it is that instance's only call.
    EXPECT_EQ (installer.instance (1)->renderCalls().size(), 1u);
}

// MIDI sent before the loader is ready is dropped. Once it is ready, each message reaches the unit
// once, on cable 0, with a fixed event time.
TEST (Loader, MidiGoesOutImmediatelyOnCableZeroOnlyWhenReady)
{
    FakeInstrumentInstaller installer;
    auto loader = makeLoader();
    const UInt8 noteOn[] = { 0x90, 60, 100 };

    loader->sendMIDIData (noteOn, 3);   // not loaded: dropped
    ASSERT_TRUE (loader->loadAudioUnitWithError (nullptr));
    ASSERT_TRUE (waitForReady (*loader));
    loader->sendMIDIData (noteOn, 3);

    auto events = installer.instance()->midiEvents();
    ASSERT_EQ (events.size(), 1u);
    // The recorded event time must equal this exact value, which the test's name ties to immediate
    // delivery.
    EXPECT_EQ (events[0].time, AUEventSampleTime (-4294967296LL));
    EXPECT_EQ (events[0].cable, 0);
    EXPECT_EQ (events[0].bytes, std::vector<UInt8> (noteOn, noteOn + 3));
}

// The unit must be released after the first cleanup, and a second cleanup must do nothing more.
TEST (Loader, CleanupReleasesOnceAndIsIdempotent)
{
    FakeInstrumentInstaller installer;
    auto loader = makeLoader();
    ASSERT_TRUE (loader->loadAudioUnitWithError (nullptr));
    ASSERT_TRUE (waitForReady (*loader));
    auto weakUnit = installer.weakInstance (0);

    loader->cleanup();
    loader->cleanup();

    // An expired weak reference means nothing, the loader included, still holds the unit after
    // cleanup.
    EXPECT_TRUE (weakUnit.expired());
    // The fake counts callbacks that are still alive after their unit is gone, and that count must
    // stay zero.
    EXPECT_EQ (installer.behaviour().callbacksOutlivingTheirUnit.load(), 0) << "the unit went before its callbacks";
    EXPECT_FALSE (loader->isInitialized());
    EXPECT_EQ (loader->auAudioUnit(), nullptr);
    EXPECT_EQ (loader->audioUnit(), nullptr);
    EXPECT_EQ (loader->initializationProgress(), 0.0f);
    // Cleanup keeps the configured rate and block size, so a later load needs no new values.
    EXPECT_EQ (loader->sampleRate(), 48000.0);
    EXPECT_EQ (loader->maxFramesPerSlice(), 256u);
}

// Render resources are deallocated only once across two cleanups, and never for a unit whose
// allocation was refused.
TEST (Loader, CleanupDeallocatesRenderResourcesOnlyWhenReady)
{
    FakeInstrumentInstaller installer;
    auto loader = makeLoader();
    ASSERT_TRUE (loader->loadAudioUnitWithError (nullptr));
    ASSERT_TRUE (waitForReady (*loader));
    auto unit = installer.instance();

    loader->cleanup();
    loader->cleanup();
    EXPECT_EQ (unit->deallocateCount(), 1);

    // Setting the refusal before the second load leaves the new instance unready.
    installer.behaviour().refuseRenderResources = true;
    ASSERT_TRUE (loader->loadAudioUnitWithError (nullptr));
    platform::waitForPendingInstantiations();
    auto unready = installer.instance();
    loader->cleanup();
    // The unready unit never allocated, so cleanup must not deallocate it.
    EXPECT_EQ (unready->deallocateCount(), 0);
}

//==============================================================================
// Loads and configuration under a host that prepares again while the instrument loads.
TEST (Loader, ALoadWhileOneIsUnderWayStartsNoOtherAndTheCompletionTakesTheLatestValues)
{
    // A second load call while the first is still instantiating starts nothing new. The pending
    // load then configures with the values that are current when it completes.
    FakeInstrumentInstaller installer;
    auto gate = std::make_shared<Gate>();
    installer.behaviour().instantiationGate = gate;

    auto loader = makeLoader (48000.0, 256);
    ASSERT_TRUE (loader->loadAudioUnitWithError (nullptr));
    EXPECT_TRUE (loader->isLoading());
    // These changes land while instantiation is still held by the gate.
    loader->setSampleRate (96000.0);
    loader->setMaxFramesPerSlice (64);
    ASSERT_TRUE (loader->loadAudioUnitWithError (nullptr));

    gate->open();
    ASSERT_TRUE (waitForReady (*loader));
    EXPECT_FALSE (loader->isLoading());
    // Two load calls still led to only one instantiation.
    EXPECT_EQ (installer.behaviour().instantiationsEntered.load(), 1);
    EXPECT_EQ (installer.instance()->allocatedSampleRate(), 96000.0);
    EXPECT_EQ (installer.instance()->allocatedMaximumFrames(), 64u);
    EXPECT_EQ (loader->maximumFramesToRender(), 64u);
}

// Changing values during an allocation and loading again queues a second allocation on the same
// unit. That allocation uses the new values before the unit is reported ready.
TEST (Loader, ValuesChangedWhileTheUnitAllocatesAreConfiguredBeforeItIsReady)
{
    FakeInstrumentInstaller installer;
    auto allocationGate = std::make_shared<Gate>();
    installer.behaviour().allocationGate = allocationGate;

    auto loader = makeLoader (48000.0, 256);
    ASSERT_TRUE (loader->loadAudioUnitWithError (nullptr));
    ASSERT_TRUE (waitUntil ([&] { return installer.behaviour().allocationsEntered.load() == 1; }));

    // Not held up by the allocation under way.
    loader->setSampleRate (44100.0);
    loader->setMaxFramesPerSlice (1024);
    // The call must return while the allocation is still blocked. If it blocked instead, this
    // thread could never reach the line that opens the gate.
    EXPECT_TRUE (loader->loadAudioUnitWithError (nullptr));
    EXPECT_FALSE (loader->isInitialized());

    allocationGate->open();
    ASSERT_TRUE (waitForReady (*loader));
    auto unit = installer.instance();
    EXPECT_EQ (unit->allocatedSampleRate(), 44100.0);
    EXPECT_EQ (unit->allocatedMaximumFrames(), 1024u);
    // The first allocation used 48000 and 256, and the second used 44100 and 1024, all on one
    // created instance.
    EXPECT_EQ (unit->allocateCount(), 2);
    EXPECT_EQ (installer.createdCount(), 1);

    TwoChannelList out (1024);
    // A 1024-frame block renders, which shows the new maximum took effect.
    EXPECT_TRUE (loader->processAudioWithInput (nullptr, out.list(), 1024));
}

// Reconfiguring a ready unit keeps the same instance. It deallocates and allocates again, and does
// so only when a value has changed.
TEST (Loader, ReconfigureBringsTheReadyUnitToTheNewValuesInPlace)
{
    FakeInstrumentInstaller installer;
    auto loader = makeLoader (48000.0, 256);
    ASSERT_TRUE (loader->loadAudioUnitWithError (nullptr));
    ASSERT_TRUE (waitForReady (*loader));
    auto unit = installer.instance();

    EXPECT_TRUE (loader->reconfigureAudioUnitWithError (nullptr));   // nothing changed: nothing done
    EXPECT_EQ (unit->allocateCount(), 1);

    loader->setSampleRate (44100.0);
    loader->setMaxFramesPerSlice (2048);
    ASSERT_TRUE (loader->reconfigureAudioUnitWithError (nullptr));
    EXPECT_EQ (unitOf (*loader), unit);
    // The unit was released from its render resources exactly once before it allocated with the
    // new values.
    EXPECT_EQ (unit->deallocateCount(), 1);
    EXPECT_EQ (unit->allocatedSampleRate(), 44100.0);
    EXPECT_EQ (unit->allocatedMaximumFrames(), 2048u);
    EXPECT_EQ (loader->maximumFramesToRender(), 2048u);

    TwoChannelList out (2048);
    EXPECT_TRUE (loader->processAudioWithInput (nullptr, out.list(), 2048));

    // Refused: kept, not ready, and the reason is kept.
    installer.behaviour().refuseRenderResources = true;
    loader->setMaxFramesPerSlice (4096);
    std::shared_ptr<platform::Error> error;
    // The returned error is the same object that lastLoadError gives back afterwards.
    EXPECT_FALSE (loader->reconfigureAudioUnitWithError (&error));
    ASSERT_NE (error, nullptr);
    EXPECT_FALSE (loader->isInitialized());
    EXPECT_EQ (unitOf (*loader), unit);
    EXPECT_EQ (loader->lastLoadError(), error);
}

// Offline rendering waits for a load at most once: an instantiation that hangs must not make
// every block of an export wait again.
TEST (Loader, AnOfflineWaitEndsWhenTheLoadDoesAndIsMadeOncePerLoad)
{
    // waitForLoadBeforeExport returns false when no load is under way. For a pending load it
    // waits, at most once per load, until the load ends or the timeout passes.
    FakeInstrumentInstaller installer;
    auto gate = std::make_shared<Gate>();
    installer.behaviour().instantiationGate = gate;
    auto loader = makeLoader();

    EXPECT_FALSE (loader->waitForLoadBeforeExport (std::chrono::milliseconds (1)));   // nothing under way
    ASSERT_TRUE (loader->loadAudioUnitWithError (nullptr));
    // The gate stays closed for these 20 ms, so the wait times out and returns false.
    EXPECT_FALSE (loader->waitForLoadBeforeExport (std::chrono::milliseconds (20)));  // bounded

    // The same load again: no second wait. Had it waited, the load would have finished meanwhile.
    std::thread opener ([&] { std::this_thread::sleep_for (std::chrono::milliseconds (500)); gate->open(); });
    EXPECT_FALSE (loader->waitForLoadBeforeExport (std::chrono::seconds (30)));
    // The opener is joined before the readiness wait so that the gate is surely open and the
    // thread has finished.
    opener.join();
    ASSERT_TRUE (waitForReady (*loader));

    // A new load gets its own wait, which ends with the load, failed or not.
    auto secondGate = std::make_shared<Gate>();
    installer.behaviour().instantiationGate = secondGate;
    installer.behaviour().failInstantiation = true;
    // Cleanup comes first because a load while ready keeps the existing unit and starts nothing
    // new.
    loader->cleanup();
    ASSERT_TRUE (loader->loadAudioUnitWithError (nullptr));
    // The gate may open before or during the wait, and in either case the wait must end when the
    // failed load does, long before 30 s.
    std::thread secondOpener ([&] { secondGate->open(); });
    EXPECT_FALSE (loader->waitForLoadBeforeExport (std::chrono::seconds (30)));   // ends with the failure
    secondOpener.join();
    EXPECT_FALSE (loader->isLoading());
}

// The caller drops the loader while instantiation is blocked. The late completion must run without
// keeping the unit it created.
TEST (Loader, DestroyedWhileInstantiatingTheLateCompletionIsHarmless)
{
    FakeInstrumentInstaller installer;
    auto gate = std::make_shared<Gate>();
    installer.behaviour().instantiationGate = gate;

    {
        auto loader = makeLoader();
        ASSERT_TRUE (loader->loadAudioUnitWithError (nullptr));
    }   // the caller lets go; the pending completion still holds the loader

    gate->open();
    platform::waitForPendingInstantiations();
    EXPECT_EQ (installer.createdCount(), 1);
    // The created instance expired, so the completion did not keep it alive after the loader was
    // gone.
    EXPECT_TRUE (installer.weakInstance (0).expired());
}

//==============================================================================
// Two instantiations in flight (a cleanup in between made the first one stale): only the most
// recently started one may configure the loader, whichever completes first, while an audio
// thread keeps rendering.
class OverlappingLoads : public ::testing::TestWithParam<bool /* later load completes first */> {};

TEST_P (OverlappingLoads, OnlyTheLatestLoadConfiguresTheLoader)
{
    const bool laterFirst = GetParam();
    auto behaviour = std::make_shared<FakeBehaviour>();
    // Each instantiation blocks on its own gate in the order it was entered, so gate 0 belongs to
    // the stale load and gate 1 to the latest.
    behaviour->gatesByEntry = { std::make_shared<Gate>(), std::make_shared<Gate>() };
    behaviour->record = false;
    FakeInstrumentInstaller installer (behaviour);

    auto loader = makeLoader();
    ASSERT_TRUE (loader->loadAudioUnitWithError (nullptr));
    ASSERT_TRUE (waitUntil ([&] { return behaviour->instantiationsEntered.load() == 1; }));
    // Cleanup while the first instantiation is blocked makes that load stale before the second one
    // starts.
    loader->cleanup();
    ASSERT_TRUE (loader->loadAudioUnitWithError (nullptr));
    ASSERT_TRUE (waitUntil ([&] { return behaviour->instantiationsEntered.load() == 2; }));

    std::atomic<bool> stop { false };
    std::atomic<long> rendered { 0 };
    // This thread renders without pause throughout both completions and counts each block that
    // succeeds.
    std::thread audio ([&]
    {
        TwoChannelList out (64);
        while (! stop)
            if (loader->processAudioWithInput (nullptr, out.list(), 64))
                ++rendered;
    });

    // The gate opened first belongs to the later load when laterFirst is true, and to the stale
    // load otherwise.
    auto& first = *behaviour->gatesByEntry[laterFirst ? 1 : 0];
    auto& second = *behaviour->gatesByEntry[laterFirst ? 0 : 1];

    first.open();
    // If the later load finishes first, the loader becomes ready. If the stale one finishes first,
    // its unit must be released without ever becoming ready.
    if (laterFirst)
        ASSERT_TRUE (waitForReady (*loader));
    else
        ASSERT_TRUE (waitUntil ([&] { return installer.createdCount() == 1 && installer.weakInstance (0).expired(); }));

    second.open();
    platform::waitForPendingInstantiations();
    // More than ten successful renders after both completions show that rendering continued on the
    // final unit.
    ASSERT_TRUE (waitUntil ([&] { return rendered.load() > 10; }));
    stop = true;
    audio.join();

    auto unit = unitOf<FakeInstrument> (*loader);
    ASSERT_NE (unit, nullptr);
    // The held unit came from the latest entry, and the stale completion never made it allocate a
    // second time.
    EXPECT_EQ (unit->entryIndex, 1);
    EXPECT_EQ (unit->allocateCount(), 1);
    EXPECT_TRUE (loader->isInitialized());

    // The stale unit was released and never configured.
    for (int i = 0; i < installer.createdCount(); ++i)
        if (auto other = installer.instance (i); other != nullptr && other != unit)
            ADD_FAILURE() << "stale unit " << other->entryIndex << " is still alive";
}

INSTANTIATE_TEST_SUITE_P (Orders, OverlappingLoads, ::testing::Values (false, true),
                          [] (const auto& info) { return info.param ? "LaterCompletesFirst" : "EarlierCompletesFirst"; });

// Loading while ready neither starts an instantiation nor replaces the unit that is rendering.
TEST (Loader, ALoadWhileReadyKeepsTheRenderingInstrument)
{
    FakeInstrumentInstaller installer;
    auto loader = makeLoader();
    ASSERT_TRUE (loader->loadAudioUnitWithError (nullptr));
    ASSERT_TRUE (waitForReady (*loader));
    auto unit = unitOf (*loader);

    EXPECT_TRUE (loader->loadAudioUnitWithError (nullptr));
    platform::waitForPendingInstantiations();
    EXPECT_EQ (unitOf (*loader), unit);
    EXPECT_EQ (installer.behaviour().instantiationsEntered.load(), 1);
}
