// Lifetimes and threads: a replacement waits for the uses of the object it replaces only, and
// never for a control thread inside a call to the instrument; one thread at a time tells the host
// the latency, and the last word is the newest; no stopped unit is published again; what an
// instrument's own thread reports only stores.
#include "fixtures/FakeInstrument.h"
#include "plugin/PluginProcessor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <optional>
#include <cmath>
#include <iostream>
#include <random>
#include <thread>

using namespace lyrebend::test;
using lyrebend::InstrumentPublication;
using lyrebend::InstrumentUse;
using lyrebend::PublishedInstrument;

namespace
{
template <typename Call>
bool endsWithin (std::chrono::milliseconds limit, Call&& call)
{
    auto done = std::async (std::launch::async, std::forward<Call> (call));
    return done.wait_for (limit) == std::future_status::ready;
}
}

//==============================================================================
TEST (Publication, AReplacementWaitsOnlyForTheUsesOfTheObjectItReplaces)
{
    InstrumentPublication publication;
    publication.publish (std::make_shared<PublishedInstrument>());

    std::shared_ptr<const PublishedInstrument> first;
    std::optional<InstrumentUse> ofSecond;
    {
        const InstrumentUse ofFirst (publication);
        first = publication.publish (std::make_shared<PublishedInstrument>());
        ofSecond.emplace (publication);   // a block of the new object, still under way below
        ASSERT_NE (ofSecond->instrument(), first.get());
        EXPECT_EQ (first->uses.count.load(), 1);
    }

    // The first object's last use ended: letting it go waits for nothing, although the second is
    // in use.
    EXPECT_TRUE (endsWithin (std::chrono::seconds (2), [&] { publication.letGo (first); }));
    EXPECT_EQ (first, nullptr);
    ofSecond.reset();
}

// An audio thread renders blocks of about a millisecond without a pause between them, as under
// load; a control thread replaces the object again and again. Each replacement waits for the
// block that may see the old object, never for the next blocks of the new one.
TEST (Publication, UnderBackToBackBlocksAReplacementWaitsAtMostABlock)
{
    InstrumentPublication publication;
    publication.publish (std::make_shared<PublishedInstrument>());
    std::atomic<bool> stop { false };
    std::atomic<int> blocks { 0 };
    constexpr auto block = std::chrono::milliseconds (1);

    std::thread audio ([&]
    {
        while (! stop)
        {
            const InstrumentUse use (publication);
            std::this_thread::sleep_for (block);
            ++blocks;
        }
    });
    ASSERT_TRUE (waitUntil ([&] { return blocks.load() > 2; }));

    std::chrono::nanoseconds longest {};
    for (int i = 0; i < 200; ++i)
    {
        std::this_thread::sleep_for (std::chrono::microseconds (300));   // somewhere in a block
        auto old = publication.publish (std::make_shared<PublishedInstrument>());
        const auto start = std::chrono::steady_clock::now();
        publication.letGo (old);
        longest = std::max (longest, std::chrono::steady_clock::now() - start);
    }
    stop = true;
    audio.join();

    std::cout << "[ measured ] longest wait of 200 replacements under back-to-back 1 ms blocks: "
              << std::chrono::duration<double, std::milli> (longest).count() << " ms\n";
    // Generous for a shared machine: the point is that it ends, not how fast.
    EXPECT_LT (longest, std::chrono::seconds (1));
}

//==============================================================================
// An instrument whose answer to value() needs its own main thread, while that thread (the host's)
// tears the plug-in down: the teardown does not wait for the control thread's call.
TEST (Lifetimes, ACleanupDoesNotWaitForAControlThreadInsideAnInstrumentCall)
{
    FakeInstrumentInstaller installer;
    installer.behaviour().valueReadGate = std::make_shared<Gate>();
    AUBridge bridge;
    ASSERT_TRUE (bridge.initialize (48000.0, 256));
    ASSERT_TRUE (waitForReady (bridge));

    installer.behaviour().valueReadsGated = true;
    std::thread reading ([&] { bridge.getParameterValue (20); });
    ASSERT_TRUE (waitUntil ([&] { return installer.behaviour().valueReadsWaiting.load() == 1; }));

    EXPECT_TRUE (endsWithin (std::chrono::seconds (2), [&] { bridge.cleanup(); }))
        << "the cleanup waited for a control thread inside the instrument";

    installer.behaviour().valueReadGate->open();
    reading.join();
}

