// Component modules: Audio Unit components installed on their own, as shared libraries in a folder
// of the component path (AUDIO_COMPONENT_PATH, else ~/.audiocomponents, /usr/local/lib/audiocomponents,
// /usr/lib/audiocomponents). The stand-in's counterpart of an installed Audio Unit extension.
//
// A module exports one C entry point, AudioComponentModuleEntry, answering a static description of
// its components. Units cross the boundary as std::shared_ptr<AUAudioUnit> made by the module, so
// their control blocks carry the module's own deleter; a host therefore keeps every module it
// accepted loaded for good.
//
// The module is a separate library compiled against these same platform headers. It cannot use the
// host's copies of the platform classes (hosts are built with hidden visibility), so it compiles
// the object model in itself: Foundation.cpp, AudioToolbox.cpp, AVAudioFormat.cpp, AppKit.cpp (CMake:
// lyrebend_add_component_module). It has no registry, no main queue and no instantiation threads:
// it cannot call registerSubclass, dispatch or NSThread, and it hands out view controllers directly.
//
// Both sides agree on the C++ layout of every class that crosses; the host checks the interface
// version first and the layout fingerprint second, and touches nothing else of a module that fails
// either. Change kLyrebendComponentModuleInterfaceVersion whenever a crossing class changes in a
// way the fingerprint cannot see (virtual functions added, removed or reordered).
#pragma once

#include "AVFAudio.h"
#include "AppKit.h"
#include "AudioToolbox.h"
#include "Foundation.h"

#include <functional>
#include <memory>
#include <string>

#define LYREBEND_COMPONENT_MODULE_ENTRY_NAME "AudioComponentModuleEntry"

constexpr UInt32 kLyrebendComponentModuleInterfaceVersion = 1;

extern "C"
{
// Makes a new unit of the component. Runs on the platform's instantiation worker thread (never on
// the main thread), and may take its time. Answers noErr with *outUnit set, or an error status
// with *outUnit left empty and, when it can say why, *outError set. Never throws.
typedef OSStatus (*LyrebendComponentCreateProc) (const AudioComponentDescription* description,
                                                 std::shared_ptr<AUAudioUnit>* outUnit,
                                                 std::shared_ptr<NSError>* outError);

struct LyrebendComponentModuleComponent
{
    AudioComponentDescription description;
    const char* name;                      // UTF-8, "Manufacturer: Name", static storage
    UInt32 version;                        // 0xMMMMmmbb, as Audio Unit versions are written
    LyrebendComponentCreateProc create;
};

struct LyrebendComponentModule
{
    UInt32 interfaceVersion;               // first, always: read before anything else
    UInt32 platformLayout;                 // lyrebendComponentModulePlatformLayout() of the module's build
    UInt32 componentCount;
    const LyrebendComponentModuleComponent* components;
};

// The exported entry point: static data, valid for as long as the module stays loaded.
typedef const LyrebendComponentModule* (*LyrebendComponentModuleEntryProc) (void);
}

// Declares (and with a body, defines) the entry point with default visibility in a module whose
// other symbols are hidden.
#define LYREBEND_COMPONENT_MODULE_ENTRY \
    extern "C" __attribute__ ((visibility ("default"))) const LyrebendComponentModule* AudioComponentModuleEntry (void)

namespace platform
{
    // A fingerprint of the sizes and alignments of everything that crosses between a host and a
    // module: the platform classes, and the standard-library types they are built from (which differ
    // between library ABIs). Equal on both sides, or the module is refused.
    constexpr UInt32 lyrebendComponentModulePlatformLayout() noexcept
    {
        const std::size_t facts[] = {
            sizeof (NSObject), alignof (NSObject), sizeof (NSString), sizeof (std::shared_ptr<NSObject>),
            sizeof (std::function<void()>), sizeof (std::vector<int>), sizeof (NSError), sizeof (NSData),
            sizeof (AudioComponentDescription), sizeof (AudioStreamBasicDescription), sizeof (AudioTimeStamp),
            sizeof (AudioBufferList), sizeof (AUParameter), alignof (AUParameter), sizeof (AUParameterTree),
            sizeof (AUAudioUnitBus), sizeof (AUAudioUnitBusArray), sizeof (AUAudioUnit), alignof (AUAudioUnit),
            sizeof (AVAudioFormat), sizeof (AVAudioUnit), sizeof (NSView), sizeof (NSViewController),
        };

        UInt32 hash = 2166136261u;   // FNV-1a over the facts, a byte at a time
        for (auto fact : facts)
            for (int shift = 0; shift < 32; shift += 8)
                hash = (hash ^ UInt32 ((fact >> shift) & 0xff)) * 16777619u;
        return hash;
    }
}
