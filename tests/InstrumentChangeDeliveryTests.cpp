// The instrument's own changes reach the host on the message thread's next turn, with a real
// message thread and no one calling for them.
#include "fixtures/FakeInstrument.h"
#include "fixtures/MessageThread.h"
#include "diagnostics/Threads.h"
#include "plugin/PluginProcessor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>

using namespace lyrebend::test;

// At once when the instrument changed it on the main thread; from the render thread by the
// message thread's own look, since nothing is posted from the audio thread.
TEST (InstrumentChangeDelivery, TheHostHearsTheInstrumentsChangeOnTheMessageThreadsNextTurn)
{
    auto& messageThread = MessageThread::shared();
    FakeInstrumentInstaller installer;
    std::unique_ptr<LyrebendVST3AudioProcessor> processor;
    messageThread.run ([&] { processor = std::make_unique<LyrebendVST3AudioProcessor>(); });
    processor->prepareToPlay (48000.0, 64);
    ASSERT_TRUE (waitForReady (processor->getBridge()));

    auto block = [&]
    {
        juce::AudioBuffer<float> buffer (2, 64);
        juce::MidiBuffer midi;
        processor->processBlock (buffer, midi);
    };
    block();

    constexpr int userParam2 = 17;
    constexpr AUParameterAddress userParam2Address = 16;
    auto* parameter = dynamic_cast<juce::RangedAudioParameter*> (processor->getParameters()[userParam2]);
    auto unit = unitOf<FakeInstrument> (processor->getBridge());

    for (const bool fromTheRenderThread : { false, true })
    {
        SCOPED_TRACE (fromTheRenderThread);
        const float value = fromTheRenderThread ? 40.0f : 20.0f;
        const auto started = std::chrono::steady_clock::now();

        if (fromTheRenderThread)
        {
            const lyrebend::threads::ScopedAudioThread audio;
            unit->setParameterFromInstrument (userParam2Address, value);
        }
        else
        {
            messageThread.run ([&] { unit->setParameterFromInstrument (userParam2Address, value); });
        }

        EXPECT_TRUE (waitUntil ([&] { return parameter->convertFrom0to1 (parameter->getValue()) == value; }, 2000));
        const auto ms = std::chrono::duration<double, std::milli> (std::chrono::steady_clock::now() - started).count();
        std::printf ("[ info ] an instrument change %s reached the host in %.1f ms\n",
                     fromTheRenderThread ? "on the render thread" : "on the main thread", ms);
        block();
        EXPECT_FLOAT_EQ (unit->parameterValue (userParam2Address), value) << "written back over the instrument";
    }

    messageThread.run ([&] { processor.reset(); });
}
