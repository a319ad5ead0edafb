// Everything a host does at once, within the rules the plug-in formats give it: the audio thread
// renders while host threads save and restore state, change parameters and open and close
// editors, and instrument loads complete on platform threads. Run clean under ThreadSanitizer and
// AddressSanitizer (scripts/test.sh builds both).
#include "fixtures/FakeInstrument.h"
#include "fixtures/MessageThread.h"
#include "plugin/PluginEditor.h"

#include <gtest/gtest.h>

#include <thread>

using namespace lyrebend::test;

namespace
{
MessageThread& sharedMessageThread()
{
    return MessageThread::shared();
}

// Builds a host state blob: a keyed archive of a dictionary holding the two floats under the keys
// "ID1" and "ID2", handed to setStateInformation as raw bytes. For example, record (3, 6) archives
// 3 under ID1 and 6 under ID2.
std::shared_ptr<NSData> record (float program, float setlist)
{
    auto dictionary = NSMutableDictionary::dictionary();
    dictionary->setObject (NSNumber::numberWithFloat (program), "ID1");
    dictionary->setObject (NSNumber::numberWithFloat (setlist), "ID2");
    return NSKeyedArchiver::archivedDataWithRootObject (dictionary, false, nullptr);
}

// An audio thread that can be paused: hosts never process while they prepare.
class AudioThread
{
public:
    // The thread member is declared last, and members are built in declaration order. So the
    // thread starts only after processor, lock and both atomics exist, and run() reads all of
    // them.
    explicit AudioThread (LyrebendVST3AudioProcessor& p) : processor (p), thread ([this] { run(); }) {}

    // Setting stop makes run() leave its loop after the block in progress, and join waits for
    // that. It must not be reached from inside whilePaused: the caller would hold the lock that
    // run() needs to finish, and the join would never return.
    ~AudioThread()
    {
        stop = true;
        thread.join();
    }

    // Runs f under the mutex that run() holds for each whole block, so f happens between two
    // blocks and no processBlock overlaps it. f must not call whilePaused again, because
    // std::mutex is not recursive.
    template <typename Function>
    void whilePaused (Function&& f)
    {
        std::unique_lock<std::mutex> guard (lock);
        f();
    }

    // Counts finished processBlock calls. The tests compare it with an earlier reading to see that
    // rendering goes on.
    long blocks() const { return rendered.load(); }

private:
    // Each block carries a note-on cycling through notes 40 to 79 at sample 0 and a controller 64
    // event cycling through 0 to 127 at sample 5. Every tenth block also carries a 2000-byte sysex
    // at sample 9. For example, n = 43 adds note 43 and controller value 43, with no sysex.
    void run()
    {
        juce::AudioBuffer<float> buffer (2, 128);
        juce::MidiBuffer midi;
        std::vector<juce::uint8> sysex (2000, 0x22);
        int n = 0;

        while (! stop)
        {
            // The lock is taken per iteration and released at the end of the loop body, which
            // gives a waiting whilePaused caller its chance between two blocks.
            std::unique_lock<std::mutex> guard (lock);
            midi.addEvent (juce::MidiMessage::noteOn (1, 40 + n % 40, 0.7f), 0);
            midi.addEvent (juce::MidiMessage::controllerEvent (1, 64, n % 128), 5);
            if (n % 10 == 0)
                midi.addEvent (juce::MidiMessage::createSysExMessage (sysex.data(), (int) sysex.size()), 9);
            processor.processBlock (buffer, midi);
            ++rendered;
            ++n;
        }
    }

    // Held by reference, so the processor must outlive this object; every test resets the
    // AudioThread before its processor.
    LyrebendVST3AudioProcessor& processor;
    std::mutex lock;
    std::atomic<bool> stop { false };
    std::atomic<long> rendered { 0 };
    std::thread thread;
};
}

