// lyrebend_render: plays a MIDI file through the built Lyrebend.vst3 the way a DAW would, with
// JUCE's VST3 hosting and no window, and writes what comes out to a WAV file.
//
//   lyrebend_render --plugin <Lyrebend.vst3> --midi <file.mid> --out <file.wav>
//                   [--sample-rate 48000] [--block 512] [--tail 2]
//                   [--state-in <file>] [--set "NAME=VALUE"]... [--state-out <file>]
//
// The tool renders offline, as a DAW exports: the plug-in's first block then waits for the
// instrument it loads in the background after prepare (the load time), and the file plays from
// its very start.
//
// A session's settings go in as a DAW restores them: the saved state (the bytes the hosted
// plug-in's getStateInformation gives, which --state-out writes) is set before prepare, then each
// --set moves a host parameter found by a name the host shows: the table's, or the instrument's,
// for which the tool waits until the instrument has loaded. Progress goes to standard error.
#include "CommandLine.h"
#include "HostParameterSettings.h"
#include "InstalledInstrument.h"
#include "RenderProgress.h"

#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_audio_processors/juce_audio_processors.h>

#include <chrono>
#include <functional>
#include <cmath>
#include <iostream>
#include <limits>
#include <map>
#include <optional>
#include <thread>
#include <vector>

