#include "LyrebendAULoader.h"
#include "LoaderWatch.h"
#include "platform/MainThread.h"
#include "diagnostics/Log.h"
#include "diagnostics/Threads.h"

#include <cmath>
#include <thread>
#include <vector>

using lyrebend::log::Event;
using lyrebend::log::Level;

namespace port = lyrebend::port;

namespace
{
    // An instance identifier becomes part of a file name: nothing in it may lead elsewhere.
    bool isSafeFileNamePart (const std::string& text)
    {
        return text.find ('/') == std::string::npos
            && text.find ('\0') == std::string::npos
            && text.find ("..") == std::string::npos;
    }

    std::string describe (const platform::Error& error)
    {
        return error.description + " (" + error.domain + " " + std::to_string (error.code) + ")";
    }

    std::string componentText()
    {
        const auto d = lyrebend::instrumentComponentDescription();
        return port::fourCharCodeString (d.componentType) + "/" + port::fourCharCodeString (d.componentSubType)
             + "/" + port::fourCharCodeString (d.componentManufacturer);
    }

    std::string configurationText (double sampleRate, apple::UInt32 frames)
    {
        return std::to_string (static_cast<long long> (std::llround (sampleRate))) + " Hz, " + std::to_string (frames) + " frames";
    }

    // Program or setlist from an instrument's parameter; a value that is not finite is left out
    // (a restore refuses it, and would lose the whole record for it).
    std::optional<float> finiteValue (const port::Parameter* parameter)
    {
        if (parameter == nullptr)
            return std::nullopt;
        const auto value = parameter->value();
        return std::isfinite (value) ? std::optional<float> (value) : std::nullopt;
    }
}

//==============================================================================
std::shared_ptr<LyrebendAULoader> LyrebendAULoader::alloc()
{
    return std::shared_ptr<LyrebendAULoader> (new LyrebendAULoader());
}

std::shared_ptr<LyrebendAULoader> LyrebendAULoader::initWithSampleRate (double rate, apple::UInt32 samplesPerBlock)
{
    auto guard = takeLoadLock ("LyrebendAULoader::initWithSampleRate");
    state.store (LoadState::empty, std::memory_order_seq_cst);
    _sampleRate = rate;
    _maxFramesPerSlice = samplesPerBlock;
    _pendingStateData = nullptr;
    _renderBlock = nullptr;
    _scheduleMIDIEventBlock = nullptr;
    accumulatedSamples = 0;
    guard.unlock();

    lyrebend::LoaderWatch::add (shared_from_this());
    return shared_from_this();
}

LyrebendAULoader::~LyrebendAULoader()
{
    lyrebend::LoaderWatch::remove (this);
    cleanup();
}

LyrebendAULoader::LoadLock LyrebendAULoader::takeLoadLock (const char* where) const
{
    // The audio thread must never queue behind a load, a save or a restore.
    LYREBEND_EXPECT_NOT_AUDIO_THREAD (where);
    return LoadLock (loadLock);
}

//==============================================================================
float LyrebendAULoader::initializationProgress() const
{
    // How far loading came: a unit taken shows 0.7 until it is ready, also when it stopped there.
    switch (loadState())
    {
        case LoadState::ready:         return 1.0f;
        case LoadState::configuring:
        case LoadState::unready:
        case LoadState::stalled:       return 0.7f;
        case LoadState::empty:
        case LoadState::instantiating:
        case LoadState::failed:        break;
    }
    return 0.0f;
}

bool LyrebendAULoader::moveState (LoadState from, LoadState to) noexcept
{
    // Sequentially consistent, as the uses' count: a thread that finds no use after making the
    // loader unready knows that every later use finds it unready.
    return state.compare_exchange_strong (from, to, std::memory_order_seq_cst, std::memory_order_seq_cst);
}

void LyrebendAULoader::waitForInstrumentUsesToEnd() const noexcept
{
    while (instrumentUsers.load (std::memory_order_seq_cst) != 0)
        std::this_thread::yield();
}

bool LyrebendAULoader::isLoading() const noexcept
{
    const auto now = loadState();
    return now == LoadState::instantiating || now == LoadState::configuring
        || settledOperation.load (std::memory_order_acquire) != inFlightOperation.load (std::memory_order_acquire);
}

std::shared_ptr<platform::Error> LyrebendAULoader::loadError (const char* message)
{
    return platform::Error::make (platform::osStatusErrorDomain, -1, message);
}

