// Which installed component answers to the instrument's description: the search the plug-in runs
// when it loads, run here too so the tool can name what it is about to play. Plain types only, so
// the platform's headers stay out of JUCE's translation units.
#pragma once

#include <optional>
#include <string>

namespace lyrebend::tools
{
struct InstalledInstrument
{
    std::string name, version, modulePath;
};

// The first installed component for the instrument's description, or nothing. Folders searched
// go to searched (":"-joined) either way.
std::optional<InstalledInstrument> findInstalledInstrument (std::string& searched);
}
