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
    // Host parameters that the sweep leaves alone: program and setlist (the state record's),
    // the restore marker's address, and Reserved 15, whose address User Param 1 writes (the
    // instrument would see two values there every block).
    constexpr bool isSwept (int index) noexcept
    {
        return index != 1 && index != 2 && index != 14 && index != 15;
    }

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
// A host parameter that shows what the instrument calls it once the instrument has said so: its
// name and its unit. Its ID, range and saved value stay as they are.
template <typename Base>
class LyrebendVST3AudioProcessor::InstrumentNamed final : public Base, public ShownByInstrument
{
public:
    template <typename... Args>
    explicit InstrumentNamed (Args&&... args) : Base (std::forward<Args> (args)...) {}

    bool show (const juce::String& newName, const juce::String& newUnit) override
    {
        const juce::SpinLock::ScopedLockType lock (shownLock);
        if (named && newName == name && newUnit == unit)
            return false;
        named = true;
        name = newName;
        unit = newUnit;
        return true;
    }

    juce::String getName (int maximumLength) const override
    {
        {
            const juce::SpinLock::ScopedLockType lock (shownLock);
            if (named)
                return name.substring (0, maximumLength);
        }
        return Base::getName (maximumLength);
    }

    juce::String getLabel() const override
    {
        {
            const juce::SpinLock::ScopedLockType lock (shownLock);
            if (named)
                return unit;
        }
        return Base::getLabel();
    }

private:
    mutable juce::SpinLock shownLock;
    bool named = false;
    juce::String name, unit;
};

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
    // own controls: both are told to the host from the message thread. A control moved from the
    // instrument's render (its MIDI learn, a preset) cannot post from there: the message thread
    // looks for those itself, every few milliseconds.
    notifier->processor = this;
    std::weak_ptr<MessageThreadNotifier> weakNotifier = notifier;
    bridge->setReadinessHandler ([weakNotifier] { tellMessageThread (weakNotifier); });
    bridge->setInstrumentChangeHandler ([weakNotifier] { tellMessageThread (weakNotifier); });
    if (juce::MessageManager::getInstanceWithoutCreating() != nullptr)
        notifier->startTimer (MessageThreadNotifier::pollMs);
}

void LyrebendVST3AudioProcessor::MessageThreadNotifier::timerCallback()
{
    const std::lock_guard<std::mutex> guard (lock);
    if (processor != nullptr && processor->bridge->instrumentChangesWaiting())
        processor->followInstrumentChanges();
}

void LyrebendVST3AudioProcessor::tellMessageThread (const std::weak_ptr<MessageThreadNotifier>& weakNotifier)
{
    auto notifier = weakNotifier.lock();
    if (notifier == nullptr || notifier->posted.exchange (true))
        return;   // gone, or a call already waits on the message thread

    const bool sent = juce::MessageManager::callAsync ([weakNotifier]
    {
        auto n = weakNotifier.lock();
        if (n == nullptr)
            return;

        n->posted = false;
        const std::lock_guard<std::mutex> guard (n->lock);
        if (n->processor != nullptr)
        {
            n->processor->updateLatency();
            n->processor->updateInstrumentNames();
            n->processor->followInstrumentChanges();
        }
    });

    if (! sent)
        notifier->posted = false;   // no message loop here: nothing to wait for
}

LyrebendVST3AudioProcessor::~LyrebendVST3AudioProcessor()
{
    LYREBEND_EXPECT_NOT_AUDIO_THREAD ("LyrebendVST3AudioProcessor::~LyrebendVST3AudioProcessor");

    // Waits for the message thread's work for this processor if it is under way, and leaves it
    // nothing to do afterwards.
    {
        const std::lock_guard<std::mutex> guard (notifier->lock);
        notifier->processor = nullptr;
    }
    notifier->stopTimer();
    bridge->setReadinessHandler (nullptr);

    // A timer goes on the message thread (its callback may be under way there now).
    if (! juce::MessageManager::existsAndIsCurrentThread())
        juce::MessageManager::callAsync ([last = std::move (notifier)] {});

    bool wasReady = false;
    {
        const juce::ScopedLock lock (processorLock);
        wasReady = bridgeReady.exchange (false);
    }

    // The instrument's teardown runs without the lock the audio thread's sweep takes; no block
    // runs while a host destroys the plug-in.
    if (wasReady)
        bridge->cleanup();

    bridge.reset();

    for (auto* parameter : getParameters())
        parameter->removeListener (&changedParameters);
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

    // Only a ready instrument with these very values needs nothing; a failed or unfinished load
    // is retried or waited for by the bridge.
    if (sampleRate == lastSampleRate && samplesPerBlock == lastBlockSize && bridgeReady.load() && bridge->isInstrumentReady())
        return;

    // Configuring the instrument (new sample rate or block size) and the component search take
    // their time: they run without processorLock, which the audio thread's sweep takes. Hosts
    // never process while they prepare.
    const bool ready = bridge->initialize (sampleRate, samplesPerBlock);

    {
        const juce::ScopedLock lock (processorLock);
        lastSampleRate = sampleRate;
        lastBlockSize = samplesPerBlock;
        bridgeReady = ready;
    }
    changedParameters.everything.store (true, std::memory_order_release);

    // Ready in place (a reconfiguration): the host hears of the latency before it processes.
    updateLatency();
}

