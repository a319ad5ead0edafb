// What both backends hand on of the instrument's parameter changes: every change the tree's
// observer reports, to the product's handler, which keeps the values and tells news from echoes.
// Plain C++, shared by platform/apple and platform/linux.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <utility>

namespace platform
{
class ParameterChangeRelay
{
public:
    // The platform's automation event types, in their order: value, touch, release.
    enum class Event : unsigned char { value, touch, release };
    using ChangeHandler = std::function<void (std::uint64_t, float, Event)>;

    // The tree's observer, on any thread (the render thread too): passed on once a handler is
    // set, dropped before it and after detach. Atomics only.
    void heard (std::uint64_t address, float value, Event event = Event::value) const
    {
        inFlight.fetch_add (1, std::memory_order_seq_cst);
        if (! detached.load (std::memory_order_seq_cst))
            if (auto* handler = changeHandler.load (std::memory_order_acquire))
                (*handler) (address, value, event);
        inFlight.fetch_sub (1, std::memory_order_seq_cst);
    }

    // Control thread, never from inside the handler: nothing is passed on once it returns, and
    // what was under way has ended (a few instructions of the handler's, never a wait of its own).
    void detach() noexcept
    {
        detached.store (true, std::memory_order_seq_cst);
        while (inFlight.load (std::memory_order_seq_cst) != 0)
            std::this_thread::yield();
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
    mutable std::atomic<int> inFlight { 0 };
    std::atomic<bool> detached { false };
};
}
