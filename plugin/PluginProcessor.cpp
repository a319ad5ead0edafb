#include "PluginProcessor.h"
#include "PluginEditor.h"
#include "diagnostics/Log.h"
#include "diagnostics/Threads.h"

#include "bridge/InstrumentPort.h"
#include "platform/Basics.h"

#include <cmath>
#include <map>
#include <mutex>

namespace
{
    // One line per process, at info level: what the user and a support mailbox need first.
    void logStartupOnce()
    {
        static std::once_flag once;
        std::call_once (once, []
        {
            LYREBEND_LOG_LINE (lyrebend::log::Level::info, lyrebend::log::Event::startup,
                               LyrebendVST3AudioProcessor::startupDescription());
        });
    }
}

//==============================================================================
LyrebendVST3AudioProcessor::LyrebendVST3AudioProcessor()
    : AudioProcessor (BusesProperties()
                          .withInput ("Input", juce::AudioChannelSet::stereo(), true)
                          .withOutput ("Output", juce::AudioChannelSet::stereo(), true))
{
    logStartupOnce();
    bridge = std::make_unique<AUBridge>();
    createParameters();

    // A load, reload or reconfiguration may bring another latency, and the instrument may move its
    // own controls: both are told to the host from the message thread. The handlers run on the
    // loader's and the instrument's threads (its render too), so they only flag.
    notifier->processor = this;
    std::weak_ptr<MessageThreadNotifier> weakNotifier = notifier;
    bridge->setReadinessHandler ([weakNotifier]
    {
        if (auto n = weakNotifier.lock())
        {
            // A record handed over as the instrument became ready may have moved its program.
            n->programMayHaveMoved = true;
            n->flag();
        }
    });
    bridge->setInstrumentChangeHandler ([weakNotifier]
    {
        if (auto n = weakNotifier.lock())
            n->flag();
    });
    lyrebend::MessageThreadCourier::add (notifier);
}

void LyrebendVST3AudioProcessor::MessageThreadNotifier::deliver()
{
    const std::lock_guard<std::mutex> guard (lock);
    if (processor != nullptr)
    {
        processor->updateLatency();
        processor->updateInstrumentNames();
        processor->followInstrumentChanges();
    }
}

LyrebendVST3AudioProcessor::~LyrebendVST3AudioProcessor()
{
    LYREBEND_EXPECT_NOT_AUDIO_THREAD ("LyrebendVST3AudioProcessor::~LyrebendVST3AudioProcessor");

    // Waits for the message thread's work for this processor if it is under way, and leaves it
    // nothing to do afterwards.
    lyrebend::MessageThreadCourier::remove (notifier.get());
    {
        const std::lock_guard<std::mutex> guard (notifier->lock);
        notifier->processor = nullptr;
    }
    bridge->setReadinessHandler (nullptr);

    bool wasReady = false;
    {
        const juce::ScopedLock lock (processorLock);
        wasReady = bridgeReady.exchange (false);
    }

    // The instrument's teardown runs without the lock the audio thread's sweep takes; no block
    // runs while a host destroys the plug-in.
    if (wasReady)
        bridge->cleanup();

    for (auto* parameter : getParameters())
        parameter->removeListener (&hostMoves);

    bridge.reset();
}

std::string LyrebendVST3AudioProcessor::startupDescription()
{
    return std::string (JucePlugin_Name) + " " + JucePlugin_VersionString + " (" + juce::SystemStats::getJUCEVersion().toStdString()
         + "), host " + juce::PluginHostType().getHostDescription() + ", instruments searched in: " + lyrebend::port::Instrument::searchedLocations();
}

const juce::String LyrebendVST3AudioProcessor::getName() const
{
    return JucePlugin_Name;
}

//==============================================================================
bool LyrebendVST3AudioProcessor::isBusesLayoutSupported (const BusesLayout& layouts) const
{
    const auto mainOutput = layouts.outputBuses.isEmpty() ? juce::AudioChannelSet() : layouts.outputBuses.getReference (0);
    if (mainOutput != juce::AudioChannelSet::stereo())
        return false;

    const auto mainInput = layouts.inputBuses.isEmpty() ? juce::AudioChannelSet() : layouts.inputBuses.getReference (0);
    return mainInput == juce::AudioChannelSet::stereo() || mainInput == juce::AudioChannelSet::mono();
}

