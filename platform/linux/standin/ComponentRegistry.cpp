/*
 * Keeps the process-wide list of Audio Unit components: add places in-process registrations ahead
 * of installed ones, and the first findNext or factoryFor runs the module search once and appends
 * every component it accepted. Entries are heap objects whose pointers serve as AudioComponent
 * handles; remove only clears their registered flag, so a handle stays valid and findNext can
 * still continue from it. One mutex guards entries, folders and searched, while the search itself
 * runs outside that mutex under call_once.
 */
#include "ComponentRegistry.h"
#include "ComponentModules.h"
#include "diagnostics/Log.h"

#include <algorithm>

struct OpaqueAudioComponent
{
    AudioComponentDescription description;
    NSString name;
    UInt32 version;
    AUAudioUnit::Factory factory;
    bool registered = true;
    bool installed = false;   // from a component module
};

namespace platform
{
// Deriving from OpaqueAudioComponent lets an Entry* be handed out as an AudioComponent and cast
// back with static_cast in findNext.
struct ComponentRegistry::Entry : OpaqueAudioComponent {};

ComponentRegistry& ComponentRegistry::instance()
{
    static ComponentRegistry registry;
    return registry;
}

ComponentRegistry::~ComponentRegistry()
{
    for (auto* entry : entries)
        delete entry;
}

// For example, a wanted type of kAudioUnitType_MusicDevice with subtype and manufacturer 0 matches
// every music device; the flag fields are not compared.
bool ComponentRegistry::matches (const AudioComponentDescription& registered, const AudioComponentDescription& wanted) noexcept
{
    // Zero fields in the wanted description are wildcards, as in the real lookup.
    return (wanted.componentType == 0 || wanted.componentType == registered.componentType)
        && (wanted.componentSubType == 0 || wanted.componentSubType == registered.componentSubType)
        && (wanted.componentManufacturer == 0 || wanted.componentManufacturer == registered.componentManufacturer);
}

void ComponentRegistry::add (AUAudioUnit::Factory factory, const AudioComponentDescription& description,
                             const NSString& name, UInt32 version)
{
    std::lock_guard<std::mutex> guard (lock);
    auto* entry = new Entry();
    entry->description = description;
    entry->name = name;
    entry->version = version;
    entry->factory = std::move (factory);

    // In-process registrations come before installed components: a host's own unit wins.
    entries.insert (std::find_if (entries.begin(), entries.end(), [] (const Entry* e) { return e->installed; }), entry);
}

void ComponentRegistry::addInstalledComponentsOnce() const
{
    // Concurrent first lookups block until the one search finishes, so none of them sees a table
    // without the installed components.
    std::call_once (installedComponentsSearched, [this]
    {
        const auto searchPath = ComponentModules::searchPath();
        auto found = ComponentModules::search (searchPath, &componentModuleHost());

        // Logging happens before the lock is taken, so the log call never runs while entries are
        // locked.
        logModuleReports (found);

        std::lock_guard<std::mutex> guard (lock);
        folders = searchPath;
        searched = true;

        for (auto& component : found.components)
        {
            auto* entry = new Entry();
            entry->description = component.description;
            entry->name = component.name;
            entry->version = component.version;
            entry->factory = std::move (component.factory);
            // Installed entries are appended at the end, behind every in-process one; add keeps
            // later registrations ahead of them by inserting before the first installed entry.
            entry->installed = true;
            entries.push_back (entry);
        }
    });
}

void ComponentRegistry::logModuleReports (const ModuleSearch& search)
{
    using lyrebend::log::Level;
    using lyrebend::log::Event;

    // A module that is refused would otherwise leave the user with silence and no word why.
    for (const auto& report : search.modules)
    {
        if (report.status == ModuleStatus::accepted)
            LYREBEND_LOG_LINE_ABOUT (Level::info, Event::moduleRefused, lyrebend::log::subjectOf (report.path),
                                     "component module " + report.path + " accepted: " + report.detail);
        else
            LYREBEND_LOG_LINE_ABOUT (Level::error, Event::moduleRefused, lyrebend::log::subjectOf (report.path),
                                     "component module " + report.path + " refused (" + toString (report.status) + "): " + report.detail);
    }
}

void ComponentRegistry::remove (const AudioComponentDescription& description)
{
    std::lock_guard<std::mutex> guard (lock);
    // Matching entries are only marked, not erased, so handles already given out stay findable as
    // starting points.
    for (auto* entry : entries)
        if (entry->registered && ! entry->installed && matches (entry->description, description))
            entry->registered = false;
}

AudioComponent ComponentRegistry::findNext (AudioComponent after, const AudioComponentDescription* description) const
{
    if (description == nullptr)
        return nullptr;

    addInstalledComponentsOnce();
    std::lock_guard<std::mutex> guard (lock);
    auto it = entries.begin();

    if (after != nullptr)
    {
        // The starting handle must be one of this registry's entries; an unknown pointer ends the
        // enumeration with nullptr.
        it = std::find (entries.begin(), entries.end(), static_cast<Entry*> (after));
        if (it == entries.end())
            return nullptr;
        ++it;
    }

    for (; it != entries.end(); ++it)
        if ((*it)->registered && matches ((*it)->description, *description))
            return *it;

    return nullptr;
}

AUAudioUnit::Factory ComponentRegistry::factoryFor (const AudioComponentDescription& description) const
{
    addInstalledComponentsOnce();
    std::lock_guard<std::mutex> guard (lock);
    // The first match in list order wins, so an in-process registration shadows an installed
    // component with the same description.
    for (auto* entry : entries)
        if (entry->registered && matches (entry->description, description))
            return entry->factory;
    return {};
}

std::vector<NSString> ComponentRegistry::searchedFolders() const
{
    {
        std::lock_guard<std::mutex> guard (lock);
        // Before the search has run, the folders are worked out afresh from the environment on
        // each call.
        if (searched)
            return folders;
    }
    return ComponentModules::searchPath();
}
}

std::string platform::installedComponentLocations()
{
    std::string text;
    for (const auto& folder : platform::ComponentRegistry::instance().searchedFolders())
        text += (text.empty() ? "" : ":") + folder;
    return text.empty() ? "(no folder)" : text;
}