bool LyrebendAULoader::loadAudioUnitWithError (std::shared_ptr<platform::Error>* error)
{
    // The search for installed components may load modules, and the first one searches every
    // folder: it runs on the host's control thread with no lock held, so a save or restore
    // meanwhile does not wait for it.
    const auto description = lyrebend::instrumentComponentDescription();
    const bool installed = port::Instrument::isInstalled (description);

    auto guard = takeLoadLock ("LyrebendAULoader::loadAudioUnitWithError");

    auto refuse = [&] (std::shared_ptr<platform::Error> failure)
    {
        lastError = failure;
        if (error != nullptr)
            *error = std::move (failure);
        return false;
    };

    if (! valuesAreUsableLocked())
    {
        LYREBEND_LOG_LINE (Level::error, Event::loadFailed,
                           "could not load the instrument: the host gave no usable sample rate and block size ("
                               + configurationText (_sampleRate, _maxFramesPerSlice) + ")");
        return refuse (loadError ("Sample rate not set by host"));
    }

    if (! installed)
    {
        LYREBEND_LOG_LINE (Level::error, Event::instrumentNotFound,
                           "instrument not found (" + componentText() + ") in: " + port::Instrument::searchedLocations());
        return refuse (loadError ("AudioUnit component not found"));
    }

    // Loaded by the host's wish: the instrument gets its automatic reloads again.
    automaticReloadsInARow = 0;
    return startLoadLocked (error);
}

bool LyrebendAULoader::startLoadLocked (std::shared_ptr<platform::Error>*)
{
    // A ready instrument may be rendering on the audio thread: a new load never replaces it (the
    // bridge reconfigures it instead). A load under way picks up the current values when it
    // completes, so it is not started twice.
    const auto now = loadState();
    if (now == LoadState::ready || now == LoadState::instantiating || now == LoadState::configuring)
        return true;

    // A unit that failed (refused new values, failed renders, lost its extension) is replaced:
    // its program and setlist go to the new one, as a record waiting for it, unless a restored
    // record is already waiting.
    if (_pendingStateData == nullptr)
        _pendingStateData = recordOfHeldUnitLocked();

    const auto generation = ++loadGeneration;
    const auto operation = ++operationSerial;
    inFlightOperation.store (operation, std::memory_order_release);
    state.store (LoadState::instantiating, std::memory_order_seq_cst);
    lastError = nullptr;
    failedRenderStatus.store (apple::noErr, std::memory_order_relaxed);
    reloadWanted.store (false, std::memory_order_relaxed);

    const auto description = lyrebend::instrumentComponentDescription();
    auto self = shared_from_this();   // the handler keeps the loader alive until it has run

    port::Instrument::instantiate (description,
        [self, generation, operation] (std::shared_ptr<port::Instrument> unit, std::shared_ptr<platform::Error> loadFailure)
        {
            self->completeLoad (std::move (unit), std::move (loadFailure), generation, operation);
        });

    return true;
}

platform::SharedBytes LyrebendAULoader::recordOfHeldUnitLocked() const
{
    if (_auAudioUnit == nullptr)
        return nullptr;

    lyrebend::StateRecord record;
    record.program = finiteValue (_auAudioUnit->parameter (lyrebend::programAddress));
    record.setlist = finiteValue (_auAudioUnit->parameter (lyrebend::setlistAddress));

    if (! record.program || ! record.setlist)
        return nullptr;

    return record.encode();
}

