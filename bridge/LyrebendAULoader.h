// The loader: finds the instrument's Audio Unit, instantiates it asynchronously, configures it,
// and from then on is the bridge's port to it. A thin face over its parts:
//   LoadStates             where a load stands, and who waits for it
//   InstrumentPublication  the ready instrument as the audio thread sees it (one atomic pointer)
//   StateRecordSlot        the record waiting for the instrument, and what a save answers
//   ViewRequest            the request for the instrument's view controller
//   ParameterMap           who wins a value, host or instrument: the newest move
//   RenderFailures         failed renders and lost instances, and the reloads they make
//
// Threads: load, reconfiguration, cleanup and state calls come from the host's control threads;
// the completion handler runs on a platform worker thread; render and MIDI run on the audio
// thread, reach the instrument only through a use of the published instrument, and never lock or
// allocate. `loadLock` orders loads, completions, cleanup and the state slot against each other.
// It is never taken on the audio thread and never held across anything the instrument does that
// can take time (instantiation, render resources): the unit is configured outside it and only
// published under it.
#pragma once

#include "ParameterMap.h"
#include "InstrumentPublication.h"
#include "LoadStates.h"
#include "RenderFailures.h"
#include "StateRecordSlot.h"
#include "ViewRequest.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <functional>
#include <mutex>

namespace lyrebend
{
    // The instrument extension's component: a music device, subtype 'LBAU', manufacturer 'Qlwn'.
    constexpr apple::AudioComponentDescription instrumentComponentDescription()
    {
        return { apple::kAudioUnitType_MusicDevice, apple::fourCharCode ("LBAU"), apple::fourCharCode ("Qlwn"),
                 apple::kAudioComponentFlag_SandboxSafe, 0 };
    }

    // The bundle identifier under which the instrument extension is installed; its sandbox
    // container holds the per-instance shared state.
    constexpr const char* instrumentBundleIdentifier = "com.quillet.lyrebend.auv3";
}


// Reference counted by std::shared_ptr: the same object in both builds, with no platform base class.
class LyrebendAULoader : public std::enable_shared_from_this<LyrebendAULoader>
{
public:
    // "[LyrebendAULoader alloc]" followed by initWithSampleRate:samplesPerBlock:.
    static std::shared_ptr<LyrebendAULoader> alloc();
    std::shared_ptr<LyrebendAULoader> initWithSampleRate (double sampleRate, apple::UInt32 samplesPerBlock);

    ~LyrebendAULoader();

    float initializationProgress() const { return states.progress(); }

    // Starts an instantiation unless the loader is ready or one is already under way (the
    // completion configures with the values current at that moment). False, with the error,
    // when the values are unusable or the instrument is not installed.
    bool loadAudioUnitWithError (std::shared_ptr<platform::Error>* error);

    // Brings a ready unit to the current sample rate and frame maximum in place: render resources
    // deallocated, frame maximum and bus formats set, resources allocated again. The unit, its
    // parameters and its view stay. True when ready with the current values afterwards; false
    // when not ready before, or when the unit refused the new configuration (then it is kept,
    // not ready, and a new load may replace it). The host must not process meanwhile.
    bool reconfigureAudioUnitWithError (std::shared_ptr<platform::Error>* error);

    void cleanup();

    // One render of the published instrument, which the caller holds a use of: the timestamp from
    // the running sample time, and a failure counted (several in a row stop the instrument, and
    // the watch loads it again). Audio thread.
    bool render (const lyrebend::PublishedInstrument& instrument, apple::AudioBufferList* output, apple::UInt32 frameCount) noexcept;

    // The same, taking a use of its own; false while nothing is published. Audio thread.
    bool processAudioWithInput (apple::AudioBufferList* input, apple::AudioBufferList* output, apple::UInt32 frameCount);
    // One event, to take effect `offset` frames into the next render; dropped while nothing is
    // published. Audio thread.
    void sendMIDIData (const apple::UInt8* data, apple::UInt32 length, apple::UInt32 offset = 0);

    using LoadState = lyrebend::LoadState;
    LoadState loadState() const noexcept { return states.current(); }
    bool isInitialized() const noexcept { return loadState() == LoadState::ready; }
    // An instantiation or a configuration is under way, or its end is not yet announced (the
    // units it replaced are let go, then waiters hear of it).
    bool isLoading() const noexcept { return states.isLoading(); }

