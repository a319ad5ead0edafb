// Host and instrument move the same values; both must end holding the newest move. Cases as a host
// and a user make them, through the processor, and a model test: random interleavings of host
// moves, instrument moves (dragged and not), restores, reloads, renders and the message thread's
// follow, from four threads, checked against the rule at quiescence.
#include "fixtures/FakeInstrument.h"
#include "bridge/LoaderWatch.h"
#include "bridge/ParameterMap.h"
#include "plugin/PluginProcessor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

using namespace lyrebend::test;

namespace
{
constexpr int userParam1 = 16;
constexpr AUParameterAddress userParam1Address = 15;

struct Session
{
    explicit Session (std::shared_ptr<FakeBehaviour> behaviour = std::make_shared<FakeBehaviour>())
        : installer (std::move (behaviour))
    {
        processor.prepareToPlay (48000.0, 64);
        ready = waitForReady (processor.getBridge());
    }

    void blocks (int count = 3)
    {
        for (int i = 0; i < count; ++i)
        {
            juce::AudioBuffer<float> buffer (2, 64);
            juce::MidiBuffer midi;
            processor.processBlock (buffer, midi);
        }
    }

    juce::RangedAudioParameter& parameter (int index) { return *dynamic_cast<juce::RangedAudioParameter*> (processor.getParameters()[index]); }
    void setHost (int index, float plain) { parameter (index).setValueNotifyingHost (parameter (index).convertTo0to1 (plain)); }
    float host (int index) { return parameter (index).convertFrom0to1 (parameter (index).getValue()); }
    void follow() { processor.followInstrumentChanges(); }
    std::shared_ptr<FakeInstrument> unit() { return installer.instance(); }

    juce::MemoryBlock save()
    {
        juce::MemoryBlock state;
        processor.getStateInformation (state);
        return state;
    }
    void restore (const juce::MemoryBlock& state) { processor.setStateInformation (state.getData(), (int) state.getSize()); }

    FakeInstrumentInstaller installer;
    LyrebendVST3AudioProcessor processor;
    bool ready = false;
};

// The host's gestures, per index, and whether one was begun twice or ended unopened.
struct GestureBook : juce::AudioProcessorListener
{
    void audioProcessorParameterChanged (juce::AudioProcessor*, int, float) override {}
    void audioProcessorChanged (juce::AudioProcessor*, const ChangeDetails&) override {}
    void audioProcessorParameterChangeGestureBegin (juce::AudioProcessor*, int index) override
    {
        const std::lock_guard<std::mutex> guard (lock);
        if (open[(size_t) index]++ != 0)
            ++faults;
    }
    void audioProcessorParameterChangeGestureEnd (juce::AudioProcessor*, int index) override
    {
        const std::lock_guard<std::mutex> guard (lock);
        if (--open[(size_t) index] != 0)
            ++faults;
    }
    int openCount (int index)
    {
        const std::lock_guard<std::mutex> guard (lock);
        return open[(size_t) index];
    }

    std::mutex lock;
    std::array<int, LyrebendVST3AudioProcessor::numHostParameters> open {};
    int faults = 0;
};
}

