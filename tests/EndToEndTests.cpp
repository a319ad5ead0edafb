// The whole road through the built bundle: a host loads Lyrebend.vst3, the plug-in finds the
// reference instrument's module on AUDIO_COMPONENT_PATH, loads it in the background, and from then
// on plays the host's MIDI, follows its parameters and saves and restores the instrument's program
// and setlist. Judged from the host's side only: audio out, saved bytes.
//
// The instrument's load is held back by a gate (LYREBEND_REFERENCE_LOAD_GATE) that each test opens
// when it wants the load to finish, so "before the instrument has loaded" is a state, not a race.
#include "InstrumentLoadGate.h"
#include "Vst3Client.h"

#include "Foundation.h"
#include "ReferenceInstrument.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unistd.h>
#include <filesystem>
#include <iostream>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

#if ! defined (LYREBEND_VST3_BUNDLE) || ! defined (LYREBEND_AUDIO_COMPONENTS_DIR)
 #error "LYREBEND_VST3_BUNDLE and LYREBEND_AUDIO_COMPONENTS_DIR must name the built bundle and instrument folder"
#endif

namespace
{
using namespace lyrebend::vst3;

constexpr double sampleRate = 48000.0;
constexpr std::int32_t blockSize = 480;     // 440 Hz: 4.4 periods; ten blocks are 44 whole ones
constexpr std::int32_t blocksPerSecond = std::int32_t (sampleRate) / blockSize;

[[maybe_unused]] const auto* const gate = ::testing::AddGlobalTestEnvironment (new InstrumentLoadGate ("lyrebend-e2e", false, LYREBEND_AUDIO_COMPONENTS_DIR));

// The ID JUCE gives a parameter: String::hashCode of its string ID, top bit cleared.
std::uint32_t juceParameterId (std::string_view stringId)
{
    std::uint32_t h = 0;
    for (unsigned char c : stringId)
        h = h * 31u + c;
    return h & 0x7fffffffu;
}

//==============================================================================
// What a saved state says about the instrument: the keyed-archive record the processor wrote
// inside JUCE's VST3 state (VstW header, fxBank header, processor bytes, JUCE's private data).
struct InstrumentRecord
{
    float program = -1.0f, setlist = -1.0f;
};

std::shared_ptr<NSDictionary> processorRecord (const std::vector<std::uint8_t>& state);

std::optional<InstrumentRecord> instrumentRecord (const std::vector<std::uint8_t>& state)
{
    auto record = processorRecord (state);
    if (record == nullptr)
        return std::nullopt;

    auto program = std::dynamic_pointer_cast<NSNumber> (record->objectForKey ("ID1"));
    auto setlist = std::dynamic_pointer_cast<NSNumber> (record->objectForKey ("ID2"));
    if (program == nullptr || setlist == nullptr)
        return std::nullopt;

    return InstrumentRecord { program->floatValue(), setlist->floatValue() };
}

// A host parameter's value as the saved record keeps it.
std::optional<float> savedHostParameter (const std::vector<std::uint8_t>& state, const char* id)
{
    auto record = processorRecord (state);
    auto parameters = record != nullptr ? std::dynamic_pointer_cast<NSDictionary> (record->objectForKey ("hostParameters")) : nullptr;
    auto value = parameters != nullptr ? std::dynamic_pointer_cast<NSNumber> (parameters->objectForKey (id)) : nullptr;
    return value != nullptr ? std::optional<float> (value->floatValue()) : std::nullopt;
}

std::shared_ptr<NSDictionary> processorRecord (const std::vector<std::uint8_t>& state)
{
    constexpr std::size_t headers = 16 + 160;
    constexpr std::string_view privateId = "JUCEPrivateData";

    if (state.size() < headers + 16 + privateId.size())
        return nullptr;

    std::uint64_t privateSize = 0;
    for (int i = 7; i >= 0; --i)
        privateSize = (privateSize << 8) | state[state.size() - privateId.size() - 8 + std::size_t (i)];

    const auto chunk = state.size() - headers;
    if (privateSize + 16 + privateId.size() > chunk)
        return nullptr;

    const auto processorSize = chunk - privateId.size() - 8 - privateSize - 8;
    if (processorSize == 0)
        return nullptr;

    auto data = NSData::dataWithBytes (state.data() + headers, NSUInteger (processorSize));
    std::shared_ptr<NSError> error;
    return NSKeyedUnarchiver::unarchivedObjectOfClass<NSDictionary> (data, &error);
}



// Polls a condition for a few seconds; false when it never held.
bool waitForCondition (const std::function<bool()>& condition)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (10);
    while (! condition())
    {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for (std::chrono::milliseconds (5));
    }
    return true;
}

// The one program's name as the host reads it (IUnitInfo), once it is `name`.
bool programNamed (const Vst3Client& client, const std::string& name)
{
    return waitForCondition ([&]
    {
        const auto lists = client.programLists();
        return lists.size() == 1 && lists[0].programNames == std::vector<std::string> { name };
    });
}

bool silent (const AudioChannels& audio)
{
    return std::all_of (audio.begin(), audio.end(), [] (const auto& channel)
                        { return std::all_of (channel.begin(), channel.end(), [] (float s) { return s == 0.0f; }); });
}

