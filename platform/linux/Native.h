// The Linux backend's side of the seam: what each object of the seam holds of the stand-in's (see
// platform/include/platform/Foundation.h). Tests include this to reach the stand-in objects behind
// the product's; the product never does.
#pragma once

#include "platform/AVFAudio.h"
#include "platform/AppKit.h"
#include "platform/AudioToolbox.h"
#include "platform/Foundation.h"
#include "platform/ParameterShadows.h"
#include "platform/ViewHosting.h"

#include "standin/AVFAudio.h"
#include "standin/AppKit.h"
#include "standin/AudioToolbox.h"
#include "standin/Foundation.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

struct apple::NSError::Native
{
    std::shared_ptr<::NSError> object;
};

struct apple::NSData::Native
{
    std::shared_ptr<::NSData> object;
};

struct apple::AUParameter::Native
{
    ::AUParameter* object;                              // the tree keeps it, and the unit keeps the tree
    const void* const* originator;                      // the tree's observer token
    std::atomic<AUValue>* shadow;                       // in the tree's shadows
    const AUScheduleParameterBlock* schedule;           // the tree's copy of the unit's block
};

struct apple::AUParameterTree::Native
{
    ~Native()
    {
        if (tree != nullptr && observerToken != nullptr)
            tree->removeParameterObserver (observerToken);
    }

    ::AUParameterTree* tree = nullptr;
    const void* observerToken = nullptr;
    std::shared_ptr<platform::ParameterShadows> shadows;   // the observer keeps them too
    AUScheduleParameterBlock schedule;                     // the unit's, copied once
    std::vector<std::unique_ptr<apple::AUParameter>> parameters;   // by address
    std::vector<apple::AUParameter*> byAddress;                     // indexed by address, when they are small
};

struct apple::AUAudioUnitBus::Native
{
    ::AUAudioUnitBus* object;
    std::shared_ptr<::AUAudioUnit> unit;   // which keeps the bus
};

struct apple::AUAudioUnit::Native
{
    std::shared_ptr<::AUAudioUnit> object;
    mutable std::once_flag treeTaken;
    mutable std::unique_ptr<apple::AUParameterTree> tree;
};

struct apple::AVAudioFormat::Native
{
    std::shared_ptr<::AVAudioFormat> object;
};

struct apple::AVAudioUnit::Native
{
    std::shared_ptr<::AVAudioUnit> object;
    std::shared_ptr<apple::AUAudioUnit> auAudioUnit;   // one object for the unit, every time it is asked
};

struct apple::NSView::Native
{
    std::shared_ptr<::NSView> object;
};

struct apple::NSViewController::Native
{
    std::shared_ptr<::NSViewController> object;
};

namespace platform
{
    // The seam's objects for the stand-in's, and back. Tests use these.
    std::shared_ptr<apple::NSError> wrap (std::shared_ptr<::NSError> error);
    std::shared_ptr<apple::NSData> wrap (std::shared_ptr<::NSData> data);
    std::shared_ptr<apple::NSView> wrap (std::shared_ptr<::NSView> view);
    std::shared_ptr<apple::NSViewController> wrap (std::shared_ptr<::NSViewController> controller);
    std::shared_ptr<apple::AUAudioUnit> wrap (std::shared_ptr<::AUAudioUnit> unit);

    inline std::shared_ptr<::NSData> standin (const std::shared_ptr<apple::NSData>& data)   { return data != nullptr ? data->native().object : nullptr; }
    inline std::shared_ptr<::NSError> standin (const std::shared_ptr<apple::NSError>& e)    { return e != nullptr ? e->native().object : nullptr; }
    inline std::shared_ptr<::NSView> standin (const std::shared_ptr<apple::NSView>& view)   { return view != nullptr ? view->native().object : nullptr; }
    inline std::shared_ptr<::AUAudioUnit> standin (const std::shared_ptr<apple::AUAudioUnit>& u) { return u != nullptr ? u->native().object : nullptr; }
    inline std::shared_ptr<::AVAudioUnit> standin (const std::shared_ptr<apple::AVAudioUnit>& u) { return u != nullptr ? u->native().object : nullptr; }
}