void LyrebendAULoader::completeLoad (std::shared_ptr<port::Instrument> unit, std::shared_ptr<platform::Error> error,
                                     apple::UInt64 generation, apple::UInt64 operation)
{
    // The loader has not been ready since this load started, but a block that began while it was
    // may still be rendering the unit this one replaces: it ends first (a block at most), before
    // the lock, so saves and restores never wait for it.
    waitForInstrumentUsesToEnd();

    auto guard = takeLoadLock ("LyrebendAULoader::completeLoad");

    // Only the most recently started load configures the loader; an older one that finishes
    // late lets its unit go (after the lock, so its teardown runs outside it).
    if (generation != loadGeneration || loadState() != LoadState::instantiating)
    {
        guard.unlock();
        unit = nullptr;
        return;
    }

    if (error != nullptr || unit == nullptr)
    {
        if (error == nullptr)
            error = loadError ("The instrument was instantiated without an Audio Unit");

        LYREBEND_LOG_LINE (Level::error, Event::loadFailed, "could not load the instrument: " + describe (*error));
        loadFailedLocked (LoadState::failed, std::move (error));
        guard.unlock();
        unit = nullptr;
        finishLoad (generation, operation);
        return;
    }

    // A unit left by an earlier failed load or render goes, after the lock.
    auto previousAudioUnit = std::move (_auAudioUnit);
    auto previousRender = std::move (_renderBlock);
    auto previousMidi = std::move (_scheduleMIDIEventBlock);
    auto previousController = std::move (deliveredViewController);
    deliveredViewController = nullptr;
    viewRequestInFlight = false;

    _auAudioUnit = unit;
    state.store (LoadState::configuring, std::memory_order_seq_cst);

    const auto serial = ++unitSerialCounter;
    changes->setUnitSerial (serial);
    invalidatedFlag.store (false, std::memory_order_relaxed);

    // An extension that crashes or loses its connection says so here, on a thread of its own.
    std::weak_ptr<LyrebendAULoader> weakSelf = shared_from_this();
    _auAudioUnit->observeInvalidation ([weakSelf, serial]
    {
        if (auto self = weakSelf.lock())
            self->instanceInvalidated (serial);
    });

    _renderBlock = _auAudioUnit->renderCall();

    // Watched, so that what the instrument changes itself reaches the host parameters.
    _auAudioUnit->observeParameterChanges ([changes = changes, serial] (port::ParameterAddress address, port::ParameterValue value,
                                                                        port::Instrument::ChangeKind kind)
    {
        changes->heard (serial, address, value, kind);
    });
    _scheduleMIDIEventBlock = _auAudioUnit->midiCall();

    const bool ended = configureAndPublish (guard, _auAudioUnit, generation);

    guard.unlock();
    platform::MainThread::release (std::move (previousController));
    previousRender = nullptr;
    previousMidi = nullptr;
    if (previousAudioUnit != nullptr)
        previousAudioUnit->releaseRenderResources();
    previousAudioUnit = nullptr;

    // Only now, holding nothing of the unit, is the load over for anyone waiting on it.
    unit = nullptr;
    if (ended)
        finishLoad (generation, operation);
}

bool LyrebendAULoader::configureAndPublish (LoadLock& guard, std::shared_ptr<port::Instrument> unit, apple::UInt64 generation)
{
    for (;;)
    {
        const Configuration wanted { _sampleRate, _maxFramesPerSlice };
        configuringUnit = unit.get();

        // The instrument may take its time here: saves, restores and the audio thread's sweep
        // must not wait for it.
        guard.unlock();

        // A block that began while a reconfigured unit was ready may still be rendering it: it
        // ends first (a block at most), with the lock let go, so saves and restores never wait
        // for it. After a completion there is none: it waited before taking the unit.
        waitForInstrumentUsesToEnd();
        std::shared_ptr<platform::Error> error;
        const char* refused = "";
        // The host's tempo and transport are answered on the render thread from what the audio
        // thread wrote just before the render. A unit that does not take the host's format would
        // play at the wrong pitch and speed: that is a failed load, not a ready one.
        const bool allocated = unit->configure (wanted, hostContext, &error, &refused);
        guard.lock();

        configuringUnit = nullptr;

        if (generation != loadGeneration)
        {
            // Cleaned up, or superseded, meanwhile: the unit is no longer ours to publish.
            guard.unlock();
            if (allocated)
                unit->releaseRenderResources();
            guard.lock();
            return false;
        }

        if (! allocated)
        {
            if (error == nullptr)
                error = loadError ((std::string ("The instrument refused ") + refused).c_str());

            LYREBEND_LOG_LINE (Level::error, Event::renderResourcesRefused,
                               std::string ("the instrument refused ") + refused + " at "
                                   + configurationText (wanted.sampleRate, wanted.maximumFrames) + ": " + describe (*error));
            loadFailedLocked (LoadState::unready, std::move (error));
            return true;
        }

        // A prepare changed the values while we configured: configure again before publishing.
        if (wanted != Configuration { _sampleRate, _maxFramesPerSlice })
            continue;

        configured = wanted;
        renderFrameLimit.store (unit->maximumFramesToRender(), std::memory_order_relaxed);
        const auto latency = unit->latencySeconds();
        readyLatency.store (std::isfinite (latency) ? std::max (0.0, latency) : 0.0, std::memory_order_release);
        consecutiveFailedRenders.store (0, std::memory_order_relaxed);

        // Everything the audio thread touches is in place: publish, unless the instance was
        // invalidated meanwhile (then it is stalled, and the watch loads it again; a waiting
        // record waits for that load).
        if (! moveState (LoadState::configuring, LoadState::ready))
            return true;

        lastError = nullptr;

        if (auto pending = std::move (_pendingStateData))
        {
            _pendingStateData = nullptr;
            applyRecordLocked (pending);   // applied once; a record that fails is dropped
        }

        if (readinessHandler)
            readinessHandler();

        return true;
    }
}

