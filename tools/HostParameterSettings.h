// Host parameters set by name from a command line ("--set NAME=VALUE"), the way a user sets them
// in a DAW: found by the name the host shows, given a value in the parameter's own range or one
// of its value texts, converted to the normalised value by the plug-in's own text conversion.
#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <optional>

namespace lyrebend::tools
{
struct ParameterSetting
{
    juce::String name, value;
};

// "NAME=VALUE" split at the first '=', both trimmed; nothing without an '=' or a name.
std::optional<ParameterSetting> parseParameterSetting (const juce::String& argument);

// The parameter named so among the plug-in's and the normalised value for the text; an error
// (one line, naming what exists or what the parameter takes) when there is none, more than one,
// or the value is not a number in its range nor one of its texts.
struct ResolvedSetting
{
    juce::AudioProcessorParameter* parameter = nullptr;
    float normalised = 0.0f;
    juce::String error;
};

ResolvedSetting resolveParameterSetting (juce::AudioProcessor& plugin, const ParameterSetting& setting);
}
