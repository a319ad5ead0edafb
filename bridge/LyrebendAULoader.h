// The loader: finds the instrument's Audio Unit, instantiates it asynchronously, configures it,
// and from then on is the bridge's port to it (render, MIDI, parameters, state, view).
//
// Threads: load, reconfiguration, cleanup and state calls come from the host's control threads;
// the completion handler runs on a platform worker thread; render and MIDI run on the audio
// thread and never lock or allocate. `loadLock` orders loads, completions, cleanup and the
// pending-state slot against each other. It is never taken on the audio thread and never held
// across anything the instrument does that can take time (instantiation, render resources): the
// unit is configured outside it and only published under it. The audio thread reads the load
// state (acquire) before touching what was published (release).
#pragma once

#include "InstrumentChanges.h"
#include "InstrumentPort.h"
#include "StateRecord.h"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <functional>
#include <mutex>
#include <optional>

namespace lyrebend
{
    // The instrument extension's component: a music device, subtype 'LBAU', manufacturer 'Qlwn'.
    constexpr apple::AudioComponentDescription instrumentComponentDescription()
    {
        return { apple::kAudioUnitType_MusicDevice, apple::fourCharCode ("LBAU"), apple::fourCharCode ("Qlwn"),
                 apple::kAudioComponentFlag_SandboxSafe, 0 };
    }

    // Written to instrument address 14 first on every restore, so the instrument knows that the
    // program and setlist values that follow come from a saved session.
    constexpr port::ParameterValue restoreMarker = 1.0f;

    // The bundle identifier under which the instrument extension is installed; its sandbox
    // container holds the per-instance shared state.
    constexpr const char* instrumentBundleIdentifier = "com.quillet.lyrebend.auv3";

    // Instrument parameter addresses that carry the state record.
    constexpr port::ParameterAddress programAddress = 1, setlistAddress = 2, restoreMarkerAddress = 14;
}

// Reference counted by std::shared_ptr: the same object in both builds, with no platform base class.
class LyrebendAULoader : public std::enable_shared_from_this<LyrebendAULoader>
{
public:
    // "[LyrebendAULoader alloc]" followed by initWithSampleRate:samplesPerBlock:.
    static std::shared_ptr<LyrebendAULoader> alloc();
    std::shared_ptr<LyrebendAULoader> initWithSampleRate (double sampleRate, apple::UInt32 samplesPerBlock);

    ~LyrebendAULoader();

    float initializationProgress() const;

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

    // Audio thread, inside an InstrumentUse (the bridge holds one for its whole block), so that the
    // render and MIDI blocks stay while they are called.
    bool processAudioWithInput (apple::AudioBufferList* input, apple::AudioBufferList* output, apple::UInt32 frameCount);
    // The host's context for the next render. Audio thread: a copy, nothing else.
    void setHostContext (const lyrebend::HostMusicalContext& context) noexcept { *hostContext = context; }

    // One event, to take effect `offset` frames into the next render. Audio thread.
    void sendMIDIData (const apple::UInt8* data, apple::UInt32 length, apple::UInt32 offset = 0);
    // Where the loader is. One value, read by every thread without a lock; every change is made
    // from the state it expects (a failed render, an invalidated instance and a cleanup may come
    // at any moment), so none overwrites another.
    enum class LoadState : unsigned char
    {
        empty,           // nothing loaded: at first, after a cleanup
        instantiating,   // a load started; the instrument is being made
        configuring,     // its unit taken and being configured (a load, or a prepare in place)
        ready,           // rendering
        unready,         // the unit refused its configuration; kept, not rendered
        stalled,         // the unit failed renders in a row, or its instance was invalidated
        failed           // the instantiation failed; no unit of that load
    };
    LoadState loadState() const noexcept { return state.load (std::memory_order_seq_cst); }
    bool isInitialized() const noexcept { return loadState() == LoadState::ready; }

    // An instantiation or a configuration is under way, or its end is not yet announced (the
    // units it replaced are let go, then waiters hear of it).
    bool isLoading() const noexcept;

    // A use of what the loader published (the render and MIDI blocks, the unit and its parameters)
    // by a thread that takes no lock: the audio thread for a block, a host thread's parameter
    // write. Take it before asking whether the loader is ready. While one is held the loader lets
    // none of it go: a thread that replaces or releases the unit makes it unready first, then
    // waits for the uses under way to end (a block at most). Real-time: an atomic increment and
    // decrement, nothing else.
    class InstrumentUse
    {
    public:
        explicit InstrumentUse (const LyrebendAULoader& owner) noexcept : loader (owner) { loader.beginInstrumentUse(); }
        ~InstrumentUse() { loader.endInstrumentUse(); }
        InstrumentUse (const InstrumentUse&) = delete;
        InstrumentUse& operator= (const InstrumentUse&) = delete;

