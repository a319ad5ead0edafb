// The module's entry point: one component, the reference instrument, whose creation takes as long
// as LYREBEND_REFERENCE_LOAD_MS says (default 1.5 s), as the real instrument takes its time to
// start, so a host's loading screen can be seen.
#include "ReferenceInstrument.h"

#include "AudioComponentModule.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>

namespace
{
using namespace lyrebend::reference;

std::chrono::milliseconds loadTime()
{
    return std::chrono::milliseconds (millisecondsFromEnvironment (loadTimeVariable, defaultLoadTimeMs));
}

// Tests make one load fail: the file goes with it, so the next load succeeds.
bool failThisLoad()
{
    const char* path = std::getenv (failNextLoadVariable);
    return path != nullptr && *path != '\0' && ::unlink (path) == 0;
}

// Tests hold the load back until they open the gate (create the file). Bounded, so a test that
// dies with the gate shut does not leave a host hanging for ever.
void waitForLoadGate()
{
    const char* path = std::getenv (loadGateVariable);
    if (path == nullptr || *path == '\0')
        return;

    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::minutes (2);

    while (::access (path, F_OK) != 0 && std::chrono::steady_clock::now() < giveUp)
        std::this_thread::sleep_for (std::chrono::milliseconds (2));
}

OSStatus createReferenceInstrument (const AudioComponentDescription* description, std::shared_ptr<AUAudioUnit>* outUnit,
                                    std::shared_ptr<NSError>* outError)
{
    if (description == nullptr || outUnit == nullptr)
        return -50;

    // Runs on the platform's instantiation worker, never on a host's main or audio thread.
    std::this_thread::sleep_for (loadTime());
    waitForLoadGate();

    if (failThisLoad())
    {
        if (outError != nullptr)
            *outError = NSError::errorWithDomain (NSOSStatusErrorDomain, -3000 /* invalid component */,
                                                  { { NSLocalizedDescriptionKey, "The reference instrument was told to fail this load" } });
        return -3000;
    }

    try
    {
        *outUnit = std::make_shared<ReferenceInstrument> (*description);
        (*outUnit)->setLatency (millisecondsFromEnvironment (latencyVariable, 0) / 1000.0);
        return noErr;
    }
    catch (...)
    {
        if (outError != nullptr)
            *outError = NSError::errorWithDomain (NSOSStatusErrorDomain, -108 /* memFullErr */,
                                                  { { NSLocalizedDescriptionKey, "Out of memory" } });
        return -108;
    }
}

const LyrebendComponentModuleComponent components[] = {
    { componentDescription(), componentName, componentVersion, createReferenceInstrument },
};

const LyrebendComponentModule module = {
    kLyrebendComponentModuleInterfaceVersion,
    platform::lyrebendComponentModulePlatformLayout(),
    UInt32 (sizeof (components) / sizeof (components[0])),
    components,
    platform::connectComponentModuleHost,   // its view lives on the host's main queue
};
}

LYREBEND_COMPONENT_MODULE_ENTRY
{
    return &module;
}