void LyrebendVST3AudioProcessor::prepareToPlay (double sampleRate, int samplesPerBlock)
{
    LYREBEND_EXPECT_NOT_AUDIO_THREAD ("LyrebendVST3AudioProcessor::prepareToPlay");
    LYREBEND_LOG_LINE (lyrebend::log::Level::debug, lyrebend::log::Event::trace,
                       "prepare " + std::to_string (sampleRate) + " Hz, " + std::to_string (samplesPerBlock) + " frames"
                           + (isNonRealtime() ? ", offline" : "") + " on thread \"" + lyrebend::threads::currentThreadName() + "\"");

    // An export prepares before it renders: the instrument hears now that it renders offline
    // (setNonRealtime stored it).
    bridge->applyRenderingOffline();

    // Only a ready instrument with these very values needs nothing; a failed or unfinished load
    // is retried or waited for by the bridge.
    if (sampleRate == bridge->getSampleRate() && samplesPerBlock == bridge->getBlockSize() && bridgeReady.load() && bridge->isInstrumentReady())
        return;

    // Configuring the instrument (new sample rate or block size) and the component search take
    // their time: they run without processorLock, which the audio thread's sweep takes. Hosts
    // never process while they prepare.
    const bool ready = bridge->initialize (sampleRate, samplesPerBlock);

    {
        const juce::ScopedLock lock (processorLock);
        bridgeReady = ready;
    }

    // Ready in place (a reconfiguration): the host hears of the latency before it processes.
    updateLatency();
}

void LyrebendVST3AudioProcessor::updateLatency()
{
    LYREBEND_EXPECT_NOT_AUDIO_THREAD ("LyrebendVST3AudioProcessor::updateLatency");

    // One thread tells the host at a time, and always the latest: a call that finds another
    // reporting leaves it to ask again and returns (a host may wait inside setLatencySamples for
    // a thread that reports too). No lock is held while the host hears of it.
    latencyAskedAgain.store (true);
    while (! latencyReporting.exchange (true))
    {
        while (latencyAskedAgain.exchange (false))
        {
            const double rate = bridge->getSampleRate();

            // Kept while the instrument reloads: hosts re-align on every change, so only a real
            // one counts.
            if (! bridge->isInstrumentReady())
                continue;

            const int samples = rate > 0.0 ? (int) std::lround (bridge->getInstrumentLatencySeconds() * rate) : 0;
            if (samples != reportedLatency)
            {
                reportedLatency = samples;
                setLatencySamples (samples);
            }
        }

        latencyReporting.store (false);
        // Asked again between the last look and letting go: this thread looks once more, unless
        // another took over.
        if (! latencyAskedAgain.load())
            break;
    }
}

double LyrebendVST3AudioProcessor::getTailLengthSeconds() const
{
    return bridge != nullptr ? bridge->getInstrumentTailSeconds() : 0.0;
}

void LyrebendVST3AudioProcessor::setNonRealtime (bool isNonRealtime) noexcept
{
    AudioProcessor::setNonRealtime (isNonRealtime);
    if (bridge != nullptr)
        bridge->setRenderingOffline (isNonRealtime);
}

void LyrebendVST3AudioProcessor::reset()
{
    LYREBEND_EXPECT_NOT_AUDIO_THREAD ("LyrebendVST3AudioProcessor::reset");
    if (bridge != nullptr)
        bridge->resetInstrument();
}

void LyrebendVST3AudioProcessor::releaseResources()
{
    // The instrument stays loaded: hosts release and prepare again on every transport change.
}

void LyrebendVST3AudioProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midiMessages)
{
    juce::ScopedNoDenormals noDenormals;
    const lyrebend::threads::ScopedAudioThread audioThread;

    // Host input never reaches the output: the instrument renders into silence.
    buffer.clear();

    // An offline render (export, freeze) that starts while the instrument is still loading waits
    // for it rather than render silence, once per load (the loader keeps count). In real time
    // nothing waits, and neither does a host that renders on its message thread: the instrument
    // may need that very thread to finish loading.
    if (isNonRealtime() && bridge->isLoading())
        bridge->waitForLoadBeforeExport (juce::MessageManager::existsAndIsCurrentThread() ? 0 : offlineLoadWaitMs.load (std::memory_order_relaxed));

    sweepParameters();

    bridge->setHostTimeline (hostTimeline());
    bridge->processBlock (buffer, midiMessages, midiMessages);

    // No MIDI leaves the plug-in.
    midiMessages.clear();
}