//==============================================================================
// Who wins, as a host and an instrument make it happen; both sides' final value.
TEST (NewestMove, BothSidesEndAtTheNewestMove)
{
    struct Case
    {
        const char* name;
        std::function<void (Session&)> moves;
        float expected;
    };

    const auto manyInstrumentMoves = [] (Session& s)
    {
        // A learnt controller swept fast: 5,000 moves in one block, more than the queue holds.
        for (int i = 0; i < 5000; ++i)
            s.unit()->setParameterFromInstrument (userParam1Address, 20.0f + 60.0f * (float) i / 4999.0f);
    };

    const Case cases[] = {
        { "the instrument moves in one block, the host in the next",
          [] (Session& s) { s.unit()->setParameterFromInstrument (userParam1Address, 80.0f); s.blocks (1); s.setHost (userParam1, 25.0f); },
          25.0f },
        { "5,000 instrument moves in one block, the host in the next",
          [&] (Session& s) { manyInstrumentMoves (s); s.blocks (1); s.setHost (userParam1, 25.0f); }, 25.0f },
        { "5,000 instrument moves and nothing else: the last reaches the host",
          [&] (Session& s) { manyInstrumentMoves (s); }, 80.0f },
        { "the host moves, then the instrument before the next block",
          [] (Session& s) { s.setHost (userParam1, 25.0f); s.unit()->setParameterFromInstrument (userParam1Address, 80.0f); }, 80.0f },
        { "a late echo of an older write after a newer one",
          [] (Session& s) { s.setHost (userParam1, 25.0f); s.blocks (1); s.setHost (userParam1, 50.0f); s.blocks (1);
                            s.unit()->reportParameter (userParam1Address, 25.0f); }, 50.0f },
        { "a control dragged in the instrument's window while the host's automation plays",
          [] (Session& s) { s.unit()->touchParameter (userParam1Address); s.setHost (userParam1, 10.0f);
                            s.unit()->setParameterFromInstrument (userParam1Address, 55.0f); s.blocks (2);
                            s.unit()->releaseParameter (userParam1Address); }, 55.0f },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        Session s;
        ASSERT_TRUE (s.ready);
        GestureBook gestures;
        s.processor.addListener (&gestures);
        s.blocks();

        c.moves (s);
        for (int round = 0; round < 3; ++round)
        {
            s.blocks (2);
            s.follow();
        }
        s.blocks (2);

        EXPECT_FLOAT_EQ (s.host (userParam1), c.expected) << "the host";
        EXPECT_FLOAT_EQ (s.unit()->parameterValue (userParam1Address), c.expected) << "the instrument";
        EXPECT_EQ (gestures.openCount (userParam1), 0) << "a gesture left open";
        EXPECT_EQ (gestures.faults, 0);
        s.processor.removeListener (&gestures);
    }
}

// An instrument that rounds what it is given says so: that is no move of its own, and the host
// keeps its value.
TEST (NewestMove, TheRoundedEchoOfAWriteIsNoMove)
{
    auto behaviour = std::make_shared<FakeBehaviour>();
    behaviour->keepsValueAs = [] (AUParameterAddress, AUValue v) { return std::round (v); };
    Session s (behaviour);
    ASSERT_TRUE (s.ready);
    s.blocks();

    s.setHost (userParam1, 12.4f);
    s.blocks (1);
    s.unit()->reportParameter (userParam1Address, 12.0f);   // what it made of it, told
    s.follow();
    s.blocks (3);
    s.follow();
    EXPECT_FLOAT_EQ (s.host (userParam1), 12.4f) << "the echo was taken as the instrument's move";
    EXPECT_FLOAT_EQ (s.unit()->parameterValue (userParam1Address), 12.0f);
}

// After a restore: a control the user drags while no block runs is the user's and reaches the
// host; what the instrument does of itself with no touch before the restore settles (a program's
// preset applied late) loses to the restored values.
TEST (NewestMove, AfterARestoreTheUsersDragWinsAndALatePresetLoses)
{
    Session s;
    ASSERT_TRUE (s.ready);
    s.setHost (userParam1, 12.0f);
    s.blocks();
    const auto saved = s.save();

    enum class Then { dragWhileNoBlockRuns, presetAfterTheFirstRender };
    for (const auto then : { Then::dragWhileNoBlockRuns, Then::presetAfterTheFirstRender })
    {
        SCOPED_TRACE (then == Then::dragWhileNoBlockRuns ? "a drag while no block runs" : "a preset after the first render");
        s.setHost (userParam1, 50.0f);
        s.blocks();
        s.restore (saved);

        float expected = 12.0f;
        if (then == Then::dragWhileNoBlockRuns)
        {
            s.unit()->touchParameter (userParam1Address);
            s.unit()->setParameterFromInstrument (userParam1Address, 70.0f);
            s.unit()->releaseParameter (userParam1Address);
            s.follow();
            EXPECT_FLOAT_EQ (s.host (userParam1), 70.0f) << "the drag did not reach the host";
            expected = 70.0f;
        }
        else
        {
            s.blocks (1);
            s.unit()->setParameterFromInstrument (userParam1Address, 40.0f);
        }

        for (int round = 0; round < 3; ++round)
        {
            s.blocks (2);
            s.follow();
        }
        EXPECT_FLOAT_EQ (s.host (userParam1), expected);
        EXPECT_FLOAT_EQ (s.unit()->parameterValue (userParam1Address), expected);
    }
}

