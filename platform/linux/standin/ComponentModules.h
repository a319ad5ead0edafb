// Finding installed component modules (see AudioComponentModule.h): the folders of the component
// path, the libraries in them, and the components each one offers. The registry runs one search,
// lazily, on its first lookup; tests run their own searches over folders they choose.
#pragma once

#include "AudioComponentModule.h"

#include <vector>

namespace platform
{
// What became of one file that looked like a module.
enum class ModuleStatus
{
    accepted,                // its components are offered
    notLoadable,             // dlopen refused it: not a library, a missing symbol or dependency...
    noEntryPoint,            // a library without AudioComponentModuleEntry
    noModule,                // the entry point answered nullptr
    unsupportedVersion,      // an interface version this host does not speak
    layoutMismatch,          // built against platform headers whose classes differ from ours
    noComponents,            // nothing usable in it
    duplicate                // the same library again (another path entry, a link)
};

const char* toString (ModuleStatus status) noexcept;

struct ModuleReport
{
    NSString path;
    ModuleStatus status;
    NSString detail;         // dlerror()'s text, the version found, ...
};

struct ModuleComponent
{
    AudioComponentDescription description;
    NSString name;
    UInt32 version;
    NSString modulePath;
    AUAudioUnit::Factory factory;   // calls the module's create function
};

struct ModuleSearch
{
    std::vector<ModuleComponent> components;   // in search order: folder by folder, files by name
    std::vector<ModuleReport> modules;
};

class ComponentModules
{
public:
    // The folders to search: AUDIO_COMPONENT_PATH's entries when it is set (an empty value means
    // none), else ~/.audiocomponents of the real home directory, then /usr/local/lib/audiocomponents
    // and /usr/lib/audiocomponents.
    static std::vector<NSString> searchPath();
    // The same rule for a given variable value (nullptr: unset) and home directory.
    static std::vector<NSString> searchPath (const char* environmentValue, const NSString& homeDirectory);

    // Opens every "*.so" in the folders and keeps what passes. Missing, unreadable or non-folder
    // entries are passed over; a bad module is reported and let go; a good one stays loaded for the
    // life of the process, connected to host (when given) before anything of it is created.
    // Blocking (dlopen, module initialisers): never on the audio thread.
    static ModuleSearch search (const std::vector<NSString>& directories, const LyrebendComponentModuleHost* host = nullptr);
};

// The services this process offers its modules: its main queue, JUCE's message thread
// (ComponentModuleHost.cpp, with the rest of the platform's host side).
const LyrebendComponentModuleHost& componentModuleHost() noexcept;
}
