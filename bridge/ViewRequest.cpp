#include "ViewRequest.h"
#include "platform/MainThread.h"

namespace lyrebend
{
void ViewRequest::unitTaken (std::uint64_t serial)
{
    std::shared_ptr<platform::ViewController> previous;
    {
        const std::lock_guard<std::mutex> guard (lock);
        currentSerial = serial;
        previous = std::move (deliveredController);
        deliveredController = nullptr;
        inFlight = false;
    }
    platform::MainThread::release (std::move (previous));
}

std::shared_ptr<platform::ViewController> ViewRequest::ask (const std::shared_ptr<port::Instrument>& unit, std::uint64_t serial)
{
    const auto now = std::chrono::steady_clock::now();
    {
        const std::lock_guard<std::mutex> guard (lock);
        if (serial != currentSerial)
            return nullptr;

        if (deliveredController != nullptr)
            return std::move (deliveredController);

        // Asked already: its answer is on the way. One that took too long is asked again; the
        // first controller to come for this unit is the one.
        if (inFlight && now - started < std::chrono::milliseconds (patienceMs))
            return nullptr;
    }

    if (unit == nullptr || ! unit->offersViewController())
        return nullptr;

    {
        const std::lock_guard<std::mutex> guard (lock);
        inFlight = true;
        started = now;
    }

    // Never waited for: out-of-process extensions answer on the main queue, which is this thread.
    std::weak_ptr<ViewRequest> weakSelf = shared_from_this();
    unit->requestViewController ([weakSelf, serial] (std::shared_ptr<platform::ViewController> controller)
    {
        if (auto self = weakSelf.lock())
            self->delivered (serial, std::move (controller));
        platform::MainThread::release (std::move (controller));
    });

    // An instrument that answers at once has answered now.
    const std::lock_guard<std::mutex> guard (lock);
    return std::move (deliveredController);
}

void ViewRequest::delivered (std::uint64_t serial, std::shared_ptr<platform::ViewController> controller)
{
    // Whatever is not kept goes on the main thread, wherever this runs.
    std::shared_ptr<platform::ViewController> notKept;
    {
        const std::lock_guard<std::mutex> guard (lock);
        if (serial != currentSerial)
        {
            notKept = std::move (controller);   // for a unit that has gone since
        }
        else
        {
            inFlight = false;
            if (controller != nullptr)
            {
                notKept = std::move (deliveredController);
                deliveredController = std::move (controller);
            }
        }
    }
    platform::MainThread::release (std::move (notKept));
    platform::MainThread::release (std::move (controller));
}

bool ViewRequest::isPending() const
{
    const std::lock_guard<std::mutex> guard (lock);
    return inFlight && deliveredController == nullptr
        && std::chrono::steady_clock::now() - started < std::chrono::milliseconds (patienceMs);
}
}
