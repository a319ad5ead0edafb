#include "InstalledInstrument.h"

#include "ComponentModules.h"
#include "bridge/LyrebendAULoader.h"

namespace lyrebend::tools
{
namespace
{
bool sameComponent (const AudioComponentDescription& a, const AudioComponentDescription& b)
{
    return a.componentType == b.componentType && a.componentSubType == b.componentSubType
        && a.componentManufacturer == b.componentManufacturer;
}

std::string versionText (UInt32 version)
{
    return std::to_string (version >> 16) + "." + std::to_string ((version >> 8) & 0xff) + "." + std::to_string (version & 0xff);
}
}

std::optional<InstalledInstrument> findInstalledInstrument (std::string& searched)
{
    const auto folders = platform::ComponentModules::searchPath();

    searched.clear();
    for (const auto& folder : folders)
        searched += (searched.empty() ? "" : ":") + folder;

    const auto wanted = lyrebend::instrumentComponentDescription();

    for (const auto& component : platform::ComponentModules::search (folders).components)
        if (sameComponent (component.description, wanted))
            return InstalledInstrument { component.name, versionText (component.version), component.modulePath };

    return std::nullopt;
}
}