double peak (const std::vector<float>& samples, std::size_t from = 0)
{
    double p = 0.0;
    for (std::size_t i = from; i < samples.size(); ++i)
        p = std::max (p, double (std::abs (samples[i])));
    return p;
}

// From the rising zero crossings, interpolated between samples.
double frequency (const std::vector<float>& samples, double rate = sampleRate)
{
    double first = -1.0, last = -1.0;
    int crossings = 0;

    for (std::size_t i = 1; i < samples.size(); ++i)
    {
        if (samples[i - 1] < 0.0f && samples[i] >= 0.0f)
        {
            const double at = double (i - 1) + samples[i - 1] / double (samples[i - 1] - samples[i]);
            first = first < 0.0 ? at : first;
            last = at;
            ++crossings;
        }
    }

    return crossings > 1 ? (crossings - 1) * rate / (last - first) : 0.0;
}

double midiNoteHz (double note) { return 440.0 * std::pow (2.0, (note - 69.0) / 12.0); }

//==============================================================================
// One instance of the plug-in in a host, played a block at a time.
class HostedLyrebend
{
public:
    bool open()
    {
        return client.load (LYREBEND_VST3_BUNDLE) && client.instantiate();
    }

    bool start() { return client.startProcessing (sampleRate, blockSize); }

    AudioChannels play (const std::vector<NoteEvent>& notes = {}, const std::vector<ParameterPoint>& changes = {},
                        const std::vector<LegacyMidiEvent>& midi = {})
    {
        const AudioChannels input (2, std::vector<float> (blockSize, 0.0f));
        AudioChannels output (2, std::vector<float> (blockSize, 0.5f));   // a plug-in that writes nothing shows
        lastResult = client.process (input, output, blockSize, notes, changes, midi);
        return output;
    }

    // Left channel of consecutive blocks.
    std::vector<float> record (int blocks)
    {
        std::vector<float> out;
        for (int i = 0; i < blocks; ++i)
        {
            const auto block = play();
            out.insert (out.end(), block[0].begin(), block[0].end());
        }
        return out;
    }

    // A probe note every block until the instrument answers, then its release down to silence.
    // False when it never answered in time (not loaded) or never went quiet again.
    bool waitUntilLoaded()
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (60);

        while (silent (play ({ { 0, true, 0, 60, 0.8f } })))
        {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for (std::chrono::milliseconds (1));   // the load runs on a worker
        }

        play ({ { 0, false, 0, 60, 0.0f } });
        return playUntilSilent();
    }

    bool playUntilSilent()
    {
        for (int i = 0; i < 10 * blocksPerSecond; ++i)
            if (silent (play()))
                return true;
        return false;
    }

    // A4 held into its sustain: the level of ten blocks there (the instrument's volume scales it).
    double sustainedLevel()
    {
        play ({ { 0, true, 0, 69, 0.8f } });
        record (blocksPerSecond);
        return peak (record (10));
    }

    std::optional<std::uint32_t> controller (std::int16_t number) const { return client.midiControllerParameter (0, number); }

    std::vector<std::uint8_t> state() const
    {
        std::vector<std::uint8_t> bytes;
        EXPECT_EQ (client.getState (bytes), resultOk);
        return bytes;
    }

    Vst3Client client;
    std::int32_t lastResult = resultOk;
};

class EndToEnd : public ::testing::Test
{
protected:
    void SetUp() override { InstrumentLoadGate::close(); }

    // A pending load must be able to finish before the instances go.
    void TearDown() override { InstrumentLoadGate::open(); }
};

//==============================================================================
TEST_F (EndToEnd, NotesAreSilentUntilTheInstrumentHasLoadedThenSound)
{
    HostedLyrebend lyrebend;
    ASSERT_TRUE (lyrebend.open()) << lyrebend.client.error();
    ASSERT_TRUE (lyrebend.start()) << lyrebend.client.error();

    // The instrument is found and its load under way, but held at the gate.
    for (std::int16_t pitch : { 60, 64, 67, 72 })
    {
        const auto block = lyrebend.play ({ { 0, true, 0, pitch, 1.0f } });
        ASSERT_EQ (lyrebend.lastResult, resultOk);
        EXPECT_TRUE (silent (block)) << "sound before the instrument has loaded";
    }

    InstrumentLoadGate::open();
    ASSERT_TRUE (lyrebend.waitUntilLoaded()) << "no sound after the load, or no silence after the note";

    const auto note = lyrebend.play ({ { 0, true, 0, 69, 0.8f } });
    EXPECT_GT (peak (note[0]), 0.01);
    EXPECT_GT (peak (note[1]), 0.01);

    lyrebend.play ({ { 0, false, 0, 69, 0.0f } });
    EXPECT_TRUE (lyrebend.playUntilSilent());
}

//==============================================================================
struct PitchCase
{
    const char* name;
    std::int16_t note;
    std::optional<int> bend;   // 14 bits, 8192 at rest, sent as the host sends pitch bend
    double expectedSemitones;
};

void PrintTo (const PitchCase& c, std::ostream* os) { *os << c.name; }

class EndToEndPitch : public EndToEnd, public ::testing::WithParamInterface<PitchCase> {};