HostTimeline LyrebendVST3AudioProcessor::hostTimeline() const
{
    HostTimeline timeline;

    // Asked once per block; what the host leaves out stays out.
    auto* head = getPlayHead();
    const auto position = head != nullptr ? head->getPosition() : juce::Optional<juce::AudioPlayHead::PositionInfo>();
    if (! position.hasValue())
        return timeline;

    if (const auto bpm = position->getBpm())
    {
        timeline.hasTempo = true;
        timeline.bpm = *bpm;
    }
    if (const auto metre = position->getTimeSignature())
    {
        timeline.hasTimeSignature = true;
        timeline.numerator = metre->numerator;
        timeline.denominator = metre->denominator;
    }
    if (const auto ppq = position->getPpqPosition())
    {
        timeline.hasPosition = true;
        timeline.ppqPosition = *ppq;
    }
    if (const auto barStart = position->getPpqPositionOfLastBarStart())
    {
        timeline.hasBarStart = true;
        timeline.ppqPositionOfLastBarStart = *barStart;
    }
    if (const auto samples = position->getTimeInSamples())
    {
        timeline.hasTimeInSamples = true;
        timeline.timeInSamples = *samples;
    }
    if (const auto loop = position->getLoopPoints())
    {
        timeline.hasLoop = true;
        timeline.loopStartPpq = loop->ppqStart;
        timeline.loopEndPpq = loop->ppqEnd;
    }

    timeline.hasTransport = true;
    timeline.playing = position->getIsPlaying();
    timeline.recording = position->getIsRecording();
    timeline.looping = position->getIsLooping();
    return timeline;
}

//==============================================================================
juce::AudioProcessorEditor* LyrebendVST3AudioProcessor::createEditor()
{
    // Not checked against JUCE's message thread: on Linux a VST3 host asks for the view on its own
    // UI thread before it has handed JUCE its run loop, and JUCE moves its message thread there
    // only then. The editor's later work (attaching the instrument's view) is checked.
    LYREBEND_EXPECT_NOT_AUDIO_THREAD ("LyrebendVST3AudioProcessor::createEditor");
    return new LyrebendVST3AudioProcessorEditor (*this, *bridge);
}

bool LyrebendVST3AudioProcessor::hasEditor() const
{
    // Always: the window says what is happening (loading, why a load failed, the instrument), and
    // hosts ask once, expecting the same answer for the plug-in's whole life.
    return true;
}

//==============================================================================
void LyrebendVST3AudioProcessor::getStateInformation (juce::MemoryBlock& destData)
{
    LYREBEND_EXPECT_NOT_AUDIO_THREAD ("LyrebendVST3AudioProcessor::getStateInformation");

    // No processorLock here: the loader answers under its own lock, which the audio thread never
    // takes and nothing holds while the instrument works, so a save never stalls the sweep.
    if (bridge != nullptr)
        bridge->getStateInformation (destData, hostParameterValues());
}

void LyrebendVST3AudioProcessor::setStateInformation (const void* data, int sizeInBytes)
{
    LYREBEND_EXPECT_NOT_AUDIO_THREAD ("LyrebendVST3AudioProcessor::setStateInformation");

    if (bridge == nullptr)
        return;

    // The host parameters first, so the next sweep imposes the restored values, not the old ones;
    // then program and setlist, applied now or when the instrument is ready.
    restoreHostParameterValues (AUBridge::readHostParameterValues (data, sizeInBytes));
    bridge->setStateInformation (data, sizeInBytes);

    // The program may have moved with the record.
    notifier->programMayHaveMoved = true;
    notifier->flag();
}

juce::StringArray LyrebendVST3AudioProcessor::dumpMidiMessages (juce::MidiBuffer midiMessages, juce::String)
{
    juce::StringArray lines;

    for (const auto metadata : midiMessages)
    {
        const auto message = metadata.getMessage();

        if (message.isMidiClock())
            continue;

        if (message.isController())
            lines.add ("Controller " + juce::String (message.getControllerNumber()) + " "
                       + juce::String (message.getControllerValue()) + " "
                       + "Channel " + juce::String (message.getChannel()));
        else
            lines.add (message.getDescription());
    }

    return lines;
}

//==============================================================================
juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new LyrebendVST3AudioProcessor();
}
