// The Linux backend's side of the port and the seam: what each of their objects holds of the
// stand-in's. Tests include this to reach the stand-in objects behind the product's; the product
// never does.
#pragma once

#include "bridge/InstrumentPort.h"
#include "platform/Basics.h"
#include "platform/ParameterChangeRelay.h"
#include "platform/ViewHosting.h"
#include "platform/Views.h"

#include "standin/AVFAudio.h"
#include "standin/AppKit.h"
#include "standin/AudioToolbox.h"
#include "standin/Foundation.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

struct lyrebend::port::Parameter::Native
{
    ::AUParameter* object;                              // the tree keeps it, and the unit keeps the tree
    const void* const* originator;                      // the tree's observer token
    const AUScheduleParameterBlock* schedule;           // the instrument's copy of the unit's block
};

struct lyrebend::port::Instrument::Native
{
    ~Native();

    std::shared_ptr<::AVAudioUnit> avUnit;
    std::shared_ptr<::AUAudioUnit> unit;

    // The parameters of one tree, looked up without allocating; a unit that sets a new tree gets
    // a new table, published through one pointer. Tables stay while the instrument lives (what
    // the product took from one may still be in use).
    struct Table
    {
        ::AUParameterTree* tree = nullptr;
        const void* observerToken = nullptr;
        std::vector<std::unique_ptr<lyrebend::port::Parameter>> parameters;   // by address
        std::vector<lyrebend::port::Parameter*> byAddress;                     // indexed by address, when they are small
    };
    std::vector<std::unique_ptr<Table>> tables;   // under tableLock
    std::mutex tableLock;
    std::atomic<const Table*> table { nullptr };
    std::atomic<std::uint64_t> tableGeneration { 0 };
    const void* treeToken = nullptr;         // the unit's parameterTree observer
    const void* allValuesToken = nullptr;   // the unit's allParameterValues observer
    std::shared_ptr<platform::ParameterChangeRelay> relay;   // the observer keeps it too
    AUScheduleParameterBlock schedule;                     // the unit's, copied once
    // Fetched once at instantiation, before any allocation: a MIDI block fetched after
    // allocateRenderResources schedules nothing.
    AURenderBlock render;
    AUScheduleMIDIEventBlock midi;
    // The instrument's input, which the host gives through its pull block: silence.
    std::vector<float> silence;
};

struct platform::View::Native
{
    std::shared_ptr<::NSView> object;
};

struct platform::ViewController::Native
{
    ~Native();

    std::shared_ptr<::NSViewController> object;

    // The product's handler for changes of the preferred size, while one is set: the controller's
    // observer token, and what a call already on its way to the main thread finds.
    struct SizeHandler
    {
        std::function<void()> call;
        bool removed = false;   // main thread
    };
    std::shared_ptr<SizeHandler> sizeHandler;
    const void* sizeObservation = nullptr;
};

namespace platform
{
    // The seam's objects for the stand-in's, and back. Tests use these.
    // The stand-in's errors and bytes as the product's (tests write records with the stand-in's
    // archiver).
    std::shared_ptr<Error> errorOf (const ::NSError& error);
    inline SharedBytes bytesOf (const std::shared_ptr<::NSData>& data)
    {
        return data != nullptr ? copyBytes (data->bytes(), data->length()) : nullptr;
    }

    std::shared_ptr<View> wrap (std::shared_ptr<::NSView> view);
    std::shared_ptr<ViewController> wrap (std::shared_ptr<::NSViewController> controller);

    inline std::shared_ptr<::AUAudioUnit> standin (const std::shared_ptr<lyrebend::port::Instrument>& i) { return i != nullptr ? i->native().unit : nullptr; }
}
