// The in-process table of registered Audio Unit components behind AudioComponentFindNext and
// AVAudioUnit instantiation.
#pragma once

#include "AudioToolbox.h"

#include <list>
#include <mutex>

namespace platform
{
class ComponentRegistry
{
public:
    static ComponentRegistry& instance();
    ~ComponentRegistry();

    void add (AUAudioUnit::Factory factory, const AudioComponentDescription& description,
              const NSString& name, UInt32 version);
    void remove (const AudioComponentDescription& description);

    AudioComponent findNext (AudioComponent after, const AudioComponentDescription* description) const;

    // The factory of the first component matching the description; empty when none.
    AUAudioUnit::Factory factoryFor (const AudioComponentDescription& description) const;

    static bool matches (const AudioComponentDescription& registered, const AudioComponentDescription& wanted) noexcept;

private:
    struct Entry;
    mutable std::mutex lock;
    std::list<Entry*> entries;   // entries are never freed: an AudioComponent handle stays valid
};
}
