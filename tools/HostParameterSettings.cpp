#include "HostParameterSettings.h"
#include "CommandLine.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace lyrebend::tools
{
namespace
{
constexpr int nameLength = 1024;
constexpr int mostChoices = 1000;     // more steps than this are a range, not a list of texts
constexpr int mostSuggestions = 6;
constexpr int mostListed = 12;

// A number and nothing else (what the user typed); with trailingText, a number followed by
// anything (a unit: the plug-in's value texts).
std::optional<double> readNumber (const juce::String& text, bool trailingText)
{
    if (! trailingText)
        return readDecimal (text);

    const auto utf8 = text.trim().toStdString();
    if (utf8.empty())
        return std::nullopt;

    char* end = nullptr;
    errno = 0;
    const double value = std::strtod (utf8.c_str(), &end);
    if (end == utf8.c_str() || errno == ERANGE || ! std::isfinite (value))
        return std::nullopt;
    return value;
}

juce::String numberText (double value)
{
    char text[64];
    std::snprintf (text, sizeof (text), "%.12g", value);
    return text;
}

juce::String quoted (const juce::String& text)
{
    return "\"" + text + "\"";
}

juce::String quotedList (const juce::StringArray& texts)
{
    return quoted (texts.joinIntoString ("\", \""));
}

// Names in order, each once, with runs of numbered names ("User Param 1", "User Param 2", ...)
// written as their ends, so 144 parameters fit on one line.
juce::String listNames (const juce::StringArray& names)
{
    juce::StringArray distinct;
    for (const auto& name : names)
        distinct.addIfNotAlreadyThere (name);

    auto numberOf = [] (const juce::String& name, juce::String& stem) -> int
    {
        int start = name.length();
        while (start > 0 && juce::CharacterFunctions::isDigit (name[start - 1]))
            --start;
        if (start == name.length() || start == 0)
            return -1;
        stem = name.substring (0, start);
        return name.substring (start).getIntValue();
    };

    juce::StringArray parts;
    for (int i = 0; i < distinct.size();)
    {
        juce::String stem;
        const int first = numberOf (distinct[i], stem);
        int last = i;
        while (first >= 0 && last + 1 < distinct.size())
        {
            juce::String nextStem;
            if (numberOf (distinct[last + 1], nextStem) != first + (last + 1 - i) || nextStem != stem)
                break;
            ++last;
        }

        parts.add (last - i >= 2 ? quoted (distinct[i]) + " ... " + quoted (distinct[last]) : quoted (distinct[i]));
        if (last - i == 1)
            parts.add (quoted (distinct[last]));
        i = last + 1;
    }

    if (parts.size() <= mostListed)
        return parts.joinIntoString (", ");

    // JUCE's wrappers add a parameter per MIDI controller and channel: the plug-in's own come first.
    const int rest = parts.size() - mostListed;
    parts.removeRange (mostListed, rest);
    return parts.joinIntoString (", ") + " and " + juce::String (rest) + " more";
}

// Names that look like what was asked for: containing it or contained in it, or sharing a word.
juce::StringArray similarNames (const juce::StringArray& names, const juce::String& wanted)
{
    const auto lower = wanted.toLowerCase();
    juce::StringArray words;
    words.addTokens (lower, " _-", "");
    words.removeEmptyStrings();

    juce::StringArray similar;
    for (const auto& name : names)
    {
        const auto candidate = name.toLowerCase();
        bool alike = candidate.contains (lower) || lower.contains (candidate);
        for (const auto& word : words)
            alike = alike || (word.length() >= 3 && candidate.contains (word));
        if (alike)
            similar.addIfNotAlreadyThere (name);
    }
    return similar;
}

// A name neither the table nor the instrument gives: like names among both, else all of them.
// No names of the instrument's: it has not loaded (or names nothing).
juce::String unknownName (const juce::StringArray& tableNames, const juce::StringArray& instrumentNames,
                          const juce::String& wanted)
{
    auto names = tableNames;
    names.addArray (instrumentNames);

    auto error = "the plug-in has no parameter named " + quoted (wanted);
    if (const auto similar = similarNames (names, wanted); ! similar.isEmpty())
        error += "; did you mean " + (similar.size() <= mostSuggestions ? quotedList (similar) : listNames (similar)) + "?";
    else if (instrumentNames.isEmpty())
        error += "; its parameters are " + listNames (tableNames);
    else
        error += "; its parameters are " + listNames (tableNames) + "; the instrument's names for them are " + listNames (instrumentNames);

    if (instrumentNames.isEmpty())
        error += " (the instrument has not loaded, so its own names are not known)";
    return error;
}

juce::String textOf (const juce::AudioProcessorParameter& parameter, float normalised)
{
    return parameter.getText (normalised, nameLength).trim();
}

// A discrete parameter whose values read as words, not numbers: its texts, else nothing.
std::optional<juce::StringArray> choiceTexts (const juce::AudioProcessorParameter& parameter)
{
    const int steps = parameter.getNumSteps();
    if (! parameter.isDiscrete() || steps < 2 || steps > mostChoices)
        return std::nullopt;

    juce::StringArray texts;
    bool words = false;
    for (int i = 0; i < steps; ++i)
    {
        texts.add (textOf (parameter, float (i) / float (steps - 1)));
        words = words || ! readNumber (texts[i], true);
    }

    if (! words)
        return std::nullopt;
    return texts;
}

void convertChoice (juce::AudioProcessorParameter& parameter, const juce::StringArray& texts,
                    const juce::String& name, const juce::String& value, ResolvedSetting& result)
{
    const int last = texts.size() - 1;
    int index = -1;

    for (int i = 0; i <= last && index < 0; ++i)
        if (texts[i].equalsIgnoreCase (value))
            index = i;

    if (const auto number = readNumber (value, false); index < 0 && number && *number == std::floor (*number)
                                                        && *number >= 0.0 && *number <= last)
        index = int (*number);

    if (index < 0)
    {
        result.error = quoted (value) + " is not a value of " + quoted (name) + ", which takes "
                     + quotedList (texts) + " (or 0 to " + juce::String (last) + ")";
        return;
    }

    result.parameter = &parameter;
    result.normalised = float (index) / float (last);
}

void convertNumber (juce::AudioProcessorParameter& parameter, const juce::String& name,
                    const juce::String& value, ResolvedSetting& result)
{
    // The range as the plug-in writes its ends: a host knows no more of a VST3 parameter's range.
    const auto low = readNumber (textOf (parameter, 0.0f), true);
    const auto high = readNumber (textOf (parameter, 1.0f), true);
    if (! low || ! high)
    {
        result.error = "cannot tell the range of " + quoted (name) + " from its value texts ("
                     + quoted (textOf (parameter, 0.0f)) + " to " + quoted (textOf (parameter, 1.0f)) + ")";
        return;
    }

    const double lowest = std::min (*low, *high), highest = std::max (*low, *high);
    const auto range = quoted (name) + " takes " + numberText (lowest) + " to " + numberText (highest);

    const auto number = readNumber (value, false);
    if (! number)
    {
        result.error = quoted (value) + " is not a number; " + range;
        return;
    }
    if (*number < lowest || *number > highest)
    {
        result.error = numberText (*number) + " is out of range; " + range;
        return;
    }

    // The plug-in's own conversion, which knows a skewed or stepped range; what it makes of the
    // value must read back as the value, or the conversion was not the plug-in's.
    const float normalised = parameter.getValueForText (numberText (*number));
    const auto readBack = readNumber (textOf (parameter, normalised), true);
    const double tolerance = 1.0e-4 * (highest - lowest) + 1.0e-6;
    if (! std::isfinite (normalised) || normalised < 0.0f || normalised > 1.0f || ! readBack
        || std::abs (*readBack - *number) > tolerance)
    {
        result.error = "the plug-in does not convert " + numberText (*number) + " for " + quoted (name)
                     + " (it reads back as " + quoted (textOf (parameter, normalised)) + ")";
        return;
    }

    result.parameter = &parameter;
    result.normalised = normalised;
}

juce::StringArray namesShown (juce::AudioProcessor& plugin)
{
    juce::StringArray names;
    for (const auto* parameter : plugin.getParameters())
        names.add (parameter->getName (nameLength).trim());
    return names;
}

// The parameters a name picks: named so as the host shows it, or in another case where that
// leaves one.
juce::Array<int> named (const juce::StringArray& names, const juce::String& wanted)
{
    juce::Array<int> exact, caseless;
    for (int i = 0; i < names.size(); ++i)
    {
        if (names[i] == wanted)
            exact.add (i);
        if (names[i].equalsIgnoreCase (wanted))
            caseless.add (i);
    }
    return exact.isEmpty() ? caseless : exact;
}

ResolvedSetting ambiguous (const juce::StringArray& names, const juce::Array<int>& found)
{
    ResolvedSetting result;
    result.error = juce::String (found.size()) + " parameters are named " + quoted (names[found[0]]) + "; a name must pick one";
    return result;
}

// The value as one parameter reads it while it shows the table's texts.
ResolvedSetting readValue (juce::AudioProcessorParameter& parameter, const juce::String& name, const juce::String& value)
{
    ResolvedSetting result;
    if (value.isEmpty())
        result.error = "no value for " + quoted (name);
    else if (const auto texts = choiceTexts (parameter))
        convertChoice (parameter, *texts, name, value, result);
    else
        convertNumber (parameter, name, value, result);
    return result;
}
}

std::optional<ParameterSetting> parseParameterSetting (const juce::String& argument)
{
    const int equals = argument.indexOfChar ('=');
    if (equals < 0)
        return std::nullopt;

    ParameterSetting setting { argument.substring (0, equals).trim(), argument.substring (equals + 1).trim() };
    if (setting.name.isEmpty())
        return std::nullopt;
    return setting;
}

ParameterSettings::ParameterSettings (juce::AudioProcessor& pluginToUse, const std::vector<ParameterSetting>& settings)
    : plugin (pluginToUse), tableNames (namesShown (pluginToUse))
{
    const auto& parameters = plugin.getParameters();

    for (const auto& setting : settings)
    {
        Read read { setting, std::nullopt, {} };
        const auto found = named (tableNames, setting.name);

        if (found.size() > 1)
            read.byTable = ambiguous (tableNames, found);
        else if (found.size() == 1)
            read.byTable = readValue (*parameters[found[0]], tableNames[found[0]], setting.value);
        else
            for (auto* parameter : parameters)
                read.readings.push_back (readValue (*parameter, setting.name, setting.value));

        reads.push_back (std::move (read));
    }
}

bool ParameterSettings::needInstrumentNames() const noexcept
{
    for (const auto& read : reads)
        if (! read.byTable)
            return true;
    return false;
}

bool ParameterSettings::instrumentHasNamed() const
{
    const auto shown = namesShown (plugin);
    for (int i = 0; i < std::min (shown.size(), tableNames.size()); ++i)
        if (shown[i] != tableNames[i])
            return true;
    return false;
}

std::vector<ResolvedSetting> ParameterSettings::resolve (bool lookUpInstrumentNames) const
{
    juce::StringArray shown, instrumentNames;
    if (lookUpInstrumentNames && needInstrumentNames())
    {
        shown = namesShown (plugin);
        shown.removeRange (tableNames.size(), shown.size());   // the parameters read at the start
        for (int i = 0; i < shown.size(); ++i)
            if (shown[i] != tableNames[i])
                instrumentNames.addIfNotAlreadyThere (shown[i]);
    }

    std::vector<ResolvedSetting> resolved;
    for (const auto& read : reads)
    {
        if (read.byTable)
        {
            resolved.push_back (*read.byTable);
            continue;
        }

        ResolvedSetting result;
        if (lookUpInstrumentNames)
        {
            // A name that is also one of the table's took the table's parameter above.
            const auto found = named (shown, read.setting.name);
            if (found.isEmpty())
                result.error = unknownName (tableNames, instrumentNames, read.setting.name);
            else if (found.size() > 1)
                result = ambiguous (shown, found);
            else
                result = read.readings[(size_t) found[0]];
        }
        resolved.push_back (result);
    }
    return resolved;
}
}