void LyrebendAULoader::loadFailedLocked (LoadState failure, std::shared_ptr<platform::Error> error)
{
    // An instance invalidated meanwhile stays stalled: the watch loads it again.
    if (moveState (LoadState::instantiating, failure) || moveState (LoadState::configuring, failure) || loadState() == LoadState::stalled)
        lastError = std::move (error);
}

void LyrebendAULoader::finishLoad (apple::UInt64 generation, apple::UInt64 operation)
{
    {
        auto guard = takeLoadLock ("LyrebendAULoader::finishLoad");
        if (generation != loadGeneration || operation != operationSerial)
            return;   // a cleanup, a newer load or a reconfiguration has its own end
        settledOperation.store (operation, std::memory_order_release);
    }
    loadSettled();
}

void LyrebendAULoader::loadSettled()
{
    // Taken and let go so a waiter between its check and its wait cannot miss the news.
    {
        std::lock_guard<std::mutex> settle (settleLock);
    }
    settled.notify_all();
}

bool LyrebendAULoader::reconfigureAudioUnitWithError (std::shared_ptr<platform::Error>* error)
{
    auto guard = takeLoadLock ("LyrebendAULoader::reconfigureAudioUnitWithError");

    if (! valuesAreUsableLocked())
    {
        if (error != nullptr)
            *error = loadError ("Sample rate not set by host");
        return false;
    }

    if (! isInitialized() || _auAudioUnit == nullptr)
        return false;

    if (configured == Configuration { _sampleRate, _maxFramesPerSlice })
        return true;

    // The host is not processing during prepare; saves and restores meanwhile see a unit that is
    // configuring: they read its live values, and a restore waits for the publish.
    if (! moveState (LoadState::ready, LoadState::configuring))
        return false;   // invalidated just now

    const auto operation = ++operationSerial;
    inFlightOperation.store (operation, std::memory_order_release);

    const auto generation = loadGeneration;
    const bool ended = configureAndPublish (guard, _auAudioUnit, generation);
    const bool ready = isInitialized();

    if (! ready && error != nullptr)
        *error = lastError;

    guard.unlock();
    if (ended)
        finishLoad (generation, operation);

    return ready;
}

bool LyrebendAULoader::waitForLoadToFinish (std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> settle (settleLock);
    settled.wait_for (settle, timeout, [this] { return ! isLoading(); });
    return isInitialized();
}

bool LyrebendAULoader::waitForLoadBeforeExport (std::chrono::milliseconds timeout)
{
    if (! isLoading())
        return isInitialized();

    // Once per load: an instantiation that hangs must not make every block of an export wait.
    const auto operation = inFlightOperation.load (std::memory_order_acquire);
    if (waitedForOperation.exchange (operation, std::memory_order_acq_rel) == operation)
        return isInitialized();

    const auto started = std::chrono::steady_clock::now();
    const bool ready = waitForLoadToFinish (timeout);

    // Told by another thread: this one is rendering.
    offlineWaitedMs.store ((int) std::chrono::duration_cast<std::chrono::milliseconds> (std::chrono::steady_clock::now() - started).count(),
                           std::memory_order_relaxed);
    offlineStartedBeforeReady.store (true, std::memory_order_release);
    return ready;
}

std::shared_ptr<platform::Error> LyrebendAULoader::lastLoadError()
{
    reportDeferredFailures();
    auto guard = takeLoadLock ("LyrebendAULoader::lastLoadError");
    return lastError;
}

void LyrebendAULoader::reportDeferredFailures()
{
    if (offlineStartedBeforeReady.exchange (false, std::memory_order_acq_rel))
        LYREBEND_LOG_LINE (Level::error, Event::offlineBeforeReady,
                           "an offline render (export) began before the instrument was ready; it waited "
                               + std::to_string (offlineWaitedMs.load (std::memory_order_relaxed)) + " ms for it"
                               + (isInitialized() ? "" : " and renders silence until it is"));

    if (failedRenderStatus.load (std::memory_order_acquire) == apple::noErr)
        return;

    auto guard = takeLoadLock ("LyrebendAULoader::reportDeferredFailures");
    const auto status = failedRenderStatus.exchange (apple::noErr, std::memory_order_acq_rel);

    if (status == apple::noErr)
        return;

    const auto message = "The instrument failed to render (status " + std::to_string (status) + ")";
    lastError = platform::Error::make (platform::osStatusErrorDomain, status, message);
    LYREBEND_LOG_LINE (Level::error, Event::renderFailed,
                       "the instrument failed to render (status " + std::to_string (status) + ")"
                           + (reloadWanted.load() ? "; it is loaded again" : ""));
}

