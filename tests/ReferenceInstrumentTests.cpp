// The reference instrument, as a host meets it: found in its module under the instrument's
// description, made through the module's create function, then driven through its render and
// schedule-MIDI blocks and its parameters. What it plays is judged by ear, in numbers: silence,
// pitch, waveform, level.
#include "ComponentModules.h"
#include "ReferenceInstrument.h"
#include "ReferenceView.h"

#include "bridge/LyrebendAULoader.h"
#include "fixtures/FakeInstrument.h"
#include "fixtures/FakeModuleHost.h"

#include <gtest/gtest.h>

#include <cairo.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <numeric>

#ifndef LYREBEND_AUDIO_COMPONENTS_DIR
 #error "LYREBEND_AUDIO_COMPONENTS_DIR must name the folder of the built reference instrument"
#endif

namespace
{
namespace reference = lyrebend::reference;

// Units here are made at once; the load time is for hosts' loading screens.
class InstantLoad : public ::testing::Environment
{
public:
    void SetUp() override
    {
        ::setenv (reference::loadTimeVariable, "0", 1);
        ::unsetenv (reference::loadGateVariable);
    }
};

[[maybe_unused]] const auto* const instantLoad = ::testing::AddGlobalTestEnvironment (new InstantLoad());

using lyrebend::test::FakeModuleHost;

// Its main queue is the fake host's, which the tests run by hand.
const platform::ModuleComponent* referenceComponent()
{
    static const auto search = platform::ComponentModules::search ({ LYREBEND_AUDIO_COMPONENTS_DIR }, FakeModuleHost::instance().table());
    const auto wanted = lyrebend::instrumentComponentDescription();

    for (const auto& c : search.components)
        if (c.description.componentSubType == wanted.componentSubType && c.description.componentManufacturer == wanted.componentManufacturer)
            return &c;
    return nullptr;
}

AudioStreamBasicDescription floatFormat (double sampleRate, UInt32 channels, bool interleaved, UInt32 bits = 32)
{
    AudioStreamBasicDescription asbd {};
    asbd.mSampleRate = sampleRate;
    asbd.mFormatID = kAudioFormatLinearPCM;
    asbd.mFormatFlags = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked | (interleaved ? 0 : kAudioFormatFlagIsNonInterleaved);
    asbd.mBytesPerFrame = asbd.mBytesPerPacket = (bits / 8) * (interleaved ? channels : 1);
    asbd.mFramesPerPacket = 1;
    asbd.mChannelsPerFrame = channels;
    asbd.mBitsPerChannel = bits;
    return asbd;
}

// One instrument, configured as the loader configures it, and what it has played so far.
class Instrument
{
public:
    explicit Instrument (double sampleRate = 48000.0, AUAudioFrameCount maxFrames = 4800, UInt32 channels = 2)
        : rate (sampleRate), list (static_cast<AudioBufferList*> (std::calloc (1, audioBufferListSize (channels))), &std::free)
    {
        const auto* component = referenceComponent();
        if (component == nullptr)
            return;

        unit = component->factory (lyrebend::instrumentComponentDescription(), nullptr);
        if (unit == nullptr)
            return;

        unit->setMaximumFramesToRender (maxFrames);
        const auto format = floatFormat (sampleRate, channels, false);
        unit->outputBusses()[0]->setFormat (AVAudioFormat::initWithStreamDescription (&format), nullptr);
        // As a host must: the blocks before the allocation.
        render = unit->renderBlock();
        schedule = unit->scheduleMIDIEventBlock();
        allocated = unit->allocateRenderResourcesAndReturnError (nullptr);

        list->mNumberBuffers = channels;
        samples.assign (channels, std::vector<float> (maxFrames));
    }

    bool ready() const { return unit != nullptr && allocated && render && schedule; }

    void midi (std::initializer_list<UInt8> bytes, AUEventSampleTime time = AUEventSampleTimeImmediate)
    {
        const std::vector<UInt8> message (bytes);
        schedule (time, 0, NSInteger (message.size()), message.data());
    }

    // Renders the next frames into the instrument's own buffers: nothing allocated here.
    AUAudioUnitStatus renderNext (UInt32 frames)
    {
        for (UInt32 c = 0; c < list->mNumberBuffers; ++c)
        {
            std::fill (samples[c].begin(), samples[c].end(), -2.0f);   // anything left unwritten shows
            list->mBuffers[c] = { 1, UInt32 (samples[c].size() * sizeof (float)), samples[c].data() };
        }

        AudioTimeStamp timestamp {};
        timestamp.mSampleTime = Float64 (sampleTime);
        timestamp.mFlags = kAudioTimeStampSampleTimeValid;
        AudioUnitRenderActionFlags flags = 0;
        sampleTime += frames;
        return render (&flags, &timestamp, frames, 0, list.get(), nullptr);
    }

    // The next frames, one vector per channel.
    std::vector<std::vector<float>> play (UInt32 frames, AUAudioUnitStatus* status = nullptr)
    {
        const auto result = renderNext (frames);
        if (status != nullptr)
            *status = result;

        std::vector<std::vector<float>> out;
        for (const auto& channel : samples)
            out.emplace_back (channel.begin(), channel.begin() + std::min<std::ptrdiff_t> (frames, std::ptrdiff_t (channel.size())));
        return out;
    }

    // Frames of one channel, rendered in blocks of the given size.
    std::vector<float> record (UInt32 frames, int channel = 0, UInt32 blockSize = 480)
    {
        std::vector<float> out;
        while (out.size() < frames)
        {
            const auto block = play (std::min<UInt32> (blockSize, UInt32 (frames - out.size())));
            out.insert (out.end(), block[(size_t) channel].begin(), block[(size_t) channel].end());
        }
        return out;
    }

    AUParameter& parameter (AUParameterAddress address) { return *unit->parameterTree()->parameterWithAddress (address); }

    double rate;
    std::shared_ptr<AUAudioUnit> unit;
    SInt64 sampleTime = 1000;   // not zero: times are absolute
    AURenderBlock render;
    AUScheduleMIDIEventBlock schedule;

private:
    bool allocated = false;
    std::unique_ptr<AudioBufferList, decltype (&std::free)> list;
    std::vector<std::vector<float>> samples;
};

bool allZero (const std::vector<float>& samples)
{
    return std::all_of (samples.begin(), samples.end(), [] (float s) { return s == 0.0f; });
}

double rms (const std::vector<float>& samples)
{
    const double sum = std::accumulate (samples.begin(), samples.end(), 0.0, [] (double a, float s) { return a + double (s) * s; });
    return samples.empty() ? 0.0 : std::sqrt (sum / double (samples.size()));
}

double peak (const std::vector<float>& samples)
{
    double p = 0.0;
    for (auto s : samples)
        p = std::max (p, double (std::abs (s)));
    return p;
}

// From the rising zero crossings, interpolated between samples.
double frequency (const std::vector<float>& samples, double sampleRate)
{
    double first = -1.0, last = -1.0;
    int crossings = 0;

    for (std::size_t i = 1; i < samples.size(); ++i)
    {
        if (samples[i - 1] < 0.0f && samples[i] >= 0.0f)
        {
            const double at = double (i - 1) + samples[i - 1] / double (samples[i - 1] - samples[i]);
            if (first < 0.0)
                first = at;
            last = at;
            ++crossings;
        }
    }

    return crossings > 1 ? (crossings - 1) * sampleRate / (last - first) : 0.0;
}

double midiNoteHz (double note) { return 440.0 * std::pow (2.0, (note - 69.0) / 12.0); }

// Plays until every voice has finished; false when it never went quiet.
bool playUntilSilent (Instrument& instrument, int maxBlocks = 1000)
{
    for (int i = 0; i < maxBlocks; ++i)
    {
        const auto block = instrument.play (480);
        if (allZero (block[0]) && allZero (block[1]))
            return true;
    }
    return false;
}

class ReferenceInstrumentTest : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_NE (referenceComponent(), nullptr) << "no reference instrument in " LYREBEND_AUDIO_COMPONENTS_DIR; }
};

