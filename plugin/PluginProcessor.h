// The audio processor hosts create and drive. It makes no sound of its own: each block it
// imposes the host parameter values on the instrument and lets the bridge render it.
#pragma once

#include "bridge/AUBridge.h"
#include "plugin/MessageThreadCourier.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>

class LyrebendVST3AudioProcessor : public juce::AudioProcessor
{
public:
    LyrebendVST3AudioProcessor();
    ~LyrebendVST3AudioProcessor() override;

    const juce::String getName() const override;

    void prepareToPlay (double sampleRate, int samplesPerBlock) override;
    void releaseResources() override;

    using AudioProcessor::processBlock;
    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midiMessages) override;

    // The instrument's tail, as it says (0 while it is not ready).
    double getTailLengthSeconds() const override;
    // The host renders with or without a real-time deadline: the instrument is told (its
    // renderingOffline). Hosts call it on the audio thread too, every block: stored only there.
    void setNonRealtime (bool isNonRealtime) noexcept override;
    // The host's reset (a seek, a stop) clears the instrument's voices.
    void reset() override;
    bool acceptsMidi() const override { return true; }
    bool producesMidi() const override { return true; }
    bool supportsMPE() const override { return true; }
    bool isMidiEffect() const override { return false; }

    juce::AudioProcessorEditor* createEditor() override;
    bool hasEditor() const override;

    int getNumPrograms() override { return 1; }
    int getCurrentProgram() override { return 0; }
    void setCurrentProgram (int) override {}
    // One program, named: a format's program list may not hold a program without a name. It is
    // the instrument's current program where the instrument names one. Not the audio thread.
    static constexpr const char* programName = "Default";
    const juce::String getProgramName (int) override;
    void changeProgramName (int, const juce::String&) override {}

    void getStateInformation (juce::MemoryBlock& destData) override;
    void setStateInformation (const void* data, int sizeInBytes) override;

    bool isBusesLayoutSupported (const BusesLayout& layouts) const override;

    // Host parameters
    static constexpr int numHostParameters = 144;
    void updateAUParameter (int index, float value);
    // Imposes every copied host value on the instrument; the start of every block.
    void sweepParameters();
    float getAUParameterValue (int index) const { return 0.0f; }

    // The log's start-up line: versions, host, where instruments are looked for.
    static std::string startupDescription();

    // Diagnostics: compose their lines and write none.
    juce::StringArray debugParameterList() const;
    static juce::StringArray dumpMidiMessages (juce::MidiBuffer midiMessages, juce::String label);

    AUBridge& getBridge() const noexcept { return *bridge; }

    // Offline, the first block that finds the instrument loading waits at most this long for it.
    static constexpr int defaultOfflineLoadWaitMs = 30000;
    void setOfflineLoadWaitMs (int ms) noexcept { offlineLoadWaitMs.store (ms, std::memory_order_relaxed); }
    bool isBridgeReady() const noexcept { return bridgeReady.load (std::memory_order_acquire); }

    // The host parameters' values by ID, as the state record stores them, and setting them back
    // (notifying the host) from a restored record.
    AUBridge::HostParameterValues hostParameterValues() const;
    void restoreHostParameterValues (const AUBridge::HostParameterValues& values);

    // Reports the instrument's latency to the host (in samples at the prepared rate) when it
    // differs from what was reported. Not the audio thread; the message thread does it when the
    // instrument becomes ready later.
    void updateLatency();

    // Host parameters show the instrument's names and units where it has parameters at their
    // addresses (the table's names elsewhere, and before it loads); the host is told when they
    // change. Message thread, when the instrument becomes ready.
    void updateInstrumentNames();

    // Host parameters follow what the instrument changed itself (a control moved in its window),
    // as the gestures it made them in, which the host records as automation. Message thread.
    void followInstrumentChanges();

    // The program shows the name of the instrument's current program; the host is told when it
    // changes. Message thread; the instrument is asked again for another instrument, or when its
    // program may have moved (a restore, a program or setlist it changed itself).
    void updateProgramName();