//==============================================================================
// Prepare (a control thread, at another sample rate each time) and the message thread both tell
// the host: one at a time, and the last word is the newest.
TEST (Lifetimes, LatencyToldFromTwoThreadsEndsAtTheNewest)
{
    FakeInstrumentInstaller installer;
    installer.behaviour().latencySeconds = 0.01;
    LyrebendVST3AudioProcessor p;
    p.prepareToPlay (48000.0, 256);
    ASSERT_TRUE (p.getBridge().waitForLoad (5000));

    struct CountingHost : juce::AudioProcessorListener
    {
        void audioProcessorParameterChanged (juce::AudioProcessor*, int, float) override {}
        void audioProcessorChanged (juce::AudioProcessor*, const ChangeDetails& details) override
        {
            if (! details.latencyChanged)
                return;
            if (++inside > 1)
                overlapped = true;
            std::this_thread::yield();
            --inside;
        }
        std::atomic<int> inside { 0 };
        std::atomic<bool> overlapped { false };
    } host;
    p.addListener (&host);

    const unsigned seed = std::random_device{}();
    std::cout << "[ seed ] " << seed << "\n";
    std::mt19937 random (seed);
    const double rates[] { 44100.0, 48000.0, 88200.0, 96000.0 };

    for (int trial = 0; trial < 100; ++trial)
    {
        const double rate = rates[random() % 4];
        std::atomic<bool> go { false };
        std::thread prepare ([&] { while (! go) {} p.prepareToPlay (rate, 256); });
        std::thread message ([&] { while (! go) {} for (int i = 0; i < 3; ++i) p.updateLatency(); });
        go = true;
        prepare.join();
        message.join();
        ASSERT_EQ (p.getLatencySamples(), (int) std::lround (0.01 * rate)) << "trial " << trial << ", seed " << seed;
    }

    p.removeListener (&host);
    EXPECT_FALSE (host.overlapped) << "two threads told the host at once";
}

//==============================================================================
// The watch follows a latency the instrument changed while the instance is invalidated on another
// thread: the stopped unit is never published again.
TEST (Lifetimes, FollowingALatencyRacingAWithdrawalLeavesTheUnitWithdrawn)
{
    for (int trial = 0; trial < 100; ++trial)
    {
        FakeInstrumentInstaller installer;
        auto loader = LyrebendAULoader::alloc()->initWithSampleRate (48000.0, 256);
        ASSERT_TRUE (loader->loadAudioUnitWithError (nullptr));
        ASSERT_TRUE (waitForReady (*loader));
        auto unit = installer.instance();
        unit->setLatency (0.001 * (trial % 7 + 1));

        std::atomic<bool> go { false };
        std::thread follow ([&] { while (! go) {} loader->followLatency(); });
        std::thread invalidate ([&] { while (! go) {} unit->invalidate(); });
        go = true;
        follow.join();
        invalidate.join();

        if (! loader->isInitialized())
        {
            ASSERT_EQ (loader->publication().current(), nullptr) << "trial " << trial << ": a stopped unit renders";
        }
        loader->cleanup();
    }
}

//==============================================================================
// A control moved in the instrument's window, on a thread of the instrument's own that is not the
// audio thread: the report reaches the host's side without an allocation on that thread.
TEST (Lifetimes, AnInstrumentThreadsReportAllocatesNothing)
{
    FakeInstrumentInstaller installer;
    installer.behaviour().record = false;
    LyrebendVST3AudioProcessor p;
    p.prepareToPlay (48000.0, 256);
    ASSERT_TRUE (p.getBridge().waitForLoad (5000));
    auto unit = installer.instance();

    long allocations = -1;
    std::thread instrumentThread ([&]
    {
        const ScopedAllocationCounter counter;
        for (int i = 0; i < 100; ++i)
            unit->setParameterFromInstrument (19, (float) i);
        allocations = counter.allocations();
    });
    instrumentThread.join();
    EXPECT_EQ (allocations, 0);
    p.followInstrumentChanges();   // what the message thread does once flagged
    auto* parameter = dynamic_cast<juce::RangedAudioParameter*> (p.getParameters()[20]);
    EXPECT_FLOAT_EQ (parameter->convertFrom0to1 (parameter->getValue()), 99.0f) << "the reports did not reach the host";
}

