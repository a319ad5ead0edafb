// The request for the instrument's view controller: one under way at a time, never waited for,
// its answer kept for the unit it was asked of, and every controller it does not hand out let go
// on the main thread. Thread-safe (a lock of its own); the answer may come on any thread.
#pragma once

#include "InstrumentPort.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

namespace lyrebend
{
class ViewRequest : public std::enable_shared_from_this<ViewRequest>
{
public:
    // A request under way and younger than this is waited for by the window rather than taken
    // for an instrument without a view.
    static constexpr int patienceMs = 3000;

    // A new unit was taken (or none is held: serial 0): what was asked of the one before is not
    // for it. Any thread.
    void unitTaken (std::uint64_t serial);

    // Main thread: a controller the instrument delivered for `unit` (of `serial`), or nullptr
    // while the request is under way (or the unit offers none). A request goes out when none is
    // under way, or the one under way took too long.
    std::shared_ptr<platform::ViewController> ask (const std::shared_ptr<port::Instrument>& unit, std::uint64_t serial);

    bool isPending() const;

private:
    void delivered (std::uint64_t serial, std::shared_ptr<platform::ViewController> controller);

    mutable std::mutex lock;
    std::uint64_t currentSerial = 0;
    std::shared_ptr<platform::ViewController> deliveredController;
    bool inFlight = false;
    std::chrono::steady_clock::time_point started;
};
}
