// The loader's parts through their own surfaces: the publication the audio thread reads, the load
// states and their waits, the state-record slot's answers, and what failed renders lead to.
#include "fixtures/FakeInstrument.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

using namespace lyrebend::test;
using lyrebend::InstrumentPublication;
using lyrebend::InstrumentUse;
using lyrebend::LoadState;
using lyrebend::LoadStates;
using lyrebend::PublishedInstrument;

//==============================================================================
TEST (Publication, AUseKeepsWhatItSawUntilItEndsAndLaterUsesSeeTheNewObject)
{
    InstrumentPublication publication;
    auto first = std::make_shared<PublishedInstrument>();
    auto second = std::make_shared<PublishedInstrument>();
    EXPECT_EQ (publication.publish (first), nullptr);

    std::atomic<bool> replaced { false };
    const PublishedInstrument* previous = nullptr;
    std::thread replacing;
    {
        const InstrumentUse block (publication);
        ASSERT_EQ (block.instrument(), first.get());

        replacing = std::thread ([&]
        {
            auto old = publication.publish (second);
            previous = old.get();
            publication.letGo (old);
            replaced = true;
        });
        ASSERT_TRUE (waitUntil ([&] { return publication.current() == second.get(); }));

        // The block goes on with the object it saw; the old one is not handed back meanwhile.
        const InstrumentUse later (publication);
        EXPECT_EQ (later.instrument(), second.get());
        EXPECT_EQ (block.instrument(), first.get());
        std::this_thread::sleep_for (std::chrono::milliseconds (30));
        EXPECT_FALSE (replaced.load());
    }

    replacing.join();
    EXPECT_TRUE (replaced.load());
    EXPECT_EQ (previous, first.get());
}

TEST (Publication, AWithdrawnObjectIsSeenByNoUseAndStaysOwnedUntilReplaced)
{
    InstrumentPublication publication;
    auto object = std::make_shared<PublishedInstrument>();
    std::weak_ptr<PublishedInstrument> watch = object;
    publication.publish (std::move (object));

    publication.withdraw();
    EXPECT_EQ (InstrumentUse (publication).instrument(), nullptr);
    EXPECT_EQ (publication.share(), nullptr) << "withdrawn: shared with no control thread either";
    EXPECT_FALSE (watch.expired()) << "withdrawn from the audio thread, let go by a control thread";

    auto retired = publication.publish (nullptr);
    EXPECT_NE (retired, nullptr);
    publication.letGo (retired);
    EXPECT_TRUE (watch.expired());
}

//==============================================================================
TEST (PublishedInstrumentTable, TakesTheUnitsParametersByHostIndexAndItsFrameMaximumBelow4096)
{
    struct Case { UInt32 hostBlock; UInt32 renderFrames; };
    for (const auto c : { Case { 64, 64 }, Case { 4095, 4095 }, Case { 4096, 4096 }, Case { 8192, 4096 } })
    {
        FakeInstrumentInstaller installer;
        auto loader = LyrebendAULoader::alloc()->initWithSampleRate (48000.0, c.hostBlock);
        ASSERT_TRUE (loader->loadAudioUnitWithError (nullptr));
        ASSERT_TRUE (waitForReady (*loader));

        {
            const InstrumentUse use (loader->publication());
            ASSERT_NE (use.instrument(), nullptr);
            const auto& instrument = *use.instrument();
            EXPECT_EQ (instrument.renderFrames, c.renderFrames) << c.hostBlock;
            EXPECT_EQ (instrument.serial, loader->unitSerial());

            // Index 15 (reserved) and 16 (the first user parameter) share address 15.
            struct Index { int index; bool found; lyrebend::port::ParameterAddress address; };
            for (const auto i : { Index { 0, true, 0 }, Index { 15, true, 15 }, Index { 16, true, 15 }, Index { 143, true, 142 },
                                  Index { 144, false, 0 }, Index { -1, false, 0 } })
            {
                const auto entry = instrument.parameterNow (i.index);
                EXPECT_EQ (entry.parameter != nullptr, i.found) << i.index;
                if (i.found)
                {
                    EXPECT_EQ (entry.address, i.address) << i.index;
                }
            }
        }   // a use ends before the cleanup, which waits for it
        loader->cleanup();
    }
}