TEST_P (EndToEndPitch, EachNoteSoundsAtItsPitch)
{
    const auto& c = GetParam();
    HostedLyrebend lyrebend;
    ASSERT_TRUE (lyrebend.open() && lyrebend.start()) << lyrebend.client.error();
    InstrumentLoadGate::open();
    ASSERT_TRUE (lyrebend.waitUntilLoaded());

    std::vector<ParameterPoint> bend;
    if (c.bend)
    {
        const auto id = lyrebend.controller (LegacyMidiEvent::pitchBend);
        ASSERT_TRUE (id.has_value()) << "the controller maps no pitch bend";
        bend.push_back ({ *id, 0, *c.bend / 16384.0 });
    }

    lyrebend.play ({ { 0, true, 0, c.note, 0.8f } }, bend);
    lyrebend.record (blocksPerSecond / 10);   // past the attack

    const auto measured = frequency (lyrebend.record (blocksPerSecond / 2));
    const auto expected = midiNoteHz (c.expectedSemitones);
    EXPECT_NEAR (measured, expected, expected * 0.002);
}

INSTANTIATE_TEST_SUITE_P (Cases, EndToEndPitch, ::testing::Values (
    PitchCase { "A4", 69, std::nullopt, 69.0 },
    PitchCase { "A3", 57, std::nullopt, 57.0 },
    PitchCase { "C6", 84, std::nullopt, 84.0 },
    PitchCase { "A4BentUpHalfWay", 69, 12288, 70.0 },
    PitchCase { "A4BentFullyDown", 69, 0, 67.0 }),
    [] (const auto& info) { return std::string (info.param.name); });

TEST_F (EndToEnd, TheSustainPedalHoldsANotePastItsNoteOff)
{
    HostedLyrebend lyrebend;
    ASSERT_TRUE (lyrebend.open() && lyrebend.start()) << lyrebend.client.error();
    InstrumentLoadGate::open();
    ASSERT_TRUE (lyrebend.waitUntilLoaded());

    const auto pedal = lyrebend.controller (64);
    ASSERT_TRUE (pedal.has_value()) << "the controller maps no sustain pedal";

    lyrebend.play ({ { 0, true, 0, 69, 0.8f } }, { { *pedal, 0, 1.0 } });
    lyrebend.record (blocksPerSecond / 2);
    lyrebend.play ({ { 0, false, 0, 69, 0.0f } });

    // Two seconds after its note off, still at its sustain level.
    lyrebend.record (2 * blocksPerSecond);
    EXPECT_GT (peak (lyrebend.record (10)), 0.02);

    lyrebend.play ({}, { { *pedal, 0, 0.0 } });
    EXPECT_TRUE (lyrebend.playUntilSilent());
}

//==============================================================================
struct VolumeCase
{
    const char* name;
    double volume;   // the instrument's gain; finalVolume runs 0 to 1000
};

void PrintTo (const VolumeCase& c, std::ostream* os) { *os << c.name; }

class EndToEndVolume : public EndToEnd, public ::testing::WithParamInterface<VolumeCase> {};

TEST_P (EndToEndVolume, FinalVolumeReachesTheInstrumentInTheBlockItArrivesWith)
{
    HostedLyrebend lyrebend;
    ASSERT_TRUE (lyrebend.open() && lyrebend.start()) << lyrebend.client.error();
    InstrumentLoadGate::open();
    ASSERT_TRUE (lyrebend.waitUntilLoaded());

    const auto before = lyrebend.sustainedLevel();
    ASSERT_GT (before, 0.01);

    const auto finalVolume = juceParameterId ("finalVolume");
    const auto changed = lyrebend.play ({}, { { finalVolume, 0, GetParam().volume / 1000.0 } });
    const auto next = lyrebend.record (10);
    const auto expected = before * GetParam().volume;

    // The instrument glides over its first 64 samples; after that the block is at the new level.
    EXPECT_NEAR (peak (changed[0], 64), expected, expected * 0.01 + 1.0e-6) << "in the block the change came with";
    EXPECT_NEAR (peak (next), expected, expected * 0.01 + 1.0e-6) << "in the blocks after it";
}

INSTANTIATE_TEST_SUITE_P (Cases, EndToEndVolume, ::testing::Values (
    VolumeCase { "Mute", 0.0 }, VolumeCase { "Quarter", 0.25 }, VolumeCase { "Double", 2.0 }),
    [] (const auto& info) { return std::string (info.param.name); });

//==============================================================================
// When the saved state reaches the new instance.
enum class RestoreTime { beforePrepare, whileLoading, onceLoaded };

void PrintTo (RestoreTime t, std::ostream* os)
{
    *os << (t == RestoreTime::beforePrepare ? "before prepare" : t == RestoreTime::whileLoading ? "while loading" : "once loaded");
}

class EndToEndRestore : public EndToEnd, public ::testing::WithParamInterface<RestoreTime>
{
protected:
    // A held note, from its note on, after the instrument has gone quiet: what the program sounds like.
    static std::vector<float> fingerprint (HostedLyrebend& lyrebend)
    {
        lyrebend.play ({ { 0, true, 0, 57, 0.8f } });
        auto sound = lyrebend.record (20);
        lyrebend.play ({ { 0, false, 0, 57, 0.0f } });
        EXPECT_TRUE (lyrebend.playUntilSilent());
        return sound;
    }
};

