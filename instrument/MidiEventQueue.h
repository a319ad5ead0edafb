// Scheduled MIDI on its way from the schedule-MIDI block to the next render: a fixed ring of short
// messages, one producer (whoever schedules, in practice the render thread just before it renders)
// and one consumer (render). No allocation, no lock; a full ring drops what does not fit.
#pragma once

#include "AudioToolbox.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstring>

namespace lyrebend::reference
{
class MidiEventQueue
{
public:
    struct Event
    {
        AUEventSampleTime time = 0;
        UInt8 length = 0;
        UInt8 bytes[3] {};
    };

    static constexpr std::size_t capacity = 1024;   // a power of two

    // Producer. Channel messages only (one to three bytes); longer ones are not for this synth.
    bool push (AUEventSampleTime time, const UInt8* bytes, NSInteger length) noexcept
    {
        if (bytes == nullptr || length < 1 || length > 3)
            return false;

        const auto tail = written.load (std::memory_order_relaxed);
        if (tail - read.load (std::memory_order_acquire) == capacity)
        {
            dropped.fetch_add (1, std::memory_order_relaxed);
            return false;
        }

        auto& slot = ring[tail & (capacity - 1)];
        slot.time = time;
        slot.length = UInt8 (length);
        std::memcpy (slot.bytes, bytes, (std::size_t) length);
        written.store (tail + 1, std::memory_order_release);
        return true;
    }

    // Consumer: the oldest event, or nullptr; it stays queued until pop().
    const Event* front() const noexcept
    {
        const auto head = read.load (std::memory_order_relaxed);
        return head == written.load (std::memory_order_acquire) ? nullptr : &ring[head & (capacity - 1)];
    }

    void pop() noexcept
    {
        read.store (read.load (std::memory_order_relaxed) + 1, std::memory_order_release);
    }

    std::size_t droppedCount() const noexcept { return dropped.load (std::memory_order_relaxed); }

private:
    std::array<Event, capacity> ring {};
    std::atomic<std::size_t> written { 0 }, read { 0 }, dropped { 0 };
};
}