void LyrebendVST3AudioProcessor::followInstrumentChanges()
{
    // As the instrument made them: a control touched in its window opens the host's gesture, its
    // values follow, its release ends it; a value with no touch is a gesture of its own.
    bridge->takeInstrumentChanges ([this] (int index, float value, AUBridge::ChangeKind kind, bool stale)
    {
        if (index < 0 || index >= numHostParameters || ! isSwept (index))
            return;

        const auto& entry = sweepTable[(size_t) index];
        juce::RangedAudioParameter* parameter = entry.floatParameter;
        if (entry.choiceParameter != nullptr)
            parameter = entry.choiceParameter;
        if (parameter == nullptr)
            return;

        auto& inGesture = instrumentGestures[(size_t) index];

        if (kind == AUBridge::ChangeKind::touch)
        {
            if (! inGesture)
                parameter->beginChangeGesture();
            inGesture = true;
            return;
        }

        if (kind == AUBridge::ChangeKind::release)
        {
            if (inGesture)
                parameter->endChangeGesture();
            inGesture = false;
            return;
        }

        // The host wrote this parameter since: its newer value stands.
        if (stale)
            return;

        float plain = value;
        if (entry.choiceParameter != nullptr)
            plain = (float) juce::jlimit (0, entry.choiceParameter->choices.size() - 1, juce::roundToInt (value));

        const auto normalised = parameter->convertTo0to1 (plain);
        if (parameter->getValue() == normalised)
            return;

        // What the sweep will read once the host holds it (within the host's range, as the host
        // rounds it): that stands for the instrument's value, which is not written back.
        const auto hostValue = entry.choiceParameter != nullptr ? plain : parameter->convertFrom0to1 (normalised);
        bridge->followingInstrumentChange (index, hostValue);

        if (! inGesture)
            parameter->beginChangeGesture();
        parameter->setValueNotifyingHost (normalised);
        if (! inGesture)
            parameter->endChangeGesture();
    });
}

void LyrebendVST3AudioProcessor::updateInstrumentNames()
{
    LYREBEND_EXPECT_NOT_AUDIO_THREAD ("LyrebendVST3AudioProcessor::updateInstrumentNames");

    // Asked once per instrument loaded, not at every change it makes (the message thread is told
    // of those too, and a drag makes many).
    const auto serial = bridge->getInstrumentSerial();
    if (serial == namedInstrumentSerial || ! bridge->isInstrumentReady())
        return;
    namedInstrumentSerial = serial;

    bool changed = false;
    for (int index = 0; index < numHostParameters; ++index)
    {
        // Reserved 15 shares its address with User Param 1, which shows that name.
        auto* shown = sweepTable[(size_t) index].shown;
        std::string name, unit;
        if (index == 15 || shown == nullptr || ! bridge->getInstrumentParameterName (index, name, unit))
            continue;
        changed = shown->show (juce::String::fromUTF8 (name.c_str()), juce::String::fromUTF8 (unit.c_str())) || changed;
    }

    // The host reads the names again (VST3: kParamTitlesChanged; the Audio Unit's parameter list).
    if (changed)
        updateHostDisplay (ChangeDetails().withParameterInfoChanged (true));
}