TEST_P (EndToEndRestore, ANewInstanceGetsBackTheSavedProgramAndSetlist)
{
    constexpr int program = 3, setlist = 9;

    // A session: the instrument is sent to a program and setlist, then the host saves.
    HostedLyrebend session;
    ASSERT_TRUE (session.open() && session.start()) << session.client.error();
    InstrumentLoadGate::open();
    ASSERT_TRUE (session.waitUntilLoaded());
    const auto defaultSound = fingerprint (session);

    const auto bankSelect = session.controller (0);
    ASSERT_TRUE (bankSelect.has_value());
    session.play ({}, { { *bankSelect, 0, setlist / 128.0 } },
                  { { 0, 0, LegacyMidiEvent::programChange, std::int8_t (program), 0 } });
    const auto savedSound = fingerprint (session);
    ASSERT_NE (savedSound, defaultSound) << "the program change made no difference to hear";
    EXPECT_TRUE (programNamed (session.client, "Square")) << "the host's program is named after the instrument's";

    const auto saved = session.state();
    const auto savedRecord = instrumentRecord (saved);
    ASSERT_TRUE (savedRecord.has_value()) << "no instrument record in the saved state";
    EXPECT_EQ (savedRecord->program, float (program));
    EXPECT_EQ (savedRecord->setlist, float (setlist));

    // Another day: a new instance, its instrument held back until the test lets it load.
    InstrumentLoadGate::close();
    HostedLyrebend restored;
    ASSERT_TRUE (restored.open()) << restored.client.error();

    switch (GetParam())
    {
        case RestoreTime::beforePrepare:
            ASSERT_EQ (restored.client.setState (saved), resultOk);
            ASSERT_TRUE (restored.start());
            break;

        case RestoreTime::whileLoading:
            ASSERT_TRUE (restored.start());
            ASSERT_TRUE (silent (restored.play ({ { 0, true, 0, 60, 0.8f } }))) << "loaded already";
            ASSERT_EQ (restored.client.setState (saved), resultOk);
            ASSERT_TRUE (silent (restored.play ({ { 0, true, 0, 60, 0.8f } }))) << "loaded already";

            // Saved again before the instrument is there, the session loses nothing.
            {
                const auto pending = instrumentRecord (restored.state());
                ASSERT_TRUE (pending.has_value());
                EXPECT_EQ (pending->program, float (program));
                EXPECT_EQ (pending->setlist, float (setlist));
            }
            break;

        case RestoreTime::onceLoaded:
            ASSERT_TRUE (restored.start());
            break;
    }

    InstrumentLoadGate::open();
    ASSERT_TRUE (restored.waitUntilLoaded());

    if (GetParam() == RestoreTime::onceLoaded)
    {
        ASSERT_EQ (restored.client.setState (saved), resultOk);
    }

    // Read back from the instrument itself now, and heard.
    const auto record = instrumentRecord (restored.state());
    ASSERT_TRUE (record.has_value());
    EXPECT_EQ (record->program, float (program));
    EXPECT_EQ (record->setlist, float (setlist));
    EXPECT_EQ (fingerprint (restored), savedSound) << "the restored instance does not play the saved program";
    EXPECT_TRUE (programNamed (restored.client, "Square")) << "the restored program's name";
}

INSTANTIATE_TEST_SUITE_P (Cases, EndToEndRestore,
                          ::testing::Values (RestoreTime::beforePrepare, RestoreTime::whileLoading, RestoreTime::onceLoaded),
                          [] (const auto& info)
                          {
                              return info.param == RestoreTime::beforePrepare ? "BeforePrepare"
                                   : info.param == RestoreTime::whileLoading  ? "WhileLoading" : "OnceLoaded";
                          });
}

//==============================================================================
// What hosts do over a session's life, through the built bundle: new block sizes and sample
// rates once the instrument plays, deactivate and activate, a load that fails and the prepare
// that follows, and saves and restores while the instrument allocates.
namespace
{
class LifecycleHost
{
public:
    bool open() { return client.load (LYREBEND_VST3_BUNDLE) && client.instantiate(); }

    bool prepare (double rate, std::int32_t block)
    {
        currentRate = rate;
        currentBlock = block;
        return client.startProcessing (rate, block);
    }

    // One block of the current size; the left channel comes back.
    std::vector<float> play (const std::vector<NoteEvent>& notes = {})
    {
        const AudioChannels input (2, std::vector<float> (std::size_t (currentBlock), 0.0f));
        AudioChannels output (2, std::vector<float> (std::size_t (currentBlock), 0.5f));
        lastResult = client.process (input, output, currentBlock, notes);
        return output[0];
    }

    // At least `seconds` of consecutive blocks, left channel.
    std::vector<float> record (double seconds)
    {
        std::vector<float> out;
        while (double (out.size()) < seconds * currentRate)
        {
            const auto block = play();
            out.insert (out.end(), block.begin(), block.end());
        }
        return out;
    }

    bool playUntilSilent()
    {
        for (double played = 0.0; played < 10.0; played += double (currentBlock) / currentRate)
        {
            const auto block = play();
            if (std::all_of (block.begin(), block.end(), [] (float v) { return v == 0.0f; }))
                return true;
        }
        return false;
    }