void LyrebendAULoader::instanceInvalidated (apple::UInt64 serial)
{
    if (serial != unitSerial())
        return;

    // The instance is gone: nothing renders it any more (nor publishes it, if it was being
    // configured), and the watch loads it again.
    if (! moveState (LoadState::ready, LoadState::stalled) && ! moveState (LoadState::configuring, LoadState::stalled)
        && ! moveState (LoadState::unready, LoadState::stalled))
        return;

    invalidatedFlag.store (true, std::memory_order_release);
    reloadWanted.store (true, std::memory_order_release);
    lyrebend::LoaderWatch::poke();
}

void LyrebendAULoader::serviceDeferredWork()
{
    reportDeferredFailures();
    readBackWrittenValues();
    followLatency();

    if (! reloadWanted.load (std::memory_order_acquire))
        return;

    auto guard = takeLoadLock ("LyrebendAULoader::serviceDeferredWork");

    // A load under way decides first: an instance invalidated while it configured wants a new one
    // once it has ended.
    if (isLoading())
        return;

    if (! reloadWanted.exchange (false, std::memory_order_acq_rel) || isInitialized() || ! valuesAreUsableLocked())
        return;

    const bool invalidated = invalidatedFlag.exchange (false, std::memory_order_acq_rel);
    const auto why = invalidated ? std::string ("its instance was invalidated (the extension quit or crashed)")
                                 : std::to_string (failedRendersBeforeReload) + " renders in a row failed";

    if (invalidated)
        lastError = loadError ("The instrument's instance was invalidated: its extension quit or crashed");

    // An instrument that keeps failing is not loaded for ever: a few times in a row, then the
    // host's next prepare.
    const auto now = std::chrono::steady_clock::now();
    if (now - lastAutomaticReload > std::chrono::seconds (60))
        automaticReloadsInARow = 0;

    if (automaticReloadsInARow >= automaticReloadLimit)
    {
        LYREBEND_LOG_LINE (Level::error, Event::renderFailed,
                           "the instrument stopped: " + why + ", and it was loaded again " + std::to_string (automaticReloadLimit)
                               + " times in a row already; it stays silent until the host prepares the plug-in again");
        return;
    }

    ++automaticReloadsInARow;
    lastAutomaticReload = now;
    LYREBEND_LOG_LINE (Level::error, Event::reload, "the instrument stopped: " + why + "; loading it again");
    startLoadLocked (nullptr);
}

void LyrebendAULoader::followLatency()
{
    double latency = 0.0;
    {
        const InstrumentUse use (*this);
        auto* unit = isInitialized() ? _auAudioUnit.get() : nullptr;
        if (unit == nullptr)
            return;
        latency = unit->latencySeconds();
    }

    latency = std::isfinite (latency) ? std::max (0.0, latency) : 0.0;
    if (latency == readyLatency.load (std::memory_order_acquire))
        return;

    // The instrument changed its latency while it plays (another preset, another mode): the host
    // hears of it as of a new load.
    auto guard = takeLoadLock ("LyrebendAULoader::followLatency");
    if (! isInitialized())
        return;
    readyLatency.store (latency, std::memory_order_release);
    if (readinessHandler)
        readinessHandler();
}

void LyrebendAULoader::readBackWrittenValues()
{
    // A use, as the sweep's: the unit and its parameters stay while they are asked.
    const InstrumentUse use (*this);
    auto* unit = isInitialized() ? _auAudioUnit.get() : nullptr;
    if (unit == nullptr)
        return;

    changes->forEachWrittenValueToReadBack ([unit] (port::ParameterAddress address, port::ParameterValue expected)
    {
        auto* parameter = unit->parameter (address);
        return parameter != nullptr ? parameter->readBack (expected) : expected;
    });
}

void LyrebendAULoader::setReadinessHandler (std::function<void()> handler)
{
    auto guard = takeLoadLock ("LyrebendAULoader::setReadinessHandler");
    readinessHandler = std::move (handler);
}