void LyrebendVST3AudioProcessor::updateLatency()
{
    LYREBEND_EXPECT_NOT_AUDIO_THREAD ("LyrebendVST3AudioProcessor::updateLatency");

    double rate = 0.0;
    {
        const juce::ScopedLock lock (processorLock);
        rate = lastSampleRate;
    }

    // Prepare (a control thread) and the message thread may both get here. No lock is held while
    // the host hears of it: a host may wait inside setLatencySamples for a thread that is about
    // to report too. Of two reports racing, the one that changes what was reported tells the host.
    const int samples = rate > 0.0 ? (int) std::lround (bridge->getInstrumentLatencySeconds() * rate) : 0;

    // Kept while the instrument reloads: hosts re-align on every change, so only a real one counts.
    if (! bridge->isInstrumentReady())
        return;

    int reported = reportedLatency.load();
    if (samples != reported && reportedLatency.compare_exchange_strong (reported, samples))
        setLatencySamples (samples);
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
}

AUBridge::HostParameterValues LyrebendVST3AudioProcessor::hostParameterValues() const
{
    AUBridge::HostParameterValues values;
    values.reserve (numHostParameters);

    for (const auto& entry : sweepTable)
    {
        if (entry.floatParameter != nullptr)
            values.emplace_back (entry.floatParameter->getParameterID(), entry.floatParameter->get());
        else if (entry.choiceParameter != nullptr)
            values.emplace_back (entry.choiceParameter->getParameterID(), static_cast<float> (entry.choiceParameter->getIndex()));
    }

    return values;
}

void LyrebendVST3AudioProcessor::restoreHostParameterValues (const AUBridge::HostParameterValues& values)
{
    if (values.empty())
        return;

    std::map<juce::String, juce::RangedAudioParameter*> byId;
    for (const auto& entry : sweepTable)
    {
        if (entry.floatParameter != nullptr)
            byId[entry.floatParameter->getParameterID()] = entry.floatParameter;
        else if (entry.choiceParameter != nullptr)
            byId[entry.choiceParameter->getParameterID()] = entry.choiceParameter;
    }

    for (const auto& [id, value] : values)
    {
        const auto found = byId.find (id);
        if (found == byId.end())
            continue;   // a parameter of another version

        auto* parameter = found->second;
        const auto normalised = parameter->convertTo0to1 (value);

        if (parameter->getValue() != normalised)
            parameter->setValueNotifyingHost (normalised);
    }
}

//==============================================================================
void LyrebendVST3AudioProcessor::createParameters()
{
    using Float = juce::AudioParameterFloat;
    using Choice = juce::AudioParameterChoice;

    const auto notAutomatable = juce::AudioParameterFloatAttributes().withAutomatable (false);
    int index = 0;

    auto addFloat = [&] (const juce::String& id, const juce::String& name, float minValue, float maxValue,
                         float defaultValue, bool automatable)
    {
        auto parameter = std::make_unique<InstrumentNamed<Float>> (juce::ParameterID { id, 1 }, name,
                                                                   juce::NormalisableRange<float> (minValue, maxValue), defaultValue,
                                                                   automatable ? juce::AudioParameterFloatAttributes() : notAutomatable);
        sweepTable[(size_t) index].floatParameter = parameter.get();
        sweepTable[(size_t) index++].shown = parameter.get();
        addParameter (parameter.release());
    };

    auto addChoice = [&] (const juce::String& id, const juce::String& name, const juce::StringArray& choices, int defaultIndex)
    {
        auto parameter = std::make_unique<InstrumentNamed<Choice>> (juce::ParameterID { id, 1 }, name, choices, defaultIndex);
        sweepTable[(size_t) index].choiceParameter = parameter.get();
        sweepTable[(size_t) index++].shown = parameter.get();
        addParameter (parameter.release());
    };

    addFloat ("lyrebendVersion", "Lyrebend Version", 0.0f, 1000000000.0f, 0.0f, false);
    addFloat ("programNumber", "Program Number", 0.0f, 1000000000.0f, 0.0f, true);
    addFloat ("setlistNumber", "Setlist Number", 0.0f, 1000000000.0f, 0.0f, true);
    addChoice ("playMode", "Play Mode", { "Mono", "String", "Poly", "Off" }, 3);
    addChoice ("glissMode", "Gliss Mode", { "Piano", "Guitar", "Slide", "Off" }, 3);
    addFloat ("finalVolume", "Preset Final Volume", 0.0f, 1000.0f, 1.0f, true);
    addFloat ("connectMode", "Connect Mode", 0.0f, 2.0f, 0.0f, true);

    for (int i = 7; i <= 15; ++i)
        addFloat ("reserved" + juce::String (i), "Reserved", 0.0f, 1.0f, 0.0f, false);

    for (int n = 1; n <= 128; ++n)
        addFloat ("userParam" + juce::String (n), "User Param " + juce::String (n), 0.0f, 100.0f, 0.0f, true);

    jassert (index == numHostParameters);
    for (auto* parameter : getParameters())
        parameter->addListener (&changedParameters);
    parametersCreated.store (true, std::memory_order_release);
}

