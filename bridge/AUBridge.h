// The bridge: the single object through which the processor reaches the hosted instrument.
// A thin facade over AUBridgeImpl; every call forwards to the implementation's operation of the
// same name.
#pragma once

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "HostTimeline.h"
#include "InstrumentPublication.h"

class AUBridgeImpl;

class AUBridge
{
public:
    AUBridge();
    ~AUBridge();

    // Control thread; never concurrently with processBlock.
    bool initialize (double sampleRate, int blockSize);
    // What the bridge was last initialized with (0 before). Not the audio thread.
    double getSampleRate() const;
    int getBlockSize() const;
    void cleanup();
    void setDefeatMidiSendToAU (bool defeat);

    // Audio thread, before processBlock: the host's tempo and transport for this block, which the
    // instrument then asks for while it renders. A copy, nothing else.
    void setHostTimeline (const HostTimeline& timeline) noexcept;

    // Audio thread. Always answers true.
    bool processBlock (juce::AudioBuffer<float>& buffer, const juce::MidiBuffer& midiIn, juce::MidiBuffer& midiOut);

    float getInitializationProgress() const;

    // The instrument renders now (the loader is ready), and whether a load or configuration is
    // under way. Any thread; atomic reads.
    bool isInstrumentReady() const noexcept;
    bool isLoading() const noexcept;

    // The published instrument: the sweep and a host thread's real-time parameter write hold a
    // lyrebend::InstrumentUse of it (what it saw is not let go while held); control threads share
    // it for a call. Real-time.
    const lyrebend::InstrumentPublication& instrumentPublication() const noexcept;

    // Waits while a load is under way, at most timeoutMs. True when ready.
    bool waitForLoad (int timeoutMs);
    // Offline rendering (export) that found a load under way: the same, once per load, and told.
    bool waitForLoadBeforeExport (int timeoutMs);

    // The instrument's processing latency in seconds (0 while it is not ready), and a handler called
    // whenever the instrument becomes ready (any thread; it must only hand the news on).
    double getInstrumentLatencySeconds() const noexcept;
    void setReadinessHandler (std::function<void()> handler);
    // How long the instrument sounds on after its input stops, in seconds (0 while it is not
    // ready); infinite when it never stops.
    double getInstrumentTailSeconds() const noexcept;

    // Whether the host renders with no real-time deadline (an export): any thread, the audio
    // thread too (stored only; the instrument hears of it off that thread).
    void setRenderingOffline (bool offline) noexcept;
    // Control thread: the instrument hears of it now (prepare: an export prepares before it
    // renders); else the watch tells it within its tick.
    void applyRenderingOffline();
    // The host's reset (a discontinuity: a seek, a stop) reaches the instrument, which clears its
    // voices. A control thread, while nothing renders.
    void resetInstrument();

    // Why the instrument is not playing, for the user: empty while nothing failed. Not for the
    // audio thread. Also reports what the audio thread could only flag.
    juce::String getLoadErrorMessage() const;

    // How the instrument shows the parameter at a host index: its name and unit. False while the
    // instrument is not ready or has no named parameter there. Not the audio thread.
    bool getInstrumentParameterName (int index, std::string& name, std::string& unit) const;
    // A value of the parameter at a host index as the instrument writes it; false while the
    // instrument is not ready or has no parameter there. Not the audio thread.
    bool getInstrumentParameterText (int index, float value, std::string& text) const;
    // The name of the program the instrument has selected; false while it is not ready or names
    // none. Not the audio thread.
    bool getInstrumentProgramName (std::string& name) const;
    // Counts the instruments loaded and the parameter trees they rebuilt: a new value is a new
    // instance or tree (with perhaps other names).
    unsigned long long getInstrumentSerial() const noexcept;

    // Instrument parameters by host parameter index. The read asks the instrument (a control
    // thread). The write is a host move of the value, written at once where the rule says so
    // (real-time safe); the writer holds an InstrumentUse across its writes.
    float getParameterValue (int index);
    void setParameterValue (int index, float value);

