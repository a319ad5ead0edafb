// Host parameters set by name from a command line ("--set NAME=VALUE"), the way a user sets them
// in a DAW: found by a name the host shows (the table's, or the instrument's once it has loaded),
// given a value in the parameter's own range or one of its value texts, converted to the
// normalised value by the plug-in's own text conversion.
#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <optional>
#include <vector>

namespace lyrebend::tools
{
struct ParameterSetting
{
    juce::String name, value;
};

// "NAME=VALUE" split at the first '=', both trimmed; nothing without an '=' or a name.
std::optional<ParameterSetting> parseParameterSetting (const juce::String& argument);

// The parameter a setting names and the normalised value for its text; or an error (one line,
// naming what exists or what the parameter takes) when there is none, more than one, or the
// value is not a number in its range nor one of its texts.
struct ResolvedSetting
{
    juce::AudioProcessorParameter* parameter = nullptr;
    float normalised = 0.0f;
    juce::String error;
};

// A render's settings, read before the instrument has loaded, while the parameters show the
// table's names and texts. The instrument's names come later, and its texts may be in other units
// than the parameter's range (a gain in dB): a setting that names none of the table's parameters
// has its value read now by every parameter, and the one it names is looked up once the
// instrument has said its names.
class ParameterSettings
{
public:
    ParameterSettings (juce::AudioProcessor& plugin, const std::vector<ParameterSetting>& settings);

    // Some setting names none of the table's parameters.
    bool needInstrumentNames() const noexcept;

    // The host shows names other than the table's: the instrument has said its own.
    bool instrumentHasNamed() const;

    // The settings in the order given. Without lookUpInstrumentNames, those that need the
    // instrument's names are left with neither a parameter nor an error.
    std::vector<ResolvedSetting> resolve (bool lookUpInstrumentNames) const;

private:
    struct Read
    {
        ParameterSetting setting;
        std::optional<ResolvedSetting> byTable;
        std::vector<ResolvedSetting> readings;   // by parameter index, when not by the table
    };

    juce::AudioProcessor& plugin;
    juce::StringArray tableNames;
    std::vector<Read> reads;
};
}