void LyrebendVST3AudioProcessor::updateAUParameter (int index, float value)
{
    // Program, setlist and the restore marker belong to the state record alone.
    if (! isSwept (index))
        return;

    if (bridge == nullptr || ! bridgeReady.load (std::memory_order_acquire))
        return;

    const juce::ScopedLock lock (processorLock);
    const AUBridge::ScopedInstrumentUse use (*bridge);
    bridge->setParameterValue (index, value);
}

void LyrebendVST3AudioProcessor::sweepParameters()
{
    if (! parametersCreated.load (std::memory_order_acquire))
        return;

    // The write rule of updateAUParameter, with its readiness test taken once per block: only
    // prepare and teardown change it, and hosts never run those while a block is processed. While
    // the instrument loads or has failed there is nothing to write, so no lock is taken at all.
    if (bridge == nullptr || ! bridgeReady.load (std::memory_order_acquire))
        return;

    // Only what the host changed is looked at, unless the bridge wants every value compared
    // (a new unit, a record's window, a read-back that found the instrument elsewhere). A block
    // where nothing changed ends here, having read a few atomics. Loads before exchanges: a read
    // costs less, and most blocks find nothing.
    auto take = [] (std::atomic<bool>& flag) { return flag.load (std::memory_order_acquire) && flag.exchange (false, std::memory_order_acq_rel); };
    const bool askedForEverything = bridge->parameterSweepStarting();
    const bool everything = take (changedParameters.everything) || askedForEverything;
    const bool anyChanged = take (changedParameters.any);
    if (! anyChanged && ! everything)
        return;

    // Held across the sweep: the instrument's parameters stay while it writes them.
    const AUBridge::ScopedInstrumentUse use (*bridge);
    if (! bridge->isInstrumentReady())
    {
        // Looked at once it is ready again.
        if (anyChanged)
            changedParameters.any.store (true, std::memory_order_release);
        if (everything)
            changedParameters.everything.store (true, std::memory_order_release);
        return;
    }

    for (int index = 0; index < numHostParameters; ++index)
    {
        // A value the instrument changed itself is left to it until the host moves (the bridge
        // decides that per value).
        if (! isSwept (index))
            continue;

        auto& changed = changedParameters.flags[(size_t) index];
        if (! take (changed) && ! everything)
            continue;

        const auto& entry = sweepTable[(size_t) index];
        float value;

        if (entry.floatParameter != nullptr)
            value = entry.floatParameter->get();
        else if (entry.choiceParameter != nullptr)
            value = static_cast<float> (entry.choiceParameter->getIndex());
        else
            continue;

        // Never waits: a host thread writing a parameter holds the lock across its scheduled
        // change. It writes the host's current value itself; the next block looks again.
        const juce::ScopedTryLock lock (processorLock);
        if (lock.isLocked())
        {
            bridge->setParameterValue (index, value);
        }
        else
        {
            changed.store (true, std::memory_order_release);
            changedParameters.any.store (true, std::memory_order_release);
        }
    }
}

//==============================================================================
juce::StringArray LyrebendVST3AudioProcessor::debugParameterList() const
{
    juce::StringArray lines;
    const auto& parameters = getParameters();

    for (int i = 0; i < parameters.size(); ++i)
    {
        auto* parameter = parameters[i];
        juce::String id = "unknown";

        if (auto* withId = dynamic_cast<juce::AudioParameterFloat*> (parameter))
            id = withId->getParameterID();
        else if (auto* choice = dynamic_cast<juce::AudioParameterChoice*> (parameter))
            id = choice->getParameterID();

        lines.add ("[" + juce::String (i) + "] ID: " + id + ", Name: " + parameter->getName (256));
    }

    return lines;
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