// Six rounds, each with a fresh processor that a state thread, a parameter thread and an editor
// thread hit together while the audio thread renders. The processor is prepared again mid-round,
// and everything is torn down in dependency order.
TEST (Stress, HostThreadsAudioThreadAndLoadsTogether)
{
    auto& messageThread = sharedMessageThread();
    auto behaviour = std::make_shared<FakeBehaviour>();
    behaviour->record = false;
    FakeInstrumentInstaller installer (behaviour);

    for (int round = 0; round < 6; ++round)
    {
        // A new gate each round becomes the behaviour's instantiation gate. It is opened only
        // after the three host threads have started, so they run against a processor whose load is
        // still held.
        auto gate = std::make_shared<Gate>();
        installer.behaviour().instantiationGate = gate;

        auto processor = std::make_unique<LyrebendVST3AudioProcessor>();
        processor->prepareToPlay (48000.0, 128);
        auto audio = std::make_unique<AudioThread> (*processor);

        std::atomic<bool> stop { false };

        // Restores and saves state in a loop, each restore with different values (i and 2i).
        std::thread state ([&]
        {
            for (int i = 0; ! stop; ++i)
            {
                const auto data = record ((float) i, (float) (i * 2));
                processor->setStateInformation (data->bytes(), (int) data->length());
                juce::MemoryBlock saved;
                processor->getStateInformation (saved);
            }
        });

        // Walks round-robin through every parameter with values 0.00 to 0.99. With 10 parameters,
        // i = 257 sets parameter 7 to 0.57. This needs at least one parameter, or the modulo
        // divides by zero.
        std::thread parameters ([&]
        {
            auto& list = processor->getParameters();
            for (int i = 0; ! stop; ++i)
                list[i % list.size()]->setValueNotifyingHost ((float) (i % 100) / 100.0f);
        });

        // Creates and destroys an editor on the message thread, running its view component's timer
        // work once in between. It then calls the bridge's view functions from this thread, which
        // is not the message thread.
        std::thread editors ([&]
        {
            while (! stop)
            {
                messageThread.run ([&]
                {
                    std::unique_ptr<juce::AudioProcessorEditor> editor (processor->createEditor());
                    static_cast<LyrebendVST3AudioProcessorEditor&> (*editor).getViewComponent()->timerCallback();
                });
                processor->getBridge().isViewLoaded();
                void* view = processor->getBridge().createAUView();   // hops to the message thread
                processor->getBridge().resizeAUView (view, 640, 480);
            }
        });

        gate->open();
        // The load must become ready even with all host threads and the audio thread running.
        ASSERT_TRUE (waitForReady (processor->getBridge()));
        const long before = audio->blocks();
        // At least 50 more blocks must be rendered than before the gate opened.
        ASSERT_TRUE (waitUntil ([&] { return audio->blocks() > before + 50; }, 20000));

        // Prepare again with other values, as hosts do between blocks.
        audio->whilePaused ([&] { processor->prepareToPlay (44100.0, 256); });
        // Counted from the same starting point as the wait above, so further blocks must follow
        // the prepare at 44100 Hz and 256 samples.
        ASSERT_TRUE (waitUntil ([&] { return audio->blocks() > before + 100; }, 20000));

        // Host threads are joined before the audio thread is destroyed, and the audio thread
        // before the processor, because each of them uses the processor.
        stop = true;
        state.join();
        parameters.join();
        editors.join();
        audio.reset();

        // pump then runs any message-thread work posted during the round before the next round
        // creates a processor.
        messageThread.run ([&] { processor.reset(); });   // the editor's resizes may still be queued
        messageThread.pump (10);
    }
}

