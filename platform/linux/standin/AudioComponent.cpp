// Component lookup and in-process registration: the host's side of the component table. Never
// compiled into a component module, which has no registry of its own.
#include "AudioToolbox.h"
#include "ComponentRegistry.h"

AudioComponent AudioComponentFindNext (AudioComponent inComponent, const AudioComponentDescription* inDesc)
{
    return platform::ComponentRegistry::instance().findNext (inComponent, inDesc);
}

void AUAudioUnit::registerSubclass (Factory factory, const AudioComponentDescription& desc,
                                    const NSString& name, UInt32 version)
{
    platform::ComponentRegistry::instance().add (std::move (factory), desc, name, version);
}

void AUAudioUnit::unregisterSubclass (const AudioComponentDescription& desc)
{
    platform::ComponentRegistry::instance().remove (desc);
}