namespace
{
struct Options
{
    juce::String plugin, midi, out, stateIn, stateOut;
    std::vector<lyrebend::tools::ParameterSetting> settings;   // in the order given
    double sampleRate = 48000.0;
    int blockSize = 512;
    double tailSeconds = 2.0;
};

// What hosts use; the plug-in takes any block (the bridge renders long ones in chunks).
constexpr double lowestRate = 8000.0, highestRate = 384000.0;
constexpr int smallestBlock = 16, largestBlock = 8192;
constexpr double longestTail = 60.0;
// As long as the plug-in's first block waits for the instrument offline.
constexpr int instrumentNamesWaitMs = 30000;

constexpr const char* usage =
    "usage: lyrebend_render --plugin <Lyrebend.vst3> --midi <file.mid> --out <file.wav>\n"
    "                       [--sample-rate 48000] [--block 512] [--tail 2]\n"
    "                       [--state-in <file>] [--set \"NAME=VALUE\"]... [--state-out <file>]\n"
    "  --sample-rate <Hz>   8000 to 384000\n"
    "  --block <frames>     16 to 8192\n"
    "  --tail <seconds>     0 to 60, played after the MIDI file's end\n"
    "  --state-in <file>    a saved state to restore before playing (as --state-out writes it:\n"
    "                       the plug-in's state as JUCE's VST3 hosting saves it)\n"
    "  --set \"NAME=VALUE\"  a host parameter by the name the host shows (the table's, or the\n"
    "                       instrument's once it has loaded), to a value in its own range or one\n"
    "                       of its value texts; after --state-in; repeatable\n"
    "  --state-out <file>   the plug-in's state after the render, as a host saves it\n";

// An option's value as shown in an error: quoted where it would not read as one word.
juce::String shownValue (const juce::String& value)
{
    return value.isEmpty() || value.containsAnyOf (" \t") ? "\"" + value + "\"" : value;
}

// A number option's value within its (whole) bounds, or why not: the option, the value and the range.
std::optional<double> readBounded (const juce::String& key, const juce::String& value, double lowest, double highest,
                                   const char* unit, bool whole, juce::String& error)
{
    const auto number = lyrebend::tools::readDecimal (value);
    const auto range = " (" + juce::String ((juce::int64) lowest) + " to " + juce::String ((juce::int64) highest) + " " + unit + ")";

    if (! number || (whole && *number != std::floor (*number)))
        error = "--" + key + " " + shownValue (value) + (whole ? " is not a whole number" : " is not a number") + range;
    else if (*number < lowest || *number > highest)
        error = "--" + key + " " + shownValue (value) + " is out of range" + range;
    else
        return number;

    return std::nullopt;
}

// Nothing when the command line is not the tool's; a one-line reason in `error` where there is one.
std::optional<Options> parseOptions (int argc, char* argv[], juce::String& error)
{
    Options options;
    const auto values = lyrebend::tools::readKeyValueList (argc, argv);
    if (! values)
        return std::nullopt;

    // The options that take one value, as given: a second value would win over the first without
    // a word, so it is refused rather than guessed at.
    const juce::StringArray single { "plugin", "midi", "out", "sample-rate", "block", "tail", "state-in", "state-out" };
    std::map<juce::String, juce::String> given;

    for (const auto& [key, value] : *values)
    {
        if (single.contains (key))
        {
            if (const auto first = given.find (key); first != given.end())
            {
                error = "--" + key + " is given twice (" + shownValue (first->second) + ", then " + shownValue (value)
                      + "); it takes one value";
                return std::nullopt;
            }
            given[key] = value;
        }

        if (key == "plugin")             options.plugin = value;
        else if (key == "midi")          options.midi = value;
        else if (key == "out")           options.out = value;
        else if (key == "state-in")      options.stateIn = value;
        else if (key == "state-out")     options.stateOut = value;
        else if (key == "sample-rate" || key == "block" || key == "tail")
        {
            const bool block = key == "block";
            const auto number = key == "sample-rate" ? readBounded (key, value, lowestRate, highestRate, "Hz", false, error)
                              : block                ? readBounded (key, value, smallestBlock, largestBlock, "frames", true, error)
                                                     : readBounded (key, value, 0.0, longestTail, "seconds", false, error);
            if (! number)
                return std::nullopt;

            if (key == "sample-rate")   options.sampleRate = *number;
            else if (block)             options.blockSize = (int) *number;
            else                        options.tailSeconds = *number;
        }
        else if (key == "set")
        {
            const auto setting = lyrebend::tools::parseParameterSetting (value);
            if (! setting)
            {
                error = "--set takes \"NAME=VALUE\" (a parameter's name, '=', its value), not \"" + value + "\"";
                return std::nullopt;
            }
            options.settings.push_back (*setting);
        }
        else return std::nullopt;
    }

    if (options.plugin.isEmpty() || options.midi.isEmpty() || options.out.isEmpty())
        return std::nullopt;

    return options;
}

juce::File fileFromArgument (const juce::String& path)
{
    return juce::File::getCurrentWorkingDirectory().getChildFile (path);
}

// The saved state to restore: the hosted plug-in's state bytes, which JUCE's VST3 hosting keeps
// in its binary XML container ("VST3PluginState" with the component's and controller's states).
// Anything else would be ignored without a word, so it is refused here.
std::optional<juce::MemoryBlock> readSavedState (const juce::File& file, juce::String& error)
{
    juce::MemoryBlock state;
    if (! file.existsAsFile() || ! file.loadFileAsData (state))
    {
        error = "cannot read the saved state " + file.getFullPathName();
        return std::nullopt;
    }

    const auto xml = juce::AudioProcessor::getXmlFromBinary (state.getData(), (int) std::min<size_t> (state.getSize(), (size_t) std::numeric_limits<int>::max()));
    if (xml == nullptr || ! xml->hasTagName ("VST3PluginState") || xml->getChildByName ("IComponent") == nullptr)
    {
        error = file.getFullPathName() + " is not a saved state of a VST3 plug-in (as --state-out writes it)";
        return std::nullopt;
    }

    return state;
}

juce::String decibels (double gain)
{
    return gain > 0.0 ? juce::String (20.0 * std::log10 (gain), 1) + " dBFS" : juce::String ("-inf dBFS");
}

// The file's tempo map and metre, as a DAW's play head follows them while it plays the file from
// its start: tempo, time signature, position in quarter notes and the last bar's start, at any
// sample of the render.
class TempoMapPlayHead : public juce::AudioPlayHead
{
public:
    TempoMapPlayHead (const juce::MidiFile& file, double rateToUse) : rate (rateToUse)
    {
        const double ticksPerQuarter = file.getTimeFormat() > 0 ? file.getTimeFormat() : 960.0;
        juce::MidiMessageSequence tempos, metres;
        file.findAllTempoEvents (tempos);
        file.findAllTimeSigEvents (metres);

        // Tempo segments: from each change on, quarter notes advance at its rate (120 bpm until the first).
        segments.push_back ({ 0.0, 0.0, 120.0 });
        for (const auto* event : tempos)
        {
            const double ppq = event->message.getTimeStamp() / ticksPerQuarter;
            const double secondsPerQuarter = event->message.getTempoSecondsPerQuarterNote();
            if (secondsPerQuarter <= 0.0)
                continue;
            const auto& last = segments.back();
            const double seconds = last.seconds + (ppq - last.ppq) * 60.0 / last.bpm;
            if (ppq <= last.ppq)
                segments.back().bpm = 60.0 / secondsPerQuarter;
            else
                segments.push_back ({ seconds, ppq, 60.0 / secondsPerQuarter });
        }

        // Metres: bars restart at each change (4/4 until the first).
        signatures.push_back ({ 0.0, 4, 4 });
        for (const auto* event : metres)
        {
            int numerator = 4, denominator = 4;
            event->message.getTimeSignatureInfo (numerator, denominator);
            const double ppq = event->message.getTimeStamp() / ticksPerQuarter;
            if (ppq <= signatures.back().ppq)
                signatures.back() = { signatures.back().ppq, numerator, denominator };
            else
                signatures.push_back ({ ppq, numerator, denominator });
        }
    }

