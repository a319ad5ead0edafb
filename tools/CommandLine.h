// The tools' command lines: "--key value" pairs only.
#pragma once

#include <juce_core/juce_core.h>

#include <map>
#include <optional>

namespace lyrebend::tools
{
// The pairs by key (without "--"); nothing when an argument is not a key or a key has no value.
inline std::optional<std::map<juce::String, juce::String>> readKeyValueArguments (int argc, char* argv[])
{
    std::map<juce::String, juce::String> values;

    for (int i = 1; i < argc; ++i)
    {
        const juce::String key (argv[i]);
        if (! key.startsWith ("--") || i + 1 >= argc)
            return std::nullopt;
        values[key.substring (2)] = juce::String (argv[++i]);
    }

    return values;
}
}