//==============================================================================
TEST_F (ReferenceInstrumentTest, IsInstalledUnderTheInstrumentsDescriptionAsATestInstrument)
{
    const auto& c = *referenceComponent();
    const auto wanted = lyrebend::instrumentComponentDescription();

    EXPECT_EQ (c.description.componentType, wanted.componentType);
    EXPECT_EQ (c.description.componentSubType, wanted.componentSubType);
    EXPECT_EQ (c.description.componentManufacturer, wanted.componentManufacturer);
    EXPECT_EQ (c.description.componentFlags, wanted.componentFlags);
    EXPECT_EQ (c.name, "Quillet: Lyrebend Reference Instrument (test and demo)");
    EXPECT_EQ (c.version, 0x00010000u);
    EXPECT_EQ (c.modulePath, NSString (LYREBEND_AUDIO_COMPONENTS_DIR) + "/lyrebend-reference-instrument.so");
}

TEST_F (ReferenceInstrumentTest, OffersEveryAddressTheBridgeWrites)
{
    Instrument instrument;
    ASSERT_TRUE (instrument.ready());

    const auto& all = instrument.unit->parameterTree()->allParameters();
    ASSERT_EQ (all.size(), 143u);
    for (AUParameterAddress a = 0; a <= 142; ++a)
        EXPECT_EQ (all[a]->address(), a);

    struct Expected { AUParameterAddress address; AUValue min, max, initial; };
    for (const auto& e : { Expected { lyrebend::programAddress, 0, 127, 0 }, Expected { lyrebend::setlistAddress, 0, 127, 0 },
                           Expected { 5, 0, 1000, 1 }, Expected { lyrebend::restoreMarkerAddress, 0, 1, 0 },
                           Expected { 142, 0, 100, 0 } })
    {
        SCOPED_TRACE (e.address);
        const auto& p = instrument.parameter (e.address);
        EXPECT_EQ (p.minValue(), e.min);
        EXPECT_EQ (p.maxValue(), e.max);
        EXPECT_EQ (p.value(), e.initial);
    }
}

// Its values as a real instrument writes them: modes by name, the volume as a gain, percentages
// whole; what it has no text of its own for, as the platform writes numbers.
TEST_F (ReferenceInstrumentTest, WritesItsValuesAsText)
{
    Instrument instrument;
    ASSERT_TRUE (instrument.ready());

    struct Case { AUParameterAddress address; AUValue value; const char* text; };
    for (const auto& c : { Case { 3, 0.0f, "Mono" }, Case { 3, 2.0f, "Poly" }, Case { 4, 1.0f, "Guitar" },
                           Case { 5, 1.0f, "+0.0 dB" }, Case { 5, 0.5f, "-6.0 dB" }, Case { 5, 0.0f, "-inf dB" },
                           Case { 15, 42.4f, "42" }, Case { 142, 99.6f, "100" }, Case { 0, 7.0f, "7" } })
    {
        EXPECT_EQ (instrument.parameter (c.address).stringFromValue (&c.value), c.text) << c.address << " at " << c.value;
    }

    // Without a value: the current one.
    EXPECT_EQ (instrument.parameter (3).stringFromValue (nullptr), "Off");
}

TEST_F (ReferenceInstrumentTest, IsSilentUntilANoteAndSilentAgainOnceItHasBeenReleased)
{
    Instrument instrument;
    ASSERT_TRUE (instrument.ready());

    for (int i = 0; i < 10; ++i)
    {
        const auto block = instrument.play (480);
        ASSERT_TRUE (allZero (block[0]) && allZero (block[1])) << "block " << i;
    }

    instrument.midi ({ 0x90, 60, 100 });
    const auto sounding = instrument.play (480);
    EXPECT_GT (peak (sounding[0]), 0.01);
    EXPECT_GT (peak (sounding[1]), 0.01);

    instrument.midi ({ 0x80, 60, 0 });
    EXPECT_TRUE (playUntilSilent (instrument));
    EXPECT_TRUE (allZero (instrument.play (480)[0]));
}

//==============================================================================
struct PitchCase
{
    const char* name;
    double sampleRate;
    UInt8 note;
    int bend;          // 14 bits, 8192 at rest
    double expectedSemitones;
};

void PrintTo (const PitchCase& c, std::ostream* os) { *os << c.name; }

class ReferenceInstrumentPitch : public ReferenceInstrumentTest, public ::testing::WithParamInterface<PitchCase> {};

TEST_P (ReferenceInstrumentPitch, PlaysTheNoteAtTheSampleRateOfItsOutputFormat)
{
    const auto& c = GetParam();
    Instrument instrument (c.sampleRate);
    ASSERT_TRUE (instrument.ready());

    instrument.midi ({ 0xe0, UInt8 (c.bend & 0x7f), UInt8 (c.bend >> 7) });
    instrument.midi ({ 0x90, c.note, 100 });
    instrument.record (UInt32 (0.05 * c.sampleRate));   // past the attack

    const auto measured = frequency (instrument.record (UInt32 (0.5 * c.sampleRate)), c.sampleRate);
    EXPECT_NEAR (measured, midiNoteHz (c.expectedSemitones), midiNoteHz (c.expectedSemitones) * 0.002);
}

INSTANTIATE_TEST_SUITE_P (Cases, ReferenceInstrumentPitch, ::testing::Values (
    PitchCase { "A4At44100", 44100.0, 69, 8192, 69.0 },
    PitchCase { "MiddleCAt48000", 48000.0, 60, 8192, 60.0 },
    PitchCase { "A5At96000", 96000.0, 81, 8192, 81.0 },
    PitchCase { "BentFullyUpIsAWholeToneHigher", 48000.0, 69, 16383, 69.0 + 2.0 * 8191.0 / 8192.0 },
    PitchCase { "BentFullyDownIsAWholeToneLower", 48000.0, 69, 0, 67.0 }),
    [] (const auto& info) { return std::string (info.param.name); });

TEST_F (ReferenceInstrumentTest, PitchBendMovesANoteThatIsAlreadySounding)
{
    Instrument instrument;
    ASSERT_TRUE (instrument.ready());

    instrument.midi ({ 0x90, 69, 100 });
    instrument.record (4800);
    instrument.midi ({ 0xe0, 0x00, 0x60 });   // 12288: half way up
    instrument.record (480);

    EXPECT_NEAR (frequency (instrument.record (24000), 48000.0), midiNoteHz (70.0), 0.5);
}

