// Instances of the built plug-in made and dropped, many in one host process, as DAWs and pluginval
// do: JUCE's own VST3 hosting with the main thread's message loop running (JUCE 8's plug-in joins
// that loop as soon as an instance exists), each instance made, prepared (its instrument starts
// loading), played for a while from a thread of its own, and deleted from inside a message, at
// moments from just after prepare to long after its instrument has loaded. A plug-in that leaves
// a message of its own waiting when it goes can bring such a host down: JUCE's hosting dispatches
// every descriptor ready in one poll from copies of their callbacks, so a plug-in dropped by the
// first may still be called by a later one, through a run loop already freed.
//
// usage: lyrebend_open_close --plugin <Lyrebend.vst3> [--instances 60]
#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <thread>

namespace
{
template <typename Work>
void onMessageThread (Work&& work)
{
    juce::MessageManager::getInstance()->callFunctionOnMessageThread ([] (void* w) -> void*
    {
        (*static_cast<Work*> (w))();
        return nullptr;
    }, &work);
}

// How long each instance plays before it is dropped, in turn: at once (the instrument still
// loading), around its load time, and well after it.
constexpr int playMs[] { 0, 3, 20, 60, 120, 180, 220, 300, 500 };

int openAndClose (const juce::PluginDescription& description, int instances)
{
    juce::AudioPluginFormatManager formats;
    formats.addFormat (new juce::VST3PluginFormat());

    constexpr double rate = 48000.0;
    constexpr int block = 256;
    juce::AudioBuffer<float> buffer (2, block);

    for (int i = 0; i < instances; ++i)
    {
        std::unique_ptr<juce::AudioPluginInstance> plugin;
        juce::String error;
        onMessageThread ([&]
        {
            plugin = formats.createPluginInstance (description, rate, block, error);
            if (plugin != nullptr)
                plugin->prepareToPlay (rate, block);
        });

        if (plugin == nullptr)
        {
            std::cerr << "error: instance " << i << " could not be made: " << error << "\n";
            return 1;
        }

        // This thread is the audio thread: blocks at about their real pace, a note in the first.
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds (playMs[i % std::size (playMs)]);
        bool first = true;
        do
        {
            juce::MidiBuffer midi;
            if (first)
                midi.addEvent (juce::MidiMessage::noteOn (1, 60, (juce::uint8) 100), 0);
            first = false;
            buffer.clear();
            plugin->processBlock (buffer, midi);
            std::this_thread::sleep_for (std::chrono::milliseconds (5));
        }
        while (std::chrono::steady_clock::now() < end);

        onMessageThread ([&]
        {
            plugin->releaseResources();
            plugin.reset();
        });
    }

    return 0;
}
}

int main (int argc, char* argv[])
{
    juce::String path;
    int instances = 60;
    for (int i = 1; i + 1 < argc; i += 2)
    {
        const juce::String key (argv[i]), value (argv[i + 1]);
        if (key == "--plugin")
            path = value;
        else if (key == "--instances")
            instances = value.getIntValue();
    }

    if (path.isEmpty() || instances <= 0)
    {
        std::cerr << "usage: lyrebend_open_close --plugin <Lyrebend.vst3> [--instances 60]\n";
        return 2;
    }

    juce::ScopedJuceInitialiser_GUI juce;

    juce::VST3PluginFormat vst3;
    juce::OwnedArray<juce::PluginDescription> found;
    vst3.findAllTypesForFile (found, juce::File::getCurrentWorkingDirectory().getChildFile (path).getFullPathName());
    if (found.isEmpty())
    {
        std::cerr << "error: no VST3 plug-in in " << path << "\n";
        return 2;
    }

    // The main thread runs the message loop; the instances are made, played and dropped from a
    // thread of its own, calling onto it.
    std::atomic<int> result { 1 };
    std::thread steps ([&]
    {
        result = openAndClose (*found.getFirst(), instances);
        juce::MessageManager::getInstance()->stopDispatchLoop();
    });

    juce::MessageManager::getInstance()->runDispatchLoop();
    steps.join();

    if (result == 0)
        std::cout << "open-close: " << instances << " instances made, prepared, played and dropped\n";
    return result;
}
