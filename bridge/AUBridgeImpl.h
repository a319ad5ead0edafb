// The bridge's implementation: owns the loader and the two buffer lists every block passes
// through. No lock of its own: initialize and cleanup must not overlap processBlock (the
// plug-in formats guarantee it), and readiness is the loader's initialised flag.
#pragma once

#include "AUBridge.h"
#include "LyrebendAULoader.h"

#include <vector>

class AUBridgeImpl
{
public:
    AUBridgeImpl();
    ~AUBridgeImpl();

    bool initialize (double sampleRate, int blockSize);
    double getSampleRate() const                                 { return loader->sampleRate(); }
    int getBlockSize() const                                     { return static_cast<int> (loader->maxFramesPerSlice()); }
    void cleanup();

    bool isInstrumentReady() const noexcept;
    bool isLoading() const noexcept;
    const lyrebend::InstrumentPublication& instrumentPublication() const noexcept;
    bool waitForLoad (int timeoutMs);
    bool waitForLoadBeforeExport (int timeoutMs);
    void setReadinessHandler (std::function<void()> handler);
    double getInstrumentLatencySeconds() const noexcept;
    unsigned long long getInstrumentSerial() const noexcept;
    bool getInstrumentParameterName (int index, std::string& name, std::string& unit) const;
    bool getInstrumentParameterText (int index, float value, std::string& text) const;
    bool getInstrumentProgramName (std::string& name) const;

    void hostParameterMoved (int index, float value) noexcept;
    void setInitialHostParameterValue (int index, float value) noexcept;
    void hostParameterRestored (int index, float value) noexcept;
    float hostParameterValue (int index) const noexcept;
    void sweepParameters() noexcept;
    bool parameterSweepWanted() const noexcept { return loader->parameterMap().sweepWanted(); }
    void setInstrumentChangeHandler (std::function<void()> handler);
    void takeInstrumentChanges (const AUBridge::ChangeTaker& take);
    bool followingInstrumentChange (int index, float hostValue) noexcept;
    bool followedInstrumentChange (int index) noexcept;
    void setHostParameterBack (int index, const std::function<void (float)>& set);
    double getInstrumentTailSeconds() const noexcept { return loader->tailSeconds(); }
    void setRenderingOffline (bool offline) noexcept { loader->setRenderingOffline (offline); }
    void applyRenderingOffline() { loader->applyRenderingOffline(); }
    void resetInstrument();
    void setDefeatMidiSendToAU (bool defeat) noexcept { defeatMidiSendToAU = defeat; }

    bool processBlock (juce::AudioBuffer<float>& buffer, const juce::MidiBuffer& midiIn, juce::MidiBuffer& midiOut);
    void setHostTimeline (const HostTimeline& timeline) noexcept { hostTimeline = timeline; }
    float getInitializationProgress() const;
    juce::String getLoadErrorMessage() const;

    void setupAudioBufferLists (int numChannels, int numFrames);
    void cleanupAudioBufferLists();

    // Copies one message's raw bytes; destination must hold message.getRawDataSize() bytes.
    static void convertMidiMessage (const juce::MidiMessage& message, unsigned char* destination, unsigned int& length);

    float getParameterValue (int index);
    void setParameterValue (int index, float value);

    void getStateInformation (juce::MemoryBlock& destData, const AUBridge::HostParameterValues& hostParameters = {});
    void setStateInformation (const void* data, int sizeInBytes);

    void* createAUView();
    void resizeAUView (void* view, int width, int height);
    bool isViewLoaded() const;
    void destroyAUView (void*) {}
    // The handle is the kept container, and it holds the view of the instrument loaded now (a
    // reloaded instrument brings a view of its own). Main thread.
    bool holdsInstrumentView (void* view) const noexcept;
    bool isViewRequestPending() const;
    AUBridge::ViewSizePreferences getViewSizePreferences() const;
    void setViewSizeHandler (const void* owner, std::function<void()> handler);
    void clearViewSizeHandler (const void* owner);

    // For the test seam only (AUBridge::getImpl): the product reaches the loader from inside.
    const std::shared_ptr<LyrebendAULoader>& getLoader() const noexcept { return loader; }

    // The largest offset into a render an immediate MIDI event may have, plus one: the most
    // frames one render is asked for.
    static constexpr int maximumEventOffset = (int) lyrebend::PublishedInstrument::maximumEventOffset;
    // How long a cleanup off the main thread waits for the main thread to take the views away.
    static constexpr int viewReleaseWaitMs = 1000;

private:
    void* createAUViewOnMainThread();
    // Takes the views away (container out of its window, controller, the empty container) and lets
    // them go on the main thread; the unit they show is let go after them.
    void releaseViews();
    // Sends the events before sample `limit`, each at its offset in the render that starts at
    // chunkStart (clamped into its chunkLength frames); answers where it stopped.
    static juce::MidiBufferIterator sendMidiBefore (const lyrebend::PublishedInstrument& instrument, juce::MidiBufferIterator next,
                                                    juce::MidiBufferIterator end, int limit, int chunkStart, int chunkLength) noexcept;
    static apple::AudioBufferList* allocateBufferList (int numChannels, int numFrames, std::vector<float*>& samples);
    static void freeBufferList (apple::AudioBufferList*& list, std::vector<float*>& samples);

    bool defeatMidiSendToAU = false;
    std::shared_ptr<LyrebendAULoader> loader;

    // View hosting, main thread only.
    std::shared_ptr<platform::ViewController> viewController;
    std::shared_ptr<platform::View> containerView;
    bool viewLoaded = false;
    // The loader's unit serial that the kept controller and container belong to.
    apple::UInt64 viewUnitSerial = 0;
    // Who hears of the instrument's preferred size; the controller's handler holds it weakly, so
    // nothing reaches a bridge that has gone.
    struct ViewSizeHandler
    {
        const void* owner = nullptr;
        std::function<void()> call;
    };
    std::shared_ptr<ViewSizeHandler> viewSizeHandler = std::make_shared<ViewSizeHandler>();
    // The empty container handed out while the instrument's view cannot be had yet; the editor
    // holds it by raw handle, so it lives as long as the bridge's instrument does.
    std::shared_ptr<platform::View> emptyContainer;

    // The host's timeline for the block, and what tells a transport change (audio thread only).
    HostTimeline hostTimeline;
    bool transportSeen = false, lastTransportMoving = false;
    long long expectedNextSample = 0;

    // The lists handed to the instrument, and the sample arrays we own behind them. An
    // instrument may repoint mData during a render; we free only what we allocated.
    apple::AudioBufferList* inputBufferList = nullptr;
    apple::AudioBufferList* outputBufferList = nullptr;
    std::vector<float*> inputSamples, outputSamples;
    int listFrames = 0;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (AUBridgeImpl)
};
