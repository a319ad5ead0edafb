// The processor's host parameters: the table, the sweep that writes them to the instrument, the
// instrument's own changes followed back, the names it gives them, and their saved values.
#include "PluginProcessor.h"
#include "bridge/ParameterMap.h"
#include "diagnostics/Threads.h"

#include <cmath>
#include <map>

namespace
{
    using lyrebend::ParameterMap;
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

    bool isShownByInstrument() const override
    {
        const juce::SpinLock::ScopedLockType lock (shownLock);
        return named;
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


juce::RangedAudioParameter* LyrebendVST3AudioProcessor::rangedParameter (int index) const noexcept
{
    if (index < 0 || index >= numHostParameters)
        return nullptr;
    const auto& entry = hostParameters[(size_t) index];
    if (entry.choiceParameter != nullptr)
        return entry.choiceParameter;
    return entry.floatParameter;
}

void LyrebendVST3AudioProcessor::followInstrumentChanges()
{
    // As the instrument made them: a control touched in its window opens the host's gesture, its
    // values follow, its release ends it; a value with no touch is a gesture of its own. The
    // bridge keeps which gestures are open, and ends every one it opened.
    bridge->takeInstrumentChanges ([this] (int index, float value, AUBridge::ChangeKind kind, bool inGesture)
    {
        if (index == 1 || index == 2)
            notifier->programMayHaveMoved = true;   // it picked another program or setlist itself

        if (! ParameterMap::isSwept (index))
            return;

        const auto& entry = hostParameters[(size_t) index];
        auto* parameter = rangedParameter (index);
        if (parameter == nullptr)
            return;

        if (kind == AUBridge::ChangeKind::touch)
        {
            parameter->beginChangeGesture();
            return;
        }

        if (kind == AUBridge::ChangeKind::release)
        {
            parameter->endChangeGesture();
            return;
        }

        float plain = value;
        if (entry.choiceParameter != nullptr)
            plain = (float) juce::jlimit (0, entry.choiceParameter->choices.size() - 1, juce::roundToInt (value));

        const auto normalised = parameter->convertTo0to1 (plain);
        if (parameter->getValue() == normalised)
            return;

        // What the host holds once it takes the value (within its range, as it rounds it): its
        // listener's call for it is the follow, not a move of the host's to write back.
        const auto hostValue = entry.choiceParameter != nullptr ? plain : parameter->convertFrom0to1 (normalised);
        if (! bridge->followingInstrumentChange (index, hostValue))
            return;   // the host moved past it since

        if (! inGesture)
            parameter->beginChangeGesture();
        parameter->setValueNotifyingHost (normalised);
        if (! inGesture)
            parameter->endChangeGesture();

        // A host move that came in while it was set is newer: it stands.
        if (bridge->followedInstrumentChange (index))
            setHostParameterBack (index);
    });

    bringHostParametersInStep();
    updateProgramName();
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
        auto* shown = hostParameters[(size_t) index].shown;
        std::string name, unit;
        if (index == 15 || shown == nullptr || ! bridge->getInstrumentParameterName (index, name, unit))
            continue;
        changed = shown->show (juce::String::fromUTF8 (name.c_str()), juce::String::fromUTF8 (unit.c_str())) || changed;
    }

    // The host reads the names again (VST3: kParamTitlesChanged; the Audio Unit's parameter list).
    if (changed)
        updateHostDisplay (ChangeDetails().withParameterInfoChanged (true));
}

void LyrebendVST3AudioProcessor::updateProgramName()
{
    LYREBEND_EXPECT_NOT_AUDIO_THREAD ("LyrebendVST3AudioProcessor::updateProgramName");

    juce::String name;
    if (bridge->isInstrumentReady())
    {
        const auto serial = bridge->getInstrumentSerial();
        const bool moved = notifier->programMayHaveMoved.exchange (false);
        if (serial == programNamedSerial && ! moved)
            return;
        programNamedSerial = serial;

        std::string text;
        if (bridge->getInstrumentProgramName (text))
            name = juce::String::fromUTF8 (text.c_str());
    }
    else
    {
        programNamedSerial = 0;   // the next instrument ready is asked
    }

    {
        const juce::SpinLock::ScopedLockType lock (programNameLock);
        if (name == instrumentProgramName)
            return;
        instrumentProgramName = name;
    }

    // VST3 hosts read the name again when they show it; the Audio Unit tells its present preset.
    updateHostDisplay (ChangeDetails().withProgramChanged (true));
}

const juce::String LyrebendVST3AudioProcessor::getProgramName (int)
{
    const juce::SpinLock::ScopedLockType lock (programNameLock);
    return instrumentProgramName.isNotEmpty() ? instrumentProgramName : juce::String (programName);
}

AUBridge::HostParameterValues LyrebendVST3AudioProcessor::hostParameterValues() const
{
    AUBridge::HostParameterValues values;
    values.reserve (numHostParameters);

    for (const auto& entry : hostParameters)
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

    std::map<juce::String, int> byId;
    for (int index = 0; index < numHostParameters; ++index)
        if (auto* parameter = rangedParameter (index))
            byId[parameter->getParameterID()] = index;

    // Where a value already matched, nothing is set here; the follow may set the parameter
    // meanwhile, so each is looked at again once the map holds the restored value as the newest.
    std::vector<std::pair<int, float>> restored;
    for (const auto& [id, value] : values)
    {
        const auto found = byId.find (id);
        if (found == byId.end())
            continue;   // a parameter of another version

        auto* parameter = rangedParameter (found->second);
        const auto normalised = parameter->convertTo0to1 (value);
        restored.emplace_back (found->second, normalised);

        if (parameter->getValue() != normalised)
            parameter->setValueNotifyingHost (normalised);
    }

    // Each restored value is the host's newest move, also where it did not change: the instrument
    // may have moved since it was saved.
    for (const auto& [index, normalised] : restored)
    {
        bridge->hostParameterRestored (index, rangedParameter (index)->convertFrom0to1 (normalised));
        setHostParameterBack (index);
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
        const auto text = [this, at = index] (float value, int maximumLength) { return hostParameterText (at, value, maximumLength); };
        auto parameter = std::make_unique<InstrumentNamed<Float>> (juce::ParameterID { id, 1 }, name,
                                                                   juce::NormalisableRange<float> (minValue, maxValue), defaultValue,
                                                                   (automatable ? juce::AudioParameterFloatAttributes() : notAutomatable)
                                                                       .withStringFromValueFunction (text));
        hostParameters[(size_t) index].floatParameter = parameter.get();
        hostParameters[(size_t) index].shown = parameter.get();
        bridge->setInitialHostParameterValue (index++, defaultValue);
        addParameter (parameter.release());
    };

    auto addChoice = [&] (const juce::String& id, const juce::String& name, const juce::StringArray& choices, int defaultIndex)
    {
        auto parameter = std::make_unique<InstrumentNamed<Choice>> (juce::ParameterID { id, 1 }, name, choices, defaultIndex);
        hostParameters[(size_t) index].choiceParameter = parameter.get();
        hostParameters[(size_t) index].shown = parameter.get();
        bridge->setInitialHostParameterValue (index++, (float) defaultIndex);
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
    hostMoves.processor = this;
    for (auto* parameter : getParameters())
        parameter->addListener (&hostMoves);
}

juce::String LyrebendVST3AudioProcessor::hostParameterText (int index, float value, int maximumLength) const
{
    juce::String text;
    std::string instrumentText;
    const auto* shown = index >= 0 && index < numHostParameters ? hostParameters[(size_t) index].shown : nullptr;

    if (shown != nullptr && shown->isShownByInstrument() && bridge != nullptr && ! lyrebend::threads::isAudioThread()
        && bridge->getInstrumentParameterText (index, value, instrumentText))
        text = juce::String::fromUTF8 (instrumentText.c_str());
    else
        text = juce::String (value, 7);   // JUCE's own text for a range without steps

    return maximumLength > 0 ? text.substring (0, maximumLength) : text;
}

void LyrebendVST3AudioProcessor::updateAUParameter (int index, float value)
{
    // Program, setlist and the restore marker belong to the state record alone.
    if (! ParameterMap::isSwept (index))
        return;

    if (bridge == nullptr || ! bridgeReady.load (std::memory_order_acquire))
        return;

    const juce::ScopedLock lock (processorLock);
    const lyrebend::InstrumentUse use (bridge->instrumentPublication());
    bridge->setParameterValue (index, value);
}

void LyrebendVST3AudioProcessor::sweepParameters()
{
    // While the instrument loads or has failed there is nothing to write: what moved waits. A
    // block where nothing moved costs a few atomics.
    if (bridge == nullptr || ! bridgeReady.load (std::memory_order_acquire) || ! bridge->parameterSweepWanted())
        return;

    // Never waits: a host thread writing a parameter holds the lock across its write, which
    // writes what moved itself; the next block looks again.
    const juce::ScopedTryLock lock (processorLock);
    if (lock.isLocked())
        bridge->sweepParameters();
}

void LyrebendVST3AudioProcessor::HostMoves::parameterValueChanged (int index, float normalised)
{
    // Any thread the host sets values on (the audio thread too): a few atomics. The value as it
    // was set, not as the parameter holds it by now: another thread may have set it since.
    if (processor == nullptr || index < 0 || index >= numHostParameters)
        return;
    auto* parameter = processor->rangedParameter (index);
    if (parameter == nullptr)
        return;

    processor->bridge->hostParameterMoved (index, parameter->convertFrom0to1 (normalised));

    // Set again by another thread since: which of the two it keeps is not up to the versions.
    if (parameter->getValue() != normalised)
    {
        outOfStep[(size_t) index].store (true, std::memory_order_release);
        anyOutOfStep.store (true, std::memory_order_release);
        processor->notifier->flag();
    }
}

void LyrebendVST3AudioProcessor::bringHostParametersInStep()
{
    if (! hostMoves.anyOutOfStep.exchange (false, std::memory_order_acq_rel))
        return;

    for (int index = 0; index < numHostParameters; ++index)
    {
        if (! hostMoves.outOfStep[(size_t) index].exchange (false, std::memory_order_acq_rel))
            continue;
        setHostParameterBack (index);
    }
}

void LyrebendVST3AudioProcessor::setHostParameterBack (int index)
{
    auto* parameter = rangedParameter (index);
    if (parameter == nullptr)
        return;
    bridge->setHostParameterBack (index, [parameter] (float newest)
    {
        const auto normalised = parameter->convertTo0to1 (newest);
        if (parameter->getValue() != normalised)
            parameter->setValueNotifyingHost (normalised);
    });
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