    void setPosition (juce::int64 sample) noexcept { now = sample; }

    juce::Optional<PositionInfo> getPosition() const override
    {
        const double seconds = double (now) / rate;
        const Segment* segment = &segments.front();
        for (const auto& s : segments)
            if (s.seconds <= seconds)
                segment = &s;
        const double ppq = segment->ppq + (seconds - segment->seconds) * segment->bpm / 60.0;

        const Signature* signature = &signatures.front();
        for (const auto& s : signatures)
            if (s.ppq <= ppq + 1.0e-9)
                signature = &s;
        const double bar = signature->numerator * 4.0 / signature->denominator;

        PositionInfo info;
        info.setTimeInSamples (now);
        info.setTimeInSeconds (seconds);
        info.setBpm (segment->bpm);
        info.setTimeSignature (TimeSignature { signature->numerator, signature->denominator });
        info.setPpqPosition (ppq);
        info.setPpqPositionOfLastBarStart (signature->ppq + std::floor ((ppq - signature->ppq) / bar + 1.0e-9) * bar);
        info.setIsPlaying (true);
        return info;
    }

private:
    struct Segment { double seconds, ppq, bpm; };
    struct Signature { double ppq; int numerator, denominator; };

    double rate;
    juce::int64 now = 0;
    std::vector<Segment> segments;
    std::vector<Signature> signatures;
};

juce::MidiFile openMidiFile (const juce::File& file, juce::String& error)
{
    juce::FileInputStream stream (file);
    juce::MidiFile midiFile;

    if (! stream.openedOk() || ! midiFile.readFrom (stream))
        error = "cannot read MIDI file " + file.getFullPathName();

    return midiFile;
}

// Every track of the file on one time line in seconds, without meta events.
juce::MidiMessageSequence readMidiFile (juce::MidiFile midiFile)
{
    juce::MidiMessageSequence all;
    midiFile.convertTimestampTicksToSeconds();

    for (int t = 0; t < midiFile.getNumTracks(); ++t)
        for (const auto* event : *midiFile.getTrack (t))
            if (! event->message.isMetaEvent())
                all.addEvent (event->message);

    all.sort();
    return all;
}

class Session
{
public:
    Session (juce::AudioPluginInstance& pluginToUse, const Options& optionsToUse, TempoMapPlayHead& headToUse)
        : plugin (pluginToUse), options (optionsToUse), head (headToUse),
          io (std::max (2, std::max (plugin.getTotalNumInputChannels(), plugin.getTotalNumOutputChannels())), options.blockSize)
    {
    }

    // Frames of the whole sequence from time zero, then the tail.
    int lengthOf (const juce::MidiMessageSequence& sequence) const
    {
        const double seconds = (sequence.getNumEvents() > 0 ? sequence.getEndTime() : 0.0) + options.tailSeconds;
        return std::max (1, (int) std::ceil (seconds * options.sampleRate));
    }

