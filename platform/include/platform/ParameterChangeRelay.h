// What both backends hand on of the instrument's parameter changes: every change the tree's
// observer reports, to the product's handler, which keeps the values and tells news from echoes.
// Plain C++, shared by platform/apple and platform/linux.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

namespace platform
{
class ParameterChangeRelay
{
public:
    // The platform's automation event types, in their order: value, touch, release.
    enum class Event : unsigned char { value, touch, release };
    using ChangeHandler = std::function<void (std::uint64_t, float, Event)>;

    // The tree's observer, on any thread: passed on once a handler is set, dropped before.
    void heard (std::uint64_t address, float value, Event event = Event::value) const
    {
        if (auto* handler = changeHandler.load (std::memory_order_acquire))
            (*handler) (address, value, event);
    }

    // Once; later calls are ignored. The handler lives as long as this relay.
    void setChangeHandler (ChangeHandler handler)
    {
        if (! handler || handlerStorage != nullptr)
            return;
        handlerStorage = std::make_unique<ChangeHandler> (std::move (handler));
        changeHandler.store (handlerStorage.get(), std::memory_order_release);
    }

private:
    std::unique_ptr<ChangeHandler> handlerStorage;
    std::atomic<ChangeHandler*> changeHandler { nullptr };
};
}
