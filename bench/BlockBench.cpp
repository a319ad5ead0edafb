// What the bridge costs the audio thread. Every figure is set against a floor measured in the same
// run (copying two channels in and out, reading 144 atomics, 141 uncontended lock/release pairs of
// the processor's lock type) and against the block's real-time budget at 48 kHz.
// bench/run.sh prints the ratios as one table.
#include "fixtures/FakeInstrument.h"
#include "bridge/AUBridgeImpl.h"
#include "plugin/PluginProcessor.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <thread>

using namespace lyrebend::test;

namespace
{
constexpr double sampleRate = 48000.0;

// A ready processor over a fake instrument whose render does nothing.
struct Rig
{
    explicit Rig (int blockSize)
        : installer (quietBehaviour())
    {
        processor = std::make_unique<LyrebendVST3AudioProcessor>();
        processor->prepareToPlay (sampleRate, blockSize);
        if (! waitForReady (processor->getBridge()))
            std::abort();
    }

    static std::shared_ptr<FakeBehaviour> quietBehaviour()
    {
        auto b = std::make_shared<FakeBehaviour>();
        b->record = false;
        b->renderSignal = false;   // the bridge's cost alone, not the instrument's
        return b;
    }

    // As JUCE's format wrappers apply a host's value: set, then the parameter's listeners told.
    void setEveryHostValue (float fraction)
    {
        for (auto* parameter : processor->getParameters())
            setHostValue (*parameter, fraction);
    }

    static void setHostValue (juce::AudioProcessorParameter& parameter, float fraction)
    {
        parameter.setValue (fraction);
        parameter.sendValueChangedMessageToListeners (fraction);
    }