private:
    void createParameters();
    // What the host's play head says of this block. Audio thread.
    HostTimeline hostTimeline() const;
    // What the message thread does when the instrument becomes ready or changes a control itself.
    // The threads that learn of it only flag it (the audio thread and the instrument's threads
    // may not post); the courier posts. The processor may go on any thread while that work is
    // under way: the two meet under the notifier's lock, and the work finds no processor once it
    // has gone.
    struct MessageThreadNotifier : lyrebend::MessageThreadCourier::Client
    {
        void deliver() override;

        std::mutex lock;
        LyrebendVST3AudioProcessor* processor = nullptr;
        // The instrument's program may have moved (a restore, a record handed over at a load, a
        // program or setlist it changed itself): its name is asked again.
        std::atomic<bool> programMayHaveMoved { true };
    };
    std::shared_ptr<MessageThreadNotifier> notifier = std::make_shared<MessageThreadNotifier>();

    std::unique_ptr<AUBridge> bridge;
    // Written under processorLock; read without it by prepare's early return, the sweep and
    // hasEditor. True once a load has been started (or the instrument is ready).
    std::atomic<bool> bridgeReady { false };
    juce::CriticalSection processorLock;
    // The latency last reported to the host, in samples.
    // Only the thread reporting (latencyReporting) reads and writes it.
    int reportedLatency = 0;
    std::atomic<bool> latencyReporting { false }, latencyAskedAgain { false };
    std::atomic<int> offlineLoadWaitMs { defaultOfflineLoadWaitMs };

    // What a host parameter shows of the instrument: a name and a unit, once it has said them.
    struct ShownByInstrument
    {
        virtual ~ShownByInstrument() = default;
        // True when that changes what is shown.
        virtual bool show (const juce::String& name, const juce::String& unit) = 0;
        virtual bool isShownByInstrument() const = 0;
    };
    // A host parameter's value as text: the instrument's once it names the parameter, else the
    // number as JUCE writes it for a range without steps. Any thread (the instrument is asked off
    // the audio thread only).
    juce::String hostParameterText (int index, float value, int maximumLength) const;
    template <typename Base> class InstrumentNamed;

    // The host parameters in index order with their kind, so no look-up needs a cast.
    struct HostParameter
    {
        juce::AudioParameterFloat* floatParameter = nullptr;
        juce::AudioParameterChoice* choiceParameter = nullptr;
        ShownByInstrument* shown = nullptr;
    };
    std::array<HostParameter, numHostParameters> hostParameters {};
    // The parameter of a host index, whichever its kind (null: none there).
    juce::RangedAudioParameter* rangedParameter (int index) const noexcept;
    // The instrument whose names the host parameters show. Message thread.
    unsigned long long namedInstrumentSerial = 0;

    mutable juce::SpinLock programNameLock;
    juce::String instrumentProgramName;   // empty: the instrument names none
    unsigned long long programNamedSerial = 0;

    // The host's moves, heard on whatever thread sets a value, go to the bridge's parameter map.
    // Two threads may set one parameter at once (the host, and the follow on the message thread):
    // the parameter then keeps the one set last, not perhaps the newest move; it is marked, and the
    // message thread sets it to the newest (the map's).
    struct HostMoves : juce::AudioProcessorParameter::Listener
    {
        void parameterValueChanged (int index, float) override;
        void parameterGestureChanged (int, bool) override {}
        LyrebendVST3AudioProcessor* processor = nullptr;
        std::array<std::atomic<bool>, numHostParameters> outOfStep {};
        std::atomic<bool> anyOutOfStep { false };
    };
    HostMoves hostMoves;
    // Message thread: the parameters marked so hold the newest host move again.
    void bringHostParametersInStep();
    // The parameter at `index` holds the newest host move again (the message thread, or a restore).
    void setHostParameterBack (int index);

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (LyrebendVST3AudioProcessor)
};

// The entry point JUCE's format wrappers call to create the plug-in.
juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter();