    // The ready instrument for the audio thread and the sweep: take an InstrumentUse of it.
    const lyrebend::InstrumentPublication& publication() const noexcept { return published; }

    // Waits while a load is under way, at most for the time-out. True when the loader is ready
    // afterwards. Takes no lock that anything slow holds.
    bool waitForLoadToFinish (std::chrono::milliseconds timeout) { return states.waitForLoadToFinish (timeout); }

    // An offline render (export) found the load under way: waits as above, but once per load (a
    // load that was waited for, and did not finish in time, is not waited for again), and has it
    // told once, off this thread, that the export began before the instrument was ready.
    bool waitForLoadBeforeExport (std::chrono::milliseconds timeout) { return states.waitForLoadBeforeExport (timeout); }

    // The most frames one render may ask of the published instrument; 0 while there is none.
    apple::UInt32 maximumFramesToRender() const noexcept;

    // Why the loader is unready, stalled or failed, or why the last render failed; nullptr after a
    // success or when a new load has started. Not for the audio thread.
    std::shared_ptr<platform::Error> lastLoadError();

    // Control thread: asks the instrument what it made of the values the sweep wrote at least two
    // renders ago (it may round or clamp them without saying so), so the sweep compares against
    // what it really holds.
    void readBackWrittenValues();
    // Control thread: follows a latency the ready instrument changed since it was published, or a
    // parameter tree it rebuilt (a new object is published either way).
    void followLatency();
    // Control thread: reads every value again after the instrument said they may all have moved
    // (allParameterValues), and hears what moved as its own move without a touch.
    void followAllParameterValues();

    // Whether the host renders with no real-time deadline (an export). Any thread, the audio
    // thread too: stored only. The unit hears of it when it is configured, at the next prepare,
    // and from the watch (applyRenderingOffline, a control thread).
    void setRenderingOffline (bool offline) noexcept { renderingOffline.store (offline); }
    void applyRenderingOffline();
    // Control thread, never while rendering: the host's reset (a discontinuity) reaches the
    // published instrument.
    void resetInstrument();
    // How long the published instrument sounds on after its input stops; 0 while there is none.
    double tailSeconds() const noexcept;

    // Logs (and keeps as the load error) what the audio thread could only flag: a failed render,
    // an export that began before the instrument was ready. Any thread but the audio thread; a
    // cheap no-op when nothing is waiting.
    void reportDeferredFailures();

    // What the watch thread does for this loader every tick: reports deferred failures and, once
    // the instrument has failed several renders in a row or its instance was invalidated (an
    // out-of-process extension that crashed), loads it again. The new unit gets the old one's
    // program and setlist; the host parameters follow from the sweep. Not the audio thread.
    void serviceDeferredWork();

    // Renders that may fail in a row before the instrument is loaded again, and how many times in
    // a row it is loaded again on its own before the loader waits for the host's next prepare.
    static constexpr int failedRendersBeforeReload = lyrebend::RenderFailures::inARowBeforeReload;
    static constexpr int automaticReloadLimit = lyrebend::RenderFailures::automaticReloadLimit;

    // The published instrument's processing latency in seconds; 0 while there is none.
    double latencySeconds() const noexcept;

    // Called (on the thread that made it so, under the loader's lock: it must only hand the news
    // on) whenever the loader becomes ready (a load, a reload, a reconfiguration) or the ready
    // instrument's latency changed.
    void setReadinessHandler (std::function<void()> handler);

    // The host parameters against the instrument's: who wins a value, what the sweep writes and
    // what the host follows. See ParameterMap.
    lyrebend::ParameterMap& parameterMap() const noexcept { return *map; }

    // Counts the units the loader has taken: a new value means a new instance (and a new view).
    apple::UInt64 unitSerial() const noexcept { return map->unitSerial(); }

    // Properties
    double sampleRate() const;
    void setSampleRate (double newRate);
    apple::UInt32 maxFramesPerSlice() const;
    void setMaxFramesPerSlice (apple::UInt32 frames);

    // The instrument, under both of its names (the unit as instantiated, and its Audio Unit
    // object): one object here.
    std::shared_ptr<lyrebend::port::Instrument> audioUnit() const { return auAudioUnit(); }
    std::shared_ptr<lyrebend::port::Instrument> auAudioUnit() const;