//==============================================================================
TEST_F (ReferenceInstrumentTest, SustainPedalHoldsReleasedNotesUntilItIsLifted)
{
    Instrument instrument;
    ASSERT_TRUE (instrument.ready());

    // 440 Hz: 4800 samples are whole periods, so their level is the tone's.
    instrument.midi ({ 0xb0, 64, 127 });
    instrument.midi ({ 0x90, 69, 100 });
    instrument.record (48000);   // into the sustain
    instrument.midi ({ 0x80, 69, 0 });
    const auto level = rms (instrument.record (4800));
    EXPECT_GT (level, 0.01);

    // A second of pedal: the note is at its sustain level still.
    instrument.record (48000);
    EXPECT_NEAR (rms (instrument.record (4800)), level, level * 1.0e-3);

    instrument.midi ({ 0xb0, 64, 0 });
    EXPECT_TRUE (playUntilSilent (instrument, 200));
}

TEST_F (ReferenceInstrumentTest, WithoutThePedalANoteOffReleasesTheNote)
{
    Instrument instrument;
    ASSERT_TRUE (instrument.ready());

    for (const auto& off : { std::vector<UInt8> { 0x80, 64, 0 }, std::vector<UInt8> { 0x90, 64, 0 },
                             std::vector<UInt8> { 0xb0, 123, 0 }, std::vector<UInt8> { 0xb0, 120, 0 } })
    {
        SCOPED_TRACE (int (off[0]));
        instrument.midi ({ 0x90, 64, 100 });
        instrument.record (4800);
        instrument.schedule (AUEventSampleTimeImmediate, 0, NSInteger (off.size()), off.data());
        EXPECT_TRUE (playUntilSilent (instrument, 200));
    }
}

//==============================================================================
struct WaveformCase
{
    const char* name;
    UInt8 program;
    double crestFactor;       // peak over RMS of the steady tone
    double secondHarmonic;    // its level against the fundamental's
};

// The level of one frequency in a stretch of whole periods.
double levelAt (const std::vector<float>& samples, double hz, double sampleRate)
{
    double re = 0.0, im = 0.0;
    for (std::size_t n = 0; n < samples.size(); ++n)
    {
        const double angle = 6.283185307179586 * hz * double (n) / sampleRate;
        re += samples[n] * std::cos (angle);
        im -= samples[n] * std::sin (angle);
    }
    return std::hypot (re, im);
}

void PrintTo (const WaveformCase& c, std::ostream* os) { *os << c.name; }

class ReferenceInstrumentWaveform : public ReferenceInstrumentTest, public ::testing::WithParamInterface<WaveformCase> {};

TEST_P (ReferenceInstrumentWaveform, ProgramChangeSetsTheProgramWhichPicksTheWaveform)
{
    const auto& c = GetParam();
    Instrument instrument;
    ASSERT_TRUE (instrument.ready());

    instrument.midi ({ 0xc0, c.program });
    instrument.midi ({ 0x90, 57, 100 });   // 220 Hz: long periods keep the band-limiting small
    instrument.record (48000);             // a steady level: into the sustain

    EXPECT_EQ (instrument.parameter (lyrebend::programAddress).value(), AUValue (c.program));
    const auto tone = instrument.record (9600);   // 44 whole periods
    EXPECT_NEAR (peak (tone) / rms (tone), c.crestFactor, 0.05);
    EXPECT_NEAR (levelAt (tone, 440.0, 48000.0) / levelAt (tone, 220.0, 48000.0), c.secondHarmonic, 0.02);
}

INSTANTIATE_TEST_SUITE_P (Cases, ReferenceInstrumentWaveform, ::testing::Values (
    WaveformCase { "Program0IsASine", 0, std::sqrt (2.0), 0.0 },
    WaveformCase { "Program1IsATriangle", 1, std::sqrt (3.0), 0.0 },
    WaveformCase { "Program2IsASaw", 2, std::sqrt (3.0), 0.5 },
    WaveformCase { "Program3IsASquare", 3, 1.0, 0.0 },
    WaveformCase { "Program7IsASquareToo", 7, 1.0, 0.0 }),
    [] (const auto& info) { return std::string (info.param.name); });

// Its current preset is the program it plays, named as a real instrument names its presets; a host
// selecting a preset selects that program.
TEST_F (ReferenceInstrumentTest, ItsCurrentPresetIsTheProgramItPlays)
{
    Instrument instrument;
    ASSERT_TRUE (instrument.ready());

    struct Case { UInt8 program; const char* name; };
    for (const auto& c : { Case { 0, "Sine" }, Case { 1, "Triangle" }, Case { 2, "Saw" }, Case { 3, "Square" },
                           Case { 4, "Pulse" }, Case { 7, "Square" }, Case { 0, "Sine" } })
    {
        instrument.midi ({ 0xc0, c.program });
        instrument.play (64);
        const auto preset = instrument.unit->currentPreset();
        ASSERT_NE (preset, nullptr) << int (c.program);
        EXPECT_EQ (preset->number(), NSInteger (c.program));
        EXPECT_EQ (preset->name(), c.name) << int (c.program);
    }

    auto chosen = std::make_shared<AUAudioUnitPreset>();
    chosen->setNumber (2);
    instrument.unit->setCurrentPreset (chosen);
    EXPECT_EQ (instrument.parameter (lyrebend::programAddress).value(), 2.0f);
    EXPECT_EQ (instrument.unit->currentPreset()->name(), "Saw");
}

TEST_F (ReferenceInstrumentTest, BankSelectSetsTheSetlist)
{
    Instrument instrument;
    ASSERT_TRUE (instrument.ready());

    instrument.midi ({ 0xb0, 0, 9 });
    instrument.play (64);
    EXPECT_EQ (instrument.parameter (lyrebend::setlistAddress).value(), 9.0f);
}

TEST_F (ReferenceInstrumentTest, ARestoreEndsWithTheMarkerBackAtRest)
{
    Instrument instrument;
    ASSERT_TRUE (instrument.ready());

    // As the loader restores: the marker, then setlist and program.
    instrument.parameter (lyrebend::restoreMarkerAddress).setValue (lyrebend::restoreMarker);
    instrument.parameter (lyrebend::setlistAddress).setValue (7.0f);
    EXPECT_EQ (instrument.parameter (lyrebend::restoreMarkerAddress).value(), lyrebend::restoreMarker) << "not complete yet";
    instrument.parameter (lyrebend::programAddress).setValue (3.0f);

    EXPECT_EQ (instrument.parameter (lyrebend::restoreMarkerAddress).value(), 0.0f);
    EXPECT_EQ (instrument.parameter (lyrebend::setlistAddress).value(), 7.0f);
    EXPECT_EQ (instrument.parameter (lyrebend::programAddress).value(), 3.0f);
}