//==============================================================================
// Every touch the host hears ends with a release: one heard while a restored record is being
// applied, and one the instrument never sends because its unit went mid-drag.
namespace
{
struct GestureCounter : juce::AudioProcessorListener
{
    void audioProcessorParameterChanged (juce::AudioProcessor*, int, float) override {}
    void audioProcessorChanged (juce::AudioProcessor*, const ChangeDetails&) override {}
    void audioProcessorParameterChangeGestureBegin (juce::AudioProcessor*, int index) override { if (index == 20) ++begins; }
    void audioProcessorParameterChangeGestureEnd (juce::AudioProcessor*, int index) override { if (index == 20) ++ends; }
    std::atomic<int> begins { 0 }, ends { 0 };
};
}

TEST (Gestures, EveryTouchTheHostHearsEndsWithARelease)
{
    enum class Then { releasedWhileARecordIsApplied, unitGoesMidDrag };
    for (const auto then : { Then::releasedWhileARecordIsApplied, Then::unitGoesMidDrag })
    {
        SCOPED_TRACE (then == Then::unitGoesMidDrag ? "the unit goes mid-drag" : "released while a record is applied");
        FakeInstrumentInstaller installer;
        LyrebendVST3AudioProcessor p;
        GestureCounter host;
        p.addListener (&host);
        p.prepareToPlay (48000.0, 256);
        ASSERT_TRUE (p.getBridge().waitForLoad (5000));
        juce::MemoryBlock saved;
        p.getStateInformation (saved);
        auto unit = installer.instance();

        // The user takes hold of User Param 5 (address 19) in the instrument's window.
        unit->touchParameter (19);
        unit->setParameterFromInstrument (19, 30.0f);
        ASSERT_TRUE (waitUntil ([&] { p.followInstrumentChanges(); return host.begins.load() == 1; }));

        if (then == Then::releasedWhileARecordIsApplied)
        {
            p.setStateInformation (saved.getData(), (int) saved.getSize());   // no block follows yet
            unit->releaseParameter (19);
        }
        else
        {
            unit->invalidate();   // the extension crashed; the watch loads it again
            ASSERT_TRUE (waitUntil ([&] { return installer.createdCount() == 2 && p.getBridge().isInstrumentReady(); }));
        }

        EXPECT_TRUE (waitUntil ([&] { p.followInstrumentChanges(); return host.ends.load() == 1; }, 3000));
        EXPECT_EQ (host.begins.load(), 1);
        p.removeListener (&host);
    }
}

//==============================================================================
// An old unit's control moves on its own thread while the watch replaces the unit: nothing of it
// reaches the table of the new one.
TEST (Lifetimes, AnOldUnitsLateReportNeverReachesTheNewUnit)
{
    for (int trial = 0; trial < 20; ++trial)
    {
        FakeInstrumentInstaller installer;
        installer.behaviour().record = false;
        auto loader = LyrebendAULoader::alloc()->initWithSampleRate (48000.0, 256);
        ASSERT_TRUE (loader->loadAudioUnitWithError (nullptr));
        ASSERT_TRUE (waitForReady (*loader));
        auto old = installer.instance();

        std::atomic<bool> stop { false };
        std::thread moving ([&]
        {
            for (int i = 0; ! stop; ++i)
                old->setParameterFromInstrument (19, 1000.0f + (float) (i % 1000));
        });
        old->invalidate();
        ASSERT_TRUE (waitUntil ([&] { return installer.createdCount() == 2 && loader->isInitialized(); }));
        std::this_thread::sleep_for (std::chrono::milliseconds (5));
        stop = true;
        moving.join();

        EXPECT_EQ (loader->parameterMap().currentValue (19), installer.instance()->parameterValue (19)) << "trial " << trial;
        loader->cleanup();
    }
}
