// The processor's host parameters: the table, the sweep that writes them to the instrument, the
// instrument's own changes followed back, the names it gives them, and their saved values.
#include "PluginProcessor.h"
#include "diagnostics/Threads.h"

#include <cmath>
#include <map>

namespace
{
    // Host parameters that the sweep leaves alone: program and setlist (the state record's),
    // the restore marker's address, and Reserved 15, whose address User Param 1 writes (the
    // instrument would see two values there every block).
    constexpr bool isSwept (int index) noexcept
    {
        return index != 1 && index != 2 && index != 14 && index != 15;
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


void LyrebendVST3AudioProcessor::followInstrumentChanges()
{
    // As the instrument made them: a control touched in its window opens the host's gesture, its
    // values follow, its release ends it; a value with no touch is a gesture of its own.
    bridge->takeInstrumentChanges ([this] (int index, float value, AUBridge::ChangeKind kind, bool stale)
    {
        if (index == 1 || index == 2)
            notifier->programMayHaveMoved = true;   // it picked another program or setlist itself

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
        const auto text = [this, at = index] (float value, int maximumLength) { return hostParameterText (at, value, maximumLength); };
        auto parameter = std::make_unique<InstrumentNamed<Float>> (juce::ParameterID { id, 1 }, name,
                                                                   juce::NormalisableRange<float> (minValue, maxValue), defaultValue,
                                                                   (automatable ? juce::AudioParameterFloatAttributes() : notAutomatable)
                                                                       .withStringFromValueFunction (text));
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

juce::String LyrebendVST3AudioProcessor::hostParameterText (int index, float value, int maximumLength) const
{
    juce::String text;
    std::string instrumentText;
    const auto* shown = index >= 0 && index < numHostParameters ? sweepTable[(size_t) index].shown : nullptr;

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
    if (! isSwept (index))
        return;

    if (bridge == nullptr || ! bridgeReady.load (std::memory_order_acquire))
        return;

    const juce::ScopedLock lock (processorLock);
    const lyrebend::InstrumentUse use (bridge->instrumentPublication());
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
    const lyrebend::InstrumentUse use (bridge->instrumentPublication());
    if (use.instrument() == nullptr)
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