    FakeInstrumentInstaller installer;
    std::unique_ptr<LyrebendVST3AudioProcessor> processor;
};

// The block length in frames, for run.sh to turn times into shares of the real-time budget.
void setBudgetCounter (benchmark::State& state, int frames)
{
    state.counters["frames"] = frames;
}

//==============================================================================
void BM_Floor (benchmark::State& state)
{
    const int frames = (int) state.range (0);
    juce::AudioBuffer<float> host (2, frames);
    std::vector<float> in[2] = { std::vector<float> ((size_t) frames), std::vector<float> ((size_t) frames) };
    std::vector<float> out[2] = { std::vector<float> ((size_t) frames, 0.5f), std::vector<float> ((size_t) frames, 0.5f) };
    std::array<std::atomic<float>, 144> values {};
    juce::CriticalSection lock;

    for (auto _ : state)
    {
        for (int ch = 0; ch < 2; ++ch)
            std::memcpy (in[ch].data(), host.getReadPointer (ch), sizeof (float) * (size_t) frames);

        float sum = 0.0f;
        for (auto& v : values)
            sum += v.load (std::memory_order_relaxed);
        benchmark::DoNotOptimize (sum);

        for (int i = 0; i < 141; ++i)
        {
            lock.enter();
            benchmark::ClobberMemory();
            lock.exit();
        }

        for (int ch = 0; ch < 2; ++ch)
            std::memcpy (host.getWritePointer (ch), out[ch].data(), sizeof (float) * (size_t) frames);
        benchmark::DoNotOptimize (host.getReadPointer (0));
    }
    setBudgetCounter (state, frames);
}

void BM_ProcessorBlock (benchmark::State& state)
{
    const int frames = (int) state.range (0);
    Rig rig (frames);
    juce::AudioBuffer<float> buffer (2, frames);
    juce::MidiBuffer midi;

    for (auto _ : state)
    {
        rig.processor->processBlock (buffer, midi);
        benchmark::DoNotOptimize (buffer.getReadPointer (0));
    }
    setBudgetCounter (state, frames);
}

void BM_SweepUnchanged (benchmark::State& state)
{
    Rig rig (64);
    juce::AudioBuffer<float> buffer (2, 64);
    juce::MidiBuffer midi;
    rig.processor->processBlock (buffer, midi);   // instrument now holds every host value

    for (auto _ : state)
        rig.processor->sweepParameters();
    setBudgetCounter (state, 64);
}

void BM_SweepAllChanged (benchmark::State& state)
{
    Rig rig (64);
    float fraction = 0.0f;

    for (auto _ : state)
    {
        state.PauseTiming();
        fraction = fraction > 0.5f ? 0.1f : 0.9f;
        rig.setEveryHostValue (fraction);
        state.ResumeTiming();

        rig.processor->sweepParameters();
    }
    setBudgetCounter (state, 64);
}

// The sweep's share of a block: a block with no sweep at all (the processor's block without its
// parameter sweep: the bridge's render of the instrument), then whole blocks with nothing, one
// and every host value changed, and a session of 100 instances. run.sh sets them against the first.
void BM_BlockWithoutSweep (benchmark::State& state)
{
    Rig rig (64);
    juce::AudioBuffer<float> buffer (2, 64);
    juce::MidiBuffer midi;
    auto& bridge = rig.processor->getBridge();

    for (auto _ : state)
    {
        buffer.clear();
        bridge.setHostTimeline (HostTimeline {});
        bridge.processBlock (buffer, midi, midi);
        midi.clear();
        benchmark::DoNotOptimize (buffer.getReadPointer (0));
    }
    setBudgetCounter (state, 64);
}

void BM_BlockChanged (benchmark::State& state)
{
    const int changed = (int) state.range (0);   // host values changed before each block
    Rig rig (64);
    juce::AudioBuffer<float> buffer (2, 64);
    juce::MidiBuffer midi;
    rig.processor->processBlock (buffer, midi);
    const auto& parameters = rig.processor->getParameters();
    float fraction = 0.0f;

    for (auto _ : state)
    {
        if (changed > 0)
        {
            state.PauseTiming();
            fraction = fraction > 0.5f ? 0.1f : 0.9f;
            for (int i = 0; i < changed; ++i)
                Rig::setHostValue (*parameters[16 + i % 128], fraction);   // user parameters
            state.ResumeTiming();
        }
        rig.processor->processBlock (buffer, midi);
        benchmark::DoNotOptimize (buffer.getReadPointer (0));
    }
    setBudgetCounter (state, 64);
}

// A control dragged in the instrument's window: one value moved by the instrument before each
// block, as its view reports it (touched, then values). The message thread that would follow it
// does not run here: the audio thread's cost alone.
void BM_BlockInstrumentDrag (benchmark::State& state)
{
    Rig rig (64);
    juce::AudioBuffer<float> buffer (2, 64);
    juce::MidiBuffer midi;
    rig.processor->processBlock (buffer, midi);
    auto unit = rig.installer.instance();
    unit->touchParameter (15);
    float value = 0.0f;

    for (auto _ : state)
    {
        state.PauseTiming();
        value = value > 50.0f ? 10.0f : value + 1.0f;
        unit->setParameterFromInstrument (15, value);
        state.ResumeTiming();
        rig.processor->processBlock (buffer, midi);
        benchmark::DoNotOptimize (buffer.getReadPointer (0));
    }
    unit->releaseParameter (15);
    setBudgetCounter (state, 64);
}

// 100 instances, one block each with nothing changed, against 100 blocks without the sweep.
void BM_HundredInstances (benchmark::State& state)
{
    const bool sweep = state.range (0) != 0;
    std::vector<std::unique_ptr<Rig>> rigs;
    for (int i = 0; i < 100; ++i)
        rigs.push_back (std::make_unique<Rig> (64));
    juce::AudioBuffer<float> buffer (2, 64);
    juce::MidiBuffer midi;
    for (auto& rig : rigs)
        rig->processor->processBlock (buffer, midi);

    for (auto _ : state)
    {
        for (auto& rig : rigs)
        {
            if (sweep)
            {
                rig->processor->processBlock (buffer, midi);
            }
            else
            {
                buffer.clear();
                rig->processor->getBridge().setHostTimeline (HostTimeline {});
                rig->processor->getBridge().processBlock (buffer, midi, midi);
            }
        }
        benchmark::DoNotOptimize (buffer.getReadPointer (0));
    }
    setBudgetCounter (state, 64);
}

juce::MidiBuffer notesSpreadOverABlock (int events, int frames)
{
    juce::MidiBuffer notes;
    for (int i = 0; i < events; ++i)
        notes.addEvent (juce::MidiMessage::noteOn (1 + i % 16, i % 128, 0.5f), (i * frames) / std::max (1, events));
    return notes;
}

// The host's side of BM_BlockWithMidi (refilling its MIDI buffer), to be subtracted from it.
void BM_MidiRefill (benchmark::State& state)
{
    const int events = (int) state.range (0);
    const auto source = notesSpreadOverABlock (events, 64);
    juce::MidiBuffer midi;
    midi.ensureSize ((size_t) source.data.size());

    for (auto _ : state)
    {
        midi.clear();
        midi.addEvents (source, 0, 64, 0);
        benchmark::DoNotOptimize (midi.data.begin());
    }
    setBudgetCounter (state, 64);
}

void BM_BlockWithMidi (benchmark::State& state)
{
    const int events = (int) state.range (0);
    Rig rig (64);
    juce::AudioBuffer<float> buffer (2, 64);
    const auto source = notesSpreadOverABlock (events, 64);
    juce::MidiBuffer midi;
    midi.ensureSize ((size_t) source.data.size());

    for (auto _ : state)
    {
        midi.clear();
        midi.addEvents (source, 0, 64, 0);
        rig.processor->processBlock (buffer, midi);
    }
    setBudgetCounter (state, 64);
}

// The same block with the host's play head (tempo, metre, position, transport, loop): what asking
// for it and preparing the instrument's context for each render adds.
void BM_BlockWithPlayHead (benchmark::State& state)
{
    struct PlayHead : juce::AudioPlayHead
    {
        juce::Optional<PositionInfo> getPosition() const override { return info; }
        PositionInfo info;
    } head;
    head.info.setBpm (123.0);
    head.info.setTimeSignature (juce::AudioPlayHead::TimeSignature { 7, 8 });
    head.info.setPpqPosition (17.25);
    head.info.setPpqPositionOfLastBarStart (14.0);
    head.info.setTimeInSamples (400000);
    head.info.setIsPlaying (true);
    head.info.setIsLooping (true);
    head.info.setLoopPoints (juce::AudioPlayHead::LoopPoints { 8.0, 24.0 });

    Rig rig (64);
    rig.processor->setPlayHead (state.range (0) != 0 ? &head : nullptr);
    juce::AudioBuffer<float> buffer (2, 64);
    juce::MidiBuffer midi;

    for (auto _ : state)
        rig.processor->processBlock (buffer, midi);

    rig.processor->setPlayHead (nullptr);
    setBudgetCounter (state, 64);
}

//==============================================================================
// A session load as a host runs it: the instrument allocates its render resources for 400 ms
// while the audio thread keeps processing 64-frame blocks and the host restores and saves the
// session. The figure is the longest block the audio thread saw (wall time, in microseconds).
void BM_LongestBlockDuringASessionLoad (benchmark::State& state)
{
    constexpr int frames = 64;
    constexpr auto allocationTime = std::chrono::milliseconds (400);
    double longestUs = 0.0;

    for (auto _ : state)
    {
        auto behaviour = Rig::quietBehaviour();
        auto allocation = std::make_shared<Gate>();
        behaviour->allocationGate = allocation;
        FakeInstrumentInstaller installer (behaviour);

        LyrebendVST3AudioProcessor processor;
        processor.prepareToPlay (sampleRate, frames);
        if (! waitUntil ([&] { return behaviour->allocationsEntered.load() == 1; }))
            std::abort();

        std::atomic<bool> stop { false };
        std::atomic<std::int64_t> longestNs { 0 };
        std::thread audio ([&]
        {
            juce::AudioBuffer<float> buffer (2, frames);
            juce::MidiBuffer midi;
            while (! stop)
            {
                const auto started = std::chrono::steady_clock::now();
                processor.processBlock (buffer, midi);
                const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds> (std::chrono::steady_clock::now() - started).count();
                if (ns > longestNs.load())
                    longestNs = ns;
            }
        });

        std::thread instrument ([&] { std::this_thread::sleep_for (allocationTime); allocation->open(); });

        auto record = NSMutableDictionary::dictionary();
        record->setObject (NSNumber::numberWithFloat (3.0f), "ID1");
        record->setObject (NSNumber::numberWithFloat (4.0f), "ID2");
        const auto bytes = NSKeyedArchiver::archivedDataWithRootObject (record, false, nullptr);
        processor.setStateInformation (bytes->bytes(), (int) bytes->length());
        juce::MemoryBlock saved;
        processor.getStateInformation (saved);

        instrument.join();
        if (! waitForReady (processor.getBridge()))
            std::abort();
        stop = true;
        audio.join();
        longestUs = std::max (longestUs, double (longestNs.load()) / 1000.0);
    }

    state.counters["longest_block_us"] = longestUs;
    setBudgetCounter (state, frames);
}
}

BENCHMARK (BM_Floor)->Arg (32)->Arg (64)->Arg (512)->Arg (4096);
BENCHMARK (BM_ProcessorBlock)->Arg (32)->Arg (64)->Arg (512)->Arg (4096);
BENCHMARK (BM_SweepUnchanged);
BENCHMARK (BM_SweepAllChanged);
BENCHMARK (BM_BlockWithoutSweep);
BENCHMARK (BM_BlockChanged)->Arg (0)->Arg (1)->Arg (141);
BENCHMARK (BM_BlockInstrumentDrag);
BENCHMARK (BM_HundredInstances)->Arg (0)->Arg (1);
BENCHMARK (BM_MidiRefill)->Arg (0)->Arg (16)->Arg (256);
BENCHMARK (BM_BlockWithMidi)->Arg (0)->Arg (16)->Arg (256);
BENCHMARK (BM_BlockWithPlayHead)->Arg (0)->Arg (1);
BENCHMARK (BM_LongestBlockDuringASessionLoad)->Iterations (1)->Unit (benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
