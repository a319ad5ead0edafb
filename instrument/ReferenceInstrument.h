// The reference instrument: a version 3 Audio Unit that stands in for the separately installed
// Lyrebend instrument on machines that have none. It answers to the instrument's component
// description, offers its parameter addresses (0 to 142), plays the MIDI it is sent on a small
// polyphonic synth and shows a view that prefers 960x560 and can ask its host for other sizes. It is for tests and demonstrations only.
//
// Audible and inspectable on purpose: the program (address 1) picks the waveform, the volume
// (address 5) is the output gain, a MIDI program change sets the program, bank select (CC 0)
// the setlist and channel volume (CC 7) the volume, so a saved and restored session can be heard
// and read back, and the instrument can change its own controls. Its view
// (ReferenceView) shows all that, with a level meter and a keyboard that lights the notes
// sounding, and plays notes and sets the volume from the mouse and the computer keyboard.
//
// Threads: render and the schedule-MIDI block run on the render thread and neither allocate nor
// lock; parameters are atomic and may be written from any thread. What the view shows is published
// by render through atomics; the notes the view plays reach render through a queue of their own
// (one producer: the main thread). The view controller is made on the main thread and handed over
// there: at once when asked on it, otherwise from the main queue.
#pragma once

#include "HostTime.h"
#include "MidiEventQueue.h"
#include "Synth.h"

#include "AVFAudio.h"
#include "AppKit.h"
#include "AudioToolbox.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

namespace lyrebend::reference
{
// The component it is installed as: the instrument's own description.
constexpr AudioComponentDescription componentDescription()
{
    return { kAudioUnitType_MusicDevice, fourCharCode ("LBAU"), fourCharCode ("Qlwn"), kAudioComponentFlag_SandboxSafe, 0 };
}

constexpr const char* componentName = "Quillet: Lyrebend Reference Instrument (test and demo)";
constexpr UInt32 componentVersion = 0x00010000;   // 1.0.0

// Parameter addresses.
constexpr AUParameterAddress versionAddress = 0, programAddress = 1, setlistAddress = 2, playModeAddress = 3,
                             glissModeAddress = 4, volumeAddress = 5, connectModeAddress = 6,
                             restoreMarkerAddress = 14, firstUserAddress = 15, lastAddress = 142;

// Environment: how long creating a unit takes, and a file whose existence it waits for (tests
// hold the load back with it until they have seen the instrument missing).
constexpr const char* loadTimeVariable = "LYREBEND_REFERENCE_LOAD_MS";
constexpr const char* loadGateVariable = "LYREBEND_REFERENCE_LOAD_GATE";
constexpr int defaultLoadTimeMs = 1500;
// How long allocating render resources takes (default 0), as a large instrument's would; and a
// file whose existence makes the next creation fail (the file is removed), for hosts' retries.
constexpr const char* allocateTimeVariable = "LYREBEND_REFERENCE_ALLOCATE_MS";
constexpr const char* failNextLoadVariable = "LYREBEND_REFERENCE_FAIL_NEXT_LOAD";
// The processing latency it reports (default 0), as an instrument with look-ahead would.
constexpr const char* latencyVariable = "LYREBEND_REFERENCE_LATENCY_MS";

// A duration in milliseconds from the environment: the default when unset or not a number,
// never more than a minute.
int millisecondsFromEnvironment (const char* variable, int defaultMs);

class ReferenceInstrument : public AUAudioUnit
{
public:
    explicit ReferenceInstrument (const AudioComponentDescription& description);
    ~ReferenceInstrument() override;


    bool allocateRenderResourcesAndReturnError (std::shared_ptr<NSError>* outError) override;
    void deallocateRenderResources() override;

    bool respondsToRequestViewController() const override { return true; }
    void requestViewControllerWithCompletionHandler (ViewControllerHandler handler) override;

