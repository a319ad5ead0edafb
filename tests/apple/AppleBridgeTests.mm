// The bridge itself over the Apple backend and the real frameworks, against the registered
// in-process fake instrument: the loader finds, loads, configures and publishes it; a block renders
// its signal and its MIDI reaches it; a host value written on the real-time path reaches its next
// render; a prepare with new values reconfigures it in place; its own gesture reaches the host's
// side as touch, values and release; the state record is saved as a keyed archive and restored,
// also while the instrument loads; an invalidated instance is loaded again by the watch with its
// program and setlist; a cleanup lets the unit go. Runs on macOS only
// (lyrebend_apple_backend_tests --bridge); compile-checked elsewhere.
#import "FakeAppleInstrument.h"

#include "AppleTests.h"
#include "Natives.h"
#include "bridge/LyrebendAULoader.h"
#include "bridge/StateRecord.h"
#include "diagnostics/Threads.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

using namespace lyrebend_apple_tests;

namespace
{
using Change = lyrebend::ParameterMap::Change;
using Kind = lyrebend::ParameterMap::Kind;
using lyrebend::LoadState;

// The instance the tests look at, held strongly until they let it go.
struct Held
{
    LBFakeInstrument* fake = nil;
};

// The unit the loader holds, as the fake it is (nil: none, or another class).
LBFakeInstrument* fakeOf (const LyrebendAULoader& loader)
{
    const auto unit = loader.auAudioUnit();
    if (unit == nullptr || ! [unit->native().unit isKindOfClass: [LBFakeInstrument class]])
        return nil;
    return (LBFakeInstrument*) unit->native().unit;
}

// One block as the audio thread renders it, on a thread marked as such.
bool renderBlock (LyrebendAULoader& loader, OutputList& output)
{
    const lyrebend::threads::ScopedAudioThread audio;
    output.refill();
    return loader.processAudioWithInput (nullptr, output.list, output.frames);
}

bool holdsTheSignal (const OutputList& output)
{
    return output.holds (output.left, LBFakeInstrumentSample (0)) && output.holds (output.right, LBFakeInstrumentSample (1));
}

void sendMIDI (LyrebendAULoader& loader, const UInt8* bytes, UInt32 length, UInt32 offset)
{
    const lyrebend::threads::ScopedAudioThread audio;
    loader.sendMIDIData (bytes, length, offset);
}

// Nothing waits for the instrument: a save answers the unit's live program (moved here to
// `program`), not a waiting record's.
bool savesTheLiveProgram (LyrebendAULoader& loader, LBFakeInstrument* fake, float program)
{
    [fake changeParameterAtAddress: lyrebend::programAddress to: program];
    platform::SharedBytes saved;
    if (! loader.getStateData (&saved))
        return false;
    const auto decoded = lyrebend::StateRecord::decode (saved);
    return decoded && decoded->program == program;
}

// The restore's writes: the marker, then the setlist, then the program, and nothing else.
bool areRestoreWrites (const std::vector<LBFakeValueWrite>& writes, float program, float setlist)
{
    return writes.size() == 3
        && writes[0].address == lyrebend::restoreMarkerAddress && writes[0].value == lyrebend::restoreMarker
        && writes[1].address == lyrebend::setlistAddress && writes[1].value == setlist
        && writes[2].address == lyrebend::programAddress && writes[2].value == program;
}

std::vector<LBFakeValueWrite> writesSince (LBFakeInstrument* fake, size_t first)
{
    auto writes = [fake valueWrites];
    writes.erase (writes.begin(), writes.begin() + (std::ptrdiff_t) std::min (first, writes.size()));
    return writes;
}

// A record as another session saved it: Foundation's own keyed archive of program and setlist.
platform::SharedBytes foundationRecord (float program, float setlist)
{
    NSDictionary* record = [NSDictionary dictionaryWithObjectsAndKeys: [NSNumber numberWithFloat: program], @"ID1",
                                                                       [NSNumber numberWithFloat: setlist], @"ID2", nil];
    NSError* error = nil;
    NSData* data = [NSKeyedArchiver archivedDataWithRootObject: record requiringSecureCoding: YES error: &error];
    return data != nil ? platform::copyBytes ([data bytes], [data length]) : nullptr;
}

// Saved bytes as Foundation's secure unarchiver alone reads them: nil unless a keyed archive of a
// dictionary.
NSDictionary* foundationDictionary (const platform::SharedBytes& bytes)
{
    if (bytes == nullptr)
        return nil;
    NSSet* classes = [NSSet setWithObjects: [NSDictionary class], [NSString class], [NSNumber class], nil];
    NSError* error = nil;
    id root = [NSKeyedUnarchiver unarchivedObjectOfClasses: classes
                                                  fromData: [NSData dataWithBytes: bytes->data() length: bytes->size()]
                                                     error: &error];
    return [root isKindOfClass: [NSDictionary class]] ? (NSDictionary*) root : nil;
}

bool holdsNumber (id dictionary, NSString* key, float value)
{
    if (! [dictionary isKindOfClass: [NSDictionary class]])
        return false;
    id number = [(NSDictionary*) dictionary objectForKey: key];
    return [number isKindOfClass: [NSNumber class]] && [(NSNumber*) number floatValue] == value;
}

//==============================================================================
LBFakeInstrument* theLoaderLoadsConfiguresAndPublishesTheInstrument (LyrebendAULoader& loader)
{
    testCase ("theLoaderLoadsConfiguresAndPublishesTheInstrument");

    std::shared_ptr<platform::Error> error;
    check (loader.loadAudioUnitWithError (&error) && error == nullptr, "a load starts: the instrument's component is found");
    check (waitFor ([&] { return loader.isInitialized(); }, 10.0), "the loader becomes ready");
    check (loader.loadState() == LoadState::ready && ! loader.isLoading() && loader.initializationProgress() == 1.0f
               && loader.lastLoadError() == nullptr,
           "ready, at full progress, with no error");

    LBFakeInstrument* fake = fakeOf (loader);
    check (fake != nil, "the unit it holds is the registered fake instrument");
    if (fake == nil)
        return nil;

    check (fake.renderResourcesAllocated && fake.maximumFramesToRender == 256 && loader.maximumFramesToRender() == 256,
           "its render resources are allocated for the host's frame maximum");
    AVAudioFormat* output = [[fake.outputBusses objectAtIndexedSubscript: 0] format];
    const AudioStreamBasicDescription* description = output.streamDescription;
    check (output.channelCount == 2 && output.sampleRate == 48000.0 && description != nullptr
               && (description->mFormatFlags & kAudioFormatFlagIsFloat) != 0
               && (description->mFormatFlags & kAudioFormatFlagIsNonInterleaved) != 0 && description->mBitsPerChannel == 32,
           "its output is the host's: stereo 32-bit float, one buffer a channel, at the host's rate");
    return fake;
}

void aBlockRendersTheInstrumentsSignalAndItsMIDIReachesIt (LyrebendAULoader& loader, LBFakeInstrument* fake)
{
    testCase ("aBlockRendersTheInstrumentsSignalAndItsMIDIReachesIt");

    OutputList output (256);
    const auto midiBefore = [fake midiEventCount];
    const UInt8 noteOn[] = { 0x90, 60, 100 };
    sendMIDI (loader, noteOn, 3, 10);
    check (renderBlock (loader, output), "a block renders");
    check (holdsTheSignal (output), "the instrument's signal fills each channel");
    check ([fake midiEventCount] == midiBefore + 1 && [fake soundingNotes] == 1, "the note-on reached its render");
    check ([fake lateMIDIEvents] == 0, "through the MIDI block fetched before its render resources were allocated");

    const UInt8 noteOff[] = { 0x80, 60, 0 };
    sendMIDI (loader, noteOff, 3, 0);
    check (renderBlock (loader, output) && [fake soundingNotes] == 0 && [fake midiEventCount] == midiBefore + 2,
           "the note-off reached the next one");
    check ([fake refusedRenders] == 0 && [fake renderedUpTo] == 512.0, "no render was refused, and the sample time counts both blocks");
}

// As the sweep writes (AUBridgeImpl::sweepParameters): on the audio thread, through a use of the
// published instrument, the host's move, the rule, the scheduled change; then the block's render.
void aHostValueWrittenOnTheRealTimePathReachesTheInstrumentAtItsNextRender (LyrebendAULoader& loader, LBFakeInstrument* fake)
{
    testCase ("aHostValueWrittenOnTheRealTimePathReachesTheInstrumentAtItsNextRender");

    constexpr int hostIndex = 20;   // past reserved15: the instrument's address 19
    constexpr float value = 75.0f;
    OutputList output (256);

    const lyrebend::threads::ScopedAudioThread audio;
    const lyrebend::InstrumentUse use (loader.publication());
    const auto* instrument = use.instrument();
    check (instrument != nullptr, "the audio thread finds the instrument published");
    if (instrument == nullptr)
        return;

    const auto entry = instrument->parameterNow (hostIndex);
    check (entry.parameter != nullptr && entry.address == 19 && entry.low == 0.0f && entry.high == 100.0f,
           "host index 20 is the instrument's address 19, with its range");
    if (entry.parameter == nullptr)
        return;

    loader.parameterMap().hostMoved (hostIndex, value);
    check (loader.parameterMap().sweepWanted(), "the host's move is for the sweep to visit");
    loader.parameterMap().sweep (*instrument);
    check ([fake renderValueAtAddress: 19] == 50.0f, "nothing reaches the instrument before its render");

    output.refill();
    check (loader.render (*instrument, output.list, output.frames) && [fake renderValueAtAddress: 19] == value,
           "its next render takes the value");
    check (holdsTheSignal (output), "and renders as ever");
}

// A host that prepares again with a new rate and block size while the instrument is ready.
void aPrepareWithNewValuesReconfiguresTheSameUnitInPlace (LyrebendAULoader& loader, LBFakeInstrument* fake)
{
    testCase ("aPrepareWithNewValuesReconfiguresTheSameUnitInPlace");

    const auto serial = loader.unitSerial();
    loader.setSampleRate (44100.0);
    loader.setMaxFramesPerSlice (512);
    std::shared_ptr<platform::Error> error;
    check (loader.reconfigureAudioUnitWithError (&error) && loader.isInitialized(), "the ready unit takes the new values");
    check (fakeOf (loader) == fake && loader.unitSerial() == serial, "the same unit, in place");

    AVAudioFormat* format = [[fake.outputBusses objectAtIndexedSubscript: 0] format];
    check (fake.renderResourcesAllocated && fake.maximumFramesToRender == 512 && loader.maximumFramesToRender() == 512
               && format.sampleRate == 44100.0,
           "allocated again for the new frame maximum, at the new rate");
    check ([fake changesWhileAllocated] == 0, "nothing was changed while its render resources were allocated");

    OutputList output (512);
    check (renderBlock (loader, output) && holdsTheSignal (output), "a block of the new size renders");
}

void theInstrumentsOwnGestureReachesTheHostsSideInOrder (LyrebendAULoader& loader, LBFakeInstrument* fake, const std::atomic<int>& wakes)
{
    testCase ("theInstrumentsOwnGestureReachesTheHostsSideInOrder");

    std::vector<Change> drained;
    loader.parameterMap().drain ([] (const Change&) {});   // whatever came before
    const int wakesBefore = wakes.load();

    // Its own view's control: touched, moved, released.
    [fake gestureAtAddress: 9 values: @[ @20.0f, @30.0f ]];
    const bool released = waitFor ([&]
    {
        // As the message thread takes them.
        loader.parameterMap().drain ([&] (const Change& change) { drained.push_back (change); });
        return std::any_of (drained.begin(), drained.end(), [] (const Change& c) { return c.index == 9 && c.kind == Kind::release; });
    });
    check (released, "the gesture reaches the loader's changes");

    const bool inOrder = drained.size() == 4
        && drained[0].index == 9 && drained[0].kind == Kind::touch
        && drained[1].index == 9 && drained[1].kind == Kind::value && drained[1].value == 20.0f && drained[1].inGesture
        && drained[2].index == 9 && drained[2].kind == Kind::value && drained[2].value == 30.0f && drained[2].inGesture
        && drained[3].index == 9 && drained[3].kind == Kind::release && drained[3].value == 30.0f;
    check (inOrder, "drained as a touch, its values inside the gesture and a release, in order");
    check (wakes.load() > wakesBefore, "the host's side was woken for it");

    // The host did not move: the sweep leaves the instrument's move be.
    {
        const lyrebend::threads::ScopedAudioThread audio;
        const lyrebend::InstrumentUse use (loader.publication());
        if (use.instrument() != nullptr)
            loader.parameterMap().sweep (*use.instrument());
    }
    OutputList output (256);
    check (renderBlock (loader, output) && [fake renderValueAtAddress: 9] == 30.0f, "the sweep does not snap the instrument's move back");
}

void aSaveIsAKeyedArchiveOfTheInstrumentsProgramAndSetlist (LyrebendAULoader& loader, LBFakeInstrument* fake)
{
    testCase ("aSaveIsAKeyedArchiveOfTheInstrumentsProgramAndSetlist");

    // Chosen in the instrument itself.
    [fake changeParameterAtAddress: lyrebend::programAddress to: 12.5f];
    [fake changeParameterAtAddress: lyrebend::setlistAddress to: 3.0f];

    platform::SharedBytes saved;
    check (loader.getStateData (&saved) && saved != nullptr, "a save answers a record");
    NSDictionary* record = foundationDictionary (saved);
    check (record != nil && [record count] == 2 && holdsNumber (record, @"ID1", 12.5f) && holdsNumber (record, @"ID2", 3.0f),
           "Foundation reads it as a keyed archive of exactly the instrument's program and setlist");

    platform::SharedBytes withHost;
    check (loader.getStateData (&withHost, { { "volume", 0.5f } }) && withHost != nullptr, "a save with the host's parameters");
    NSDictionary* both = foundationDictionary (withHost);
    check (holdsNumber (both, @"ID1", 12.5f) && holdsNumber (both, @"ID2", 3.0f)
               && holdsNumber ([both objectForKey: @"hostParameters"], @"volume", 0.5f),
           "keeps them beside program and setlist");

    const auto decoded = lyrebend::StateRecord::decode (saved);
    check (decoded && decoded->program == 12.5f && decoded->setlist == 3.0f, "and the product reads its own record back");
}

void aRestoreWhileReadyWritesMarkerSetlistAndProgram (LyrebendAULoader& loader, LBFakeInstrument* fake)
{
    testCase ("aRestoreWhileReadyWritesMarkerSetlistAndProgram");

    const auto record = foundationRecord (42.0f, 9.0f);
    check (record != nullptr, "Foundation archives a record");
    const auto first = [fake valueWrites].size();
    check (loader.setStateData (record), "a restore while ready is taken");
    check (areRestoreWrites (writesSince (fake, first), 42.0f, 9.0f), "it writes the marker, the setlist and the program, in that order");
    check ([fake renderValueAtAddress: lyrebend::programAddress] == 42.0f && [fake renderValueAtAddress: lyrebend::setlistAddress] == 9.0f,
           "the instrument holds them");
    check (savesTheLiveProgram (loader, fake, 43.0f), "nothing is left waiting");

    OutputList output (256);
    check (renderBlock (loader, output) && holdsTheSignal (output), "it renders on");
}

// Its extension quits: nothing renders the instance from then on, and the watch loads the
// instrument again with no call from the host, with the program and setlist it had.
LBFakeInstrument* anInvalidatedInstanceIsLoadedAgainWithItsProgramAndSetlist (LyrebendAULoader& loader, LBFakeInstrument* fake)
{
    testCase ("anInvalidatedInstanceIsLoadedAgainWithItsProgramAndSetlist");

    // A program chosen in the instrument after the restore: the instance's own, not a record's.
    [fake changeParameterAtAddress: lyrebend::programAddress to: 7.0f];
    const auto serial = loader.unitSerial();
    AudioComponentInstance instance = nullptr;
    if (const auto unit = loader.auAudioUnit())
        instance = [unit->native().avUnit audioUnit];

    [fake invalidateWithInstance: instance];
    OutputList output (256);
    for (int block = 0; block < 4; ++block)
        renderBlock (loader, output);
    check ([fake rendersAfterInvalidation] == 0, "the invalidated instance is not rendered");

    check (waitFor ([&] { return loader.isInitialized() && loader.unitSerial() != serial; }, 10.0),
           "the watch loads the instrument again within seconds");
    LBFakeInstrument* reloaded = fakeOf (loader);
    check (reloaded != nil && reloaded != fake, "a new instance");
    if (reloaded == nil)
        return nil;

    check (areRestoreWrites ([reloaded valueWrites], 7.0f, 9.0f), "it gets the old one's program and setlist, marker first, once");
    check (savesTheLiveProgram (loader, reloaded, 8.0f), "the record it carried was handed over");
    const UInt8 noteOn[] = { 0x90, 64, 90 };
    sendMIDI (loader, noteOn, 3, 0);
    check (renderBlock (loader, output) && holdsTheSignal (output) && [reloaded midiEventCount] == 1,
           "it renders, and MIDI reaches it");
    check ([fake rendersAfterInvalidation] == 0, "the old instance was never rendered again");
    return reloaded;
}

void aCleanupReleasesTheUnitsResources (LyrebendAULoader& loader, LBFakeInstrument* fake)
{
    testCase ("aCleanupReleasesTheUnitsResourcesAndLetsItGo");

    loader.cleanup();
    check (loader.loadState() == LoadState::empty && loader.initializationProgress() == 0.0f && loader.auAudioUnit() == nullptr,
           "the loader is empty");
    check (! fake.renderResourcesAllocated, "the unit's render resources are released");
    OutputList output (256);
    check (! renderBlock (loader, output), "nothing renders");
}

// The record comes while the instrument allocates its render resources: it waits, a save meanwhile
// answers it, and the completion applies it once the instrument is ready.
void aRestoreGivenWhileTheInstrumentLoadsIsAppliedWhenItIsReady()
{
    testCase ("aRestoreGivenWhileTheInstrumentLoadsIsAppliedWhenItIsReady");

    [LBFakeInstrument holdAllocations];
    const auto entered = [LBFakeInstrument allocationsEntered];
    auto loader = LyrebendAULoader::alloc()->initWithSampleRate (44100.0, 512);
    check (loader->loadAudioUnitWithError (nullptr), "a load starts");
    const bool allocating = waitFor ([&] { return [LBFakeInstrument allocationsEntered] > entered; }, 10.0);
    check (allocating && loader->loadState() == LoadState::configuring && loader->isLoading(),
           "the instrument is allocating: the load has not completed");

    LBFakeInstrument* fake = fakeOf (*loader);
    const auto record = foundationRecord (31.0f, 32.0f);
    check (record != nullptr && loader->setStateData (record), "a restore meanwhile is taken at once");
    platform::SharedBytes saved;
    check (loader->getStateData (&saved) && saved != nullptr && record != nullptr && *saved == *record,
           "and waits for the instrument: a save meanwhile answers the waiting record as it came");
    check (fake != nil && [fake valueWrites].empty(), "nothing is written to the instrument before it is ready");

    [LBFakeInstrument releaseAllocations];
    check (waitFor ([&] { return loader->isInitialized(); }, 10.0), "the load completes");
    check (fake != nil && areRestoreWrites ([fake valueWrites], 31.0f, 32.0f), "marker, setlist and program are written once, in that order");
    check (fake != nil && [fake changesWhileAllocated] == 0, "configured before its render resources were allocated");
    check (fake != nil && savesTheLiveProgram (*loader, fake, 33.0f), "the record was handed over");

    OutputList output (512);
    check (renderBlock (*loader, output) && holdsTheSignal (output), "and it renders");
    loader->cleanup();
}
}

