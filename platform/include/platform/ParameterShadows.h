// What both backends keep of a unit's parameter values for the audio thread: the value the host
// last heard of for each address (its own writes, and the changes the tree's observer reported),
// so that the sweep compares against a load instead of asking the unit, and the instrument's own
// changes reach the product's handler. Plain C++, shared by platform/apple and platform/linux.
#pragma once

#include <cstdint>

#include <algorithm>
#include <functional>
#include <atomic>
#include <memory>
#include <utility>
#include <vector>

namespace platform
{
class ParameterShadows
{
public:
    using Value = std::pair<std::uint64_t, float>;
    // The platform's automation event types, in their order: value, touch, release.
    enum class Event : unsigned char { value, touch, release };
    using ChangeHandler = std::function<void (std::uint64_t, float, Event)>;

    // Sorted by address, values as the unit answered when its tree was taken; of equal addresses
    // the first counts, as a search of the tree would find it.
    explicit ParameterShadows (const std::vector<Value>& values)
        : entries (new Entry[values.size()])
    {
        for (const auto& [address, value] : values)
        {
            if (count > 0 && entries[count - 1].address == address)
                continue;
            entries[count].address = address;
            entries[count].value.store (value, std::memory_order_relaxed);
            ++count;
        }
    }

    std::atomic<float>* find (std::uint64_t address) const noexcept
    {
        const Entry* begin = entries.get();
        const Entry* end = begin + count;
        const Entry* found = std::lower_bound (begin, end, address,
                                              [] (const Entry& e, std::uint64_t a) { return e.address < a; });
        return found != end && found->address == address ? &found->value : nullptr;
    }

    // The tree's observer, on any thread: a value the host already holds (an echo of its own
    // write, or no change at all) is no news; a touch or a release always is.
    void heard (std::uint64_t address, float value, Event event = Event::value) const
    {
        auto* shadow = find (address);
        if (shadow == nullptr)
            return;

        if (event == Event::value && shadow->exchange (value, std::memory_order_acq_rel) == value)
            return;

        if (auto* handler = changeHandler.load (std::memory_order_acquire))
            (*handler) (address, event == Event::value ? value : shadow->load (std::memory_order_acquire), event);
    }

    // What the instrument answered when asked (a control thread), kept unless the value moved
    // from `expected` meanwhile: a change heard since is newer.
    static void readBack (std::atomic<float>& shadow, float expected, float answered) noexcept
    {
        shadow.compare_exchange_strong (expected, answered, std::memory_order_acq_rel);
    }

    // Once; later calls are ignored. The handler lives as long as these shadows.
    void setChangeHandler (ChangeHandler handler)
    {
        if (! handler || handlerStorage != nullptr)
            return;
        handlerStorage = std::make_unique<ChangeHandler> (std::move (handler));
        changeHandler.store (handlerStorage.get(), std::memory_order_release);
    }

private:
    struct Entry
    {
        std::uint64_t address = 0;
        mutable std::atomic<float> value { 0.0f };
    };

    std::unique_ptr<Entry[]> entries;
    std::size_t count = 0;
    std::unique_ptr<ChangeHandler> handlerStorage;
    std::atomic<ChangeHandler*> changeHandler { nullptr };
};
}