    // The whole sequence, then the tail, into a stereo buffer, told to progress block by block.
    // Also the time the first block took: offline, it waits for the instrument's load.
    juce::AudioBuffer<float> render (const juce::MidiMessageSequence& sequence, std::chrono::milliseconds& firstBlock,
                                     lyrebend::tools::RenderProgress& progress)
    {
        const int total = lengthOf (sequence);
        juce::AudioBuffer<float> result (2, total);
        result.clear();

        int next = 0;   // the next event of the sequence

        for (int start = 0; start < total; start += options.blockSize)
        {
            const int length = std::min (options.blockSize, total - start);
            juce::MidiBuffer midi;

            for (; next < sequence.getNumEvents(); ++next)
            {
                const auto& message = sequence.getEventPointer (next)->message;
                const auto at = (int) std::llround (message.getTimeStamp() * options.sampleRate);
                if (at >= start + length)
                    break;
                midi.addEvent (message, std::max (0, at - start));
            }

            head.setPosition (start);
            const auto started = std::chrono::steady_clock::now();
            const auto& block = process (midi, length);
            if (start == 0)
                firstBlock = std::chrono::duration_cast<std::chrono::milliseconds> (std::chrono::steady_clock::now() - started);

            for (int ch = 0; ch < 2; ++ch)
                result.copyFrom (ch, start, block, std::min (ch, block.getNumChannels() - 1), 0, length);

            progress.update (start + length);
        }

        progress.finish();

        return result;
    }

private:
    const juce::AudioBuffer<float>& process (juce::MidiBuffer& midi, int length)
    {
        io.setSize (io.getNumChannels(), length, false, false, true);
        io.clear();
        plugin.processBlock (io, midi);
        return io;
    }

    juce::AudioPluginInstance& plugin;
    const Options& options;
    TempoMapPlayHead& head;
    juce::AudioBuffer<float> io;
};

// Applies the resolved settings in the order given, as a DAW sets a parameter, each told on
// standard output; or stops at the first setting that has an error, told on standard error.
// With onlyCheck nothing is applied: errors are looked for (settings without one may wait).
bool applySettings (const std::vector<lyrebend::tools::ParameterSetting>& settings,
                    const std::vector<lyrebend::tools::ResolvedSetting>& resolved, bool onlyCheck)
{
    for (size_t i = 0; i < resolved.size(); ++i)
    {
        if (resolved[i].error.isNotEmpty())
        {
            std::cerr << "error: --set \"" << settings[i].name << "=" << settings[i].value << "\": " << resolved[i].error << "\n";
            return false;
        }
    }

    if (onlyCheck)
        return true;

    for (const auto& setting : resolved)
    {
        if (setting.parameter == nullptr)
            continue;
        setting.parameter->setValueNotifyingHost (setting.normalised);
        const auto label = setting.parameter->getLabel().trim();
        std::cout << "  set          " << setting.parameter->getName (1024) << " = "
                  << setting.parameter->getText (setting.normalised, 1024).trim()
                  << (label.isEmpty() ? juce::String() : " " + label) << "\n";
    }
    return true;
}

// The plug-in tells its host of the instrument's parameter names from the message thread once
// the instrument has loaded (VST3: kParamTitlesChanged, after which JUCE's hosting reads them
// again): the message loop runs until the host shows them, or for at most the time given.
class InstrumentNamesWait final : private juce::AudioProcessorListener, private juce::Timer
{
public:
    InstrumentNamesWait (juce::AudioPluginInstance& pluginToWatch, std::function<bool()> namedToUse)
        : plugin (pluginToWatch), named (std::move (namedToUse))
    {
    }

    // Once per process: JUCE's message loop does not run again after it has been stopped.
    void run (int timeoutMs)
    {
        if (named())
            return;

        plugin.addListener (this);
        startTimer (timeoutMs);
        juce::MessageManager::getInstance()->runDispatchLoop();
        stopTimer();
        plugin.removeListener (this);
    }

private:
    void audioProcessorChanged (juce::AudioProcessor*, const ChangeDetails& details) override
    {
        if (details.parameterInfoChanged && named())
            stop();
    }