//==============================================================================
TEST (LoadStatesMachine, ProgressAndMovesFromTheStateExpected)
{
    struct Case { LoadState state; float progress; };
    for (const auto c : { Case { LoadState::empty, 0.0f }, Case { LoadState::instantiating, 0.0f }, Case { LoadState::configuring, 0.7f },
                          Case { LoadState::ready, 1.0f }, Case { LoadState::unready, 0.7f }, Case { LoadState::stalled, 0.7f },
                          Case { LoadState::failed, 0.0f } })
    {
        LoadStates states;
        states.set (c.state);
        EXPECT_EQ (states.progress(), c.progress) << int (c.state);
    }

    // A failed render and a cleanup race: only the move from the state it expects is made.
    LoadStates states;
    states.set (LoadState::ready);
    EXPECT_TRUE (states.move (LoadState::ready, LoadState::stalled));
    EXPECT_FALSE (states.move (LoadState::ready, LoadState::stalled));
    states.set (LoadState::empty);
    EXPECT_FALSE (states.move (LoadState::ready, LoadState::stalled));
    EXPECT_EQ (states.current(), LoadState::empty);
}

TEST (LoadStatesMachine, AnExportWaitsForAnOperationOnceAndIsReportedOnce)
{
    LoadStates states;
    states.set (LoadState::instantiating);
    const auto operation = states.startOperation();
    EXPECT_TRUE (states.isLoading());

    int waited = -1;
    EXPECT_FALSE (states.waitForLoadBeforeExport (std::chrono::milliseconds (20)));
    EXPECT_TRUE (states.takeOfflineWait (waited));
    EXPECT_GE (waited, 0);
    EXPECT_FALSE (states.takeOfflineWait (waited)) << "told once";

    // The same load is not waited for again, nor told again.
    EXPECT_FALSE (states.waitForLoadBeforeExport (std::chrono::hours (1)));
    EXPECT_FALSE (states.takeOfflineWait (waited));

    // Its end, announced, wakes a waiter.
    std::thread waiter ([&] { EXPECT_TRUE (states.waitForLoadToFinish (std::chrono::hours (1))); });
    states.set (LoadState::ready);
    states.markSettled (operation);
    states.settled();
    waiter.join();
    EXPECT_FALSE (states.isLoading());
}

//==============================================================================
namespace
{
platform::SharedBytes recordOf (std::optional<float> program, std::optional<float> setlist, lyrebend::StateRecord::HostParameters host = {})
{
    lyrebend::StateRecord record;
    record.program = program;
    record.setlist = setlist;
    record.hostParameters = std::move (host);
    return record.encode();
}
}

TEST (StateRecordSlotAnswers, ASaveAnswersFromTheWaitingRecordBesideTheHostParameters)
{
    const lyrebend::StateRecord::HostParameters host { { "volume", 0.5f } };
    const auto waiting = recordOf (3.0f, 7.0f);
    const auto unreadable = platform::copyBytes ("not an archive", 14);

    struct Case
    {
        const char* name;
        platform::SharedBytes pending;
        lyrebend::StateRecord::HostParameters host;
        bool saves;
        std::optional<float> program, setlist;
        bool hostKept;
    };
    for (const auto& c : { Case { "nothing at all", nullptr, {}, false, {}, {}, false },
                           Case { "host parameters alone", nullptr, host, true, {}, {}, true },
                           Case { "a waiting record", waiting, {}, true, 3.0f, 7.0f, false },
                           Case { "a waiting record and host parameters", waiting, host, true, 3.0f, 7.0f, true },
                           Case { "an unreadable waiting record and host parameters", unreadable, host, true, {}, {}, true } })
    {
        lyrebend::StateRecordSlot slot;
        slot.setPending (c.pending);
        platform::SharedBytes saved;
        ASSERT_EQ (slot.save (&saved, c.host, nullptr), c.saves) << c.name;
        if (! c.saves)
            continue;

        const auto record = lyrebend::StateRecord::decode (saved);
        ASSERT_TRUE (record) << c.name;
        EXPECT_EQ (record->program, c.program) << c.name;
        EXPECT_EQ (record->setlist, c.setlist) << c.name;
        EXPECT_EQ (! record->hostParameters.empty(), c.hostKept) << c.name;
        EXPECT_EQ (slot.pending(), c.pending) << c.name << ": a save leaves the slot as it was";
    }
}