// Four host threads each create and destroy ten processors while one gate holds every
// instantiation. Those 40 processors give at least 40 instances, and the even-numbered second
// prepares may add more. Once all loads have finished, none of the instances may still be alive.
TEST (Stress, ProcessorsComeAndGoWhileInstantiationsArePending)
{
    FakeInstrumentInstaller installer;
    auto gate = std::make_shared<Gate>();
    installer.behaviour().instantiationGate = gate;

    std::vector<std::thread> hosts;
    for (int h = 0; h < 4; ++h)
        hosts.emplace_back ([h]
        {
            for (int i = 0; i < 10; ++i)
            {
                LyrebendVST3AudioProcessor p;
                p.prepareToPlay (48000.0 + h, 64 + i);
                const auto data = record (1.0f, 2.0f);
                p.setStateInformation (data->bytes(), (int) data->length());
                if (i % 2 == 0)
                    p.prepareToPlay (96000.0, 64);   // a second load in flight
            }
        });

    // The opener yields once before opening the gate, so the gate may open while processors are
    // still coming and going, or after they are all gone. Either order must leave no instance
    // behind.
    std::thread opener ([&] { std::this_thread::yield(); gate->open(); });
    for (auto& t : hosts)
        t.join();
    opener.join();

    // Loads released by the gate can still complete on platform threads after their processors are
    // gone, so this waits for them before checking.
    platform::waitForPendingInstantiations();
    EXPECT_GE (installer.createdCount(), 40);
    // Every weak reference must have expired: nothing kept an instrument once its processor was
    // destroyed.
    for (int i = 0; i < installer.createdCount(); ++i)
        EXPECT_TRUE (installer.weakInstance (i).expired()) << "unit " << i << " outlived its processor";
}

// Instances crash (are invalidated) and fail renders at any moment while the host prepares again
// and plays: the loader ends ready on a live instance, never on one that was invalidated.
TEST (Stress, CrashesAndFailedRendersWhileTheHostPreparesEndReadyOnALiveInstance)
{
    auto behaviour = std::make_shared<FakeBehaviour>();
    behaviour->record = false;
    FakeInstrumentInstaller installer (behaviour);

    auto processor = std::make_unique<LyrebendVST3AudioProcessor>();
    processor->prepareToPlay (48000.0, 128);
    auto& bridge = processor->getBridge();
    ASSERT_TRUE (waitForReady (bridge));
    auto audio = std::make_unique<AudioThread> (*processor);

    std::atomic<bool> stop { false };
    // Every 3 to 9 ms this invalidates whatever instance exists. Every third iteration (i = 0, 3,
    // 6, …) it also makes renders fail with -1. For example, i = 4 gives noErr and a 7 ms sleep.
    std::thread crashes ([&]
    {
        for (int i = 0; ! stop; ++i)
        {
            if (auto unit = installer.instance())
                unit->invalidate();
            installer.behaviour().renderStatus = i % 3 == 0 ? -1 : noErr;
            std::this_thread::sleep_for (std::chrono::milliseconds (3 + i % 7));
        }
        // Renders succeed again once the storm ends, so the final check can see a playing
        // instance.
        installer.behaviour().renderStatus = noErr;
    });

    for (int i = 0; i < 40; ++i)
    {
        // Alternates 44100 and 48000 Hz, with block sizes cycling 64, 96, 128, 160. For example, i
        // = 5 gives 48000 Hz and 96 samples. Each prepare is paused against the audio thread.
        audio->whilePaused ([&] { processor->prepareToPlay (i % 2 == 0 ? 44100.0 : 48000.0, 64 + 32 * (i % 4)); });
        std::this_thread::sleep_for (std::chrono::milliseconds (2));
    }

    stop = true;
    crashes.join();

    // A host's next prepare after the storm: the loader comes back on its own or with it.
    audio->whilePaused ([&] { processor->prepareToPlay (48000.0, 128); });
    // Both must hold at once: the bridge reports ready and its unit is not invalidated. A ready
    // state on an invalidated unit keeps waiting.
    ASSERT_TRUE (waitUntil ([&]
    {
        auto unit = unitOf (bridge);
        return waitForReady (bridge, 0) && unit != nullptr && ! unit->isInvalidated();
    }, 20000)) << "ready " << bridge.isInstrumentReady() << ", loading " << bridge.isLoading() << ": " << bridge.getLoadErrorMessage();

    const auto live = unitOf<FakeInstrument> (bridge);
    ASSERT_NE (live, nullptr);
    const auto before = live->renderedCount();
    // More than 10 new renders on this instance show the audio thread's blocks reach it.
    EXPECT_TRUE (waitUntil ([&] { return live->renderedCount() > before + 10; }, 20000)) << "the live instance plays";

    // The audio thread goes first because it uses the processor.
    audio.reset();
    processor.reset();
}