    // Probe notes in real time until the instrument answers, then quiet again.
    bool waitUntilLoaded (std::chrono::seconds timeout = std::chrono::seconds (60))
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (peak (play ({ { 0, true, 0, 60, 0.8f } })) == 0.0)
        {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for (std::chrono::milliseconds (1));
        }
        play ({ { 0, false, 0, 60, 0.0f } });
        return playUntilSilent();
    }

    Vst3Client client;
    std::int32_t lastResult = resultOk;
    double currentRate = 0.0;
    std::int32_t currentBlock = 0;
};
}

struct Configuration
{
    double rate;
    std::int32_t block;
};

TEST_F (EndToEnd, EachNewBlockSizeAndSampleRatePlaysA4FromTheFirstBlockAfterPrepare)
{
    LifecycleHost host;
    ASSERT_TRUE (host.open() && host.prepare (48000.0, 256)) << host.client.error();
    InstrumentLoadGate::open();
    ASSERT_TRUE (host.waitUntilLoaded());

    // The last one repeats the one before: deactivate and activate with nothing changed.
    const Configuration configurations[] = { { 48000.0, 1024 }, { 44100.0, 1024 }, { 96000.0, 64 }, { 96000.0, 4096 }, { 96000.0, 4096 } };

    for (const auto& c : configurations)
    {
        SCOPED_TRACE (std::to_string (c.rate) + " Hz, " + std::to_string (c.block) + " frames");
        host.client.stopProcessing();
        ASSERT_TRUE (host.prepare (c.rate, c.block)) << host.client.error();

        const auto first = host.play ({ { 0, true, 0, 69, 0.8f } });
        ASSERT_EQ (host.lastResult, resultOk);
        EXPECT_GT (peak (first), 0.01) << "no sound on the first block after prepare";

        host.record (0.1);   // past the attack
        const auto measured = frequency (host.record (0.5), c.rate);
        EXPECT_NEAR (measured, 440.0, 440.0 * 0.01);
        std::printf ("[ pitch    ] %6.0f Hz, %4d frames: A4 at %.2f Hz\n", c.rate, c.block, measured);

        host.play ({ { 0, false, 0, 69, 0.0f } });
        EXPECT_TRUE (host.playUntilSilent());
    }
}

// A note sounds at the sample the host put it on, whatever the host's block size and rate: the
// onset is the same (within a sample) as at 32-frame blocks, where a note can be early by 31
// samples at most if it is sent at the start of its block.
TEST_F (EndToEnd, NotesStartAtTheirSampleAtEveryBlockSizeAndRate)
{
    LifecycleHost host;
    ASSERT_TRUE (host.open() && host.prepare (48000.0, 256)) << host.client.error();
    InstrumentLoadGate::open();
    ASSERT_TRUE (host.waitUntilLoaded());

    // Past two of the largest blocks, and in the middle of a block at every size.
    constexpr std::int64_t noteAt = 2 * 4096 + 1234;

    for (const double rate : { 44100.0, 48000.0, 96000.0 })
    {
        std::optional<std::int64_t> reference;

        for (const std::int32_t block : { 32, 64, 128, 256, 512, 1024, 2048, 4096 })
        {
            SCOPED_TRACE (std::to_string (rate) + " Hz, " + std::to_string (block) + " frames");
            host.client.stopProcessing();
            ASSERT_TRUE (host.prepare (rate, block)) << host.client.error();
            ASSERT_TRUE (host.playUntilSilent());

            // Blocks from here on count from sample 0; the note goes into the block that holds noteAt.
            std::optional<std::int64_t> onset;
            for (std::int64_t start = 0; start < noteAt + 2 * 4096 && ! onset; start += block)
            {
                std::vector<NoteEvent> notes;
                if (noteAt >= start && noteAt < start + block)
                    notes.push_back ({ std::int32_t (noteAt - start), true, 0, 69, 1.0f });

                const auto out = host.play (notes);
                for (std::size_t i = 0; i < out.size() && ! onset; ++i)
                    if (out[i] != 0.0f)
                        onset = start + std::int64_t (i);
            }

            ASSERT_TRUE (onset.has_value()) << "the note never sounded";
            if (! reference)
                reference = onset;

            const auto early = double (*onset - noteAt) / rate * 1000.0;
            std::printf ("[ onset    ] %6.0f Hz, %4d frames: %+.3f ms (%+lld samples) from the note's time\n",
                         rate, block, early, (long long) (*onset - noteAt));
            EXPECT_LE (std::llabs (*onset - *reference), 1) << "the onset moves with the block size";

            host.play ({ { 0, false, 0, 69, 0.0f } });
            ASSERT_TRUE (host.playUntilSilent());
        }
    }
}

