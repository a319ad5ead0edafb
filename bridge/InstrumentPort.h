// The instrument port: everything the bridge asks of the separately installed instrument, in plain
// C++ and in the bridge's own terms. Two backends implement it: platform/apple (AVFAudio and
// AudioToolbox, Objective-C++) and platform/linux (the component-module host, over the stand-in
// that instrument modules are written against).
//
// Each operation says its thread. Real-time ones may run on the audio thread: they send no
// message, take no lock and allocate nothing.
#pragma once

#include "platform/Views.h"
#include "platform/AudioTypes.h"
#include "platform/Basics.h"
#include "HostTimeline.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace lyrebend::port
{
    using ParameterAddress = apple::UInt64;
    using ParameterValue = float;
    using FrameCount = apple::UInt32;
    using EventTime = apple::SInt64;

    // The time of an event that takes effect at the start of the next render (later ones are
    // that many frames into it).
    constexpr EventTime immediately = EventTime (apple::UInt64 (0xFFFFFFFF00000000ull));

    // The instrument's render and MIDI entries, copied once (control thread) and then called on
    // the audio thread: calling one calls the instrument and nothing else.
    using RenderCall = std::function<apple::OSStatus (apple::AudioUnitRenderActionFlags* actionFlags, const apple::AudioTimeStamp* timestamp,
                                                      FrameCount frameCount, apple::AudioBufferList* output)>;
    using MIDICall = std::function<void (EventTime time, apple::UInt8 cable, long length, const apple::UInt8* bytes)>;

    // The stream format of both busses: two non-interleaved channels of 32-bit float at the rate.
    inline apple::AudioStreamBasicDescription stereoFloatFormat (double sampleRate) noexcept
    {
        apple::AudioStreamBasicDescription format {};
        format.mSampleRate = sampleRate;
        format.mFormatID = apple::kAudioFormatLinearPCM;
        format.mFormatFlags = apple::kAudioFormatFlagIsFloat | apple::kAudioFormatFlagIsPacked | apple::kAudioFormatFlagIsNonInterleaved;
        format.mBytesPerPacket = 4;
        format.mFramesPerPacket = 1;
        format.mBytesPerFrame = 4;
        format.mChannelsPerFrame = 2;
        format.mBitsPerChannel = 32;
        format.mReserved = 0;
        return format;
    }

    // A four-character code as its text ("aumu").
    inline std::string fourCharCodeString (apple::FourCharCode code)
    {
        std::string text;
        for (int shift = 24; shift >= 0; shift -= 8)
            text += char ((code >> shift) & 0xff);
        return text;
    }

    //==============================================================================
    class Parameter
    {
    public:
        // Control threads (state save and restore): the instrument's own answer, and a write that
        // the change observer does not hear of.
        ParameterValue value() const;
        void setValue (ParameterValue value);

        // Real-time: a change for the start of the instrument's next render. (What the host last
        // heard of each value is the bridge's to keep: ParameterMap.)
        void scheduleValue (ParameterValue value) noexcept;

        // Real-time: the range the instrument keeps the value in.
        ParameterValue minValue() const noexcept;
        ParameterValue maxValue() const noexcept;

        // Control thread: how the instrument shows the parameter: its name, and the unit its
        // values are in (empty when it has none).
        std::string displayName() const;
        std::string unitName() const;
        // Control thread: a value as the instrument writes it (its own value strings where it has
        // them; without its unit).
        std::string textForValue (ParameterValue value) const;

        struct Native;
        explicit Parameter (std::unique_ptr<Native> native);
        ~Parameter();
        Native& native() const noexcept { return *object; }

    private:
        std::unique_ptr<Native> object;
    };

    //==============================================================================
    class Instrument
    {
    public:
        // Whether a component matching the description is installed, and where the search looks
        // (for messages). Control thread: the search may load modules.
        static bool isInstalled (const apple::AudioComponentDescription& description);
        static std::string searchedLocations();

        // Instantiates the component. The completion runs exactly once, later, on a thread of the
        // platform's (never the caller's), with the instrument or the error; the instrument's
        // parameter table is taken by then.
        using Completion = std::function<void (std::shared_ptr<Instrument>, std::shared_ptr<platform::Error>)>;
        static void instantiate (const apple::AudioComponentDescription& description, Completion completion);

        // Control thread. Releases the render resources if allocated, sets the frame maximum
        // (where the instrument takes one) and the stereo float format at the sample rate on
        // input and output bus 0 (where they exist), has the instrument's timeline questions
        // answered from `timeline` (on the render thread, a copy of numbers), and allocates the
        // render resources. False with the error, and what was refused ("the host's format",
        // "its render resources").
        struct Configuration
        {
            double sampleRate = 0.0;
            FrameCount maximumFrames = 0;

            bool operator== (const Configuration& other) const noexcept { return sampleRate == other.sampleRate && maximumFrames == other.maximumFrames; }
            bool operator!= (const Configuration& other) const noexcept { return ! operator== (other); }
        };
        bool configure (const Configuration& configuration, std::shared_ptr<const HostTimeline> timeline,
                        std::shared_ptr<platform::Error>* error, const char** refused);

        // Control thread.
        void releaseRenderResources();
        bool renderResourcesAllocated() const;
        FrameCount maximumFramesToRender() const;
        double latencySeconds() const;   // 0: none, or unknown
        // Control thread: the name of the program (preset) the instrument has selected; empty
        // when it has none, or names none.
        std::string currentProgramName() const;
        // Control thread: how long the instrument goes on sounding after its input stops, in
        // seconds (the unit's tailTime; 0: none or unknown, infinite: it never stops).
        double tailSeconds() const;
        // Control thread: whether the host renders with no real-time deadline (an export); the
        // unit's renderingOffline. It may block in render then, or work harder.
        void setRenderingOffline (bool offline);
        bool isRenderingOffline() const;
        // Control thread, never the render thread: clears the instrument's transitory rendering
        // state (voices, delay lines), as after a discontinuity; the unit's reset.
        void reset();
        RenderCall renderCall() const;
        MIDICall midiCall() const;

        // Real-time: the parameter at the address, nullptr when there is none (or no parameters).
        Parameter* parameter (ParameterAddress address) const noexcept;
        bool hasParameters() const noexcept;
        // Real-time: counts the parameter trees taken from the instrument. A new value means it
        // rebuilt its tree: parameter() answers from the new one, and a parameter kept from before
        // is of the old.
        std::uint64_t parameterTreeGeneration() const noexcept;

        // The handler hears, on any thread (the render thread too), of every change the
        // instrument's tree reports: its view, its own logic, and perhaps the echo of a value the
        // host scheduled (a write with setValue never comes back). A control in the instrument's
        // window is touched, moved (values) and released, as the platform's automation events; a
        // change made without a touch (its own MIDI learn, a program's preset) is a value alone.
        // Changes before the handler is set are not told. Call it once; it must not block or
        // allocate.
        enum class ChangeKind : unsigned char { value, touch, release };
        using ChangeHandler = std::function<void (ParameterAddress, ParameterValue, ChangeKind)>;
        void observeParameterChanges (ChangeHandler handler);
        // Control thread: no change of this instrument reaches the handler once it returns, and
        // the reports under way have ended. Before another instrument is taken in its place.
        void stopObservingParameterChanges();

        // The handler runs, on any thread (the render thread too), when the instrument's values
        // may have changed all at once with no report per parameter: a preset or its full state
        // was set (the unit's allParameterValues). It must only flag; the values are read again
        // (Parameter::value) off that thread. Call it once, before the unit is used.
        void observeAllParameterValues (std::function<void()> handler);

        // The handler runs, on any thread, when the instance is invalidated: its extension quit or
        // crashed, or the connection to it was lost. Kept while this object lives.
        void observeInvalidation (std::function<void()> handler);

        // Main thread. Whether the instrument offers a view, and a request for its controller:
        // the handler runs at most once, on any thread, perhaps after this call has returned.
        bool offersViewController() const;
        void requestViewController (std::function<void (std::shared_ptr<platform::ViewController>)> handler);

        struct Native;
        explicit Instrument (std::unique_ptr<Native> native);
        ~Instrument();
        Native& native() const noexcept { return *object; }

    private:
        std::unique_ptr<Native> object;
    };
}
