// The test host's objects that a plug-in sees, reference counted the COM way: they start at 1 and
// delete themselves. One object may stand for several interfaces; FUnknown answers the first.
#pragma once

#include "pluginterfaces/base/funknown.h"

#include <atomic>

namespace lyrebend::vst3
{
template <class First, class... Others>
class HostObject : public First, public Others...
{
public:
    virtual ~HostObject() = default;

    Steinberg::tresult PLUGIN_API queryInterface (const Steinberg::TUID queried, void** obj) override
    {
        void* found = nullptr;
        const auto offer = [&] (const Steinberg::TUID wanted, void* object)
        {
            if (found == nullptr && Steinberg::FUnknownPrivate::iidEqual (queried, wanted))
                found = object;
        };
        offer (Steinberg::FUnknown::iid.toTUID(), static_cast<First*> (this));
        offer (First::iid.toTUID(), static_cast<First*> (this));
        (offer (Others::iid.toTUID(), static_cast<Others*> (this)), ...);

        *obj = found;
        if (found == nullptr)
            return Steinberg::kNoInterface;
        addRef();
        return Steinberg::kResultOk;
    }

    Steinberg::uint32 PLUGIN_API addRef() override { return ++refCount; }

    Steinberg::uint32 PLUGIN_API release() override
    {
        const auto remaining = --refCount;
        if (remaining == 0)
            delete this;
        return remaining;
    }

private:
    std::atomic<Steinberg::uint32> refCount { 1 };
};
}