// Once the instrument has loaded, the host's automation lanes read what the instrument calls its
// parameters, with their units; the host was told the titles changed, and nothing else about the
// parameters (IDs, order) moved.
TEST_F (EndToEnd, ParameterTitlesBecomeTheInstrumentsOnceItHasLoaded)
{
    HostedLyrebend lyrebend;
    ASSERT_TRUE (lyrebend.open() && lyrebend.start()) << lyrebend.client.error();
    const auto before = lyrebend.client.parameters();
    ASSERT_GT (before.size(), 20u);

    InstrumentLoadGate::open();
    ASSERT_TRUE (lyrebend.waitUntilLoaded());

    constexpr std::int32_t titlesChanged = 1 << 4;   // Vst::kParamTitlesChanged
    EXPECT_TRUE (waitForCondition ([&] { return (lyrebend.client.restartFlagsSeen() & titlesChanged) != 0; }));

    struct Named { std::size_t index; const char* title; const char* units; };
    for (const auto n : { Named { 16, "Filter Cutoff", "%" }, Named { 17, "Filter Resonance", "%" }, Named { 18, "Attack", "%" } })
    {
        EXPECT_NE (before[n.index].title, n.title) << "the table's name before the load";
        EXPECT_TRUE (waitForCondition ([&] { return lyrebend.client.parameters()[n.index].title == n.title; }))
            << n.index << ": " << lyrebend.client.parameters()[n.index].title;
        EXPECT_EQ (lyrebend.client.parameters()[n.index].units, n.units) << n.index;
    }

    const auto after = lyrebend.client.parameters();
    ASSERT_EQ (after.size(), before.size());
    for (std::size_t i = 0; i < after.size(); ++i)
        EXPECT_EQ (after[i].id, before[i].id) << i;

    // The one program takes the name of the instrument's: program 0 plays a sine.
    EXPECT_TRUE (programNamed (lyrebend.client, "Sine"));
}

// An instrument that reports a latency: the host hears of it (a restart with kLatencyChanged) and
// reads it in samples of its rate, again after a prepare at another rate.
TEST_F (EndToEnd, TheInstrumentsLatencyReachesTheHost)
{
    ::setenv (lyrebend::reference::latencyVariable, "5", 1);
    LifecycleHost host;
    const bool opened = host.open() && host.prepare (48000.0, 256);
    InstrumentLoadGate::open();
    const bool loaded = opened && host.waitUntilLoaded();
    ::unsetenv (lyrebend::reference::latencyVariable);
    ASSERT_TRUE (opened) << host.client.error();
    ASSERT_TRUE (loaded);

    constexpr std::int32_t latencyChanged = 1 << 3;   // Vst::kLatencyChanged
    EXPECT_TRUE (waitForCondition ([&] { return host.client.latencySamples() == 240; })) << host.client.latencySamples();
    EXPECT_NE (host.client.restartFlagsSeen() & latencyChanged, 0);

    host.client.stopProcessing();
    ASSERT_TRUE (host.prepare (96000.0, 256));
    EXPECT_TRUE (waitForCondition ([&] { return host.client.latencySamples() == 480; })) << host.client.latencySamples();
}

// The instrument changes one of its own controls (its volume, from MIDI channel volume): the
// host's "Preset Final Volume" follows, told as an edit the host records, the saved state keeps
// it, and nothing sends it back and forth.
TEST_F (EndToEnd, AControlTheInstrumentMovesItselfIsFollowedByItsHostParameter)
{
    HostedLyrebend lyrebend;
    ASSERT_TRUE (lyrebend.open()) << lyrebend.client.error();
    ASSERT_TRUE (lyrebend.start()) << lyrebend.client.error();
    InstrumentLoadGate::open();
    ASSERT_TRUE (lyrebend.waitUntilLoaded());

    const auto finalVolume = juceParameterId ("finalVolume");
    const auto channelVolume = lyrebend.controller (7);
    ASSERT_TRUE (channelVolume.has_value());
    lyrebend.play ({}, { { *channelVolume, 0, 50.0 / 127.0 } });   // CC 7 = 50: the instrument's volume 0.5

    const auto followed = [&] { lyrebend.play(); return std::abs (lyrebend.client.parameterValue (finalVolume) - 0.5 / 1000.0) < 1.0e-6; };
    ASSERT_TRUE (waitForCondition (followed)) << lyrebend.client.parameterValue (finalVolume) * 1000.0;

    const auto edits = lyrebend.client.parameterEdits();
    std::string kinds;
    for (const auto& e : edits)
        if (e.id == finalVolume)
            kinds += e.kind;
    EXPECT_EQ (kinds, "bpe") << "one gesture, begun, performed and ended";

    // Still there a while later: no echo loop, no snapping back.
    for (int i = 0; i < blocksPerSecond / 2; ++i)
        lyrebend.play();
    EXPECT_NEAR (lyrebend.client.parameterValue (finalVolume), 0.5 / 1000.0, 1.0e-6);
    EXPECT_EQ (lyrebend.client.parameterEdits().size(), edits.size());

    // The saved session keeps it, among the host parameters of its record.
    const auto saved = savedHostParameter (lyrebend.state(), "finalVolume");
    ASSERT_TRUE (saved.has_value());
    EXPECT_FLOAT_EQ (*saved, 0.5f);
}

// The instrument moves its volume from MIDI channel volume in one block (once, or 5,000 times as a
// learnt controller swept fast), and the host's automation sets it in the next: the host's is
// the newer move, and both sides end there. The instrument's side is heard in its output level.
struct NewerHostMoveCase
{
    const char* name;
    int instrumentMoves;   // CC 7 values in the first block, rising to 80 (the volume 0.8)
};

void PrintTo (const NewerHostMoveCase& c, std::ostream* os) { *os << c.name; }

class EndToEndNewerHostMove : public EndToEnd, public ::testing::WithParamInterface<NewerHostMoveCase> {};