    private:
        const LyrebendAULoader& loader;
    };
    void beginInstrumentUse() const noexcept { instrumentUsers.fetch_add (1, std::memory_order_seq_cst); }
    void endInstrumentUse() const noexcept   { instrumentUsers.fetch_sub (1, std::memory_order_seq_cst); }

    // Waits while a load is under way, at most for the time-out. True when the loader is ready
    // afterwards. Takes no lock that anything slow holds.
    bool waitForLoadToFinish (std::chrono::milliseconds timeout);

    // An offline render (export) found the load under way: waits as above, but once per load (a
    // load that was waited for, and did not finish in time, is not waited for again), and has it
    // told once, off this thread, that the export began before the instrument was ready.
    bool waitForLoadBeforeExport (std::chrono::milliseconds timeout);

    // The most frames one render may ask of the ready unit (its frame maximum). Audio thread.
    apple::UInt32 maximumFramesToRender() const noexcept { return renderFrameLimit.load (std::memory_order_relaxed); }

    // Why the loader is unready, stalled or failed, or why the last render failed; nullptr after a
    // success or when a new load has started. Not for the audio thread.
    std::shared_ptr<platform::Error> lastLoadError();

    // Control thread: asks the instrument what it made of the values the sweep wrote at least two
    // renders ago (it may round or clamp them without saying so), so the sweep compares against
    // what it really holds.
    void readBackWrittenValues();
    // Control thread: follows a latency the ready instrument changed since it was configured.
    void followLatency();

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
    static constexpr int failedRendersBeforeReload = 8;
    static constexpr int automaticReloadLimit = 3;

    // The ready unit's processing latency in seconds, as it said when it was configured or, followed
    // by the watch, since.
    double latencySeconds() const noexcept { return readyLatency.load (std::memory_order_acquire); }

    // Called (on the thread that made it so, under the loader's lock: it must only hand the news
    // on) whenever the loader becomes ready: a load, a reload, a reconfiguration.
    void setReadinessHandler (std::function<void()> handler);

    // Changes the instrument made to its own parameters (its view, its own logic; never an echo of
    // the host's writes, nor what a record applied to it made it do), on their way to the host
    // parameters, and the rule the sweep writes by. See InstrumentChanges.
    lyrebend::InstrumentChanges& instrumentChanges() const noexcept { return *changes; }

    // Counts the units the loader has taken: a new value means a new instance (and a new view).
    apple::UInt64 unitSerial() const noexcept { return changes->unitSerial(); }

    // Properties
    double sampleRate() const;
    void setSampleRate (double newRate);
    apple::UInt32 maxFramesPerSlice() const;
    void setMaxFramesPerSlice (apple::UInt32 frames);

    // The instrument, under both of its names (the unit as instantiated, and its Audio Unit
    // object): one object here.
    std::shared_ptr<lyrebend::port::Instrument> audioUnit() const { return auAudioUnit(); }
    std::shared_ptr<lyrebend::port::Instrument> auAudioUnit() const;

    // The unit's Audio Unit object for the audio thread and the parameter sweep: valid while
    // isInitialized() answers true, without taking a lock or a reference.
    lyrebend::port::Instrument* readyAudioUnit() const noexcept;

    // State record (see AUBridge::getStateInformation). One answer under the lock: a record still
    // waiting for the instrument, else the live program and setlist of whatever unit exists (ready
    // or not), else nothing (false). `hostParameters` are stored beside them, replacing those of a
    // waiting record.
    bool getStateData (platform::SharedBytes* outData, const lyrebend::StateRecord::HostParameters& hostParameters = {});
    bool setStateData (platform::SharedBytes data);
    platform::SharedBytes pendingStateData() const;
    void setPendingStateData (platform::SharedBytes data);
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
    bool isViewControllerRequestPending() const;
    static constexpr int viewRequestPatienceMs = 3000;

    // The running sample time: frames requested from the instrument so far.
    apple::SInt64 sampleTime() const noexcept { return accumulatedSamples; }

private:
    LyrebendAULoader() = default;

    using Configuration = lyrebend::port::Instrument::Configuration;

    using LoadLock = std::unique_lock<std::recursive_mutex>;
    LoadLock takeLoadLock (const char* where) const;
    template <typename Value> Value readLocked (const Value& field, const char* where) const;
    template <typename Value> void writeLocked (Value& field, Value value, const char* where);

    std::shared_ptr<platform::ViewController> createViewControllerOnMainThread();
    void completeLoad (std::shared_ptr<lyrebend::port::Instrument> unit, std::shared_ptr<platform::Error> error,
                       apple::UInt64 generation, apple::UInt64 operation);
    // Configures the unit outside the lock (held on entry and on return) until it is ready with
    // the current values, refuses, or the load has been superseded. True when this load has come
    // to its end here (ready or refused); then the caller, once it holds nothing of the unit any
    // more, calls finishLoad.
    bool configureAndPublish (LoadLock& guard, std::shared_ptr<lyrebend::port::Instrument> unit, apple::UInt64 generation);
    void finishLoad (apple::UInt64 generation, apple::UInt64 operation);