    // The waveform a program value selects.
    static Waveform waveformForProgram (AUValue program) noexcept;
    // What the program is called ("Saw", "Pulse"): the name of its preset.
    static NSString programName (int program);

    // The preset is the program the program parameter picks; selecting one sets that parameter.
    std::shared_ptr<AUAudioUnitPreset> currentPreset() const override;
    void setCurrentPreset (std::shared_ptr<AUAudioUnitPreset> preset) override;

    // What a program sets when it is chosen: every program but 0 carries a volume and values for
    // the first four user parameters.
    struct Preset
    {
        bool exists = false;
        AUValue volume = 1.0f;
        std::array<AUValue, 4> userParameters {};
    };
    static Preset presetForProgram (int program) noexcept;

    // "Pulse": its notes gated at eighth notes of the host's tempo, on for the first half of each,
    // in step with the host's beat position (ungated where the host gives no tempo).
    static constexpr int pulseProgram = 4;
    static bool isPulse (AUValue program) noexcept { return program >= 0.0f && program < 1.0e9f && long (program) == pulseProgram; }
    // Whether an eighth-note gate is open at a beat position (quarter notes).
    static bool pulseGateOpen (double beatPosition) noexcept;

    // The host's tempo and position as the last render heard them, for the view.
    HostTime hostTime() const noexcept;

    //==========================================================================
    // For the view; any thread. The notes sounding (bit n % 64 of word n / 64 for note n), and the
    // output level (peak, linear, falling by 20 dB a second), as of the last render.
    std::array<std::uint64_t, 2> soundingNotes() const noexcept
    {
        return { sounding[0].load (std::memory_order_relaxed), sounding[1].load (std::memory_order_relaxed) };
    }
    float outputLevel() const noexcept { return meterLevel.load (std::memory_order_relaxed); }

    // Notes the view plays, at the start of the next render. Main thread only (the queue's one
    // producer); false when the queue is full.
    bool playNoteFromView (int note, int velocity) noexcept;
    bool releaseNoteFromView (int note) noexcept;

    static constexpr double meterFallDecibelsPerSecond = 20.0;

    // The size its view controller prefers: the next of the view's sizes, in turn, as the view's
    // size button asks. Main thread; nothing before the view controller is made.
    void stepPreferredViewSize();

protected:
    AUScheduleMIDIEventBlock internalScheduleMIDIEventBlock() override;
    AURenderBlock internalRenderBlock() override;

private:
    void createParameters();
    void loadPreset (AUValue program);
    AUAudioUnitStatus render (const AudioTimeStamp* timestamp, AUAudioFrameCount frames, AudioBufferList* output) noexcept;
    void renderSegment (int start, int end) noexcept;
    void apply (const MidiEventQueue::Event& event) noexcept;
    void publish (int frames) noexcept;
    std::shared_ptr<NSViewController> viewControllerOnMainThread();

    // The render thread's own state, set up by allocateRenderResources.
    Synth synth;
    MidiEventQueue midi;
    std::vector<float> left, right;
    float gain = 1.0f;
    SInt64 nextSampleTime = 0;
    float meter = 0.0f;

    // Between render and the view.
    MidiEventQueue viewNotes;
    std::array<std::atomic<std::uint64_t>, 2> sounding {};
    std::atomic<float> meterLevel { 0.0f };
    std::atomic<bool> hostTimeKnown { false };
    std::atomic<double> hostTempo { 0.0 }, hostBeat { 0.0 }, hostDownbeat { 0.0 }, hostNumerator { 4.0 };
    std::atomic<long> hostDenominator { 4 };

    // Owned by the parameter tree; the render thread reads their atomic values.
    AUParameter* program = nullptr;
    AUParameter* setlist = nullptr;
    AUParameter* volume = nullptr;
    AUParameter* restoreMarker = nullptr;

    // Main thread only.
    std::shared_ptr<NSViewController> viewController;
    std::size_t viewSizeIndex = 0;   // into view::preferredSizes
};
}
