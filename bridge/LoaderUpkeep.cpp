// The loader's upkeep, done off the audio thread (the watch thread every tick, and whoever asks
// for the load error): what the audio thread could only flag is reported, an instrument that
// stopped is loaded again, a changed latency is published, and written values are read back.
#include "LyrebendAULoader.h"
#include "LoaderWatch.h"
#include "diagnostics/Log.h"

#include <algorithm>
#include <cmath>
#include <limits>

using lyrebend::log::Event;
using lyrebend::log::Level;
using lyrebend::LoadState;

namespace port = lyrebend::port;

void LyrebendAULoader::reportDeferredFailures()
{
    int waitedMs = 0;
    if (states.takeOfflineWait (waitedMs))
        LYREBEND_LOG_LINE (Level::error, Event::offlineBeforeReady,
                           "an offline render (export) began before the instrument was ready; it waited "
                               + std::to_string (waitedMs) + " ms for it"
                               + (isInitialized() ? "" : " and renders silence until it is"));

    if (! renderFailures.hasStatusToReport())
        return;

    auto guard = takeLoadLock ("LyrebendAULoader::reportDeferredFailures");
    const auto status = renderFailures.takeStatus();

    if (status == apple::noErr)
        return;

    const auto message = "The instrument failed to render (status " + std::to_string (status) + ")";
    lastError = platform::Error::make (platform::osStatusErrorDomain, status, message);
    LYREBEND_LOG_LINE (Level::error, Event::renderFailed,
                       "the instrument failed to render (status " + std::to_string (status) + ")"
                           + (renderFailures.isReloadWanted() ? "; it is loaded again" : ""));
}

void LyrebendAULoader::instanceInvalidated (apple::UInt64 serial)
{
    if (serial != unitSerial())
        return;

    // The instance is gone: nothing renders it any more (nor publishes it, if it was being
    // configured), and the watch loads it again.
    if (! states.move (LoadState::ready, LoadState::stalled) && ! states.move (LoadState::configuring, LoadState::stalled)
        && ! states.move (LoadState::unready, LoadState::stalled))
        return;

    published.withdraw();
    renderFailures.instanceLost();
    lyrebend::LoaderWatch::poke();
}

void LyrebendAULoader::serviceDeferredWork()
{
    reportDeferredFailures();
    // Before the read-back: a value a preset moved is the instrument's move, not what it made of
    // the host's last write.
    followAllParameterValues();
    readBackWrittenValues();
    followLatency();
    applyRenderingOffline();

    if (! renderFailures.isReloadWanted())
        return;

    auto guard = takeLoadLock ("LyrebendAULoader::serviceDeferredWork");

    // A load under way decides first: an instance invalidated while it configured wants a new one
    // once it has ended.
    if (isLoading())
        return;

    if (isInitialized() || ! valuesAreUsableLocked())
    {
        renderFailures.forgetReload();
        return;
    }

    std::string why;
    bool instanceWasLost = false;
    const auto reload = renderFailures.decide (why, instanceWasLost);

    if (reload == lyrebend::RenderFailures::Reload::none)
        return;

    if (instanceWasLost)
        lastError = loadError ("The instrument's instance was invalidated: its extension quit or crashed");

    if (reload == lyrebend::RenderFailures::Reload::tooOften)
    {
        LYREBEND_LOG_LINE (Level::error, Event::renderFailed,
                           "the instrument stopped: " + why + ", and it was loaded again " + std::to_string (automaticReloadLimit)
                               + " times in a row already; it stays silent until the host prepares the plug-in again");
        return;
    }

    LYREBEND_LOG_LINE (Level::error, Event::reload, "the instrument stopped: " + why + "; loading it again");
    startLoadLocked();
}

void LyrebendAULoader::followLatency()
{
    double latency = 0.0, tail = 0.0;
    bool treeRebuilt = false;
    {
        const auto instrument = published.share();
        if (instrument == nullptr)
            return;
        latency = lyrebend::PublishedInstrument::usableLatency (instrument->unit->latencySeconds());
        tail = lyrebend::PublishedInstrument::usableTail (instrument->unit->tailSeconds());
        treeRebuilt = ! instrument->isOfCurrentTree();
        if (latency == instrument->latencySeconds && tail == instrument->tailSeconds && ! treeRebuilt)
            return;
    }

    // The instrument changed its latency while it plays (another preset, another mode), or rebuilt
    // its parameter tree: a new object is published, and the host hears of it as of a new load.
    auto guard = takeLoadLock ("LyrebendAULoader::followLatency");
    const auto* now = published.current();
    if (now == nullptr || ! isInitialized())
        return;
    const auto unit = now->unit;
    Retired retired = published.publish (treeRebuilt ? lyrebend::PublishedInstrument::make (now->unit, now->serial, now->timeline, now->sampleRate)
                                                     : now->withLatency (latency, tail));
    // Under the rule of every publication: a unit stopped meanwhile (failed renders, an
    // invalidation: those withdraw without the lock) is not rendered again.
    if (! isInitialized())
    {
        published.withdraw();
        guard.unlock();
        published.letGo (retired);
        return;
    }
    // A rebuilt tree is followed as a new unit once its table is the one the sweep writes
    // through: every host value is written to it, and its names are asked again.
    if (treeRebuilt)
    {
        map->treeRebuilt();
        map->takeCurrentValues (*unit);
    }
    if (readinessHandler)
        readinessHandler();
    guard.unlock();
    published.letGo (retired);
}

void LyrebendAULoader::followAllParameterValues()
{
    if (! map->takeAllValuesMoved())
        return;

    // A preset or full state set inside the instrument moved its values with no report per
    // parameter: each is read again, and what moved is heard as the instrument's own move.
    const auto instrument = published.share();
    if (instrument == nullptr)
        return;   // a unit published later has its values taken then

    for (port::ParameterAddress address = 0; address < lyrebend::ParameterMap::addresses; ++address)
        if (auto* parameter = instrument->unit->parameter (address))
            map->heard (instrument->serial, address, parameter->value(), port::Instrument::ChangeKind::value);
}

void LyrebendAULoader::applyRenderingOffline()
{
    const auto instrument = published.share();
    if (instrument == nullptr)
        return;   // configured with the wanted value when it is published
    const auto& unit = instrument->unit;

    const bool wanted = renderingOffline.load();
    if (unit->isRenderingOffline() != wanted)
        unit->setRenderingOffline (wanted);
}

void LyrebendAULoader::resetInstrument()
{
    const auto instrument = published.share();
    if (instrument != nullptr)   // else nothing renders, so nothing to clear
        instrument->unit->reset();
}

void LyrebendAULoader::readBackWrittenValues()
{
    // Shared, not used: the unit and its parameters stay while they are asked, and a replacement
    // meanwhile does not wait for an instrument that takes its time answering.
    const auto instrument = published.share();
    if (instrument == nullptr)
        return;

    auto* unit = instrument->unit.get();
    map->readBackWrittenValues ([unit] (port::ParameterAddress address)
    {
        auto* parameter = unit->parameter (address);
        return parameter != nullptr ? parameter->value() : std::numeric_limits<float>::quiet_NaN();
    });
}