// As a real instrument's programs: every one but 0 carries a volume and the first user
// parameters, whoever sets the program (MIDI, a record, the view), and observers hear them as the
// instrument's own changes.
TEST_F (ReferenceInstrumentTest, EveryProgramButTheFirstLoadsItsPreset)
{
    struct Case { const char* how; int program; AUValue volume; std::array<AUValue, 4> user; bool byMidi; };
    const Case cases[] = {
        { "program change 2", 2, 0.75f, { 21, 22, 23, 24 }, true },
        { "a record's program 5", 5, 0.5f, { 51, 52, 53, 54 }, false },
        { "program change 0: no preset", 0, 0.3f, { 9, 9, 9, 9 }, true },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.how);
        Instrument instrument;
        ASSERT_TRUE (instrument.ready());
        instrument.parameter (reference::volumeAddress).setValue (0.3f);
        for (AUParameterAddress a = 0; a < 4; ++a)
            instrument.parameter (reference::firstUserAddress + a).setValue (9.0f);

        std::vector<std::pair<AUParameterAddress, AUValue>> heard;
        std::mutex heardLock;
        auto* tree = instrument.unit->parameterTree();
        const auto token = tree->tokenByAddingParameterAutomationObserver ([&] (NSInteger count, const AUParameterAutomationEvent* events)
        {
            const std::lock_guard<std::mutex> guard (heardLock);
            for (NSInteger i = 0; i < count; ++i)
                if (events[i].eventType == AUParameterAutomationEventTypeValue)
                    heard.emplace_back (events[i].address, events[i].value);
        });

        if (c.byMidi)
        {
            instrument.midi ({ 0xc0, UInt8 (c.program) });
            instrument.play (64);
        }
        else
        {
            instrument.parameter (lyrebend::programAddress).setValue (AUValue (c.program));
        }
        tree->removeParameterObserver (token);

        EXPECT_EQ (instrument.parameter (reference::volumeAddress).value(), c.volume);
        for (AUParameterAddress a = 0; a < 4; ++a)
            EXPECT_EQ (instrument.parameter (reference::firstUserAddress + a).value(), c.user[a]) << "user parameter " << a + 1;

        const bool presetHeard = std::find (heard.begin(), heard.end(), std::make_pair (reference::volumeAddress, c.volume)) != heard.end();
        EXPECT_EQ (presetHeard, c.program != 0) << "the preset's volume was not told to the observers";
    }
}

//==============================================================================
struct VolumeCase
{
    const char* name;
    AUValue volume;
};

void PrintTo (const VolumeCase& c, std::ostream* os) { *os << c.name; }

class ReferenceInstrumentVolume : public ReferenceInstrumentTest, public ::testing::WithParamInterface<VolumeCase> {};

TEST_P (ReferenceInstrumentVolume, IsTheOutputGainFromTheBlockAfterItChanges)
{
    Instrument instrument;
    ASSERT_TRUE (instrument.ready());

    instrument.midi ({ 0x90, 69, 100 });
    instrument.record (48000);   // well into the sustain

    // 4800 samples of 440 Hz are 44 whole periods: the level of a block is the level of the tone.
    const auto before = rms (instrument.record (4800, 0, 4800));
    instrument.parameter (5).setValue (GetParam().volume);
    instrument.record (4800, 0, 4800);   // glides within this one
    const auto after = rms (instrument.record (4800, 0, 4800));

    EXPECT_NEAR (after, before * GetParam().volume, before * GetParam().volume * 1.0e-3 + 1.0e-9);
}

INSTANTIATE_TEST_SUITE_P (Cases, ReferenceInstrumentVolume, ::testing::Values (
    VolumeCase { "Mute", 0.0f }, VolumeCase { "Quarter", 0.25f }, VolumeCase { "Unity", 1.0f }, VolumeCase { "Triple", 3.0f }),
    [] (const auto& info) { return std::string (info.param.name); });

//==============================================================================
struct TimingCase
{
    const char* name;
    bool immediate;
    SInt64 offset;   // from the start of the render
};

void PrintTo (const TimingCase& c, std::ostream* os) { *os << c.name; }

class ReferenceInstrumentTiming : public ReferenceInstrumentTest, public ::testing::WithParamInterface<TimingCase> {};

TEST_P (ReferenceInstrumentTiming, ANoteStartsAtTheSampleItWasScheduledFor)
{
    const auto& c = GetParam();
    Instrument instrument;
    ASSERT_TRUE (instrument.ready());

    const auto start = instrument.sampleTime;
    instrument.midi ({ 0x90, 69, 127 }, c.immediate ? AUEventSampleTimeImmediate + c.offset : start + c.offset);
    const auto block = instrument.play (480)[0];

    const auto firstSound = std::find_if (block.begin(), block.end(), [] (float s) { return s != 0.0f; }) - block.begin();
    // A note begins at phase zero and level zero: its first sample is silent, its second is not.
    EXPECT_EQ (firstSound, std::max<SInt64> (0, c.offset) + 1);
}

INSTANTIATE_TEST_SUITE_P (Cases, ReferenceInstrumentTiming, ::testing::Values (
    TimingCase { "Immediate", true, 0 },
    TimingCase { "ImmediatePlusAnOffset", true, 50 },
    TimingCase { "AtASampleTimeInsideTheRender", false, 100 },
    TimingCase { "AtASampleTimeAlreadyPast", false, -300 }),
    [] (const auto& info) { return std::string (info.param.name); });

TEST_F (ReferenceInstrumentTest, ANoteScheduledForALaterRenderWaitsForIt)
{
    Instrument instrument;
    ASSERT_TRUE (instrument.ready());

    instrument.midi ({ 0x90, 69, 127 }, instrument.sampleTime + 480 + 10);
    EXPECT_TRUE (allZero (instrument.play (480)[0]));
    const auto next = instrument.play (480)[0];
    EXPECT_EQ (std::find_if (next.begin(), next.end(), [] (float s) { return s != 0.0f; }) - next.begin(), 11);
}

//==============================================================================
TEST_F (ReferenceInstrumentTest, RenderAndMidiAllocateNothing)
{
    Instrument instrument;
    ASSERT_TRUE (instrument.ready());
    instrument.play (480);   // anything lazy happens now

    const std::vector<std::vector<UInt8>> messages {
        { 0xc0, 2 }, { 0xb0, 0, 4 }, { 0xb0, 64, 127 }, { 0xe0, 0x00, 0x50 }, { 0xf0, 0x7e, 0xf7 },
    };

    int failures = 0;
    long allocations = 0, frees = 0;

    {
        lyrebend::test::ScopedAllocationCounter counter;

        for (int round = 0; round < 20; ++round)
        {
            for (UInt8 note = 40; note < 60; ++note)   // more notes than voices
            {
                const UInt8 noteOn[] = { 0x90, note, 90 };
                instrument.schedule (AUEventSampleTimeImmediate, 0, 3, noteOn);
            }
            for (const auto& m : messages)
                instrument.schedule (AUEventSampleTimeImmediate + round, 0, NSInteger (m.size()), m.data());

            failures += instrument.renderNext (480) != noErr ? 1 : 0;
        }

        allocations = counter.allocations();
        frees = counter.frees();
    }

    EXPECT_EQ (failures, 0);
    EXPECT_EQ (allocations, 0);
    EXPECT_EQ (frees, 0);
}

TEST_F (ReferenceInstrumentTest, RefusesToRenderBeforeItsResourcesOrBeyondItsFrameMaximum)
{
    Instrument instrument (48000.0, 256);
    ASSERT_TRUE (instrument.ready());

    AUAudioUnitStatus status = noErr;
    instrument.play (256, &status);
    EXPECT_EQ (status, noErr);
    instrument.play (257, &status);
    EXPECT_EQ (status, kAudioUnitErr_TooManyFramesToProcess);

    instrument.unit->deallocateRenderResources();
    instrument.play (64, &status);
    EXPECT_EQ (status, kAudioUnitErr_Uninitialized);
}

