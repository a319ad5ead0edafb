/*
 * Scans folders for shared libraries and admits the ones that present a usable component module
 * table. search walks the folders in the order given, moduleFilesIn lists each folder's regular
 * "*.so" files sorted by name, and openModule loads each one and checks its entry point, interface
 * version, platform layout and component table in turn, closing the library again at the first
 * failure. The set of accepted handles is shared across the whole search, so the same library
 * reached through a second path is reported as a duplicate. Each usable component becomes a
 * ModuleComponent whose factory wraps the module's create function, and every file examined yields
 * exactly one ModuleReport.
 */
#include "ComponentModules.h"

#include <dirent.h>
#include <dlfcn.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>

namespace platform
{
namespace
{
constexpr UInt32 maxComponentsPerModule = 256;   // more than that is a corrupt table, not a module

// The text must be strictly longer than the suffix, so a file named just ".so" is passed over,
// while "a.so" (4 > 3) matches on its last three characters.
bool endsWith (const NSString& text, const char* suffix)
{
    const NSString tail (suffix);
    return text.size() > tail.size() && text.compare (text.size() - tail.size(), tail.size(), tail) == 0;
}

// The "*.so" files of a folder, by name; nothing when it is missing or unreadable.
std::vector<NSString> moduleFilesIn (const NSString& directory)
{
    std::vector<NSString> files;

    auto* dir = ::opendir (directory.c_str());
    if (dir == nullptr)
        return files;

    while (auto* entry = ::readdir (dir))
    {
        const NSString name (entry->d_name);
        if (! endsWith (name, ".so"))
            continue;

        // stat follows symbolic links, so a link to a regular library is listed under the link's
        // own path; folders named "x.so" and broken links fail S_ISREG or stat and are dropped.
        const auto path = stringByAppendingPathComponent (directory, name);
        struct stat info;
        if (::stat (path.c_str(), &info) == 0 && S_ISREG (info.st_mode))
            files.push_back (path);
    }

    ::closedir (dir);
    // Sorting makes the search order, and so which of two paths to one library is accepted first,
    // independent of the order readdir happens to return.
    std::sort (files.begin(), files.end());
    return files;
}

NSString lastLoaderError()
{
    // dlerror returns the last loader error and clears it; nullptr means none was recorded since
    // the previous call.
    const char* text = ::dlerror();
    return text != nullptr ? NSString (text) : NSString ("unknown error");
}

std::shared_ptr<NSError> creationError (OSStatus status, const NSString& componentName)
{
    // A create function can report noErr yet give no unit; the code then becomes -1, so the error
    // never carries a success status.
    return NSError::errorWithDomain (NSOSStatusErrorDomain, status != noErr ? status : -1,
                                     { { NSLocalizedDescriptionKey, "\"" + componentName + "\" could not be instantiated" } });
}

AUAudioUnit::Factory factoryFor (LyrebendComponentCreateProc create, const NSString& componentName)
{
    // The lambda holds the create pointer and the name by value; the library that create lives in
    // is not closed here once accepted.
    return [create, componentName] (const AudioComponentDescription& description,
                                    std::shared_ptr<NSError>* outError) -> std::shared_ptr<AUAudioUnit>
    {
        std::shared_ptr<AUAudioUnit> unit;
        std::shared_ptr<NSError> error;
        // Starting at -1 means a create function that throws leaves a failing status behind.
        OSStatus status = -1;

        try
        {
            status = create (&description, &unit, &error);
        }
        catch (...)
        {
            // The contract says never; a module that throws anyway fails this instantiation only.
            unit = nullptr;
        }

        // Success needs both a noErr status and a unit; noErr with a null unit still counts as a
        // failure.
        if (status == noErr && unit != nullptr)
            return unit;

        // The module's own error is preferred; only when it gave none is a generic one built from
        // the status and name.
        if (outError != nullptr)
            *outError = error != nullptr ? error : creationError (status, componentName);

        return nullptr;
    };
}

// Opens one library and takes what it offers; anything it refuses is let go again.
ModuleReport openModule (const NSString& path, std::set<void*>& acceptedHandles, std::vector<ModuleComponent>& components,
                         const LyrebendComponentModuleHost* host)
{
    ::dlerror();
    // RTLD_NOW resolves every symbol at load time, so a missing dependency shows up as notLoadable
    // here rather than later inside a unit; RTLD_LOCAL keeps one module's symbols from satisfying
    // another's.
    void* handle = ::dlopen (path.c_str(), RTLD_NOW | RTLD_LOCAL);

    if (handle == nullptr)
        return { path, ModuleStatus::notLoadable, lastLoaderError() };

    auto refuse = [handle, &path] (ModuleStatus status, NSString detail) -> ModuleReport
    {
        ::dlclose (handle);   // nothing of it was used: no unit can exist
        return { path, status, std::move (detail) };
    };

    // dlopen hands back the same handle for a library that is already loaded, so a handle seen
    // before means the same module; refuse's dlclose drops only the extra reference this dlopen
    // took.
    if (acceptedHandles.count (handle) != 0)
        return refuse (ModuleStatus::duplicate, "already taken from another path");

    ::dlerror();
    auto entry = reinterpret_cast<LyrebendComponentModuleEntryProc> (::dlsym (handle, LYREBEND_COMPONENT_MODULE_ENTRY_NAME));

    if (entry == nullptr)
        return refuse (ModuleStatus::noEntryPoint, "no " LYREBEND_COMPONENT_MODULE_ENTRY_NAME);

    // The module's own code runs here for the first time.
    const auto* module = entry();

    if (module == nullptr)
        return refuse (ModuleStatus::noModule, LYREBEND_COMPONENT_MODULE_ENTRY_NAME " answered nothing");

    if (module->interfaceVersion != kLyrebendComponentModuleInterfaceVersion)
        return refuse (ModuleStatus::unsupportedVersion,
                       "interface version " + std::to_string (module->interfaceVersion) + ", this host speaks "
                           + std::to_string (kLyrebendComponentModuleInterfaceVersion));

    if (module->platformLayout != lyrebendComponentModulePlatformLayout())
        return refuse (ModuleStatus::layoutMismatch, "built against other platform headers");

    // A count above maxComponentsPerModule is refused before the table is read, so the loop below
    // never walks more than 256 entries.
    if (module->components == nullptr || module->componentCount == 0 || module->componentCount > maxComponentsPerModule)
        return refuse (ModuleStatus::noComponents, std::to_string (module->componentCount) + " components");

    std::vector<ModuleComponent> offered;

    // Entries lacking a create function or a name are skipped one by one; the rest of the module's
    // table is still taken.
    for (UInt32 i = 0; i < module->componentCount; ++i)
    {
        const auto& c = module->components[i];
        if (c.create == nullptr || c.name == nullptr)
            continue;

        offered.push_back ({ c.description, c.name, c.version, path, factoryFor (c.create, c.name) });
    }

    if (offered.empty())
        return refuse (ModuleStatus::noComponents, "no component has a name and a create function");

    // Accepted: the handle stays open for the life of the process (units carry its code).
    acceptedHandles.insert (handle);

    // The host is connected after the handle is kept but before the components are handed back, so
    // no factory of this module can run before connectHost.
    if (host != nullptr && module->connectHost != nullptr)
        module->connectHost (host);

    const auto count = offered.size();
    components.insert (components.end(), std::make_move_iterator (offered.begin()), std::make_move_iterator (offered.end()));
    // For example, three offered components give the detail "3 components", and one gives "1
    // component".
    return { path, ModuleStatus::accepted, std::to_string (count) + (count == 1 ? " component" : " components") };
}
}

//==============================================================================
const char* toString (ModuleStatus status) noexcept
{
    switch (status)
    {
        case ModuleStatus::accepted:           return "accepted";
        case ModuleStatus::notLoadable:        return "not loadable";
        case ModuleStatus::noEntryPoint:       return "no entry point";
        case ModuleStatus::noModule:           return "no module";
        case ModuleStatus::unsupportedVersion: return "unsupported version";
        case ModuleStatus::layoutMismatch:     return "layout mismatch";
        case ModuleStatus::noComponents:       return "no components";
        case ModuleStatus::duplicate:          return "duplicate";
    }
    return "?";
}

std::vector<NSString> ComponentModules::searchPath()
{
    return searchPath (::getenv ("AUDIO_COMPONENT_PATH"), homeDirectoryFromUserDatabase());
}

std::vector<NSString> ComponentModules::searchPath (const char* environmentValue, const NSString& homeDirectory)
{
    std::vector<NSString> directories;

    // A set variable replaces the default folders entirely; an empty value yields an empty list,
    // not the defaults.
    if (environmentValue != nullptr)
    {
        // Colon-separated, like VST3_PATH and LV2_PATH; empty entries mean nothing.
        const NSString value (environmentValue);
        std::size_t start = 0;

        while (start <= value.size())
        {
            // Tracing "a::b" (size 4): end 1 pushes "a" and start becomes 2; end 2 pushes nothing
            // and start becomes 3; find gives npos, clamped to 4, which pushes "b"; start 5 then
            // ends the loop. The <= lets a final segment after the last colon be read.
            const auto end = std::min (value.find (':', start), value.size());
            if (end > start)
                directories.push_back (value.substr (start, end - start));
            start = end + 1;
        }

        return directories;
    }

    if (! homeDirectory.empty())
        directories.push_back (stringByAppendingPathComponent (homeDirectory, ".audiocomponents"));

    directories.push_back ("/usr/local/lib/audiocomponents");
    directories.push_back ("/usr/lib/audiocomponents");
    return directories;
}

ModuleSearch ComponentModules::search (const std::vector<NSString>& directories, const LyrebendComponentModuleHost* host)
{
    ModuleSearch result;
    // One set for the whole search, so duplicates are caught across folders as well as within one.
    std::set<void*> acceptedHandles;

    for (const auto& directory : directories)
        for (const auto& path : moduleFilesIn (directory))
            result.modules.push_back (openModule (path, acceptedHandles, result.components, host));

    return result;
}
}