TEST_P (EndToEndNewerHostMove, BothSidesEndAtTheHostsMoveInTheNextBlock)
{
    HostedLyrebend lyrebend;
    ASSERT_TRUE (lyrebend.open() && lyrebend.start()) << lyrebend.client.error();
    InstrumentLoadGate::open();
    ASSERT_TRUE (lyrebend.waitUntilLoaded());

    const auto finalVolume = juceParameterId ("finalVolume");
    const auto channelVolume = lyrebend.controller (7);
    ASSERT_TRUE (channelVolume.has_value());

    const auto unity = lyrebend.sustainedLevel();   // at the volume 1
    ASSERT_GT (unity, 0.01);

    std::vector<ParameterPoint> sweep;
    const int moves = GetParam().instrumentMoves;
    for (int i = 0; i < moves; ++i)
    {
        const int cc = moves == 1 ? 80 : 20 + (60 * i) / (moves - 1);
        sweep.push_back ({ *channelVolume, std::int32_t ((std::int64_t) i * blockSize / moves), cc / 127.0 });
    }
    lyrebend.play ({}, sweep);
    lyrebend.play ({}, { { finalVolume, 0, 0.25 / 1000.0 } });
    ASSERT_EQ (lyrebend.client.setParameterValue (finalVolume, 0.25 / 1000.0), resultOk);

    // The follow and the controller's view of the value run on the message thread: a second of
    // playing in real time, and everything has been told.
    for (int i = 0; i < blocksPerSecond; ++i)
    {
        lyrebend.play();
        std::this_thread::sleep_for (std::chrono::milliseconds (10));
    }
    const auto hostVolume = lyrebend.client.parameterValue (finalVolume) * 1000.0;
    const auto instrumentVolume = peak (lyrebend.record (10)) / unity;
    std::printf ("[ volume   ] %s: host %.4f, instrument %.4f\n", GetParam().name, hostVolume, instrumentVolume);

    EXPECT_NEAR (hostVolume, 0.25, 1.0e-4);
    EXPECT_NEAR (instrumentVolume, 0.25, 0.25 * 0.01);
}

INSTANTIATE_TEST_SUITE_P (Cases, EndToEndNewerHostMove, ::testing::Values (
    NewerHostMoveCase { "OneInstrumentMove", 1 }, NewerHostMoveCase { "FiveThousandInstrumentMoves", 5000 }),
    [] (const auto& info) { return std::string (info.param.name); });

