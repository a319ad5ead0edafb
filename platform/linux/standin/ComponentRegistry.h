// The in-process table of registered Audio Unit components behind AudioComponentFindNext and
// AVAudioUnit instantiation: units registered in-process first, then those of installed component
// modules, which are searched for once, on the first lookup.
#pragma once

#include "AudioToolbox.h"

#include <list>
#include <vector>
#include <mutex>

namespace platform
{
struct ModuleSearch;

class ComponentRegistry
{
public:
    static ComponentRegistry& instance();
    ~ComponentRegistry();

    void add (AUAudioUnit::Factory factory, const AudioComponentDescription& description,
              const NSString& name, UInt32 version);
    // Forgets in-process registrations; installed components stay.
    void remove (const AudioComponentDescription& description);

    AudioComponent findNext (AudioComponent after, const AudioComponentDescription* description) const;

    // The factory of the first component matching the description; empty when none.
    AUAudioUnit::Factory factoryFor (const AudioComponentDescription& description) const;

    static bool matches (const AudioComponentDescription& registered, const AudioComponentDescription& wanted) noexcept;

    // Logs what became of each module a search looked at: refusals as errors, the rest as info.
    static void logModuleReports (const ModuleSearch& search);

    // The folders the search of installed components looked in, once it has run; until then the
    // folders it would look in.
    std::vector<NSString> searchedFolders() const;

private:
    struct Entry;
    void addInstalledComponentsOnce() const;

    mutable std::mutex lock;
    // Entries are never freed: an AudioComponent handle stays valid. Mutable because installed
    // components join on the first lookup, whichever it is.
    mutable std::list<Entry*> entries;
    mutable std::once_flag installedComponentsSearched;
    mutable std::vector<NSString> folders;   // written once, under the lock
    mutable bool searched = false;
};
}