TEST_F (ReferenceInstrumentTest, AMonoOutputGetsBothSidesMixed)
{
    Instrument stereo (48000.0, 4800, 2), mono (48000.0, 4800, 1);
    ASSERT_TRUE (stereo.ready() && mono.ready());

    for (auto* i : { &stereo, &mono })
        i->midi ({ 0x90, 40, 100 });   // low: panned to the left

    const auto both = stereo.play (480);
    const auto mixed = mono.play (480)[0];
    for (std::size_t n = 0; n < mixed.size(); ++n)
        ASSERT_FLOAT_EQ (mixed[n], 0.5f * (both[0][n] + both[1][n])) << n;
    EXPECT_NE (both[0], both[1]);
}

TEST_F (ReferenceInstrumentTest, AcceptsOnlyTheFormatsItRenders)
{
    Instrument instrument;
    ASSERT_TRUE (instrument.ready());
    auto& bus = *instrument.unit->outputBusses()[0];

    struct Case { const char* name; AudioStreamBasicDescription format; bool accepted; };
    for (const auto& c : { Case { "stereo float", floatFormat (44100.0, 2, false), true },
                           Case { "mono float", floatFormat (44100.0, 1, false), true },
                           Case { "interleaved", floatFormat (44100.0, 2, true), false },
                           Case { "64-bit", floatFormat (44100.0, 2, false, 64), false },
                           Case { "surround", floatFormat (44100.0, 6, false), false } })
    {
        SCOPED_TRACE (c.name);
        std::shared_ptr<NSError> error;
        EXPECT_EQ (bus.setFormat (AVAudioFormat::initWithStreamDescription (&c.format), &error), c.accepted);
        EXPECT_EQ (error == nullptr, c.accepted);
    }
}

//==============================================================================
// The view.
TEST_F (ReferenceInstrumentTest, HandsOverItsViewControllerOnTheMainQueue)
{
    Instrument instrument;
    ASSERT_TRUE (instrument.ready());
    ASSERT_TRUE (instrument.unit->respondsToRequestViewController());
    auto& host = FakeModuleHost::instance();
    host.dropPending();

    // Asked from another thread: nothing on that thread, the controller comes from the main queue.
    std::shared_ptr<NSViewController> first, second;
    int deliveries = 0;
    instrument.unit->requestViewControllerWithCompletionHandler ([&] (auto c) { first = std::move (c); ++deliveries; });
    EXPECT_EQ (deliveries, 0);
    EXPECT_EQ (host.runPending(), 1u);
    ASSERT_EQ (deliveries, 1);
    ASSERT_NE (first, nullptr);
    ASSERT_NE (first->view(), nullptr);
    EXPECT_TRUE (first->view()->frame() == NSMakeRect (0, 0, 800, 600));
    EXPECT_TRUE (first->view()->wantsLayer());

    // Asked on the main thread: at once, and the same controller.
    host.setOnMainThread (true);
    instrument.unit->requestViewControllerWithCompletionHandler ([&] (auto c) { second = std::move (c); });
    host.setOnMainThread (false);
    EXPECT_EQ (second, first);

    // An instrument that goes before the main queue gets to it hands over nothing.
    std::shared_ptr<NSViewController> late = first;
    bool answered = false;
    instrument.unit->requestViewControllerWithCompletionHandler ([&] (auto c) { late = std::move (c); answered = true; });
    first = second = nullptr;
    instrument.unit = nullptr;
    host.runPending();
    EXPECT_TRUE (answered);
    EXPECT_EQ (late, nullptr);
}

namespace
{
using View = reference::ReferenceView;

// The view of an instrument, as a host gets it on its main thread.
std::shared_ptr<View> viewOf (Instrument& instrument)
{
    auto& host = FakeModuleHost::instance();
    std::shared_ptr<NSViewController> controller;
    host.setOnMainThread (true);
    instrument.unit->requestViewControllerWithCompletionHandler ([&] (auto c) { controller = std::move (c); });
    host.setOnMainThread (false);
    return controller != nullptr ? std::static_pointer_cast<View> (controller->view()) : nullptr;
}

struct Colour
{
    int r, g, b;
    bool operator== (const Colour& o) const { return r == o.r && g == o.g && b == o.b; }
};

bool isLitKey (Colour c)   { return c.b > 180 && c.r < 120 && c.g > 100; }   // blue, bright or dark
bool isWhiteKey (Colour c) { return c.r > 220 && c.g > 220 && c.b > 220; }
bool isBlackKey (Colour c) { return c.r < 40 && c.g < 40 && c.b < 40; }
bool isText (Colour c)     { return c.r > 160 && c.g > 160 && c.b > 160; }
bool isLabel (Colour c)    { return c.r > 180 && c.g > 90 && c.g < 200 && c.b < 120; }   // orange
bool isMeterLit (Colour c) { return c.r + c.g + c.b > 200; }
bool isDimText (Colour c)  { return c.r > 120 && c.g > 120 && c.b > 130; }   // grey-blue, as the setlist

// A view drawn offscreen, as a host draws it: a bitmap context of the view's size.
class Picture
{
public:
    explicit Picture (NSView& view)
        : context (CGBitmapContextCreate (nullptr, (size_t) view.bounds().size.width, (size_t) view.bounds().size.height, 8, 0,
                                          CGColorSpaceCreateDeviceRGB(), kCGImageAlphaPremultipliedFirst | kCGBitmapByteOrder32Little))
    {
        view.displayRectIgnoringOpacity (view.bounds(), NSGraphicsContext::graphicsContextWithCGContext (context, false));
    }

    ~Picture() { CGContextRelease (context); }

    // From the top-left, as the (flipped) view counts.
    Colour at (double x, double y) const
    {
        const auto* row = static_cast<const std::uint8_t*> (CGBitmapContextGetData (context)) + (size_t) y * CGBitmapContextGetBytesPerRow (context);
        const auto* p = row + 4 * (size_t) x;
        return { p[2], p[1], p[0] };
    }

    Colour at (NSPoint p) const { return at (p.x, p.y); }

    std::vector<Colour> pixels (NSRect r) const
    {
        std::vector<Colour> out;
        for (int y = (int) r.origin.y; y < (int) (r.origin.y + r.size.height); ++y)
            for (int x = (int) r.origin.x; x < (int) (r.origin.x + r.size.width); ++x)
                out.push_back (at (x, y));
        return out;
    }

    long count (NSRect r, bool (*matches) (Colour)) const
    {
        const auto all = pixels (r);
        return std::count_if (all.begin(), all.end(), matches);
    }

    // Rows of a column lit from the bottom of the meter up.
    int meterHeight (NSRect meter) const
    {
        int lit = 0;
        for (int y = (int) (meter.origin.y + meter.size.height) - 3; y > (int) meter.origin.y; --y)
            lit += isMeterLit (at (CGRectGetMidX (meter), y)) ? 1 : 0;
        return lit;
    }

