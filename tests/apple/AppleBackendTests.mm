// The Apple backend against a real (in-process) Audio Unit: the fake instrument registered with
// the system, found, instantiated, configured, rendered, sent MIDI, its parameters read, scheduled,
// written and observed, its view requested and its invalidation heard, all through the instrument
// port the product uses. Runs on macOS only (the macOS workflow); compile-checked elsewhere.
#import "FakeAppleInstrument.h"

#include "Natives.h"

#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace
{
int failures = 0;

void check (bool condition, const char* what)
{
    std::printf ("%s  %s\n", condition ? "ok  " : "FAIL", what);
    failures += condition ? 0 : 1;
}

// Runs the main run loop (the main queue with it) until the condition holds or the time is up.
bool waitFor (const std::function<bool()>& condition, double seconds = 5.0)
{
    NSDate* deadline = [NSDate dateWithTimeIntervalSinceNow: seconds];
    while (! condition())
    {
        if ([deadline timeIntervalSinceNow] <= 0)
            return false;
        [[NSRunLoop mainRunLoop] runUntilDate: [NSDate dateWithTimeIntervalSinceNow: 0.005]];
    }
    return true;
}

struct OutputList
{
    explicit OutputList (UInt32 frames)
        : left (frames, -1.0f), right (frames, -1.0f),
          storage (apple::audioBufferListSize (2))
    {
        list = reinterpret_cast<AudioBufferList*> (storage.data());
        list->mNumberBuffers = 2;
        list->mBuffers[0] = { 1, UInt32 (frames * sizeof (float)), left.data() };
        list->mBuffers[1] = { 1, UInt32 (frames * sizeof (float)), right.data() };
    }

    std::vector<float> left, right;
    std::vector<unsigned char> storage;
    AudioBufferList* list = nullptr;
};

OSStatus render (const lyrebend::port::RenderCall& call, UInt32 frames, SInt64 sampleTime, OutputList& output)
{
    AudioUnitRenderActionFlags flags = 0;
    AudioTimeStamp timestamp {};
    timestamp.mSampleTime = double (sampleTime);
    timestamp.mFlags = kAudioTimeStampSampleTimeValid;
    return call (&flags, &timestamp, frames, output.list);
}
}

int main()
{
    namespace port = lyrebend::port;

    @autoreleasepool
    {
        [LBFakeInstrument registerComponent];
        const auto description = [LBFakeInstrument componentDescription];
        check (port::Instrument::isInstalled (description), "the registered instrument is found");

        // Instantiation: the handler runs on a thread of the platform's, never inside the call.
        std::atomic<bool> done { false }, handlerOnMain { true };
        std::shared_ptr<port::Instrument> instantiated;
        std::mutex lock;
        port::Instrument::instantiate (description,
            [&] (std::shared_ptr<port::Instrument> unit, std::shared_ptr<platform::Error>)
            {
                handlerOnMain = [NSThread isMainThread];
                const std::lock_guard<std::mutex> guard (lock);
                instantiated = std::move (unit);
                done = true;
            });
        check (waitFor ([&] { return done.load(); }), "instantiation completes");
        check (! handlerOnMain, "the completion runs on another thread than the caller's");

        std::shared_ptr<port::Instrument> unit;
        {
            const std::lock_guard<std::mutex> guard (lock);
            unit = instantiated;
        }
        LBFakeInstrument* fake = [LBFakeInstrument lastInstance];
        check (unit != nullptr && fake != nil && [unit->native().unit isKindOfClass: [LBFakeInstrument class]] && unit->native().unit == fake,
               "the unit driven is the registered fake instrument");
        if (unit == nullptr || fake == nil || unit->native().unit != fake)
            return 1;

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

        struct Heard
        {
            port::ParameterAddress address;
            port::ParameterValue value;
            port::Instrument::ChangeKind kind;
        };
        std::mutex heardLock;
        std::vector<Heard> heard;
        unit->observeParameterChanges ([&] (port::ParameterAddress address, port::ParameterValue value, port::Instrument::ChangeKind kind)
        {
            const std::lock_guard<std::mutex> guard (heardLock);
            heard.push_back ({ address, value, kind });
        });
        auto heardCount = [&]
        {
            const std::lock_guard<std::mutex> guard (heardLock);
            return heard.size();
        };

        // Render and MIDI.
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
        check (waitFor ([&] { return heardCount() >= 1; }), "the instrument's own change is heard");
        {
            const std::lock_guard<std::mutex> guard (heardLock);
            check (heard.size() == 1 && heard[0].address == 7 && heard[0].value == 90.0f && heard[0].kind == port::Instrument::ChangeKind::value,
                   "only that change, as a value: the host's own writes never come back");
        }
        check (unit->parameter (7)->value() == 90.0f, "and its value is the instrument's");

        // A control of the instrument's own view: touched, moved, released.
        [fake gestureAtAddress: 9 values: @[ @20.0f, @30.0f ]];
        check (waitFor ([&] { return heardCount() >= 5; }), "the gesture is heard");
        {
            const std::lock_guard<std::mutex> guard (heardLock);
            using Kind = port::Instrument::ChangeKind;
            const bool inOrder = heard.size() == 5
                && heard[1].address == 9 && heard[1].kind == Kind::touch
                && heard[2].address == 9 && heard[2].kind == Kind::value && heard[2].value == 20.0f
                && heard[3].address == 9 && heard[3].kind == Kind::value && heard[3].value == 30.0f
                && heard[4].address == 9 && heard[4].kind == Kind::release && heard[4].value == 30.0f;
            check (inOrder, "as a touch, its values and a release, in that order");
        }

        // The view controller: asked for, handed over later on the main queue.
        std::atomic<bool> delivered { false }, deliveredOnMain { false }, askingInside { true }, deliveredInside { false };
        std::shared_ptr<platform::ViewController> controller;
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

        // Invalidation, as the system posts it for an extension that crashed: delivered on the
        // posting thread (no queue named), so each post is heard or not by the time it returns.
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

        // The instrument rebuilds its tree: the table and the observer follow.
        port::Parameter* before = unit->parameter (5);
        [fake rebuildParameterTree];
        port::Parameter* rebuilt = unit->parameter (5);
        check (rebuilt != nullptr && rebuilt != before && rebuilt->maxValue() == 10.0f && rebuilt->value() == 5.0f,
               "a lookup finds the rebuilt tree's parameter, its range and value");
        check (unit->parameter (LBFakeInstrumentRebuiltExtra) != nullptr && unit->parameter (100) == nullptr,
               "the new address is there, an address the tree lost is gone");
        check (before->value() == 30.0f, "a parameter looked up before stays readable");
        rebuilt->setValue (7.0f);
        check ([fake renderValueAtAddress: 5] == 7.0f, "a write reaches the rebuilt tree");
        const auto heardBefore = heardCount();
        [fake changeParameterAtAddress: LBFakeInstrumentRebuiltExtra to: 9.0f];
        check (waitFor ([&] { return heardCount() > heardBefore; }), "the rebuilt tree's changes are heard by the same handler");
        {
            const std::lock_guard<std::mutex> guard (heardLock);
            check (heard.size() == heardBefore + 1 && heard.back().address == LBFakeInstrumentRebuiltExtra && heard.back().value == 9.0f,
                   "that change alone: the host's write to the rebuilt tree does not come back");
        }

        unit->releaseRenderResources();
        check (! unit->renderResourcesAllocated(), "render resources released");
    }

    std::printf ("%d failure%s\n", failures, failures == 1 ? "" : "s");
    return failures == 0 ? 0 : 1;
}