    // The host side of the parameter map (see ParameterMap). Any thread, real-time safe: a host
    // parameter moved (its listener fired), with its value in its own range; its value before any
    // move; every value a restore set is a host move, also where it did not change.
    void hostParameterMoved (int index, float value) noexcept;
    void setInitialHostParameterValue (int index, float value) noexcept;
    void hostParameterRestored (int index, float value) noexcept;
    // The newest host move's value (NaN: an index not swept). Any thread.
    float hostParameterValue (int index) const noexcept;

    // Audio thread, at the start of a block, while the instrument is ready: writes what the host
    // moved past the instrument, visiting only what moved on either side.
    void sweepParameters() noexcept;
    // Whether anything moved that the sweep may write (an atomic load). Any thread.
    bool parameterSweepWanted() const noexcept;

    // What the instrument changed itself (its view, its own logic): the handler hears (once, set
    // before any instrument loads; on the thread of the change, the audio thread too: it must only
    // flag) that changes wait.
    void setInstrumentChangeHandler (std::function<void()> handler);

    // Message thread: what the host is to do, in the order the instrument did it: a touch opens
    // the host's gesture, a value is set (inside the open gesture, or as a gesture of its own), a
    // release ends it. Values the host moved past since are not told.
    enum class ChangeKind { value, touch, release };
    using ChangeTaker = std::function<void (int index, float value, ChangeKind kind, bool inGesture)>;
    void takeInstrumentChanges (const ChangeTaker& take);
    // Message thread, around setting the host parameter at `index` to `hostValue` to follow the
    // instrument: the listener's call for it is the follow, not a host move. False before: the host
    // moved past it, leave it. True after: the host moved meanwhile, set it back.
    bool followingInstrumentChange (int index, float hostValue) noexcept;
    bool followedInstrumentChange (int index) noexcept;
    // Sets the host parameter at `index` (through `set`) back to the host's newest move, again while
    // the host moves meanwhile; the listener's call for it is no move. One thread at a time.
    void setHostParameterBack (int index, const std::function<void (float)>& set);

    // The state record: program and setlist, and the host parameters' values by parameter ID.
    using HostParameterValues = std::vector<std::pair<juce::String, float>>;
    void getStateInformation (juce::MemoryBlock& destData, const HostParameterValues& hostParameters = {});
    void setStateInformation (const void* data, int sizeInBytes);
    // The host parameters' values a record holds (finite ones only); empty for records without.
    static HostParameterValues readHostParameterValues (const void* data, int sizeInBytes);

    // The instrument's view (message thread, or hopping there). The handle is the bridge's
    // container view: kept by the bridge, borrowed by the editor.
    void* createAUView();
    void resizeAUView (void* view, int width, int height);
    bool isViewLoaded() const;
    bool attachViewToJuceComponent (void* view, juce::Component* component);
    void destroyAUView (void* view);
    // Takes a container out of the window it was attached to (a view of an instrument that was
    // loaded again). Main thread.
    void detachAUView (void* view);
    // Whether a handle from createAUView holds the instrument's view (the kept container), rather
    // than an empty container handed out because the view could not be had yet.
    bool holdsInstrumentView (void* view) const;
    // The instrument has been asked for its view and its answer may still come: the window waits
    // for it rather than say there is none.
    bool isViewRequestPending() const;

    // What the instrument's view asks of the window's size (main thread): the size it prefers and
    // the smallest and largest it allows, 0 where it says nothing (and all 0 before its view
    // controller is there).
    struct ViewSizePreferences
    {
        int width = 0, height = 0;
        int minWidth = 0, minHeight = 0, maxWidth = 0, maxHeight = 0;
    };
    ViewSizePreferences getViewSizePreferences() const;
    // Main thread: the handler is called there, later, whenever the instrument changes its
    // preferred size. One at a time, the owner's (an editor); clearing it with another owner
    // leaves it be.
    void setViewSizeHandler (const void* owner, std::function<void()> handler);
    void clearViewSizeHandler (const void* owner);

    // The test seam: the product never calls it; the tests reach the loader through it in one
    // place (tests/fixtures, loaderOf), where nothing public shows what they check.
    AUBridgeImpl* getImpl() const noexcept { return impl.get(); }

private:
    std::unique_ptr<AUBridgeImpl> impl;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (AUBridge)
};