    // Kept as a PNG beside the build, for people to look at.
    void save (const std::string& name) const
    {
       #ifdef LYREBEND_TEST_ARTEFACTS_DIR
        CGContextFlush (context);
        cairo_surface_write_to_png (context->surface, (std::string (LYREBEND_TEST_ARTEFACTS_DIR) + "/" + name).c_str());
       #endif
    }

private:
    CGContextRef context;
};

// Where a person would put the pointer on a key: low on a white key, below the black ones.
NSPoint keyCentre (const View::Layout& l, int note)
{
    const auto r = l.keyRect (note);
    return reference::view::isBlackKey (note) ? NSMakePoint (CGRectGetMidX (r), CGRectGetMidY (r))
                                              : NSMakePoint (CGRectGetMidX (r), CGRectGetMaxY (r) - 12);
}

// A mouse event at a point of the view, as a host sends it (in window coordinates).
void sendMouse (View& view, NSEventType type, NSPoint inView)
{
    auto event = NSEvent::mouseEventWithType (type, view.convertPointToView (inView, nullptr), 0, 0, 0, nullptr, 0, 1, 1.0f);
    switch (type)
    {
        case NSEventTypeLeftMouseDown:    view.mouseDown (event.get()); break;
        case NSEventTypeLeftMouseDragged: view.mouseDragged (event.get()); break;
        case NSEventTypeLeftMouseUp:      view.mouseUp (event.get()); break;
        default: break;
    }
}

bool sounding (const std::shared_ptr<AUAudioUnit>& unit, int note)
{
    const auto notes = std::static_pointer_cast<reference::ReferenceInstrument> (unit)->soundingNotes();
    return ((notes[(size_t) note / 64] >> (note % 64)) & 1) != 0;
}

AUValue parameterValue (Instrument& instrument, AUParameterAddress address) { return instrument.parameter (address).value(); }

class ReferenceViewTest : public ReferenceInstrumentTest
{
protected:
    void SetUp() override
    {
        ReferenceInstrumentTest::SetUp();
        FakeModuleHost::instance().dropPending();
        ASSERT_TRUE (instrument.ready());
        view = viewOf (instrument);
        ASSERT_NE (view, nullptr);
    }

    Instrument instrument;
    std::shared_ptr<View> view;
};
}

class ReferenceViewKeys : public ReferenceViewTest, public ::testing::WithParamInterface<int> {};

TEST_P (ReferenceViewKeys, LightsTheKeyOfASoundingNoteUntilItHasDied)
{
    const int note = GetParam();
    const auto l = view->layout();
    const int neighbour = note == reference::view::highestNote ? note - 2 : note + 2;

    auto unlit = [note] (Colour c) { return reference::view::isBlackKey (note) ? isBlackKey (c) : isWhiteKey (c); };
    EXPECT_TRUE (unlit (Picture (*view).at (keyCentre (l, note))));

    instrument.midi ({ 0x90, UInt8 (note), 100 });
    instrument.play (480);
    {
        Picture lit (*view);
        EXPECT_TRUE (isLitKey (lit.at (keyCentre (l, note))));
        EXPECT_FALSE (isLitKey (lit.at (keyCentre (l, neighbour))));
        if (note == 60)
            lit.save ("reference-view-middle-c.png");
    }

    instrument.midi ({ 0x80, UInt8 (note), 0 });
    ASSERT_TRUE (playUntilSilent (instrument));
    EXPECT_TRUE (unlit (Picture (*view).at (keyCentre (l, note))));
}

INSTANTIATE_TEST_SUITE_P (Notes, ReferenceViewKeys, ::testing::Values (21, 60, 61, 70, 108));

TEST_F (ReferenceViewTest, ShowsItsNameAndThatItIsForTestsAndDemonstrations)
{
    const auto l = view->layout();
    Picture picture (*view);
    picture.save ("reference-view.png");

    EXPECT_GT (picture.count (l.title, isText), 300) << "the name";
    EXPECT_GT (picture.count (l.label, isLabel), 150) << "the label in its pill";
    EXPECT_EQ (picture.count (l.programText, isLabel), 0);
}

TEST_F (ReferenceViewTest, ShowsTheProgramItsWaveformAndTheSetlist)
{
    const auto l = view->layout();
    auto& program = instrument.parameter (reference::programAddress);

    auto showing = [&] (AUValue value)
    {
        program.setValue (value);
        Picture picture (*view);
        return std::make_pair (picture.pixels (l.programText), picture.pixels (l.waveform));
    };

    const auto sine = showing (0), triangle = showing (1), saw = showing (2), square = showing (3), sineAgain = showing (4);

    EXPECT_EQ (showing (2), saw) << "the same program draws the same";
    const std::vector<std::pair<std::vector<Colour>, std::vector<Colour>>> programs { sine, triangle, saw, square };
    for (std::size_t a = 0; a < programs.size(); ++a)
        for (std::size_t b = a + 1; b < programs.size(); ++b)
        {
            EXPECT_NE (programs[a].first, programs[b].first) << "program text " << a << " and " << b;
            EXPECT_NE (programs[a].second, programs[b].second) << "waveform " << a << " and " << b;
        }

    EXPECT_NE (sineAgain.first, sine.first) << "program 4 is not program 0";
    EXPECT_EQ (sineAgain.second, sine.second) << "but it plays the same waveform";

    program.setValue (2);
    Picture picture (*view);
    picture.save ("reference-view-program-2.png");
    EXPECT_GT (picture.count (l.programText, isText), 100);

    const auto setlistBefore = picture.pixels (l.setlistText);
    instrument.parameter (reference::setlistAddress).setValue (7);
    EXPECT_NE (Picture (*view).pixels (l.setlistText), setlistBefore);
}

TEST_F (ReferenceViewTest, TheMeterRisesWithTheSoundAndFallsBackInSilence)
{
    const auto l = view->layout();
    EXPECT_EQ (Picture (*view).meterHeight (l.meter), 0);

    instrument.midi ({ 0x90, 57, 127 });
    instrument.midi ({ 0x90, 64, 127 });
    instrument.record (4800);
    const int loud = Picture (*view).meterHeight (l.meter);
    EXPECT_GT (loud, l.meter.size.height / 2);

    instrument.midi ({ 0x80, 57, 0 });
    instrument.midi ({ 0x80, 64, 0 });
    instrument.record (24000);   // half a second
    const int falling = Picture (*view).meterHeight (l.meter);
    EXPECT_GT (falling, 0);
    EXPECT_LT (falling, loud);

    instrument.record (48000 * 3);
    EXPECT_EQ (Picture (*view).meterHeight (l.meter), 0);
}

class ReferenceViewClicks : public ReferenceViewTest, public ::testing::WithParamInterface<int> {};

TEST_P (ReferenceViewClicks, AClickOnAKeySoundsThatNoteUntilTheButtonIsReleased)
{
    const int note = GetParam();
    const auto l = view->layout();

    EXPECT_TRUE (allZero (instrument.play (480)[0]));
    sendMouse (*view, NSEventTypeLeftMouseDown, keyCentre (l, note));
    EXPECT_FALSE (allZero (instrument.play (480)[0])) << "from the start of the next block";
    instrument.record (4800);   // past the attack
    EXPECT_NEAR (frequency (instrument.record (9600), instrument.rate), midiNoteHz (note), midiNoteHz (note) * 0.002);
    EXPECT_TRUE (sounding (instrument.unit, note));

    sendMouse (*view, NSEventTypeLeftMouseUp, keyCentre (l, note));
    EXPECT_TRUE (playUntilSilent (instrument));
    EXPECT_FALSE (sounding (instrument.unit, note));
}

INSTANTIATE_TEST_SUITE_P (Notes, ReferenceViewClicks, ::testing::Values (45, 60, 61, 69, 94));

