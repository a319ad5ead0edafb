// The Apple backend's side of the port and the seam: what each of their objects holds (the
// platform's own object, a strong reference under ARC), and the conversions the backend's files
// share. Objective-C++, included only by platform/apple/*.mm.
#pragma once

#import <AVFAudio/AVFAudio.h>
#import <AppKit/AppKit.h>
#import <AudioToolbox/AudioToolbox.h>
#import <CoreAudioKit/CoreAudioKit.h>
#import <Foundation/Foundation.h>

#include "ClassNames.h"
#include "bridge/InstrumentPort.h"
#include "platform/MainThread.h"
#include "platform/Basics.h"
#include "platform/ParameterChangeRelay.h"
#include "platform/ViewHosting.h"
#include "platform/Views.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

// The ownership below is ARC's. The compile check on machines without Apple's frameworks builds
// these files without it (GNUstep's runtime cannot do ARC); on Apple it is required.
#if defined (__APPLE__) && ! __has_feature (objc_arc)
 #error "platform/apple is ARC code: compile it with -fobjc-arc"
#endif

struct lyrebend::port::Parameter::Native
{
    ::AUParameter* parameter;
    // Taken with the table: a parameter's address and range do not change, and reading them here
    // sends no message.
    ParameterAddress address;
    ParameterValue minValue, maxValue;
    // The token of the table's observer: the originator of the host's writes.
    AUParameterObserverToken const* originator;
    // The unit's scheduleParameterBlock, copied once when the table was taken.
    ::AUScheduleParameterBlock schedule;
};

// The instrument: its unit, and its parameters by address, sorted, so that a lookup is a binary
// search with no allocation and no message.
struct lyrebend::port::Instrument::Native
{
    Native (::AVAudioUnit* avUnitToUse, ::AUAudioUnit* unitToUse) : avUnit (avUnitToUse), unit (unitToUse) {}

    // The observers go with the instrument (Instrument.mm).
    ~Native();

    struct Entry
    {
        ParameterAddress address;
        std::unique_ptr<Parameter> parameter;
    };

    // One taking of the unit's parameter tree. A rebuilt tree gives a new table; a replaced one
    // stays until the instrument goes, because the audio thread may still hold what it looked up.
    struct Table
    {
        ::AUParameterTree* tree = nil;
        std::vector<Entry> entries;
        AUParameterObserverToken observerToken = nullptr;
        bool observing = false;   // under tablesLock
    };

    ::AVAudioUnit* avUnit;
    ::AUAudioUnit* unit;

    // The table the lookups use, published whole (never null once the instantiation completed).
    std::atomic<const Table*> table { nullptr };
    // Counts the tables taken: a new value tells a cached parameter is of a tree replaced since.
    std::atomic<std::uint64_t> tableGeneration { 0 };

    // Publishing a table, and which tables observe. Never held while the instrument is called:
    // removing a tree's observer waits for its callbacks under way (Instrument.mm).
    std::mutex tablesLock;
    std::vector<std::unique_ptr<Table>> tables;
    // Takings are numbered as they start; one publishes only if none started after it has.
    std::uint64_t takingsStarted = 0, newestPublished = 0;
    // What every table's observer tells of the instrument's changes; the blocks keep it too.
    std::shared_ptr<platform::ParameterChangeRelay> relay = std::make_shared<platform::ParameterChangeRelay>();

    // What our key-value observers of the unit reach the instrument through, never a pointer of
    // their own. ~Native clears the owner and waits until no notification uses it before it
    // removes them: one under way either finishes first or finds nothing.
    struct ObserverLink
    {
        std::mutex lock;
        std::condition_variable idle;
        Native* owner = nullptr;
        int visits = 0;
    };
    const std::shared_ptr<ObserverLink> link = std::make_shared<ObserverLink>();

    id treeObserver = nil;        // key-value observer of the unit's parameterTree
    id allValuesObserver = nil;   // and of its allParameterValues
    std::function<void()> allValuesHandler;   // set under link->lock, before its observer
    id invalidationObserver = nil;

    // Fetched once at instantiation, before any allocation: AUAudioUnit.h asks a host to fetch and
    // keep scheduleMIDIEventBlock before allocateRenderResources if it will schedule MIDI.
    ::AURenderBlock renderBlock = nil;
    ::AUScheduleMIDIEventBlock midiBlock = nil;
    // The instrument's input, which the host gives through its pull block: silence.
    std::vector<float> silence;
};

// Let go on the main thread, whichever thread the wrapper goes on (Views.mm).
struct platform::View::Native
{
    ::NSView* view;
};

struct platform::ViewController::Native
{
    explicit Native (::NSViewController* controllerToUse) : controller (controllerToUse) {}
    // Stops observing and lets the controller go on the main thread, whichever thread the wrapper
    // goes on (Views.mm).
    ~Native();

    ::NSViewController* controller;

    // The product's handler for changes of the preferred size, while one is set, and its key-value
    // observer of the controller's preferredContentSize. Main thread, as the controller.
    struct SizeHandler
    {
        std::function<void()> call;
        std::atomic<bool> removed { false };   // the wrapper may go on another thread
    };
    std::shared_ptr<SizeHandler> sizeHandler;
    id sizeWatch = nil;
};

namespace apple_backend
{
// UTF-8 text; text that is not valid UTF-8 becomes an empty string rather than nil.
::NSString* toNSString (const std::string& text);
// nil gives an empty string.
std::string fromNSString (::NSString* text);

// Paths go through the file system's own representation, which takes any bytes a path may hold.
::NSString* toPath (const std::string& path);
std::string fromPath (::NSString* path);

// nil gives nullptr.
std::shared_ptr<platform::Error> errorOf (::NSError* error);
std::shared_ptr<platform::ViewController> wrap (::NSViewController* controller);

// Instantiations whose completion has not run yet (the backend's tests ask).
int instantiationsUnderWay();

// Stores the error where the caller asked for it (outError may be null).
void setError (std::shared_ptr<platform::Error>* outError, ::NSError* error);
void setError (std::shared_ptr<platform::Error>* outError, ::NSString* domain, NSInteger code, const std::string& description);

// Archive dictionaries and Foundation's. nil, with the reason, for what cannot be
// archived.
::NSMutableDictionary* toFoundation (const platform::ArchiveDictionary& dictionary, std::string& problem);
// Keys that are not strings refuse the whole dictionary (nothing, with the reason); values other
// than numbers and dictionaries of numbers are left out.
std::optional<platform::ArchiveDictionary> fromFoundation (::NSDictionary* dictionary, std::string& problem);
}
