#include "LyrebendAULoader.h"
#include "LoaderWatch.h"
#include "platform/MainThread.h"
#include "diagnostics/Log.h"
#include "diagnostics/Threads.h"

#include <cmath>

using lyrebend::log::Event;
using lyrebend::log::Level;
using lyrebend::LoadState;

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
}

//==============================================================================
std::shared_ptr<LyrebendAULoader> LyrebendAULoader::alloc()
{
    return std::shared_ptr<LyrebendAULoader> (new LyrebendAULoader());
}

std::shared_ptr<LyrebendAULoader> LyrebendAULoader::initWithSampleRate (double rate, apple::UInt32 samplesPerBlock)
{
    auto guard = takeLoadLock ("LyrebendAULoader::initWithSampleRate");
    states.set (LoadState::empty);
    _sampleRate = rate;
    _maxFramesPerSlice = samplesPerBlock;
    stateSlot.setPending (nullptr);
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

std::shared_ptr<platform::Error> LyrebendAULoader::loadError (const char* message)
{
    return platform::Error::make (platform::osStatusErrorDomain, -1, message);
}

//==============================================================================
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
    renderFailures.hostLoaded();
    return startLoadLocked();
}

bool LyrebendAULoader::startLoadLocked()
{
    // A ready instrument may be rendering on the audio thread: a new load never replaces it (the
    // bridge reconfigures it instead). A load under way picks up the current values when it
    // completes, so it is not started twice.
    const auto now = loadState();
    if (now == LoadState::ready || now == LoadState::instantiating || now == LoadState::configuring)
        return true;

    // A unit that failed (refused new values, failed renders, lost its extension) is replaced:
    // its program and setlist go to the new one.
    stateSlot.keepProgramOf (_auAudioUnit.get());

    const auto generation = states.nextGeneration();
    const auto operation = states.startOperation();
    states.set (LoadState::instantiating);
    lastError = nullptr;
    renderFailures.loadStarted();

    auto self = shared_from_this();   // the handler keeps the loader alive until it has run

    port::Instrument::instantiate (lyrebend::instrumentComponentDescription(),
        [self, generation, operation] (std::shared_ptr<port::Instrument> unit, std::shared_ptr<platform::Error> loadFailure)
        {
            self->completeLoad (std::move (unit), std::move (loadFailure), generation, operation);
        });

    return true;
}

void LyrebendAULoader::completeLoad (std::shared_ptr<port::Instrument> unit, std::shared_ptr<platform::Error> error,
                                     apple::UInt64 generation, apple::UInt64 operation)
{
    auto guard = takeLoadLock ("LyrebendAULoader::completeLoad");

    // Only the most recently started load configures the loader; an older one that finishes
    // late lets its unit go (after the lock, so its teardown runs outside it).
    if (generation != states.generation() || loadState() != LoadState::instantiating)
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

    // A unit left by an earlier failed load or render goes, after the lock, with what was
    // published of it. Its reports end first: none reaches the table of the unit taken now.
    auto previousAudioUnit = std::move (_auAudioUnit);
    if (previousAudioUnit != nullptr)
        previousAudioUnit->stopObservingParameterChanges();
    Retired retired = published.publish (nullptr);

    _auAudioUnit = unit;
    states.set (LoadState::configuring);

    const auto serial = ++unitSerialCounter;
    map->setUnitSerial (serial);
    viewRequest->unitTaken (serial);
    renderFailures.unitTaken();

    // An extension that crashes or loses its connection says so here, on a thread of its own.
    std::weak_ptr<LyrebendAULoader> weakSelf = shared_from_this();
    unit->observeInvalidation ([weakSelf, serial]
    {
        if (auto self = weakSelf.lock())
            self->instanceInvalidated (serial);
    });

    // Watched, so that what the instrument changes itself reaches the host parameters.
    unit->observeParameterChanges ([map = map, serial] (port::ParameterAddress address, port::ParameterValue value,
                                                                port::Instrument::ChangeKind kind)
    {
        map->heard (serial, address, value, kind);
    });
    // A preset or full state set inside it moves every value with no report per parameter.
    unit->observeAllParameterValues ([map = map] { map->allValuesMayHaveMoved(); });
    map->takeCurrentValues (*unit);

    Retired replacedNow;
    const bool ended = configureAndPublish (guard, unit, generation, replacedNow);

    guard.unlock();
    // A block that began before may still be rendering what was published: it ends first (a block
    // at most), with no lock held, so saves and restores never wait for it.
    published.letGo (retired);
    published.letGo (replacedNow);
    if (previousAudioUnit != nullptr)
        previousAudioUnit->releaseRenderResources();
    previousAudioUnit = nullptr;

    // Only now, holding nothing of the unit, is the load over for anyone waiting on it.
    unit = nullptr;
    if (ended)
        finishLoad (generation, operation);
}