TEST_F (ReferenceViewTest, DraggingAcrossTheKeysSlidesFromNoteToNote)
{
    const auto l = view->layout();
    sendMouse (*view, NSEventTypeLeftMouseDown, keyCentre (l, 60));
    instrument.play (480);
    sendMouse (*view, NSEventTypeLeftMouseDragged, keyCentre (l, 62));
    instrument.record (72000);
    EXPECT_FALSE (sounding (instrument.unit, 60));
    EXPECT_NEAR (frequency (instrument.record (9600), instrument.rate), midiNoteHz (62), 1.0) << "60 has died away";

    sendMouse (*view, NSEventTypeLeftMouseDragged, NSMakePoint (CGRectGetMidX (l.programPanel), CGRectGetMidY (l.programPanel)));
    sendMouse (*view, NSEventTypeLeftMouseUp, NSMakePoint (CGRectGetMidX (l.programPanel), CGRectGetMidY (l.programPanel)));
    EXPECT_TRUE (playUntilSilent (instrument)) << "off the keys, no key is held";
}

TEST_F (ReferenceViewTest, DraggingTheVolumeSliderSetsAddressFive)
{
    const auto l = view->layout();
    const auto& track = l.volumeTrack;
    const auto y = CGRectGetMidY (track);
    auto at = [&] (double position) { return NSMakePoint (track.origin.x + position * track.size.width, y); };
    const auto before = Picture (*view).pixels (l.volumeText);

    struct Step { NSEventType type; double position; float gain; };
    for (const auto& step : { Step { NSEventTypeLeftMouseDown, 0.25, reference::view::gainForSliderPosition (0.25) },
                              Step { NSEventTypeLeftMouseDragged, 0.75, reference::view::gainForSliderPosition (0.75) },
                              Step { NSEventTypeLeftMouseDragged, 1.5, reference::view::gainForSliderPosition (1.0) },
                              Step { NSEventTypeLeftMouseDragged, -0.5, 0.0f },
                              Step { NSEventTypeLeftMouseDragged, 0.8, 1.0f },
                              Step { NSEventTypeLeftMouseUp, 0.8, 1.0f } })
    {
        SCOPED_TRACE (step.position);
        sendMouse (*view, step.type, at (step.position));
        EXPECT_NEAR (parameterValue (instrument, reference::volumeAddress), step.gain, step.gain * 1e-3 + 1e-6);
    }

    sendMouse (*view, NSEventTypeLeftMouseDown, at (0.5));
    sendMouse (*view, NSEventTypeLeftMouseUp, at (0.5));
    EXPECT_NE (Picture (*view).pixels (l.volumeText), before) << "the text shows the new volume";

    // The scroll wheel moves it too: up is louder.
    const auto volume = parameterValue (instrument, reference::volumeAddress);
    auto wheel = NSEvent::scrollWheelEventWithLocation (view->convertPointToView (at (0.5), nullptr), 0, 0, 0, 0, 3, false);
    view->scrollWheel (wheel.get());
    EXPECT_GT (parameterValue (instrument, reference::volumeAddress), volume);
}

// A drag of the volume slider is one gesture for the host: touched on mouse down, its values,
// released on mouse up.
TEST_F (ReferenceViewTest, DraggingTheVolumeSliderIsOneGestureFromTouchToRelease)
{
    const auto& track = view->layout().volumeTrack;
    auto at = [&] (double position) { return NSMakePoint (track.origin.x + position * track.size.width, CGRectGetMidY (track)); };

    std::vector<AUParameterAutomationEventType> kinds;
    std::mutex kindsLock;
    auto* tree = instrument.unit->parameterTree();
    const auto token = tree->tokenByAddingParameterAutomationObserver ([&] (NSInteger count, const AUParameterAutomationEvent* events)
    {
        const std::lock_guard<std::mutex> guard (kindsLock);
        for (NSInteger i = 0; i < count; ++i)
            if (events[i].address == reference::volumeAddress)
                kinds.push_back (events[i].eventType);
    });

    sendMouse (*view, NSEventTypeLeftMouseDown, at (0.2));
    sendMouse (*view, NSEventTypeLeftMouseDragged, at (0.4));
    sendMouse (*view, NSEventTypeLeftMouseDragged, at (0.6));
    sendMouse (*view, NSEventTypeLeftMouseUp, at (0.6));
    tree->removeParameterObserver (token);

    const std::vector<AUParameterAutomationEventType> expected = {
        AUParameterAutomationEventTypeTouch, AUParameterAutomationEventTypeValue, AUParameterAutomationEventTypeValue,
        AUParameterAutomationEventTypeValue, AUParameterAutomationEventTypeRelease,
    };
    EXPECT_EQ (kinds, expected);
}

TEST_F (ReferenceViewTest, AClickOnTheProgramStepsToTheNextOne)
{
    const auto l = view->layout();
    instrument.parameter (reference::programAddress).setValue (127);
    const NSPoint centre = NSMakePoint (CGRectGetMidX (l.programPanel), CGRectGetMidY (l.programPanel));

    sendMouse (*view, NSEventTypeLeftMouseDown, centre);
    sendMouse (*view, NSEventTypeLeftMouseUp, centre);
    EXPECT_EQ (parameterValue (instrument, reference::programAddress), 0.0f) << "from the last program to the first";

    sendMouse (*view, NSEventTypeLeftMouseDown, centre);
    EXPECT_EQ (parameterValue (instrument, reference::programAddress), 1.0f);
}

TEST_F (ReferenceViewTest, TheComputerKeyboardPlaysAnOctaveFromMiddleC)
{
    ASSERT_TRUE (view->acceptsFirstResponder());
    auto key = [&] (NSEventType type, const char* character, bool repeat = false)
    {
        auto event = NSEvent::keyEventWithType (type, NSMakePoint (0, 0), 0, 0, 0, nullptr, character, character, repeat,
                                                platform::keyCodeForCharacter ((char32_t) character[0]));
        type == NSEventTypeKeyDown ? view->keyDown (event.get()) : view->keyUp (event.get());
    };

    key (NSEventTypeKeyDown, "h");   // A above middle C
    key (NSEventTypeKeyDown, "h", true);
    instrument.record (4800);
    EXPECT_NEAR (frequency (instrument.record (9600), instrument.rate), 440.0, 1.0);

    key (NSEventTypeKeyUp, "h");
    EXPECT_TRUE (playUntilSilent (instrument));

    key (NSEventTypeKeyDown, "z");   // not a note: passed on, nothing plays
    EXPECT_TRUE (allZero (instrument.record (4800)));
}

TEST_F (ReferenceViewTest, RenderStaysFreeOfAllocationWithNotesFromTheView)
{
    const auto l = view->layout();
    instrument.play (480);

    for (int note = 40; note < 80; ++note)
    {
        sendMouse (*view, NSEventTypeLeftMouseDown, keyCentre (l, note));
        sendMouse (*view, NSEventTypeLeftMouseUp, keyCentre (l, note));
    }

    lyrebend::test::ScopedAllocationCounter counter;
    const auto status = instrument.renderNext (480);
    const auto allocations = counter.allocations(), frees = counter.frees();
    EXPECT_EQ (status, noErr);
    EXPECT_EQ (allocations, 0);
    EXPECT_EQ (frees, 0);
}