//==============================================================================
bool LyrebendAULoader::processAudioWithInput (apple::AudioBufferList*, apple::AudioBufferList* output, apple::UInt32 frameCount)
{
    if (! isInitialized() || ! _renderBlock)
        return false;

    apple::AudioTimeStamp timestamp {};
    timestamp.mSampleTime = static_cast<apple::Float64> (accumulatedSamples);
    timestamp.mFlags = apple::kAudioTimeStampSampleTimeValid;
    accumulatedSamples += frameCount;

    apple::AudioUnitRenderActionFlags actionFlags = 0;
    const auto status = _renderBlock (&actionFlags, &timestamp, frameCount, output);

    if (status == apple::noErr)
    {
        consecutiveFailedRenders.store (0, std::memory_order_relaxed);
        changes->blockRendered();
        return true;
    }

    // One failed render costs its block; several in a row stop the instrument, and the watch
    // loads it again. Reported off this thread.
    const int failures = consecutiveFailedRenders.load (std::memory_order_relaxed) + 1;
    consecutiveFailedRenders.store (failures, std::memory_order_relaxed);

    if (failures >= failedRendersBeforeReload && moveState (LoadState::ready, LoadState::stalled))
        reloadWanted.store (true, std::memory_order_release);

    failedRenderStatus.store (status, std::memory_order_release);
    return false;
}

void LyrebendAULoader::sendMIDIData (const apple::UInt8* data, apple::UInt32 length, apple::UInt32 offset)
{
    if (! isInitialized() || _auAudioUnit == nullptr || ! _scheduleMIDIEventBlock)
        return;

    _scheduleMIDIEventBlock (port::immediately + static_cast<port::EventTime> (offset), 0, static_cast<long> (length), data);
}

port::Instrument* LyrebendAULoader::readyAudioUnit() const noexcept
{
    return isInitialized() ? _auAudioUnit.get() : nullptr;
}

//==============================================================================
void LyrebendAULoader::cleanup()
{
    reportDeferredFailures();
    auto guard = takeLoadLock ("LyrebendAULoader::cleanup");

    // Loads started before a cleanup are stale from now on.
    ++loadGeneration;

    // Resources are released here unless a completion is configuring this very unit outside the
    // lock; that one sees its load is stale and releases them itself.
    auto* unitToRelease = _auAudioUnit != nullptr && _auAudioUnit.get() != configuringUnit ? _auAudioUnit.get() : nullptr;

    state.store (LoadState::empty, std::memory_order_seq_cst);
    settledOperation.store (inFlightOperation.load (std::memory_order_acquire), std::memory_order_release);
    waitForInstrumentUsesToEnd();

    // Move the references out and let them go after the lock: a unit's teardown is its own.
    auto renderBlock = std::move (_renderBlock);
    auto midiBlock = std::move (_scheduleMIDIEventBlock);
    auto pending = std::move (_pendingStateData);
    auto au = std::move (_auAudioUnit);
    auto lateController = std::move (deliveredViewController);
    viewRequestInFlight = false;
    reloadWanted.store (false, std::memory_order_relaxed);
    _renderBlock = nullptr;
    _scheduleMIDIEventBlock = nullptr;
    _pendingStateData = nullptr;
    _auAudioUnit = nullptr;
    deliveredViewController = nullptr;

    guard.unlock();
    loadSettled();

    if (unitToRelease != nullptr)
        unitToRelease->releaseRenderResources();

    // The callbacks first, then the unit they belong to.
    renderBlock = nullptr;
    midiBlock = nullptr;
    platform::MainThread::release (std::move (lateController));
    pending = nullptr;
    au = nullptr;
}

//==============================================================================
template <typename Value>
Value LyrebendAULoader::readLocked (const Value& field, const char* where) const
{
    auto guard = takeLoadLock (where);
    return field;
}

template <typename Value>
void LyrebendAULoader::writeLocked (Value& field, Value value, const char* where)
{
    auto guard = takeLoadLock (where);
    field = std::move (value);
}

double LyrebendAULoader::sampleRate() const                             { return readLocked (_sampleRate, "LyrebendAULoader::sampleRate"); }
void LyrebendAULoader::setSampleRate (double newRate)                   { writeLocked (_sampleRate, newRate, "LyrebendAULoader::setSampleRate"); }
apple::UInt32 LyrebendAULoader::maxFramesPerSlice() const                      { return readLocked (_maxFramesPerSlice, "LyrebendAULoader::maxFramesPerSlice"); }
void LyrebendAULoader::setMaxFramesPerSlice (apple::UInt32 frames)             { writeLocked (_maxFramesPerSlice, frames, "LyrebendAULoader::setMaxFramesPerSlice"); }
std::shared_ptr<port::Instrument> LyrebendAULoader::auAudioUnit() const      { return readLocked (_auAudioUnit, "LyrebendAULoader::auAudioUnit"); }
platform::SharedBytes LyrebendAULoader::pendingStateData() const      { return readLocked (_pendingStateData, "LyrebendAULoader::pendingStateData"); }
void LyrebendAULoader::setPendingStateData (platform::SharedBytes data) { writeLocked (_pendingStateData, std::move (data), "LyrebendAULoader::setPendingStateData"); }