bool LyrebendAULoader::configureAndPublish (LoadLock& guard, std::shared_ptr<port::Instrument> unit, apple::UInt64 generation,
                                            Retired& retired)
{
    for (;;)
    {
        const Configuration wanted { _sampleRate, _maxFramesPerSlice };
        configuringUnit = unit.get();

        // The instrument may take its time here: saves, restores and the audio thread's sweep
        // must not wait for it.
        guard.unlock();

        // A block that began while a reconfigured unit was published may still be rendering it:
        // its uses end first (a block at most), with the lock let go.
        published.waitForUsesOfOwned();
        std::shared_ptr<platform::Error> error;
        const char* refused = "";
        // A unit that does not take the host's format would play at the wrong pitch and speed:
        // that is a failed load, not a ready one.
        // An export that began before the unit was ready renders it offline from the start.
        unit->setRenderingOffline (renderingOffline.load());
        const bool allocated = unit->configure (wanted, timeline, &error, &refused);
        guard.lock();

        configuringUnit = nullptr;

        if (generation != states.generation())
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
        renderFailures.configured();

        // Everything the audio thread touches, in one object: published, unless the instance was
        // invalidated meanwhile (then it is stalled, and the watch loads it again; a waiting
        // record waits for that load).
        retired = published.publish (lyrebend::PublishedInstrument::make (unit, map->unitSerial(), timeline, wanted.sampleRate));
        if (! states.move (LoadState::configuring, LoadState::ready))
        {
            published.withdraw();
            return true;
        }

        lastError = nullptr;
        stateSlot.handOver (*unit, *map);

        if (readinessHandler)
            readinessHandler();

        return true;
    }
}

void LyrebendAULoader::loadFailedLocked (LoadState failure, std::shared_ptr<platform::Error> error)
{
    // An instance invalidated meanwhile stays stalled: the watch loads it again.
    if (states.move (LoadState::instantiating, failure) || states.move (LoadState::configuring, failure) || loadState() == LoadState::stalled)
        lastError = std::move (error);
}

void LyrebendAULoader::finishLoad (apple::UInt64 generation, apple::UInt64 operation)
{
    {
        auto guard = takeLoadLock ("LyrebendAULoader::finishLoad");
        if (! states.isLatest (generation, operation))
            return;   // a cleanup, a newer load or a reconfiguration has its own end
        states.markSettled (operation);
    }
    states.settled();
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
    if (! states.move (LoadState::ready, LoadState::configuring))
        return false;   // invalidated just now
    published.withdraw();

    const auto operation = states.startOperation();
    const auto generation = states.generation();
    Retired retired;
    const bool ended = configureAndPublish (guard, _auAudioUnit, generation, retired);
    const bool ready = isInitialized();

    if (! ready && error != nullptr)
        *error = lastError;

    guard.unlock();
    published.letGo (retired);
    if (ended)
        finishLoad (generation, operation);

    return ready;
}

std::shared_ptr<platform::Error> LyrebendAULoader::lastLoadError()
{
    reportDeferredFailures();
    auto guard = takeLoadLock ("LyrebendAULoader::lastLoadError");
    return lastError;
}

double LyrebendAULoader::latencySeconds() const noexcept
{
    const auto instrument = published.share();
    return instrument != nullptr ? instrument->latencySeconds : 0.0;
}

double LyrebendAULoader::tailSeconds() const noexcept
{
    const auto instrument = published.share();
    return instrument != nullptr ? instrument->tailSeconds : 0.0;
}

apple::UInt32 LyrebendAULoader::maximumFramesToRender() const noexcept
{
    const lyrebend::InstrumentUse use (published);
    return use.instrument() != nullptr ? use.instrument()->renderFrames : 0;
}

void LyrebendAULoader::setReadinessHandler (std::function<void()> handler)
{
    auto guard = takeLoadLock ("LyrebendAULoader::setReadinessHandler");
    readinessHandler = std::move (handler);
}