    // State record (see AUBridge::getStateInformation). One answer under the lock: a record still
    // waiting for the instrument, else the live program and setlist of whatever unit exists (ready
    // or not), else nothing (false). `hostParameters` are stored beside them, replacing those of a
    // waiting record.
    bool getStateData (platform::SharedBytes* outData, const lyrebend::StateRecord::HostParameters& hostParameters = {});
    bool setStateData (platform::SharedBytes data);
    // The per-instance shared-state file inside the instrument's container, or empty when the
    // identifier is missing or unusable as a file name.
    std::string getStateFilePathForInstance (const std::string* instanceIdentifier);

    // The instrument's view controller, asked for on the main thread (hopping there when called
    // elsewhere) and never waited for: the answer is a controller the instrument has delivered for
    // the current unit, or nullptr while the request is under way (or the unit offers none, or is
    // not ready). A request goes out when none is under way.
    std::shared_ptr<platform::ViewController> createViewController();

    // A view controller request is under way and younger than viewRequestPatienceMs: the window
    // waits for it rather than say there is no view.
    bool isViewControllerRequestPending() const { return viewRequest->isPending(); }
    static constexpr int viewRequestPatienceMs = lyrebend::ViewRequest::patienceMs;

private:
    LyrebendAULoader() = default;

    using Configuration = lyrebend::port::Instrument::Configuration;
    using Retired = std::shared_ptr<const lyrebend::PublishedInstrument>;

    using LoadLock = std::unique_lock<std::recursive_mutex>;
    LoadLock takeLoadLock (const char* where) const;
    template <typename Value> Value readLocked (const Value& field, const char* where) const;
    template <typename Value> void writeLocked (Value& field, Value value, const char* where);

    void completeLoad (std::shared_ptr<lyrebend::port::Instrument> unit, std::shared_ptr<platform::Error> error,
                       apple::UInt64 generation, apple::UInt64 operation);
    // Configures the unit outside the lock (held on entry and on return) until it is ready with
    // the current values, refuses, or the load has been superseded. True when this load has come
    // to its end here (ready or refused); then the caller, once it holds nothing of the unit any
    // more (`retired` included), calls finishLoad.
    bool configureAndPublish (LoadLock& guard, std::shared_ptr<lyrebend::port::Instrument> unit, apple::UInt64 generation, Retired& retired);
    void finishLoad (apple::UInt64 generation, apple::UInt64 operation);

    bool startLoadLocked();
    void instanceInvalidated (apple::UInt64 serial);
    // The load under way ends in `failure` (unready or failed) with its error.
    void loadFailedLocked (LoadState failure, std::shared_ptr<platform::Error> error);
    bool valuesAreUsableLocked() const noexcept { return _sampleRate > 0.0 && _maxFramesPerSlice != 0; }
    static std::shared_ptr<platform::Error> loadError (const char* message);

    lyrebend::LoadStates states;
    lyrebend::InstrumentPublication published;
    lyrebend::StateRecordSlot stateSlot;
    const std::shared_ptr<lyrebend::ViewRequest> viewRequest = std::make_shared<lyrebend::ViewRequest>();
    // The unit taken last, and what the instrument changed of itself. The tree's observer holds
    // this and never the loader: it may run on the render thread, where the loader's last
    // reference must never be let go.
    const std::shared_ptr<lyrebend::ParameterMap> map = std::make_shared<lyrebend::ParameterMap>();

    apple::SInt64 accumulatedSamples = 0;   // the running sample time: frames asked of the instrument (audio thread)
    apple::UInt32 _maxFramesPerSlice = 0;
    double _sampleRate = 0.0;
    std::shared_ptr<lyrebend::port::Instrument> _auAudioUnit;

    // The unit being configured outside the lock right now; cleanup leaves its resources alone.
    lyrebend::port::Instrument* configuringUnit = nullptr;
    // What the ready unit was configured with.
    Configuration configured;
    // What the units' timeline questions are answered from (see PublishedInstrument::timeline).
    const std::shared_ptr<HostTimeline> timeline = std::make_shared<HostTimeline>();
    std::atomic<bool> renderingOffline { false };
    std::function<void()> readinessHandler;
    apple::UInt64 unitSerialCounter = 0;

    // The error of the state that failed (see lastLoadError).
    std::shared_ptr<platform::Error> lastError;
    lyrebend::RenderFailures renderFailures;

    mutable std::recursive_mutex loadLock;

    LyrebendAULoader (const LyrebendAULoader&) = delete;
    LyrebendAULoader& operator= (const LyrebendAULoader&) = delete;
};