// A unit that rebuilds its parameter tree is followed as a new unit: the host hears the new names,
// and the host's values are written to the new tree.
TEST (NewestMove, ARebuiltTreeIsFollowedLikeANewUnit)
{
    auto behaviour = std::make_shared<FakeBehaviour>();
    behaviour->parameterNaming = [] (AUParameterAddress address, int naming)
    {
        return std::pair<std::string, std::string> ((naming >= 1000 ? "Rebuilt " : "First ") + std::to_string (address), "");
    };
    Session s (behaviour);
    ASSERT_TRUE (s.ready);
    s.blocks();
    s.processor.updateInstrumentNames();   // what the message thread does once it is ready
    ASSERT_EQ (s.processor.getParameters()[userParam1]->getName (64), "First 15");
    s.setHost (userParam1, 33.0f);
    s.blocks();
    ASSERT_FLOAT_EQ (s.unit()->parameterValue (userParam1Address), 33.0f);

    s.unit()->rebuildParameterTree();
    EXPECT_FLOAT_EQ (s.unit()->parameterValue (userParam1Address), 0.0f) << "the new tree starts at its defaults";
    EXPECT_TRUE (waitUntil ([&]
    {
        s.blocks (1);
        s.processor.updateInstrumentNames();
        return s.processor.getParameters()[userParam1]->getName (64) == "Rebuilt 15"
            && s.unit()->parameterValue (userParam1Address) == 33.0f;
    })) << "name " << s.processor.getParameters()[userParam1]->getName (64) << ", value " << s.unit()->parameterValue (userParam1Address);

    // And it is the new tree the instrument's own moves come from.
    s.unit()->setParameterFromInstrument (userParam1Address, 61.0f);
    s.follow();
    EXPECT_FLOAT_EQ (s.host (userParam1), 61.0f);
}

//==============================================================================
// The model: every move is logged with when it began and ended (one counter for all threads). At
// quiescence, for each value, host and instrument agree, on the value of a move no other move
// began after the end of; a move the instrument made with no touch may lose to the host's newest
// (a restore's settling makes it its consequence), and so may any around a reload. Every gesture the host heard is closed.
namespace
{
struct Move
{
    int index;
    float value;
    std::uint64_t start, end;
    enum Kind { host, dragged, untouched } kind;
};

struct MoveLog
{
    std::uint64_t now() { return tick.fetch_add (1); }
    void add (const Move& move)
    {
        const std::lock_guard<std::mutex> guard (lock);
        moves.push_back (move);
    }

    std::atomic<std::uint64_t> tick { 1 };
    std::mutex lock;
    std::vector<Move> moves;
};

// A value with two decimals: the host's end in an even hundredth, the instrument's in an odd one,
// so each side's moves are told apart by value.
float randomValue (std::mt19937& random, bool host) { return (float) (std::uniform_int_distribution<int> (0, 4999) (random) * 2 + (host ? 0 : 1)) / 100.0f; }

int trialsPerRun()
{
    if (const char* text = std::getenv ("LYREBEND_MODEL_TRIALS"))
        return std::max (1, std::atoi (text));
    return 2000;   // also under the sanitizers: a trial costs about as much there
}
}