TEST (StateRecordSlotAnswers, ARestoreWaitsForTheInstrumentUnlessItHoldsNoInstrumentValues)
{
    lyrebend::ParameterMap changes;
    lyrebend::StateRecordSlot slot;

    const auto record = recordOf (2.0f, 1.0f);
    EXPECT_TRUE (slot.restore (record, nullptr, changes));
    EXPECT_EQ (slot.pending(), record);

    // Saved while no instrument was there: the session restored has nothing for the instrument,
    // so the older record waits no more.
    EXPECT_TRUE (slot.restore (recordOf ({}, {}, { { "volume", 0.25f } }), nullptr, changes));
    EXPECT_EQ (slot.pending(), nullptr);

    // A failed unit's program goes to the next only when no restored record waits.
    slot.setPending (record);
    slot.keepProgramOf (nullptr);
    EXPECT_EQ (slot.pending(), record);
    EXPECT_EQ (slot.takePending(), record);
    EXPECT_EQ (slot.pending(), nullptr);
}

//==============================================================================
// The parameter map by address: what the instrument holds as last heard, the follow told only
// news, in order, with a gesture opened once and ended, and nothing of a unit gone.
TEST (ParameterMapTable, KeepsEachValueAsLastHeardAndPassesOnOnlyNews)
{
    using Kind = lyrebend::ParameterMap::Kind;
    lyrebend::ParameterMap map;
    map.setUnitSerial (1);

    std::vector<lyrebend::ParameterMap::Change> told;
    const auto drained = [&]
    {
        told.clear();
        map.drain ([&] (const auto& change) { told.push_back (change); });
        return told.size();
    };

    EXPECT_TRUE (std::isnan (map.currentValue (5))) << "unknown before anything is heard";

    map.wroteValue (5, 0.5f);
    map.heard (1, 5, 0.5f, Kind::value);
    EXPECT_EQ (drained(), 0u) << "a value it already holds is no news";

    map.heard (1, 5, 0.75f, Kind::value);
    EXPECT_FLOAT_EQ (map.currentValue (5), 0.75f);
    ASSERT_EQ (drained(), 1u);
    EXPECT_EQ (told[0].index, 5);
    EXPECT_FLOAT_EQ (told[0].value, 0.75f);
    EXPECT_FALSE (told[0].inGesture);

    map.heard (7, 5, 0.9f, Kind::value);
    EXPECT_FLOAT_EQ (map.currentValue (5), 0.75f) << "a report of another unit";
    EXPECT_EQ (drained(), 0u);

    // The host moved past it before the follow: the newer host value stands.
    map.heard (1, 15, 3.0f, Kind::value);
    map.hostMoved (16, 9.0f);
    EXPECT_EQ (drained(), 0u) << "an instrument value older than the host's was told";

    // A touch opens one gesture, values inside it say so, the release ends it, and a second
    // touch while it is open opens nothing more.
    map.heard (1, 6, 0.0f, Kind::touch);
    map.heard (1, 6, 0.0f, Kind::touch);
    map.heard (1, 6, 0.25f, Kind::value);
    map.heard (1, 6, 0.25f, Kind::release);
    ASSERT_EQ (drained(), 3u);
    EXPECT_EQ (told[0].kind, Kind::touch);
    EXPECT_EQ (told[1].kind, Kind::value);
    EXPECT_TRUE (told[1].inGesture);
    EXPECT_EQ (told[2].kind, Kind::release);

    // A unit that goes mid-drag: its gesture ends at once, and nothing it says later counts.
    map.heard (1, 7, 0.0f, Kind::touch);
    ASSERT_EQ (drained(), 1u);
    map.setUnitSerial (2);
    map.heard (1, 7, 0.5f, Kind::value);
    ASSERT_EQ (drained(), 1u);
    EXPECT_EQ (told[0].kind, Kind::release);
    EXPECT_EQ (told[0].index, 7);
    EXPECT_TRUE (std::isnan (map.currentValue (5))) << "nothing of the old unit's values counts for the new one";
}