//==============================================================================
int lyrebend_apple_tests::runBridgeTests()
{
    // Each step also in a pool of its own: the units let go are not kept by one.
    @autoreleasepool
    {
        // A thread rule the product checks, broken, is counted here rather than asserted.
        static std::atomic<int> rulesBroken { 0 };
        lyrebend::threads::setViolationHandler ([] (const char* rule, const char* where)
        {
            std::printf ("thread rule broken: %s runs %s\n", where, rule);
            ++rulesBroken;
        });

        Held held;
        std::shared_ptr<LyrebendAULoader> loader;
        const auto wakes = std::make_shared<std::atomic<int>> (0);
        @autoreleasepool
        {
            [LBFakeInstrument registerComponent];
            loader = LyrebendAULoader::alloc()->initWithSampleRate (48000.0, 256);
            // Before any unit is taken, as the product sets it: it only flags.
            loader->parameterMap().setWakeHandler ([wakes] { ++*wakes; });
            held.fake = theLoaderLoadsConfiguresAndPublishesTheInstrument (*loader);
        }
        if (held.fake == nil)
        {
            std::printf ("%d failure%s\n", failures, failures == 1 ? "" : "s");
            return 1;
        }

        @autoreleasepool { aBlockRendersTheInstrumentsSignalAndItsMIDIReachesIt (*loader, held.fake); }
        @autoreleasepool { aHostValueWrittenOnTheRealTimePathReachesTheInstrumentAtItsNextRender (*loader, held.fake); }
        @autoreleasepool { aPrepareWithNewValuesReconfiguresTheSameUnitInPlace (*loader, held.fake); }
        @autoreleasepool { theInstrumentsOwnGestureReachesTheHostsSideInOrder (*loader, held.fake, *wakes); }
        @autoreleasepool { aSaveIsAKeyedArchiveOfTheInstrumentsProgramAndSetlist (*loader, held.fake); }
        @autoreleasepool { aRestoreWhileReadyWritesMarkerSetlistAndProgram (*loader, held.fake); }

        const auto goneBeforeReload = [LBFakeInstrument deallocations];
        @autoreleasepool { held.fake = anInvalidatedInstanceIsLoadedAgainWithItsProgramAndSetlist (*loader, held.fake); }
        check (waitFor ([&] { return [LBFakeInstrument deallocations] > goneBeforeReload; }), "the invalidated instance is let go");

        if (held.fake != nil)
        {
            @autoreleasepool { aCleanupReleasesTheUnitsResources (*loader, held.fake); }
            const auto goneBeforeCleanup = [LBFakeInstrument deallocations];
            held.fake = nil;
            check (waitFor ([&] { return [LBFakeInstrument deallocations] > goneBeforeCleanup; }), "and the unit is let go");
        }

        @autoreleasepool { aRestoreGivenWhileTheInstrumentLoadsIsAppliedWhenItIsReady(); }

        testCase ("theProductsThreadRulesHeld");
        check (waitFor ([] { return apple_backend::instantiationsUnderWay() == 0; }), "every instantiation's completion ran");
        check (rulesBroken.load() == 0, "no thread rule of the product's was broken");

        loader = nullptr;
        std::printf ("%d failure%s\n", failures, failures == 1 ? "" : "s");
        return failures == 0 ? 0 : 1;
    }
}
