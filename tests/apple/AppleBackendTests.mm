// The Apple backend against a real (in-process) Audio Unit: the fake instrument registered with
// the system, found, instantiated, configured, rendered, sent MIDI, its parameters read, scheduled,
// written and observed, one at a time and all at once, its tail, offline rendering and reset, its
// view requested and let go, its invalidation heard, its tree rebuilt while the backend takes it
// and while the instrument goes, and a process that exits with an instantiation under way, all
// through the instrument port the product uses. Runs on macOS only (the macOS workflow);
// compile-checked elsewhere. With --bridge it runs the bridge's tests instead (AppleBridgeTests.mm).
#import "FakeAppleInstrument.h"

#include "AppleTests.h"
#include "Natives.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

using namespace lyrebend_apple_tests;

namespace
{
namespace port = lyrebend::port;

OSStatus render (const port::RenderCall& call, UInt32 frames, SInt64 sampleTime, OutputList& output)
{
    AudioUnitRenderActionFlags flags = 0;
    AudioTimeStamp timestamp {};
    timestamp.mSampleTime = double (sampleTime);
    timestamp.mFlags = kAudioTimeStampSampleTimeValid;
    return call (&flags, &timestamp, frames, output.list);
}

struct Instantiated
{
    std::shared_ptr<port::Instrument> unit;
    LBFakeInstrument* fake = nil;
    bool handlerOnMain = true;
};

// One instance of the registered fake, through the port, the main run loop running meanwhile.
Instantiated instantiateFake()
{
    std::atomic<bool> done { false }, handlerOnMain { true };
    std::shared_ptr<port::Instrument> instantiated;
    std::mutex lock;
    port::Instrument::instantiate ([LBFakeInstrument componentDescription],
        [&] (std::shared_ptr<port::Instrument> unit, std::shared_ptr<platform::Error>)
        {
            handlerOnMain = [NSThread isMainThread];
            const std::lock_guard<std::mutex> guard (lock);
            instantiated = std::move (unit);
            done = true;
        });
    check (waitFor ([&] { return done.load(); }), "instantiation completes");

    Instantiated result;
    {
        const std::lock_guard<std::mutex> guard (lock);
        result.unit = instantiated;
    }
    result.fake = [LBFakeInstrument lastInstance];
    result.handlerOnMain = handlerOnMain;
    return result;
}

// What the product's change handler heard.
struct Heard
{
    struct Change
    {
        port::ParameterAddress address;
        port::ParameterValue value;
        port::Instrument::ChangeKind kind;
    };

    std::mutex lock;
    std::vector<Change> changes;

    void listenTo (port::Instrument& unit)
    {
        unit.observeParameterChanges ([this] (port::ParameterAddress address, port::ParameterValue value, port::Instrument::ChangeKind kind)
        {
            const std::lock_guard<std::mutex> guard (lock);
            changes.push_back ({ address, value, kind });
        });
    }

