// The loader: finds the instrument's Audio Unit, instantiates it asynchronously, configures it,
// and from then on is the bridge's port to it (render, MIDI, parameters, state, view).
//
// Threads: load, cleanup and state calls come from the host's control threads; the completion
// handler runs on a platform worker thread; render and MIDI run on the audio thread and never
// lock or allocate. `loadLock` orders loads, completions, cleanup and the pending-state slot
// against each other; the audio thread only reads `_isInitialized` (acquire) before touching
// what the completion handler published (release).
#pragma once

#include "AVFAudio.h"
#include "AppKit.h"
#include "AudioToolbox.h"
#include "Foundation.h"

#include <atomic>
#include <memory>
#include <mutex>

namespace lyrebend
{
    // The instrument extension's component: a music device, subtype 'LBAU', manufacturer 'Qlwn'.
    constexpr AudioComponentDescription instrumentComponentDescription()
    {
        return { kAudioUnitType_MusicDevice, fourCharCode ("LBAU"), fourCharCode ("Qlwn"),
                 kAudioComponentFlag_SandboxSafe, 0 };
    }

    // Written to instrument address 14 first on every restore, so the instrument knows that the
    // program and setlist values that follow come from a saved session.
    constexpr AUValue restoreMarker = 1.0f;

    // The bundle identifier under which the instrument extension is installed; its sandbox
    // container holds the per-instance shared state.
    constexpr const char* instrumentBundleIdentifier = "com.quillet.lyrebend.auv3";

    // Instrument parameter addresses that carry the state record.
    constexpr AUParameterAddress programAddress = 1, setlistAddress = 2, restoreMarkerAddress = 14;
}

class LyrebendAULoader : public NSObject, public std::enable_shared_from_this<LyrebendAULoader>
{
public:
    // "[LyrebendAULoader alloc]" followed by initWithSampleRate:samplesPerBlock:.
    static std::shared_ptr<LyrebendAULoader> alloc();
    std::shared_ptr<LyrebendAULoader> initWithSampleRate (double sampleRate, UInt32 samplesPerBlock);

    ~LyrebendAULoader() override;

    float initializationProgress() const;
    bool loadAudioUnitWithError (std::shared_ptr<NSError>* error);
    void cleanup();

    bool processAudioWithInput (AudioBufferList* input, AudioBufferList* output, UInt32 frameCount);
    void sendMIDIData (const UInt8* data, UInt32 length);
    bool isInitialized() const noexcept { return _isInitialized.load (std::memory_order_acquire); }

    // Properties
    double sampleRate() const { return _sampleRate; }
    void setSampleRate (double newRate) { _sampleRate = newRate; }
    UInt32 maxFramesPerSlice() const { return _maxFramesPerSlice; }
    void setMaxFramesPerSlice (UInt32 frames) { _maxFramesPerSlice = frames; }

    std::shared_ptr<AVAudioUnit> audioUnit() const;
    void setAudioUnit (std::shared_ptr<AVAudioUnit> unit);
    std::shared_ptr<AUAudioUnit> auAudioUnit() const;
    void setAuAudioUnit (std::shared_ptr<AUAudioUnit> unit);

    // The unit's Audio Unit object for the audio thread and the parameter sweep: valid while
    // isInitialized() answers true, without taking a lock or a reference.
    AUAudioUnit* readyAudioUnit() const noexcept;

    // State record (see AUBridge::getStateInformation)
    bool getStateData (std::shared_ptr<NSData>* outData);
    bool setStateData (std::shared_ptr<NSData> data);
    std::shared_ptr<NSData> pendingStateData() const;
    void setPendingStateData (std::shared_ptr<NSData> data);
    // The per-instance shared-state file inside the instrument's container, or empty when the
    // identifier is missing or unusable as a file name.
    NSString getStateFilePathForInstance (const NSString* instanceIdentifier);

    // The instrument's view controller, obtained on the main thread (hopping there when called
    // elsewhere); waits at most 3 seconds for it. nullptr when not ready or not delivered in time.
    std::shared_ptr<NSViewController> createViewController();

    // The running sample time: frames requested from the instrument so far.
    SInt64 sampleTime() const noexcept { return accumulatedSamples; }

private:
    LyrebendAULoader() = default;

    void completeLoad (std::shared_ptr<AVAudioUnit> unit, std::shared_ptr<NSError> error, UInt64 generation);
    void cleanupLocked();
    static std::shared_ptr<NSError> loadError (const char* message);

    std::atomic<bool> _isInitialized { false };
    AURenderBlock _renderBlock;
    AUScheduleMIDIEventBlock _scheduleMIDIEventBlock;
    std::shared_ptr<AVAudioUnit> _strongAudioUnit;
    SInt64 accumulatedSamples = 0;
    UInt32 _maxFramesPerSlice = 0;
    double _sampleRate = 0.0;

    std::shared_ptr<AVAudioUnit> _audioUnit;
    std::shared_ptr<AUAudioUnit> _auAudioUnit;
    std::shared_ptr<NSData> _pendingStateData;

    // How far the current load has come (0: nothing, 1: unit taken, 2: its Audio Unit taken),
    // readable from the message thread while the completion handler writes.
    std::atomic<int> loadStage { 0 };
    // The most recently started load; completions of any other are stale and change nothing.
    UInt64 loadGeneration = 0;
    mutable std::recursive_mutex loadLock;

    LyrebendAULoader (const LyrebendAULoader&) = delete;
    LyrebendAULoader& operator= (const LyrebendAULoader&) = delete;
};