TEST_F (ReferenceViewTest, InAWindowItLooksThirtyTimesASecondAndMarksOnlyWhatChanged)
{
    auto& host = FakeModuleHost::instance();
    const auto l = view->layout();
    auto window = NSWindow::initWithContentRect (NSMakeRect (0, 0, 800, 600));

    EXPECT_FALSE (view->isRefreshing());
    window->contentView()->addSubview (view);
    EXPECT_TRUE (view->isRefreshing());
    EXPECT_EQ (host.pendingCount(), 1u) << "the first look, on the main queue";

    host.runPending();
    Picture { *view };   // the host draws what the window asked for
    window->setViewsNeedDisplay (false);
    EXPECT_FALSE (view->needsDisplay());

    // Nothing changes: looking marks nothing.
    for (int i = 0; i < 5; ++i)
        ASSERT_EQ (host.runPending(), 1u);
    EXPECT_FALSE (view->needsDisplay());
    EXPECT_FALSE (window->viewsNeedDisplay());
    EXPECT_EQ (view->refreshCount(), 6);

    struct Change { const char* name; std::function<void()> make; NSRect marked; };
    const std::vector<Change> changes {
        { "setlist", [&] { instrument.parameter (reference::setlistAddress).setValue (3); }, l.programPanel },
        // Program 2 brings its preset's volume with it.
        { "program", [&] { instrument.parameter (reference::programAddress).setValue (2); }, NSUnionRect (l.programPanel, l.volumePanel) },
        { "volume", [&] { instrument.parameter (reference::volumeAddress).setValue (0.5f); }, l.volumePanel },
        { "note", [&] { instrument.midi ({ 0x90, 72, 100 }); instrument.play (480); }, NSUnionRect (l.keyRect (72), l.meter) },
    };

    for (const auto& change : changes)
    {
        SCOPED_TRACE (change.name);
        change.make();
        host.runPending();
        EXPECT_TRUE (window->viewsNeedDisplay());
        EXPECT_TRUE (view->needsDisplayRect() == change.marked);
        Picture { *view };
        window->setViewsNeedDisplay (false);
    }

    // Out of the window: it stops looking.
    view->removeFromSuperview();
    EXPECT_EQ (host.runPending(), 1u);
    EXPECT_FALSE (view->isRefreshing());
    EXPECT_EQ (host.pendingCount(), 0u);
}

TEST_F (ReferenceViewTest, AViewThatOutlivesItsInstrumentSaysSoAndPlaysNothing)
{
    const auto l = view->layout();
    instrument.unit = nullptr;
    instrument.render = nullptr;
    instrument.schedule = nullptr;

    Picture picture (*view);
    EXPECT_EQ (picture.count (l.keyboard, isWhiteKey), 0) << "no keyboard for an instrument that is gone";
    sendMouse (*view, NSEventTypeLeftMouseDown, keyCentre (l, 60));
    sendMouse (*view, NSEventTypeLeftMouseUp, keyCentre (l, 60));
}
}

//==============================================================================
// The host's tempo, as the instrument hears it in each render: "Pulse" gates its notes at eighth
// notes of that tempo, in step with the host's beat, and the view shows tempo, metre and bar:beat.
namespace
{
// What the host answers: a moving play head at a tempo, from a beat position, in 3/4.
struct HostClock
{
    double tempo = 120.0, beatAtZero = 0.0, rate = 48000.0;
    SInt64 frame = 0;   // the next render's first frame

    AUHostMusicalContextBlock block()
    {
        return [this] (double* t, double* num, NSInteger* den, double* beat, NSInteger* toNext, double* downbeat)
        {
            const double b = beatAtZero + double (frame) * tempo / (60.0 * rate);
            if (t != nullptr) *t = tempo;
            if (num != nullptr) *num = 3.0;
            if (den != nullptr) *den = 4;
            if (beat != nullptr) *beat = b;
            if (toNext != nullptr) *toNext = 0;
            if (downbeat != nullptr) *downbeat = std::floor (b / 3.0) * 3.0;
            return true;
        };
    }
};
}

TEST_F (ReferenceInstrumentTest, PulseGatesItsNotesAtEighthNotesOfTheHostsTempo)
{
    Instrument instrument;
    ASSERT_TRUE (instrument.ready());
    HostClock clock;
    clock.beatAtZero = 0.25;   // a quarter of a beat in: the first eighth is half over, its gate shut
    instrument.unit->setMusicalContextBlock (clock.block());
    instrument.parameter (reference::programAddress).setValue (AUValue (reference::ReferenceInstrument::pulseProgram));

    instrument.midi ({ 0x90, 69, 110 });
    std::vector<float> out;
    for (int i = 0; i < 100; ++i)   // 1 s in 480-frame renders
    {
        const auto block = instrument.play (480);
        out.insert (out.end(), block[0].begin(), block[0].end());
        clock.frame += 480;
    }

    // At 120 bpm an eighth is 12000 frames: shut for the first 6000 (beats 0.25 to 0.5), then open
    // and shut by turns, 6000 frames each.
    auto loudness = [&] (std::size_t from, std::size_t to)
    {
        double peak = 0.0;
        for (auto i = from; i < to; ++i)
            peak = std::max (peak, double (std::abs (out[i])));
        return peak;
    };

    for (std::size_t half = 0; half < 7; ++half)
    {
        const auto from = half * 6000 + 100, to = (half + 1) * 6000 - 100;
        if (half % 2 == 0)
            EXPECT_EQ (loudness (from, to), 0.0) << "sound while the gate is shut, frames " << from << "-" << to;
        else
            EXPECT_GT (loudness (from, to), 0.01) << "no sound while the gate is open, frames " << from << "-" << to;
    }

    // Without a tempo from the host it plays as any other program.
    Instrument unsynced;
    ASSERT_TRUE (unsynced.ready());
    unsynced.parameter (reference::programAddress).setValue (AUValue (reference::ReferenceInstrument::pulseProgram));
    unsynced.midi ({ 0x90, 69, 110 });
    const auto plain = unsynced.record (12000);
    EXPECT_GT (*std::max_element (plain.begin() + 6100, plain.end()), 0.01f);
    EXPECT_GT (*std::max_element (plain.begin() + 100, plain.begin() + 5900), 0.01f);
}

TEST_F (ReferenceViewTest, ShowsTheHostsTempoMetreAndPosition)
{
    const auto l = view->layout();
    const auto withoutTempo = Picture (*view).pixels (l.hostTimeText);

    HostClock clock;
    clock.tempo = 96.0;
    clock.beatAtZero = 7.5;   // bar 3 (beats 6 to 9 in 3/4), its second beat: "96.0 BPM  3/4  3:2"
    instrument.unit->setMusicalContextBlock (clock.block());
    instrument.play (480);
    instrument.parameter (reference::programAddress).setValue (AUValue (reference::ReferenceInstrument::pulseProgram));

    Picture picture (*view);
    picture.save ("reference-view-host-tempo.png");
    const auto secondBeat = picture.pixels (l.hostTimeText);
    EXPECT_NE (secondBeat, withoutTempo);
    EXPECT_GT (picture.count (l.hostTimeText, isDimText), 50);

    // A beat later, the position moves on; the same moment again draws the same.
    clock.frame = 0;
    clock.beatAtZero = 8.5;
    instrument.play (480);
    EXPECT_NE (Picture (*view).pixels (l.hostTimeText), secondBeat);
    clock.beatAtZero = 7.5;
    instrument.play (480);
    EXPECT_EQ (Picture (*view).pixels (l.hostTimeText), secondBeat);
}