    size_t count()
    {
        const std::lock_guard<std::mutex> guard (lock);
        return changes.size();
    }
};

//==============================================================================
// The instrument rebuilds its tree on one thread while the backend's taking of it, begun on
// another, asks the instrument for its tree: nothing of ours is locked meanwhile, a second rebuild
// is taken at once, and the newest tree is the one published and the only one observed.
void aTakingUnderWayHoldsNoLockAndTheNewestTreeWins (port::Instrument& unit, LBFakeInstrument* fake, Heard& heard)
{
    testCase ("aTakingUnderWayHoldsNoLockAndTheNewestTreeWins");

    AUParameterTree* initial = [fake currentParameterTree];
    const auto generation = unit.parameterTreeGeneration();

    [fake holdNextScheduleBlockRead];
    std::thread first ([fake] { @autoreleasepool { [fake rebuildParameterTree]; } });
    const bool held = [fake waitForHeldRead: 5.0];
    check (held, "a rebuild's taking is asking the instrument");

    const bool free = unit.native().tablesLock.try_lock();
    if (free)
        unit.native().tablesLock.unlock();
    check (free, "no lock of the backend's is held while it asks the instrument");

    std::atomic<bool> secondDone { false };
    std::thread second ([fake, &secondDone] { @autoreleasepool { [fake rebuildParameterTree]; } secondDone = true; });
    check (waitFor ([&] { return secondDone.load(); }), "a rebuild on another thread is taken meanwhile, not held up by the first");
    AUParameterTree* newest = [fake currentParameterTree];
    check (unit.parameterTreeGeneration() == generation + 1 && unit.native().table.load()->tree == newest,
           "the later rebuild's tree is published");

    [fake releaseHeldRead];
    first.join();
    second.join();
    check (unit.parameterTreeGeneration() == generation + 1 && unit.native().table.load()->tree == newest,
           "the taking that began first and ended last does not replace it");

    // Told on whatever thread the tree chooses: waited for, then given time for a second report.
    const auto before = heard.count();
    [fake changeParameterAtAddress: 3 to: 4.0f];
    check (waitFor ([&] { return heard.count() > before; }), "a change on the newest tree is heard");
    runFor (0.2);
    check (heard.count() == before + 1, "once: only the published table observes");

    const auto afterNewest = heard.count();
    [[initial parameterWithAddress: 3] setValue: 1.0f originator: nullptr];
    runFor (0.2);
    check (heard.count() == afterNewest, "a change on the replaced tree is not heard");
}

// The instrument goes while its tree watch is taking a rebuilt tree on another thread: it waits
// for that to finish, removes every key-value observer it added, and hears nothing afterwards.
void theTeardownWaitsForANotificationUnderWayAndRemovesEveryObserver (std::shared_ptr<port::Instrument> unit, LBFakeInstrument* fake,
                                                                     Heard& heard, std::atomic<int>& allValuesHeard)
{
    testCase ("theTeardownWaitsForANotificationUnderWayAndRemovesEveryObserver");

    check ([fake backendObserversOf: @"parameterTree"] == 1 && [fake backendObserversOf: @"allParameterValues"] == 1,
           "one observer of the tree and one of all values while the instrument lives");

    [fake holdNextScheduleBlockRead];
    std::thread rebuilding ([fake] { @autoreleasepool { [fake rebuildParameterTree]; } });
    check ([fake waitForHeldRead: 5.0], "the tree watch is taking the rebuilt tree");

    std::atomic<bool> gone { false };
    std::thread dropping ([held = std::move (unit), &gone]() mutable
    {
        @autoreleasepool
        {
            held = nullptr;
        }
        gone = true;
    });
    std::this_thread::sleep_for (std::chrono::milliseconds (300));
    check (! gone.load(), "the instrument does not go while a notification is using it");

    [fake releaseHeldRead];
    rebuilding.join();
    check (waitFor ([&] { return gone.load(); }), "and goes once it has finished");
    dropping.join();

    check ([fake backendObserversOf: @"parameterTree"] == 0 && [fake backendObserversOf: @"allParameterValues"] == 0,
           "every key-value observer it added is removed");

    const auto before = heard.count();
    const int allBefore = allValuesHeard.load();
    [fake rebuildParameterTree];
    [fake selectPresetSettingEveryValueTo: 2.0f];
    [fake changeParameterAtAddress: 3 to: 6.0f];
    runFor (0.2);
    check (heard.count() == before && allValuesHeard.load() == allBefore, "nothing the instrument does afterwards reaches its handlers");
}

// The view controller's wrapper, and then its view's, let go on another thread: AppKit's objects
// go on the main thread, the controller's observer removed there before it.
void theViewControllerAndItsViewGoOnTheMainThread (std::shared_ptr<platform::ViewController> controller)
{
    testCase ("theViewControllerAndItsViewGoOnTheMainThread");

    const auto controllersBefore = [LBFakeViewController deallocations];
    const auto viewsBefore = [LBFakeView deallocations];
    std::shared_ptr<platform::View> view;
    @autoreleasepool
    {
        controller->setPreferredSizeHandler ([] {});
        view = controller->view();
    }
    check (view != nullptr && [LBFakeViewController backendObservers] == 1, "its size is observed, and its view held");

    std::thread ([held = std::move (controller)]() mutable { @autoreleasepool { held = nullptr; } }).join();
    check (waitFor ([&] { return [LBFakeViewController deallocations] > controllersBefore; }), "the controller goes");
    check ([LBFakeViewController deallocationsOffMainThread] == 0 && [LBFakeViewController observerChangesOffMainThread] == 0,
           "on the main thread, its observer removed there");
    check ([LBFakeViewController backendObservers] == 0 && [LBFakeViewController deallocationsWhileObserved] == 0,
           "before the controller went");
    check ([LBFakeView deallocations] == viewsBefore, "its view stays while its wrapper lives");

    std::thread ([held = std::move (view)]() mutable { @autoreleasepool { held = nullptr; } }).join();
    check (waitFor ([&] { return [LBFakeView deallocations] > viewsBefore; }), "the view goes");
    check ([LBFakeView deallocationsOffMainThread] == 0, "on the main thread");
}

// A process whose instrument is still being instantiated exits at once (this program again, with
// an instantiation that takes 5 s): nothing waits at exit, and a late completion finds the
// backend's bookkeeping still there.
constexpr const char* exitWhileInstantiating = "--exit-while-instantiating";

int exitWithAnInstantiationUnderWay()
{
    @autoreleasepool
    {
        [LBFakeInstrument registerComponent];
        [LBFakeInstrument holdInstantiationsFor: 5.0];
        std::thread ([]
        {
            @autoreleasepool
            {
                port::Instrument::instantiate ([LBFakeInstrument componentDescription], [] (std::shared_ptr<port::Instrument>, std::shared_ptr<platform::Error>) {});
            }
        }).detach();

        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (5);
        while ([LBFakeInstrument instantiationsEntered] < 1 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for (std::chrono::milliseconds (5));
        if ([LBFakeInstrument instantiationsEntered] < 1 || apple_backend::instantiationsUnderWay() != 1)
            return 3;
    }

    std::printf ("exiting\n");
    std::fflush (stdout);
    return 0;
}

void aProcessExitsWithoutWaitingForAnInstantiationUnderWay (const char* program)
{
    testCase ("aProcessExitsWithoutWaitingForAnInstantiationUnderWay");

    int out[2];
    if (pipe (out) != 0)
    {
        check (false, "a pipe for the child");
        return;
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init (&actions);
    posix_spawn_file_actions_adddup2 (&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose (&actions, out[0]);
    posix_spawn_file_actions_addclose (&actions, out[1]);

    std::vector<char> path (program, program + std::strlen (program) + 1);
    std::vector<char> mode (exitWhileInstantiating, exitWhileInstantiating + std::strlen (exitWhileInstantiating) + 1);
    char* arguments[] = { path.data(), mode.data(), nullptr };
    pid_t child = 0;
    const int spawned = posix_spawn (&child, program, &actions, nullptr, arguments, environ);
    posix_spawn_file_actions_destroy (&actions);
    close (out[1]);
    if (spawned != 0)
    {
        close (out[0]);
        check (false, "the child starts");
        return;
    }

    // Read up to its last line, then timed until it is gone.
    std::string said;
    char c = 0;
    while (said.find ("exiting\n") == std::string::npos && read (out[0], &c, 1) == 1)
        said += c;
    const auto exiting = std::chrono::steady_clock::now();
    int status = 0;
    waitpid (child, &status, 0);
    const auto took = std::chrono::steady_clock::now() - exiting;
    close (out[0]);

    check (said.find ("exiting\n") != std::string::npos, "the child returns from main with an instantiation under way");
    check (WIFEXITED (status) && WEXITSTATUS (status) == 0, "and exits normally");
    check (took < std::chrono::seconds (2), "at once: nothing waits for the instantiation at exit");
}
}

int main (int argc, char** argv)
{
    if (argc > 1 && std::strcmp (argv[1], exitWhileInstantiating) == 0)
        return exitWithAnInstantiationUnderWay();
    if (argc > 1 && std::strcmp (argv[1], "--bridge") == 0)
        return runBridgeTests();

    @autoreleasepool
    {
        testCase ("theRegisteredInstrumentIsFoundInstantiatedAndConfigured");
        [LBFakeInstrument registerComponent];
        const auto description = [LBFakeInstrument componentDescription];
        check (port::Instrument::isInstalled (description), "the registered instrument is found");

        // Instantiation: the handler runs on a thread of the platform's, never inside the call.
        auto first = instantiateFake();
        check (! first.handlerOnMain, "the completion runs on another thread than the caller's");

        std::shared_ptr<port::Instrument> unit = first.unit;
        LBFakeInstrument* fake = first.fake;
        check (unit != nullptr && fake != nil && [unit->native().unit isKindOfClass: [LBFakeInstrument class]] && unit->native().unit == fake,
               "the unit driven is the registered fake instrument");
        if (unit == nullptr || fake == nil || unit->native().unit != fake)
            return 1;
        first = {};

        // Fetched and kept before the render resources are allocated, as Apple asks of a host that
        // schedules events.
        auto renderBlock = unit->renderCall();
        auto midiBlock = unit->midiCall();
        check (renderBlock && midiBlock && unit->hasParameters(), "render and MIDI calls and parameters");
        if (! renderBlock || ! midiBlock || ! unit->hasParameters())
            return 1;

        // Configuration: frame maximum, the host's format, its timeline, resources.
        auto context = std::make_shared<HostTimeline>();
        context->hasTempo = true;
        context->bpm = 93.0;
        context->sampleRate = 48000.0;
        std::shared_ptr<platform::Error> error;
        const char* refused = "";
        check (unit->configure ({ 48000.0, 256 }, context, &error, &refused) && unit->renderResourcesAllocated(),
               "configured at 48 kHz stereo, 256 frames, render resources allocated");
        check (unit->maximumFramesToRender() == 256, "the frame maximum taken");
        {
            AVAudioFormat* sideChain = [[fake.inputBusses objectAtIndexedSubscript: 0] format];
            AVAudioFormat* main = [[fake.outputBusses objectAtIndexedSubscript: 0] format];
            AVAudioFormat* aux = [[fake.outputBusses objectAtIndexedSubscript: 1] format];
            check (sideChain.channelCount == 1 && sideChain.sampleRate == 48000.0 && main.channelCount == 2 && main.sampleRate == 48000.0
                       && aux.channelCount == 2 && aux.sampleRate == 48000.0,
                   "the mono side chain keeps its channel, and every bus runs at the host's rate");
        }

        Heard heard;
        heard.listenTo (*unit);

        // Render and MIDI.
        testCase ("itRendersAndTakesMIDI");
        OutputList output (256);
        const UInt8 noteOn[] = { 0x90, 60, 100 };
        midiBlock (port::immediately + 10, 0, 3, noteOn);
        check (render (renderBlock, 256, 0, output) == noErr, "a render of the frame maximum succeeds");
        check (output.left[0] == LBFakeInstrumentSample (0) && output.right[255] == LBFakeInstrumentSample (1),
               "the instrument's signal comes back on each channel");
        check ([fake midiEventCount] == 1, "the MIDI event reached the render");
        double tempo = 0.0;
        check ([fake musicalContextBlock] != nil && [fake musicalContextBlock] (&tempo, nullptr, nullptr, nullptr, nullptr, nullptr) && tempo == 93.0,
               "the instrument's musical context question is answered from the host's timeline");
        OutputList tooLong (257);
        check (render (renderBlock, 257, 256, tooLong) == kAudioUnitErr_TooManyFramesToProcess,
               "more frames than the maximum are refused, as a real unit does");

        // Parameters: the real-time pair.
        testCase ("itsParametersAreReadScheduledWrittenAndHeard");
        auto* parameter = unit->parameter (5);
        check (parameter != nullptr && unit->parameter (143) == nullptr, "lookup by address");
        if (parameter == nullptr)
            return 1;
        check (parameter->value() == 50.0f && parameter->minValue() == 0.0f && parameter->maxValue() == 100.0f,
               "value and range as taken with the tree");
        parameter->scheduleValue (75.0f);
        check ([fake renderValueAtAddress: 5] == 50.0f, "a scheduled value reaches the instrument only with its render");
        check (render (renderBlock, 64, 256, output) == noErr && [fake renderValueAtAddress: 5] == 75.0f
                   && [fake parameterEventCount] == 1,
               "the render took it from its event list");

        // The control-thread pair, and what the instrument changes itself.
        parameter->setValue (30.0f);
        check (parameter->value() == 30.0f, "a control-thread write reaches the instrument");
        [fake changeParameterAtAddress: 7 to: 90.0f];
        check (waitFor ([&] { return heard.count() >= 1; }), "the instrument's own change is heard");
        {
            const std::lock_guard<std::mutex> guard (heard.lock);
            check (heard.changes.size() == 1 && heard.changes[0].address == 7 && heard.changes[0].value == 90.0f
                       && heard.changes[0].kind == port::Instrument::ChangeKind::value,
                   "only that change, as a value: the host's own writes never come back");
        }
        check (unit->parameter (7)->value() == 90.0f, "and its value is the instrument's");

        // A control of the instrument's own view: touched, moved, released.
        [fake gestureAtAddress: 9 values: @[ @20.0f, @30.0f ]];
        check (waitFor ([&] { return heard.count() >= 5; }), "the gesture is heard");
        {
            const std::lock_guard<std::mutex> guard (heard.lock);
            using Kind = port::Instrument::ChangeKind;
            const auto& h = heard.changes;
            const bool inOrder = h.size() == 5
                && h[1].address == 9 && h[1].kind == Kind::touch
                && h[2].address == 9 && h[2].kind == Kind::value && h[2].value == 20.0f
                && h[3].address == 9 && h[3].kind == Kind::value && h[3].value == 30.0f
                && h[4].address == 9 && h[4].kind == Kind::release && h[4].value == 30.0f;
            check (inOrder, "as a touch, its values and a release, in that order");
        }

        // All values at once: a preset selected inside the instrument, on another thread.
        testCase ("allParameterValuesIsHeardAsOneFlag");
        std::atomic<int> allValuesHeard { 0 }, secondHandlerHeard { 0 };
        unit->observeAllParameterValues ([&] { ++allValuesHeard; });
        unit->observeAllParameterValues ([&] { ++secondHandlerHeard; });
        {
            const auto before = heard.count();
            std::thread ([fake] { @autoreleasepool { [fake selectPresetSettingEveryValueTo: 12.0f]; } }).join();
            check (allValuesHeard == 1, "a preset that sets every value is heard once, on the thread that selected it");
            check (secondHandlerHeard == 0, "by the first handler only: a second is ignored");
            runFor (0.2);
            check (heard.count() == before, "with no report per parameter");
        }

        // The view controller: asked for, handed over later on the main queue.
        testCase ("theViewControllerIsHandedOverLaterOnTheMainThread");
        std::shared_ptr<platform::ViewController> controller;
        @autoreleasepool
        {
            std::atomic<bool> delivered { false }, deliveredOnMain { false }, askingInside { true }, deliveredInside { false };
            unit->requestViewController ([&] (std::shared_ptr<platform::ViewController> c)
            {
                deliveredInside = askingInside.load();
                deliveredOnMain = [NSThread isMainThread];
                controller = std::move (c);
                delivered = true;
            });
            askingInside = false;
            check (waitFor ([&] { return delivered.load(); }), "the view controller arrives");
            check (! deliveredInside && deliveredOnMain && controller != nullptr && controller->view() != nullptr,
                   "later, on the main thread, with a view");
            check (unit->offersViewController(), "a view is offered while the instrument provides one");
            [fake removeUserInterface];
            check (! unit->offersViewController(), "and not once it says it provides none");
        }
        if (controller != nullptr)
            theViewControllerAndItsViewGoOnTheMainThread (std::move (controller));

        // Invalidation, as the system posts it for an extension that crashed: delivered on the
        // posting thread (no queue named), so each post is heard or not by the time it returns.
        testCase ("anInvalidationOfItsInstanceIsHeard");
        std::atomic<int> invalidations { 0 };
        unit->observeInvalidation ([&] { ++invalidations; });
        AudioComponentInstance instance = [unit->native().avUnit audioUnit];
        NSObject* another = [[NSObject alloc] init];
        int otherInstance = 0;
        [fake postInvalidationNaming: another instance: reinterpret_cast<AudioComponentInstance> (&otherInstance)];
        check (invalidations == 0, "another unit's invalidation is not ours");
        [fake postInvalidationNaming: another instance: instance];
        check (instance != nullptr && invalidations == 1, "heard by the component instance in its userInfo, whatever object it names");
        [fake postInvalidationNaming: fake instance: nullptr];
        check (invalidations == 2, "heard by the unit it names");

        // The instrument rebuilds its tree: the table and the observer follow. Each tree keeps its
        // own values; Apple ties nothing of a replaced tree to the new one.
        testCase ("aRebuiltTreeIsTakenAndAParameterKeptFromBeforeIsTheOldTrees");
        port::Parameter* before = unit->parameter (5);
        [fake rebuildParameterTree];
        port::Parameter* rebuilt = unit->parameter (5);
        check (rebuilt != nullptr && rebuilt != before && rebuilt->maxValue() == 10.0f && rebuilt->value() == 5.0f,
               "a lookup finds the rebuilt tree's parameter, its range and value");
        check (unit->parameter (LBFakeInstrumentRebuiltExtra) != nullptr && unit->parameter (100) == nullptr,
               "the new address is there, an address the tree lost is gone");
        rebuilt->setValue (7.0f);
        check ([fake renderValueAtAddress: 5] == 7.0f, "a write reaches the rebuilt tree");
        check (before->maxValue() == 100.0f, "a parameter looked up before is still the old tree's");
        before->setValue (42.0f);
        check ([fake renderValueAtAddress: 5] == 7.0f && rebuilt->value() == 7.0f, "and a write to it goes to the old tree, not the rebuilt one");
        const auto heardBefore = heard.count();
        [fake changeParameterAtAddress: LBFakeInstrumentRebuiltExtra to: 9.0f];
        check (waitFor ([&] { return heard.count() > heardBefore; }), "the rebuilt tree's changes are heard by the same handler");
        {
            const std::lock_guard<std::mutex> guard (heard.lock);
            check (heard.changes.size() == heardBefore + 1 && heard.changes.back().address == LBFakeInstrumentRebuiltExtra
                       && heard.changes.back().value == 9.0f,
                   "that change alone: the host's write to the rebuilt tree does not come back");
        }

        // Tail, offline rendering and reset reach the unit.
        testCase ("tailOfflineRenderingAndResetReachTheUnit");
        fake.reportedTailTime = 2.5;
        check (unit->tailSeconds() == 2.5, "the tail is the unit's tailTime");
        fake.reportedTailTime = INFINITY;
        check (std::isinf (unit->tailSeconds()), "an endless tail stays endless");
        fake.reportedTailTime = NAN;
        const bool notANumber = unit->tailSeconds() == 0.0;
        fake.reportedTailTime = -1.0;
        check (notANumber && unit->tailSeconds() == 0.0, "a tail the unit cannot state is 0: unknown");

        check (! unit->isRenderingOffline(), "rendering in real time at first");
        unit->setRenderingOffline (true);
        check ([fake isRenderingOffline] && unit->isRenderingOffline(), "told it renders offline, the unit says so");
        check (render (renderBlock, 64, 320, output) == noErr && [fake offlineRenders] == 1, "and its render knows");
        unit->setRenderingOffline (false);
        check (! [fake isRenderingOffline] && ! unit->isRenderingOffline(), "and back to real time");

        midiBlock (port::immediately, 0, 3, noteOn);
        check (render (renderBlock, 64, 384, output) == noErr && [fake soundingNotes] > 0, "a note sounds");
        const auto resetsBefore = [fake resetCount];
        unit->reset();
        check ([fake resetCount] == resetsBefore + 1 && [fake soundingNotes] == 0, "reset clears the unit's sounding notes");

        unit->releaseRenderResources();
        check (! unit->renderResourcesAllocated(), "render resources released");

        // A second instance, for what happens while it goes.
        auto second = instantiateFake();
        check (second.unit != nullptr && second.fake != nil && second.fake != fake, "a second instance");
        if (second.unit != nullptr && second.fake != nil)
        {
            Heard heardSecond;
            heardSecond.listenTo (*second.unit);
            std::atomic<int> allValuesSecond { 0 };
            second.unit->observeAllParameterValues ([&] { ++allValuesSecond; });
            LBFakeInstrument* secondFake = second.fake;

            aTakingUnderWayHoldsNoLockAndTheNewestTreeWins (*second.unit, secondFake, heardSecond);
            theTeardownWaitsForANotificationUnderWayAndRemovesEveryObserver (std::move (second.unit), secondFake, heardSecond, allValuesSecond);
        }

        testCase ("theInstantiationsBookkeepingEnds");
        check (waitFor ([] { return apple_backend::instantiationsUnderWay() == 0; }), "no instantiation is counted as under way once every completion ran");
    }

    aProcessExitsWithoutWaitingForAnInstantiationUnderWay (argv[0]);

    std::printf ("%d failure%s\n", failures, failures == 1 ? "" : "s");
    return failures == 0 ? 0 : 1;
}