// The follow set the host to the instrument's move just before a restore, which found the host
// parameter already at the restored value and so set nothing: the restored value is the host's.
TEST (ParameterMapTable, ARestoreLandingRightAfterTheFollowLeavesTheHostTheRestoredValue)
{
    using Kind = lyrebend::ParameterMap::Kind;
    lyrebend::ParameterMap map;
    map.setUnitSerial (1);
    map.setInitialHostValue (16, 0.0f);

    map.heard (1, 15, 83.33f, Kind::value);
    int told = 0;
    map.drain ([&] (const auto& change)
    {
        ++told;
        ASSERT_TRUE (map.following (change.index, change.value));
        map.hostMoved (change.index, change.value);   // the host parameter's listener, for the follow
        EXPECT_FALSE (map.followed (change.index));
    });
    ASSERT_EQ (told, 1);
    EXPECT_FLOAT_EQ (map.hostValue (16), 83.33f);

    map.hostRestored (16, 0.0f);
    EXPECT_FLOAT_EQ (map.hostValue (16), 0.0f) << "the host parameter is set back to the newest host value from this";
    map.drain ([&] (const auto&) { ++told; });
    EXPECT_EQ (told, 1) << "the instrument's older move was told again";
}

// The host parameter is set back to the host's newest move while the host moves it again: the
// set-back's own call (an older value) is no move, and the parameter ends at the newer one.
TEST (ParameterMapTable, ASetBackOvertakenByTheHostEndsAtTheHostsNewerMove)
{
    lyrebend::ParameterMap map;
    map.setUnitSerial (1);
    map.hostMoved (16, 57.28f);

    std::vector<float> set;
    map.setBack (16, [&] (float value)
    {
        if (set.empty())
            map.hostMoved (16, 91.8f);   // the host's thread, between the read and the set landing
        set.push_back (value);
        map.hostMoved (16, value);       // the parameter's listener, for the set-back
    });

    EXPECT_FLOAT_EQ (map.hostValue (16), 91.8f) << "the set-back's older value was taken for a move";
    ASSERT_EQ (set.size(), 2u);
    EXPECT_FLOAT_EQ (set.back(), 91.8f) << "the parameter is left at the older move";
}

//==============================================================================
TEST (RenderFailureCount, EightInARowStopTheInstrumentAndItIsLoadedAgainThreeTimesInARowAtMost)
{
    lyrebend::RenderFailures failures;
    for (int i = 1; i < lyrebend::RenderFailures::inARowBeforeReload; ++i)
        EXPECT_FALSE (failures.failed (-1)) << i;
    failures.rendered();   // one that succeeds starts the count afresh
    for (int i = 1; i < lyrebend::RenderFailures::inARowBeforeReload; ++i)
        EXPECT_FALSE (failures.failed (-2)) << i;
    EXPECT_TRUE (failures.failed (-3));
    EXPECT_TRUE (failures.hasStatusToReport());
    EXPECT_EQ (failures.takeStatus(), -3);
    EXPECT_FALSE (failures.hasStatusToReport());

    std::string why;
    bool lost = true;
    EXPECT_EQ (failures.decide (why, lost), lyrebend::RenderFailures::Reload::none) << "none wanted yet";

    for (int reload = 0; reload < lyrebend::RenderFailures::automaticReloadLimit; ++reload)
    {
        failures.wantReload();
        EXPECT_EQ (failures.decide (why, lost), lyrebend::RenderFailures::Reload::now);
        EXPECT_FALSE (lost);
        EXPECT_NE (why.find ("renders in a row failed"), std::string::npos) << why;
    }

    failures.instanceLost();
    EXPECT_EQ (failures.decide (why, lost), lyrebend::RenderFailures::Reload::tooOften);
    EXPECT_TRUE (lost);
    EXPECT_NE (why.find ("invalidated"), std::string::npos) << why;

    // The host's own load gives it its reloads again.
    failures.hostLoaded();
    failures.wantReload();
    EXPECT_EQ (failures.decide (why, lost), lyrebend::RenderFailures::Reload::now);
}