    bool applyRecordLocked (const platform::SharedBytes& data);
    // The live program and setlist of the unit held (ready or not) as a record: nullptr when there
    // is no unit or neither value is a finite number.
    platform::SharedBytes recordOfHeldUnitLocked() const;
    bool startLoadLocked (std::shared_ptr<platform::Error>* error);
    void instanceInvalidated (apple::UInt64 serial);
    // The load under way ends in `failure` (unready or failed) with its error.
    void loadFailedLocked (LoadState failure, std::shared_ptr<platform::Error> error);
    void loadSettled();
    bool valuesAreUsableLocked() const noexcept { return _sampleRate > 0.0 && _maxFramesPerSlice != 0; }
    static std::shared_ptr<platform::Error> loadError (const char* message);

    std::atomic<LoadState> state { LoadState::empty };
    // The uses under way (InstrumentUse), and the wait for them after the loader became unready.
    // Never on the audio thread, nor by a thread that holds a use.
    mutable std::atomic<int> instrumentUsers { 0 };
    void waitForInstrumentUsesToEnd() const noexcept;
    // From `from` to `to`, unless another thread moved it first. Any thread.
    bool moveState (LoadState from, LoadState to) noexcept;
    lyrebend::port::RenderCall _renderBlock;
    lyrebend::port::MIDICall _scheduleMIDIEventBlock;
    apple::SInt64 accumulatedSamples = 0;
    apple::UInt32 _maxFramesPerSlice = 0;
    double _sampleRate = 0.0;

    std::shared_ptr<lyrebend::port::Instrument> _auAudioUnit;
    platform::SharedBytes _pendingStateData;

    // The most recently started load (or cleanup); completions of any other are stale.
    apple::UInt64 loadGeneration = 0;
    // The latest operation (load or reconfiguration) started, and the latest whose end was
    // announced: they differ while one is under way.
    std::atomic<apple::UInt64> inFlightOperation { 0 };
    std::atomic<apple::UInt64> settledOperation { 0 };
    // Counts the loads and reconfigurations started: only the latest one's end settles the loader.
    apple::UInt64 operationSerial = 0;
    // The unit being configured outside the lock right now; cleanup leaves its resources alone.
    lyrebend::port::Instrument* configuringUnit = nullptr;
    // What the ready unit was configured with, and the frame limit it accepted.
    Configuration configured;
    std::atomic<apple::UInt32> renderFrameLimit { 0 };
    std::atomic<double> readyLatency { 0.0 };
    // What the unit's context blocks answer; they share it, so it lives as long as they do.
    std::shared_ptr<lyrebend::HostMusicalContext> hostContext = std::make_shared<lyrebend::HostMusicalContext>();
    std::function<void()> readinessHandler;

    // The unit taken last, and what the instrument changed of itself. The tree's observer holds
    // this and never the loader: it may run on the render thread, where the loader's last
    // reference must never be let go.
    const std::shared_ptr<lyrebend::InstrumentChanges> changes = std::make_shared<lyrebend::InstrumentChanges>();
    // The program and setlist of a record the instrument could not take (it lacks their
    // parameters): still the session's, so the next save keeps them.
    std::optional<lyrebend::StateRecord> refusedRecord;

    // The error of the state that failed (see lastLoadError).
    std::shared_ptr<platform::Error> lastError;
    // Set by a failed render on the audio thread, reported later by another.
    std::atomic<apple::OSStatus> failedRenderStatus { apple::noErr };
    // Renders failed in a row (audio thread only), and the request for a new load that enough of
    // them, or an invalidated instance, make; served by the watch thread.
    std::atomic<int> consecutiveFailedRenders { 0 };
    std::atomic<bool> reloadWanted { false };
    std::atomic<bool> invalidatedFlag { false };
    int automaticReloadsInARow = 0;
    std::chrono::steady_clock::time_point lastAutomaticReload;
    std::atomic<int> offlineWaitedMs { 0 };
    // Counts the units taken, and which load the offline wait has already waited for.
    apple::UInt64 unitSerialCounter = 0;
    std::atomic<apple::UInt64> waitedForOperation { 0 };
    std::atomic<bool> offlineStartedBeforeReady { false };

    // The view controller delivered for the current unit, and the request under way.
    std::shared_ptr<platform::ViewController> deliveredViewController;
    bool viewRequestInFlight = false;
    std::chrono::steady_clock::time_point viewRequestStarted;

    mutable std::recursive_mutex loadLock;
    std::mutex settleLock;
    std::condition_variable settled;

    LyrebendAULoader (const LyrebendAULoader&) = delete;
    LyrebendAULoader& operator= (const LyrebendAULoader&) = delete;
};
