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
// the object model in itself: Foundation.cpp, AudioToolbox.cpp, AVAudioFormat.cpp, AppKit.cpp,
// CoreGraphics.cpp and ModuleRuntime.cpp (CMake: lyrebend_add_component_module). It has no registry
// and no instantiation threads: it cannot call registerSubclass.
//
// The main queue comes from the host. A host that accepts a module hands it a small table of host
// services (LyrebendComponentModuleHost) through the module's connectHost, before it creates any
// of its components. With it, the module's own dispatch_async, dispatch_after and
// NSThread::isMainThread reach the host's main queue (JUCE's message thread), so a module hands
// over its view controller and drives its views' redraws there, as an extension does on macOS.
// dispatch_sync and semaphores are not offered. Without a host (a search that passed none), the
// main queue runs nothing and no thread is the main thread.
//
// Views cross too: the host draws a module's view into its own context, and sends it events.
// Whatever a view does while drawing runs in the module's own code, since displayRectIgnoringOpacity
// and the responder methods are virtual; the current graphics context is thus the module's own.
//
// Both sides agree on the C++ layout of every class that crosses; the host checks the interface
// version first and the layout fingerprint second, and touches nothing else of a module that fails
// either. Change kLyrebendComponentModuleInterfaceVersion whenever a crossing class changes in a
// way the fingerprint cannot see (virtual functions added, removed or reordered).
//
// Version 2: drawing and input on NSView (with NSResponder and NSWindow), CoreGraphics contexts,
// and the host services table (connectHost). Version 1 modules are refused.
#pragma once

#include "AVFAudio.h"
#include "AppKit.h"
#include "AudioToolbox.h"
#include "Foundation.h"

#include <functional>
#include <map>
#include <memory>
#include <string>

#define LYREBEND_COMPONENT_MODULE_ENTRY_NAME "AudioComponentModuleEntry"

constexpr UInt32 kLyrebendComponentModuleInterfaceVersion = 2;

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

// Work a module hands to its host's main queue. Called exactly once: with run true on the main
// thread, or with run false, on any thread, when the host will never run it (its main queue has
// gone). Either way the work frees what context holds.
typedef void (*LyrebendModuleWork) (void* context, bool run);

// What a host offers the modules it accepts. Static, valid for the life of the process. Fields are
// only ever added at the end: a module reads a field only when size says the host has it.
struct LyrebendComponentModuleHost
{
    UInt32 size;                                                        // sizeof the host's table
    void (*mainQueueAsync) (LyrebendModuleWork work, void* context);   // later, on the main thread
    void (*mainQueueAfter) (UInt64 delayNanoseconds, LyrebendModuleWork work, void* context);
    bool (*isMainThread) (void);
};

typedef void (*LyrebendComponentModuleConnectProc) (const LyrebendComponentModuleHost* host);

struct LyrebendComponentModule
{
    UInt32 interfaceVersion;               // first, always: read before anything else
    UInt32 platformLayout;                 // lyrebendComponentModulePlatformLayout() of the module's build
    UInt32 componentCount;
    const LyrebendComponentModuleComponent* components;
    // Called by a host that accepted the module (once per search that finds it), before any of its
    // components is created. nullptr for a module that needs nothing from its host.
    LyrebendComponentModuleConnectProc connectHost;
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
    // The module side's connectHost (ModuleRuntime.cpp, in lyrebend_unit_sdk): keeps the table for
    // the module's dispatch_async, dispatch_after and NSThread::isMainThread.
    void connectComponentModuleHost (const LyrebendComponentModuleHost* host);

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
            sizeof (NSResponder), sizeof (NSWindow), alignof (NSWindow), sizeof (NSEvent), sizeof (NSGraphicsContext),
            sizeof (NSColor), sizeof (NSFont), sizeof (NSBezierPath), sizeof (CGContext), alignof (CGContext),
            sizeof (std::map<NSString, std::shared_ptr<NSObject>>), sizeof (LyrebendComponentModuleHost),
        };

        UInt32 hash = 2166136261u;   // FNV-1a over the facts, a byte at a time
        for (auto fact : facts)
            for (int shift = 0; shift < 32; shift += 8)
                hash = (hash ^ UInt32 ((fact >> shift) & 0xff)) * 16777619u;
        return hash;
    }
}
