// The tools' command lines: "--key value" pairs only.
#pragma once

#include <juce_core/juce_core.h>

#include <map>
#include <optional>
#include <utility>
#include <vector>

namespace lyrebend::tools
{
// The pairs in the order given (keys without "--"), a key given twice twice; nothing when an
// argument is not a key or a key has no value.
inline std::optional<std::vector<std::pair<juce::String, juce::String>>> readKeyValueList (int argc, char* argv[])
{
    std::vector<std::pair<juce::String, juce::String>> values;

    for (int i = 1; i < argc; ++i)
    {
        // UTF-8, as terminals and file systems pass them: names and paths need not be ASCII.
        const auto key = juce::String::fromUTF8 (argv[i]);
        if (! key.startsWith ("--") || i + 1 >= argc)
            return std::nullopt;
        values.emplace_back (key.substring (2), juce::String::fromUTF8 (argv[++i]));
    }

    return values;
}

// The pairs by key: of a key given twice, the last value.
inline std::optional<std::map<juce::String, juce::String>> readKeyValueArguments (int argc, char* argv[])
{
    const auto list = readKeyValueList (argc, argv);
    if (! list)
        return std::nullopt;

    std::map<juce::String, juce::String> values;
    for (const auto& [key, value] : *list)
        values[key] = value;
    return values;
}
}
