// The tools' command lines: "--key value" pairs only, and the numbers in them.
#pragma once

#include <juce_core/juce_core.h>

#include <cmath>
#include <locale>
#include <map>
#include <optional>
#include <sstream>
#include <string>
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

// A decimal number and nothing else ("48000", "-5", "0.5", "1e3", spaces around it allowed):
// nothing for a number with a unit after it ("48k", "2s", "40x"), hex, "inf" or "nan", which
// strtod would read only the start of, or in a way nobody typing a value means.
inline std::optional<double> readDecimal (const juce::String& text)
{
    const auto s = text.trim().toStdString();
    const auto digit = [&s] (size_t at) { return at < s.size() && s[at] >= '0' && s[at] <= '9'; };

    size_t at = 0, digits = 0;
    if (at < s.size() && (s[at] == '+' || s[at] == '-'))
        ++at;
    for (; digit (at); ++at)
        ++digits;
    if (at < s.size() && s[at] == '.')
        for (++at; digit (at); ++at)
            ++digits;
    if (digits == 0)
        return std::nullopt;

    if (at < s.size() && (s[at] == 'e' || s[at] == 'E'))
    {
        ++at;
        if (at < s.size() && (s[at] == '+' || s[at] == '-'))
            ++at;
        if (! digit (at))
            return std::nullopt;
        while (digit (at))
            ++at;
    }
    if (at != s.size())
        return std::nullopt;

    // The "C" locale's decimal point whatever the process's locale is.
    std::istringstream stream (s);
    stream.imbue (std::locale::classic());
    double value = 0.0;
    if (! (stream >> value) || ! std::isfinite (value))
        return std::nullopt;
    return value;
}
}