//==============================================================================
bool LyrebendAULoader::getStateData (platform::SharedBytes* outData, const lyrebend::StateRecord::HostParameters& hostParameters)
{
    auto guard = takeLoadLock ("LyrebendAULoader::getStateData");

    // Without entries of its own a waiting record is the answer as it came.
    if (_pendingStateData != nullptr && hostParameters.empty())
    {
        if (outData != nullptr)
            *outData = _pendingStateData;
        return true;
    }

    lyrebend::StateRecord record;
    record.hostParameters = hostParameters;

    if (_pendingStateData != nullptr)
    {
        // A restored record still waiting for the instrument is the session's program and setlist;
        // one we cannot read is kept as it came (the instrument will judge it).
        const auto waiting = lyrebend::StateRecord::decode (_pendingStateData);

        // One that cannot be read has no program or setlist to give (the instrument would refuse
        // it as well); the host parameters are kept all the same.
        if (waiting)
        {
            record.program = waiting->program;
            record.setlist = waiting->setlist;
        }
    }
    else if (refusedRecord)
    {
        // Restored, but the instrument could not take it: still the session's.
        record.program = refusedRecord->program;
        record.setlist = refusedRecord->setlist;
    }
    else if (_auAudioUnit != nullptr)
    {
        // Whatever unit exists, ready or not (configuring, refused, stalled), still holds the
        // session's program and setlist.
        auto* program = _auAudioUnit->parameter (lyrebend::programAddress);
        auto* setlist = _auAudioUnit->parameter (lyrebend::setlistAddress);

        // An instrument without them has no program to save; the host parameters still go.
        if ((program == nullptr || setlist == nullptr) && record.isEmpty())
            return true;

        if (program != nullptr && setlist != nullptr)
        {
            record.program = finiteValue (program);
            record.setlist = finiteValue (setlist);
        }
    }

    // With no instrument, no waiting record and nothing else to keep, there is nothing to save.
    if (record.isEmpty())
        return false;

    auto archive = record.encode();

    if (outData != nullptr)
        *outData = archive;

    return archive != nullptr;
}

bool LyrebendAULoader::setStateData (platform::SharedBytes data)
{
    if (data == nullptr)
        return false;

    auto guard = takeLoadLock ("LyrebendAULoader::setStateData");

    // Saved while no instrument was there: it sets the host parameters only (the processor does
    // that), writes nothing to the instrument, and leaves nothing waiting. The session restored is
    // this one, so an older waiting record goes too.
    if (const auto record = lyrebend::StateRecord::decode (data); record && ! record->holdsInstrumentValues())
    {
        _pendingStateData = nullptr;
        refusedRecord.reset();
        return true;
    }

    refusedRecord.reset();

    // Checked and stored under the same lock the completion holds while it publishes and hands
    // the pending record over, so a record is either applied now or picked up by that hand-off.
    if (! isInitialized() || _auAudioUnit == nullptr)
    {
        _pendingStateData = std::move (data);
        return true;
    }

    return applyRecordLocked (data);
}

bool LyrebendAULoader::applyRecordLocked (const platform::SharedBytes& data)
{
    auto refuse = [] (const std::string& why)
    {
        LYREBEND_LOG_LINE (Level::error, Event::stateRefused, "the saved state was not applied: " + why);
        return false;
    };

    std::string unreadable;
    const auto record = lyrebend::StateRecord::decode (data, &unreadable);

    if (! record)
        return refuse ("not a readable archive of a dictionary: " + unreadable);

    if (! record->namesProgram || ! record->namesSetlist)
        return refuse ("the program (" + std::string (lyrebend::programKey) + ") or setlist (" + std::string (lyrebend::setlistKey) + ") is missing");

    // Not a number, NaN or infinite: the whole record is refused, as one that lacks a key.
    if (! record->program || ! record->setlist)
        return refuse ("the program or setlist is not a finite number");

    auto* marker  = _auAudioUnit->parameter (lyrebend::restoreMarkerAddress);
    auto* setlist = _auAudioUnit->parameter (lyrebend::setlistAddress);
    auto* program = _auAudioUnit->parameter (lyrebend::programAddress);

    if (marker == nullptr || setlist == nullptr || program == nullptr)
    {
        refusedRecord = lyrebend::StateRecord();
        refusedRecord->program = record->program;
        refusedRecord->setlist = record->setlist;
        return refuse ("the instrument has no parameter at address 14, 2 or 1");
    }

    refusedRecord.reset();

    // What the instrument does with these (a program loads its preset) is the record's doing,
    // not the user's: the host parameters keep the session's values, and the sweep writes them
    // over it.
    changes->beginRecord();
    marker->setValue (lyrebend::restoreMarker);
    setlist->setValue (*record->setlist);
    program->setValue (*record->program);
    changes->endRecord();
    return true;
}