//==============================================================================
bool LyrebendAULoader::render (const lyrebend::PublishedInstrument& instrument, apple::AudioBufferList* output, apple::UInt32 frameCount) noexcept
{
    if (! instrument.render)
        return false;

    apple::AudioTimeStamp timestamp {};
    timestamp.mSampleTime = static_cast<apple::Float64> (accumulatedSamples);
    timestamp.mFlags = apple::kAudioTimeStampSampleTimeValid;
    accumulatedSamples += frameCount;

    apple::AudioUnitRenderActionFlags actionFlags = 0;
    const auto status = instrument.render (&actionFlags, &timestamp, frameCount, output);

    if (status == apple::noErr)
    {
        renderFailures.rendered();
        map->blockRendered();
        return true;
    }

    // One failed render costs its block; several in a row stop the instrument, and the watch
    // loads it again. Reported off this thread.
    if (renderFailures.failed (status) && states.move (LoadState::ready, LoadState::stalled))
    {
        published.withdraw();
        renderFailures.wantReload();
    }
    return false;
}

bool LyrebendAULoader::processAudioWithInput (apple::AudioBufferList*, apple::AudioBufferList* output, apple::UInt32 frameCount)
{
    const lyrebend::InstrumentUse use (published);
    return use.instrument() != nullptr && render (*use.instrument(), output, frameCount);
}

void LyrebendAULoader::sendMIDIData (const apple::UInt8* data, apple::UInt32 length, apple::UInt32 offset)
{
    const lyrebend::InstrumentUse use (published);
    if (const auto* instrument = use.instrument(); instrument != nullptr && instrument->midi)
        instrument->midi (port::immediately + static_cast<port::EventTime> (offset), 0, static_cast<long> (length), data);
}

//==============================================================================
void LyrebendAULoader::cleanup()
{
    reportDeferredFailures();
    auto guard = takeLoadLock ("LyrebendAULoader::cleanup");

    // Loads started before a cleanup are stale from now on.
    states.nextGeneration();

    // Resources are released here unless a completion is configuring this very unit outside the
    // lock; that one sees its load is stale and releases them itself.
    auto* unitToRelease = _auAudioUnit != nullptr && _auAudioUnit.get() != configuringUnit ? _auAudioUnit.get() : nullptr;

    states.set (LoadState::empty);
    states.markAllSettled();

    // Move the references out and let them go after the lock: a unit's teardown is its own.
    Retired retired = published.publish (nullptr);
    auto pending = stateSlot.takePending();
    auto au = std::move (_auAudioUnit);
    _auAudioUnit = nullptr;
    renderFailures.forgetReload();

    guard.unlock();
    viewRequest->unitTaken (0);
    states.settled();

    // The callbacks first (once the last block rendering them has ended), then the unit they
    // belong to.
    published.letGo (retired);
    if (unitToRelease != nullptr)
        unitToRelease->releaseRenderResources();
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
apple::UInt32 LyrebendAULoader::maxFramesPerSlice() const               { return readLocked (_maxFramesPerSlice, "LyrebendAULoader::maxFramesPerSlice"); }
void LyrebendAULoader::setMaxFramesPerSlice (apple::UInt32 frames)      { writeLocked (_maxFramesPerSlice, frames, "LyrebendAULoader::setMaxFramesPerSlice"); }
std::shared_ptr<port::Instrument> LyrebendAULoader::auAudioUnit() const { return readLocked (_auAudioUnit, "LyrebendAULoader::auAudioUnit"); }

//==============================================================================
bool LyrebendAULoader::getStateData (platform::SharedBytes* outData, const lyrebend::StateRecord::HostParameters& hostParameters)
{
    auto guard = takeLoadLock ("LyrebendAULoader::getStateData");
    return stateSlot.save (outData, hostParameters, _auAudioUnit.get());
}

bool LyrebendAULoader::setStateData (platform::SharedBytes data)
{
    if (data == nullptr)
        return false;

    // Under the same lock the completion holds while it publishes and hands the waiting record
    // over, so a record is either applied now or picked up by that hand-off.
    auto guard = takeLoadLock ("LyrebendAULoader::setStateData");
    return stateSlot.restore (std::move (data), isInitialized() ? _auAudioUnit.get() : nullptr, *map);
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
    platform::MainThread::run ([&]
    {
        const auto serial = unitSerial();
        if (auto unit = isInitialized() ? auAudioUnit() : nullptr)
            result = viewRequest->ask (unit, serial);
    });
    return result;
}