TEST_F (EndToEnd, AFailedLoadIsRetriedByThePrepareAfterIt)
{
    char folder[] = "/tmp/lyrebend-fail-XXXXXX";
    ASSERT_NE (::mkdtemp (folder), nullptr);
    const std::string failFile = std::string (folder) + "/fail";
    std::ofstream (failFile) << "fail\n";
    ::setenv (lyrebend::reference::failNextLoadVariable, failFile.c_str(), 1);

    LifecycleHost host;
    ASSERT_TRUE (host.open() && host.prepare (48000.0, 256)) << host.client.error();
    InstrumentLoadGate::open();

    // The module removes the file as it fails the load.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (30);
    while (::access (failFile.c_str(), F_OK) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for (std::chrono::milliseconds (2));
    ::unsetenv (lyrebend::reference::failNextLoadVariable);
    ::rmdir (folder);

    EXPECT_EQ (peak (host.play ({ { 0, true, 0, 60, 0.8f } })), 0.0) << "sound from a load that failed";

    // As a user does: stop and start again, with the same settings, until it plays (the first
    // prepare may still find the failure on its way back from the platform).
    bool loaded = false;
    for (int attempt = 0; attempt < 20 && ! loaded; ++attempt)
    {
        host.client.stopProcessing();
        ASSERT_TRUE (host.prepare (48000.0, 256));
        loaded = host.waitUntilLoaded (std::chrono::seconds (3));
    }
    EXPECT_TRUE (loaded) << "the prepare after a failed load did not load the instrument";
}

// The instrument takes long to allocate its render resources. Meanwhile the host keeps its audio
// thread running and saves and restores the session: no record is lost, and the longest block is
// reported (a figure to read, not a limit: machines are shared).
TEST_F (EndToEnd, SavesAndRestoresWhileTheInstrumentAllocatesKeepTheRecord)
{
    constexpr int program = 6, setlist = 2;
    ::setenv (lyrebend::reference::allocateTimeVariable, "400", 1);

    LifecycleHost donor;
    ASSERT_TRUE (donor.open() && donor.prepare (48000.0, 256)) << donor.client.error();
    InstrumentLoadGate::open();
    ASSERT_TRUE (donor.waitUntilLoaded());
    const auto bankSelect = donor.client.midiControllerParameter (0, 0);
    ASSERT_TRUE (bankSelect.has_value());
    {
        const AudioChannels input (2, std::vector<float> (256, 0.0f));
        AudioChannels output (2, std::vector<float> (256, 0.0f));
        donor.client.process (input, output, 256, {}, { { *bankSelect, 0, setlist / 128.0 } },
                              { { 0, 0, LegacyMidiEvent::programChange, std::int8_t (program), 0 } });
    }
    std::vector<std::uint8_t> saved;
    ASSERT_EQ (donor.client.getState (saved), resultOk);

    InstrumentLoadGate::close();
    LifecycleHost host;
    ASSERT_TRUE (host.open() && host.prepare (48000.0, 256)) << host.client.error();

    std::atomic<bool> stop { false };
    std::atomic<long long> longestNs { 0 };
    std::thread audio ([&]
    {
        const AudioChannels input (2, std::vector<float> (256, 0.0f));
        AudioChannels output (2, std::vector<float> (256, 0.0f));
        while (! stop)
        {
            const auto started = std::chrono::steady_clock::now();
            host.client.process (input, output, 256);
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds> (std::chrono::steady_clock::now() - started).count();
            longestNs = std::max<long long> (longestNs.load(), ns);
            std::this_thread::sleep_for (std::chrono::microseconds (500));
        }
    });

    InstrumentLoadGate::open();
    // Saves and restores all through the load and its 400 ms allocation.
    std::vector<std::uint8_t> again;
    for (int i = 0; i < 40; ++i)
    {
        EXPECT_EQ (host.client.setState (saved), resultOk);
        again.clear();
        EXPECT_EQ (host.client.getState (again), resultOk);
        const auto record = instrumentRecord (again);
        ASSERT_TRUE (record.has_value()) << "save " << i << " lost the record";
        EXPECT_EQ (record->program, float (program)) << "save " << i;
        std::this_thread::sleep_for (std::chrono::milliseconds (20));
    }

    stop = true;
    audio.join();
    ::unsetenv (lyrebend::reference::allocateTimeVariable);
    std::printf ("[ measure  ] longest process() call while saving and restoring through a 400 ms allocation: %.3f ms\n",
                 double (longestNs.load()) / 1.0e6);

    ASSERT_TRUE (host.waitUntilLoaded());
    const auto record = instrumentRecord ([&] { std::vector<std::uint8_t> b; host.client.getState (b); return b; }());
    ASSERT_TRUE (record.has_value());
    EXPECT_EQ (record->program, float (program));
    EXPECT_EQ (record->setlist, float (setlist));
}

//==============================================================================
// A host that quits (releases the plug-in, unloads the bundle, exits) while the instrument's
// instantiation never returns: it quits all the same, after a few seconds at most. The host is a
// child process running this very test in its other role; the instrument's load is held at a
// gate that never opens (the reference instrument gives up on it only after two minutes).
namespace
{
constexpr const char* quittingHostVariable = "LYREBEND_E2E_QUITTING_HOST";

[[noreturn]] void runQuittingHost()
{
    {
        Vst3Client client;
        if (! client.load (LYREBEND_VST3_BUNDLE) || ! client.instantiate() || ! client.startProcessing (sampleRate, blockSize))
            std::_Exit (3);

        // The load is under way and held at the gate.
        const AudioChannels input (2, std::vector<float> (blockSize, 0.0f));
        AudioChannels output (2, std::vector<float> (blockSize, 0.0f));
        client.process (input, output, blockSize);
        std::this_thread::sleep_for (std::chrono::milliseconds (300));

        client.releaseInstance();
        client.unload();
    }
    std::exit (0);   // the bundle's and this program's teardown, as a host's exit runs them
}
}

TEST (EndToEndQuit, AHostQuitsWhileTheInstrumentsInstantiationNeverReturns)
{
    if (std::getenv (quittingHostVariable) != nullptr)
        runQuittingHost();

    const std::string self = std::filesystem::read_symlink ("/proc/self/exe").string();
    const std::string filter = "--gtest_filter=EndToEndQuit.AHostQuitsWhileTheInstrumentsInstantiationNeverReturns";
    std::vector<std::string> environment;
    for (char** e = environ; *e != nullptr; ++e)
        environment.emplace_back (*e);
    environment.push_back (std::string (quittingHostVariable) + "=1");

    std::vector<char*> argv { const_cast<char*> (self.c_str()), const_cast<char*> (filter.c_str()), nullptr };
    std::vector<char*> envp;
    for (auto& entry : environment)
        envp.push_back (entry.data());
    envp.push_back (nullptr);

    pid_t child = 0;
    ASSERT_EQ (::posix_spawn (&child, self.c_str(), nullptr, nullptr, argv.data(), envp.data()), 0);

    const auto started = std::chrono::steady_clock::now();
    int status = 0;
    bool ended = false;
    while (std::chrono::steady_clock::now() - started < std::chrono::seconds (60))
    {
        if (::waitpid (child, &status, WNOHANG) == child)
        {
            ended = true;
            break;
        }
        std::this_thread::sleep_for (std::chrono::milliseconds (20));
    }

    if (! ended)
    {
        ::kill (child, SIGKILL);
        ::waitpid (child, &status, 0);
    }

    const auto seconds = std::chrono::duration<double> (std::chrono::steady_clock::now() - started).count();
    std::cout << "[ measured ] the quitting host ended after " << seconds << " s" << std::endl;
    ASSERT_TRUE (ended) << "the host hung on quitting";
    EXPECT_TRUE (WIFEXITED (status)) << "the host died of signal " << (WIFSIGNALED (status) ? WTERMSIG (status) : 0);
    EXPECT_EQ (WIFEXITED (status) ? WEXITSTATUS (status) : -1, 0);
}