TEST (NewestMove, ModelOfRandomInterleavings)
{
    const auto seed = std::getenv ("LYREBEND_MODEL_SEED") != nullptr ? (unsigned) std::strtoul (std::getenv ("LYREBEND_MODEL_SEED"), nullptr, 10)
                                                                      : (unsigned) std::random_device() ();
    const int trials = trialsPerRun();
    std::printf ("parameter model: seed %u (LYREBEND_MODEL_SEED replays it), %d interleavings\n", seed, trials);
    std::fflush (stdout);

    Session s;
    ASSERT_TRUE (s.ready);
    GestureBook gestures;
    s.processor.addListener (&gestures);
    s.blocks();

    const std::array<int, 3> indices { 16, 17, 18 };   // User Param 1 to 3: addresses 15 to 17, 0 to 100
    const auto addressOf = [] (int index) { return (AUParameterAddress) (index - 1); };
    const auto saved = s.save();
    std::array<float, 3> savedValues {};
    for (size_t i = 0; i < indices.size(); ++i)
        savedValues[i] = s.host (indices[i]);

    int failures = 0;
    for (int trial = 0; trial < trials && failures < 5; ++trial)
    {
        MoveLog log;
        const auto trialSeed = seed + (unsigned) trial * 7919u;
        bool restored = false, reloaded = false, rebuilt = false;
        std::atomic<std::uint64_t> reloadedAt { 0 };
        {
            std::mt19937 plan (trialSeed);
            restored = plan() % 25 == 0;
            reloaded = plan() % 100 == 0;
            rebuilt = ! reloaded && plan() % 50 == 0;
        }

        std::thread hostThread ([&]
        {
            std::mt19937 random (trialSeed + 1);
            std::vector<float> hostValuesUsed (savedValues.begin(), savedValues.end());
            for (const int index : indices)
                hostValuesUsed.push_back (s.host (index));
            for (int op = 0; op < 3; ++op)
            {
                if (restored && op == 1)
                {
                    const auto start = log.now();
                    s.restore (saved);
                    const auto end = log.now();
                    for (size_t i = 0; i < indices.size(); ++i)
                        log.add ({ indices[i], savedValues[i], start, end, Move::host });
                    continue;
                }
                const int index = indices[random() % indices.size()];
                // The same value again is no move of the host's: each of its moves is another.
                auto value = randomValue (random, true);
                while (std::find (hostValuesUsed.begin(), hostValuesUsed.end(), value) != hostValuesUsed.end())
                    value = randomValue (random, true);
                hostValuesUsed.push_back (value);
                const auto start = log.now();
                s.setHost (index, value);
                log.add ({ index, s.parameter (index).convertFrom0to1 (s.parameter (index).convertTo0to1 (value)), start, log.now(), Move::host });
                std::this_thread::yield();
            }
        });

        std::thread instrumentThread ([&]
        {
            std::mt19937 random (trialSeed + 2);
            for (int op = 0; op < 3; ++op)
            {
                auto unit = s.unit();
                if ((reloaded || rebuilt) && op == 1)
                {
                    reloadedAt = log.now();
                    if (reloaded)
                        unit->invalidate();   // the extension crashed: the watch loads it again
                    else
                        unit->rebuildParameterTree();   // at its defaults: the watch follows it
                    continue;
                }
                const int index = indices[random() % indices.size()];
                const auto address = addressOf (index);
                if (random() % 2 == 0)
                {
                    const auto start = log.now();
                    unit->touchParameter (address);
                    const int values = 1 + (int) (random() % 3);
                    for (int v = 0; v < values; ++v)
                    {
                        const auto value = randomValue (random, false);
                        const auto moveStart = log.now();
                        unit->setParameterFromInstrument (address, value);
                        log.add ({ index, value, v == 0 ? start : moveStart, log.now(), Move::dragged });
                    }
                    unit->releaseParameter (address);
                }
                else
                {
                    const auto value = randomValue (random, false);
                    const auto start = log.now();
                    unit->setParameterFromInstrument (address, value);
                    log.add ({ index, value, start, log.now(), Move::untouched });
                }
                std::this_thread::yield();
            }
        });

        std::thread messageThread ([&]
        {
            for (int op = 0; op < 3; ++op)
            {
                s.follow();
                std::this_thread::yield();
            }
        });

        for (int block = 0; block < 6; ++block)   // this thread is the audio thread
        {
            s.blocks (1);
            std::this_thread::yield();
        }

        hostThread.join();
        instrumentThread.join();
        messageThread.join();

        // Quiescence: the reload done, a restore settled, and every side caught up.
        if (reloaded)
        {
            const auto readyAgain = [&] { return s.processor.getBridge().isInstrumentReady() && ! s.processor.getBridge().isLoading(); };
            if (! waitUntil (readyAgain, 2000))
            {
                // Reloaded too often in a row: it waits for the host to prepare it again.
                s.processor.releaseResources();
                s.processor.prepareToPlay (48000.0, 32);
                s.processor.prepareToPlay (48000.0, 64);
            }
            ASSERT_TRUE (waitUntil (readyAgain));
        }
        if (restored || reloaded)
            std::this_thread::sleep_for (std::chrono::milliseconds (lyrebend::ParameterMap::settleQuietMs + 20));
        if (rebuilt)
        {
            // The watch notices a rebuilt tree on its tick.
            lyrebend::LoaderWatch::poke();
            std::this_thread::sleep_for (std::chrono::milliseconds (lyrebend::LoaderWatch::periodMs + 20));
        }
        for (int round = 0; round < 4; ++round)
        {
            s.blocks (2);
            s.follow();
        }

        // The watch's upkeep (a read-back every 100 ms) is one of the threads that catch up: a
        // state it would still mend is looked at again after it has run.
        const auto check = [&] (bool report)
        {
            const auto unit = s.unit();
            for (const int index : indices)
            {
                const auto host = s.host (index);
                const auto held = unit->parameterValue (addressOf (index));

                std::vector<Move> moves;
                for (const auto& m : log.moves)
                    if (m.index == index)
                        moves.push_back (m);

                // The moves nothing began after; where one of them may lose to the host, the host's
                // newest; after a restore or a reload, also as if no untouched move had been made.
                const auto lastOf = [] (const std::vector<Move>& among, std::vector<float>& values, bool& untouchedAmongThem)
                {
                    std::uint64_t lastStart = 0;
                    for (const auto& m : among)
                        lastStart = std::max (lastStart, m.start);
                    for (const auto& m : among)
                        if (m.end >= lastStart)
                        {
                            values.push_back (m.value);
                            untouchedAmongThem = untouchedAmongThem || m.kind == Move::untouched;
                        }
                };
                std::vector<float> allowed;
                const bool unitChanged = reloaded || rebuilt;
                bool hostMayWin = unitChanged;
                lastOf (moves, allowed, hostMayWin);
                if (restored || unitChanged)
                {
                    std::vector<Move> touchedOnly;
                    for (const auto& m : moves)
                        if (m.kind != Move::untouched)
                            touchedOnly.push_back (m);
                    bool ignored = false;
                    lastOf (touchedOnly, allowed, ignored);
                }
                if (unitChanged)
                {
                    // Made after the reload or rebuild began, perhaps on the unit or tree that went.
                    std::vector<Move> beforeTheReload;
                    for (const auto& m : moves)
                        if (m.kind == Move::host || m.start < reloadedAt.load())
                            beforeTheReload.push_back (m);
                    bool ignored = false;
                    lastOf (beforeTheReload, allowed, ignored);
                }
                const Move* newestHost = nullptr;
                for (const auto& m : moves)
                    if (m.kind == Move::host && (newestHost == nullptr || m.start > newestHost->start))
                        newestHost = &m;
                if (hostMayWin && newestHost != nullptr)
                    allowed.push_back (newestHost->value);

                const bool agree = std::abs (host - held) <= 1.0e-3f;
                bool newest = moves.empty() || (hostMayWin && newestHost == nullptr);
                for (const auto value : allowed)
                    newest = newest || std::abs (value - held) <= 1.0e-3f;

                if (! agree || ! newest || gestures.openCount (index) != 0)
                {
                    if (! report)
                        return false;
                    ++failures;
                    ADD_FAILURE() << "trial " << trial << " (seed " << seed << "), index " << index << ": host " << host << ", instrument " << held
                                  << (agree ? "" : " disagree") << (newest ? "" : ", not the newest move") << ", open gestures "
                                  << gestures.openCount (index) << (restored ? ", restored" : "")
                                  << (reloaded ? ", reloaded at " + std::to_string (reloadedAt.load()) : std::string())
                                  << (rebuilt ? ", tree rebuilt at " + std::to_string (reloadedAt.load()) : std::string());
                    for (const auto& m : moves)
                        std::printf ("  move %s %.2f [%llu, %llu]\n", m.kind == Move::host ? "host" : m.kind == Move::dragged ? "dragged" : "untouched",
                                     m.value, (unsigned long long) m.start, (unsigned long long) m.end);
                }
            }
            return true;
        };
        if (! check (false))
        {
            for (int round = 0; round < 3; ++round)
            {
                std::this_thread::sleep_for (std::chrono::milliseconds (lyrebend::LoaderWatch::periodMs + 10));
                s.blocks (2);
                s.follow();
            }
            check (true);
        }
    }

    EXPECT_EQ (gestures.faults, 0) << "a gesture begun twice or ended unopened";
    EXPECT_EQ (failures, 0) << "seed " << seed;
    s.processor.removeListener (&gestures);
}