    void audioProcessorParameterChanged (juce::AudioProcessor*, int, float) override {}

    void timerCallback() override { stop(); }

    void stop()
    {
        stopTimer();
        if (! stopped)
            juce::MessageManager::getInstance()->stopDispatchLoop();
        stopped = true;
    }

    juce::AudioPluginInstance& plugin;
    std::function<bool()> named;
    bool stopped = false;
};

int run (const Options& options)
{
    const auto bundle = fileFromArgument (options.plugin);
    const auto midiFile = fileFromArgument (options.midi);
    const auto wavFile = fileFromArgument (options.out);

    // The saved state first: a wrong file is refused before anything loads.
    std::optional<juce::MemoryBlock> savedState;
    if (options.stateIn.isNotEmpty())
    {
        juce::String stateError;
        savedState = readSavedState (fileFromArgument (options.stateIn), stateError);
        if (! savedState)
        {
            std::cerr << "error: " << stateError << "\n";
            return 2;
        }
    }

    std::cout << "Lyrebend headless render\n";

    // What the plug-in is going to find.
    std::string searched;
    const auto instrument = lyrebend::tools::findInstalledInstrument (searched);
    if (instrument)
        std::cout << "  instrument   found: " << instrument->name << " " << instrument->version
                  << " (" << instrument->modulePath << ")\n";
    else
        std::cout << "  instrument   not found in \"" << searched << "\" (set AUDIO_COMPONENT_PATH)\n";

    juce::AudioPluginFormatManager formats;
    formats.addFormat (new juce::VST3PluginFormat());

    juce::OwnedArray<juce::PluginDescription> found;
    formats.getFormat (0)->findAllTypesForFile (found, bundle.getFullPathName());

    if (found.isEmpty())
    {
        std::cerr << "error: no VST3 plug-in in " << bundle.getFullPathName() << "\n";
        return 2;
    }

    const auto& description = *found.getFirst();
    juce::String error;
    auto plugin = formats.createPluginInstance (description, options.sampleRate, options.blockSize, error);

    if (plugin == nullptr)
    {
        std::cerr << "error: cannot instantiate " << description.name << ": " << error << "\n";
        return 2;
    }

    std::cout << "  plug-in      " << description.name << " " << description.version << " by "
              << description.manufacturerName << " (" << bundle.getFullPathName() << ")\n";

    juce::String midiError;
    const auto midi = openMidiFile (midiFile, midiError);
    if (midiError.isNotEmpty())
    {
        std::cerr << "error: " << midiError << "\n";
        return 2;
    }
    const auto sequence = readMidiFile (midi);
    TempoMapPlayHead head (midi, options.sampleRate);

    // The session's settings, as a DAW restores a project: the saved state, then the user's
    // values over it, before prepare (after it, where a name is the instrument's).
    if (savedState)
    {
        plugin->setStateInformation (savedState->getData(), (int) savedState->getSize());
        std::cout << "  state in     " << savedState->getSize() << " bytes from "
                  << fileFromArgument (options.stateIn).getFullPathName() << "\n";
    }

    // Settings that name the table's parameters are read now; the others wait for the instrument's
    // names, which come once it has loaded, after prepare. Then all are set in the order given.
    lyrebend::tools::ParameterSettings settings (*plugin, options.settings);
    const bool settingLater = settings.needInstrumentNames();
    if (! applySettings (options.settings, settings.resolve (false), settingLater))
        return 2;

    plugin->enableAllBuses();
    plugin->setNonRealtime (true);
    plugin->setPlayHead (&head);
    plugin->setRateAndBufferSizeDetails (options.sampleRate, options.blockSize);
    const auto preparedAt = std::chrono::steady_clock::now();
    plugin->prepareToPlay (options.sampleRate, options.blockSize);

    if (settingLater)
    {
        // Without an instrument to find the plug-in loads none: nothing to wait for.
        if (instrument)
            InstrumentNamesWait (*plugin, [&settings] { return settings.instrumentHasNamed(); }).run (instrumentNamesWaitMs);

        if (! applySettings (options.settings, settings.resolve (true), false))
        {
            plugin->releaseResources();
            plugin->setPlayHead (nullptr);
            return 2;
        }
    }

    // Rendered as DAWs export: on a thread of its own, not the message thread (which an instrument
    // may need while it loads, and on which the plug-in therefore never waits for it).
    Session session (*plugin, options, head);
    std::chrono::milliseconds firstBlock {};
    juce::AudioBuffer<float> audio;
    auto progress = lyrebend::tools::RenderProgress::onStandardError (session.lengthOf (sequence));
    std::thread exporter ([&] { audio = session.render (sequence, firstBlock, progress); });
    exporter.join();
    const auto sincePrepare = std::chrono::duration_cast<std::chrono::milliseconds> (std::chrono::steady_clock::now() - preparedAt);

    std::cout << "  loaded       the first block took " << firstBlock.count() << " ms (offline, it waits for the instrument); "
              << "the whole render " << sincePrepare.count() << " ms\n";

    juce::MemoryBlock state;
    plugin->getStateInformation (state);
    plugin->releaseResources();
    plugin->setPlayHead (nullptr);
    plugin.reset();

    wavFile.getParentDirectory().createDirectory();
    wavFile.deleteFile();   // an output stream appends to what is there

    std::unique_ptr<juce::AudioFormatWriter> writer;
    if (auto stream = std::make_unique<juce::FileOutputStream> (wavFile); stream->openedOk())
    {
        juce::WavAudioFormat wav;
        writer.reset (wav.createWriterFor (stream.get(), options.sampleRate, 2, 24, {}, 0));
        if (writer != nullptr)
            stream.release();   // the writer owns it now
    }

    if (writer == nullptr || ! writer->writeFromAudioSampleBuffer (audio, 0, audio.getNumSamples()))
    {
        std::cerr << "error: cannot write " << wavFile.getFullPathName() << "\n";
        return 2;
    }
    writer.reset();

    const auto samples = audio.getNumSamples();
    const double peak = audio.getMagnitude (0, samples);
    double sumOfSquares = 0.0;
    for (int ch = 0; ch < audio.getNumChannels(); ++ch)
        for (int i = 0; i < samples; ++i)
            sumOfSquares += double (audio.getSample (ch, i)) * audio.getSample (ch, i);
    const double rms = std::sqrt (sumOfSquares / (double (samples) * audio.getNumChannels()));

    std::cout << "  MIDI         " << midiFile.getFileName() << ": " << sequence.getNumEvents() << " events, "
              << juce::String (sequence.getEndTime(), 2) << " s\n"
              << "  rendered     " << juce::String (samples / options.sampleRate, 2) << " s at " << options.sampleRate
              << " Hz in blocks of " << options.blockSize << " -> " << wavFile.getFullPathName() << "\n"
              << "  peak         " << decibels (peak) << "\n"
              << "  RMS          " << decibels (rms) << "\n"
              << "  saved state  " << state.getSize() << " bytes";

    if (options.stateOut.isNotEmpty())
    {
        const auto stateFile = fileFromArgument (options.stateOut);
        stateFile.getParentDirectory().createDirectory();
        if (! stateFile.replaceWithData (state.getData(), state.getSize()))
        {
            std::cout << "\n";
            std::cerr << "error: cannot write the saved state to " << stateFile.getFullPathName() << "\n";
            return 2;
        }
        std::cout << " -> " << stateFile.getFullPathName();
    }
    std::cout << "\n";

    if (peak == 0.0)
    {
        std::cout << "error: the rendering is silent\n";
        return 1;
    }

    return 0;
}
}

int main (int argc, char* argv[])
{
    juce::String error;
    const auto options = parseOptions (argc, argv, error);
    if (! options)
    {
        if (error.isNotEmpty())
            std::cerr << "error: " << error << "\n";
        else
            std::cerr << usage;
        return 2;
    }

    // No window opens: the GUI initialiser is all JUCE's hosting needs (a message manager).
    juce::ScopedJuceInitialiser_GUI juce;
    return run (*options);
}