std::string LyrebendAULoader::getStateFilePathForInstance (const std::string* instanceIdentifier)
{
    if (instanceIdentifier == nullptr || ! isSafeFileNamePart (*instanceIdentifier))
        return {};

    auto directory = platform::homeDirectoryFromUserDatabase();

    if (directory.empty())
        return {};

    for (const char* component : { "Library", "Containers", lyrebend::instrumentBundleIdentifier, "Data",
                                   "Library", "Application Support", "Lyrebend", "SharedState" })
        directory = platform::pathByAppending (directory, component);

    platform::createFolders (directory, nullptr);

    return platform::pathByAppending (directory, "instance_" + *instanceIdentifier + ".plist");
}

//==============================================================================
std::shared_ptr<platform::ViewController> LyrebendAULoader::createViewController()
{
    LYREBEND_EXPECT_NOT_AUDIO_THREAD ("LyrebendAULoader::createViewController");

    if (! isInitialized())
        return nullptr;

    // The main thread runs the rest, whatever thread that turns out to be, without asking again.
    std::shared_ptr<platform::ViewController> result;
    platform::MainThread::run ([&] { result = createViewControllerOnMainThread(); });
    return result;
}

std::shared_ptr<platform::ViewController> LyrebendAULoader::createViewControllerOnMainThread()
{
    auto unit = isInitialized() ? auAudioUnit() : nullptr;
    if (unit == nullptr)
        return nullptr;

    const auto serial = unitSerial();
    const auto now = std::chrono::steady_clock::now();

    {
        auto guard = takeLoadLock ("LyrebendAULoader::createViewController");

        if (deliveredViewController != nullptr)
            return std::move (deliveredViewController);

        // Asked already: its answer is on the way. One that took too long is asked again; the
        // first controller to come for this unit is the one.
        if (viewRequestInFlight && now - viewRequestStarted < std::chrono::milliseconds (viewRequestPatienceMs))
            return nullptr;
    }

    if (! unit->offersViewController())
        return nullptr;

    {
        auto guard = takeLoadLock ("LyrebendAULoader::createViewController");
        viewRequestInFlight = true;
        viewRequestStarted = now;
    }

    // Never waited for: out-of-process extensions answer on the main queue, which is this
    // thread. The handler (any thread, any time) leaves the controller with the loader, for the
    // unit it was asked of; the window asks again until it is there.
    std::weak_ptr<LyrebendAULoader> weakSelf = shared_from_this();

    unit->requestViewController ([weakSelf, serial] (std::shared_ptr<platform::ViewController> controller)
    {
        auto self = weakSelf.lock();
        if (self == nullptr)
            return;

        // Whatever is not kept goes on the main thread, wherever this runs.
        std::shared_ptr<platform::ViewController> notKept;
        {
            auto guard = self->takeLoadLock ("view controller completion");
            if (serial != self->unitSerial())
            {
                notKept = std::move (controller);   // for a unit that has gone since
            }
            else
            {
                self->viewRequestInFlight = false;
                if (controller != nullptr)
                {
                    notKept = std::move (self->deliveredViewController);
                    self->deliveredViewController = std::move (controller);
                }
            }
        }
        platform::MainThread::release (std::move (notKept));
        platform::MainThread::release (std::move (controller));
    });

    // An instrument that answers at once has answered now.
    auto guard = takeLoadLock ("LyrebendAULoader::createViewController");
    return std::move (deliveredViewController);
}

bool LyrebendAULoader::isViewControllerRequestPending() const
{
    auto guard = takeLoadLock ("LyrebendAULoader::isViewControllerRequestPending");
    return viewRequestInFlight && deliveredViewController == nullptr
        && std::chrono::steady_clock::now() - viewRequestStarted < std::chrono::milliseconds (viewRequestPatienceMs);
}
