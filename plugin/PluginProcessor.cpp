#include "PluginProcessor.h"
#include "PluginEditor.h"

//==============================================================================
LyrebendVST3AudioProcessor::LyrebendVST3AudioProcessor()
    : AudioProcessor (BusesProperties()
                          .withInput ("Input", juce::AudioChannelSet::stereo(), true)
                          .withOutput ("Output", juce::AudioChannelSet::stereo(), true))
{
    bridge = std::make_unique<AUBridge>();
    createParameters();
}

LyrebendVST3AudioProcessor::~LyrebendVST3AudioProcessor()
{
    const juce::ScopedLock lock (processorLock);

    if (bridgeReady.load())
    {
        bridge->cleanup();
        bridgeReady = false;
    }

    bridge.reset();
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
    if (sampleRate == lastSampleRate && samplesPerBlock == lastBlockSize && bridgeReady.load())
        return;

    const juce::ScopedLock lock (processorLock);
    lastSampleRate = sampleRate;
    lastBlockSize = samplesPerBlock;
    bridgeReady = bridge->initialize (sampleRate, samplesPerBlock);
}

void LyrebendVST3AudioProcessor::releaseResources()
{
    // The instrument stays loaded: hosts release and prepare again on every transport change.
}

void LyrebendVST3AudioProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midiMessages)
{
    juce::ScopedNoDenormals noDenormals;

    // Host input never reaches the output: the instrument renders into silence.
    buffer.clear();

    sweepParameters();

    bridge->processBlock (buffer, midiMessages, midiMessages);

    // No MIDI leaves the plug-in.
    midiMessages.clear();
}

//==============================================================================
juce::AudioProcessorEditor* LyrebendVST3AudioProcessor::createEditor()
{
    return new LyrebendVST3AudioProcessorEditor (*this, *bridge);
}

bool LyrebendVST3AudioProcessor::hasEditor() const
{
    return bridgeReady.load (std::memory_order_acquire);
}

//==============================================================================
void LyrebendVST3AudioProcessor::getStateInformation (juce::MemoryBlock& destData)
{
    const juce::ScopedLock lock (processorLock);

    // A bridge that is not ready can still hold a restored record waiting for the instrument;
    // it answers that, or leaves the block alone.
    if (bridge != nullptr)
        bridge->getStateInformation (destData);
}

void LyrebendVST3AudioProcessor::setStateInformation (const void* data, int sizeInBytes)
{
    const juce::ScopedLock lock (processorLock);

    if (bridge != nullptr)
        bridge->setStateInformation (data, sizeInBytes);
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
        auto parameter = std::make_unique<Float> (juce::ParameterID { id, 1 }, name,
                                                  juce::NormalisableRange<float> (minValue, maxValue), defaultValue,
                                                  automatable ? juce::AudioParameterFloatAttributes() : notAutomatable);
        sweepTable[(size_t) index++].floatParameter = parameter.get();
        addParameter (parameter.release());
    };

    auto addChoice = [&] (const juce::String& id, const juce::String& name, const juce::StringArray& choices, int defaultIndex)
    {
        auto parameter = std::make_unique<Choice> (juce::ParameterID { id, 1 }, name, choices, defaultIndex);
        sweepTable[(size_t) index++].choiceParameter = parameter.get();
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
    parametersCreated.store (true, std::memory_order_release);
}

void LyrebendVST3AudioProcessor::updateAUParameter (int index, float value)
{
    // Program, setlist and the restore marker belong to the state record alone.
    if (index == 1 || index == 2 || index == 14)
        return;

    if (bridge == nullptr || ! bridgeReady.load (std::memory_order_acquire))
        return;

    const juce::ScopedLock lock (processorLock);
    bridge->setParameterValue (index, value);
}

void LyrebendVST3AudioProcessor::sweepParameters()
{
    if (! parametersCreated.load (std::memory_order_acquire))
        return;

    // The write rule of updateAUParameter, with its readiness test taken once per block: only
    // prepare and teardown change it, and hosts never run those while a block is processed.
    if (bridge == nullptr || ! bridgeReady.load (std::memory_order_acquire))
        return;

    for (int index = 0; index < numHostParameters; ++index)
    {
        if (index == 1 || index == 2 || index == 14)
            continue;

        const auto& entry = sweepTable[(size_t) index];
        float value;

        if (entry.floatParameter != nullptr)
            value = entry.floatParameter->get();
        else if (entry.choiceParameter != nullptr)
            value = static_cast<float> (entry.choiceParameter->getIndex());
        else
            continue;

        const juce::ScopedLock lock (processorLock);
        bridge->setParameterValue (index, value);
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
