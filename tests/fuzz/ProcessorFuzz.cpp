// Drives the processor with arbitrary MIDI streams (any lengths, running status, SysEx larger
// than the bridge's scratch) in blocks of arbitrary sizes and channel counts, against a ready fake
// instrument. The output must be exactly the instrument's signal on the first two channels and
// silence on the rest; anything else, or a crash, is a finding.
#include "fixtures/FakeInstrument.h"
#include "plugin/PluginProcessor.h"

#include <cstdio>
#include <cstdlib>

using namespace lyrebend::test;

namespace
{
struct Rig
{
    Rig() : installer (quiet())
    {
        processor.prepareToPlay (48000.0, 512);
        if (! waitForReady (processor.getBridge()))
        {
            std::fprintf (stderr, "the fake instrument never became ready\n");
            std::abort();
        }
    }

    static std::shared_ptr<FakeBehaviour> quiet()
    {
        auto b = std::make_shared<FakeBehaviour>();
        b->record = false;
        return b;
    }

    FakeInstrumentInstaller installer;
    LyrebendVST3AudioProcessor processor;
    // Every block renders whole, so the instrument's sample time is the frames played so far.
    SInt64 framesPlayed = 0;
};

// Reads the fuzzer's bytes front to back; zeros once they run out.
struct Reader
{
    const uint8_t* data;
    size_t size, at = 0;

    uint8_t byte() { return at < size ? data[at++] : 0; }
    uint16_t word() { return (uint16_t) ((byte() << 8) | byte()); }
    bool empty() const { return at >= size; }
};
}

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    static Rig rig;
    Reader in { data, size };

    const int frames = in.word() % 4097;
    const int channels = in.byte() % 5;

    juce::AudioBuffer<float> buffer (channels, frames);
    for (int ch = 0; ch < channels; ++ch)
        juce::FloatVectorOperations::fill (buffer.getWritePointer (ch), 0.25f, frames);

    juce::MidiBuffer midi;
    std::vector<uint8_t> event;
    while (! in.empty())
    {
        const int position = frames > 0 ? in.word() % frames : 0;
        const int length = (in.byte() & 1) ? 1 + in.word() % 3000 : 1 + in.byte() % 4;
        event.assign ((size_t) length, 0);
        for (auto& b : event)
            b = in.byte();
        midi.addEvent (event.data(), length, position);
    }

    const auto start = rig.framesPlayed;
    rig.processor.processBlock (buffer, midi);
    rig.framesPlayed += frames;

    if (! midi.isEmpty())
    {
        std::fprintf (stderr, "MIDI left the plug-in\n");
        std::abort();
    }

    for (int ch = 0; ch < channels; ++ch)
        for (int i = 0; i < frames; ++i)
        {
            const float expected = ch < 2 ? FakeInstrument::expectedSample (ch, start + i) : 0.0f;
            if (buffer.getSample (ch, i) != expected)
            {
                std::fprintf (stderr, "channel %d sample %d of %d: %g, expected %g\n", ch, i, frames,
                              (double) buffer.getSample (ch, i), (double) expected);
                std::abort();
            }
        }

    return 0;
}
