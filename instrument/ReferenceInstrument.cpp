#include "ReferenceInstrument.h"
#include "ReferenceViewLayout.h"
#include "ReferenceView.h"

#include "Dispatch.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <iterator>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace lyrebend::reference
{
namespace
{
constexpr OSStatus paramErr = -50;
constexpr int gainRampFrames = 64;   // a volume change glides over this many samples

std::shared_ptr<NSError> error (OSStatus code, const char* text)
{
    return NSError::errorWithDomain (NSOSStatusErrorDomain, code, { { NSLocalizedDescriptionKey, text } });
}

// Where in this render an event lands: "immediate" (plus an offset) and past times at or after
// the start, future ones at their own sample; frames or more means a later render.
SInt64 offsetInRender (AUEventSampleTime time, SInt64 renderStart) noexcept
{
    constexpr SInt64 immediateWindow = 0x7fffffff;

    if (time >= AUEventSampleTimeImmediate && time - AUEventSampleTimeImmediate < immediateWindow)
        return time - AUEventSampleTimeImmediate;

    return std::max<SInt64> (0, time - renderStart);
}
}

int millisecondsFromEnvironment (const char* variable, int defaultMs)
{
    const char* text = std::getenv (variable);
    if (text == nullptr || *text == '\0')
        return defaultMs;

    char* end = nullptr;
    const long ms = std::strtol (text, &end, 10);
    if (end == text || *end != '\0' || ms < 0)
        return defaultMs;

    return static_cast<int> (std::min (ms, 60000L));
}

//==============================================================================
ReferenceInstrument::ReferenceInstrument (const AudioComponentDescription& componentDescriptionToUse)
    : AUAudioUnit (componentDescriptionToUse)
{
    auto output = std::make_shared<AUAudioUnitBus> (AVAudioFormat::initStandardFormatWithSampleRate (44100.0, 2));
    output->formatFilter = [] (const AVAudioFormat& format)
    {
        // What render writes: 32-bit float, one buffer per channel, mono or stereo.
        return format.isFloat32() && ! format.isInterleaved() && format.channelCount() >= 1 && format.channelCount() <= 2;
    };
    outputBusses().addBus (std::move (output));

    createParameters();
}

ReferenceInstrument::~ReferenceInstrument() = default;

void ReferenceInstrument::createParameters()
{
    std::vector<std::shared_ptr<AUParameter>> parameters;

    auto add = [&parameters] (AUParameterAddress address, const char* identifier, const std::string& name,
                              AUValue minValue, AUValue maxValue, AUValue initial)
    {
        parameters.push_back (std::make_shared<AUParameter> (identifier, name, address, minValue, maxValue, initial));
        return parameters.back().get();
    };

    add (versionAddress, "version", "Lyrebend Version", 0.0f, 1.0e9f, 0.0f);
    program = add (programAddress, "program", "Program", 0.0f, 127.0f, 0.0f);
    setlist = add (setlistAddress, "setlist", "Setlist", 0.0f, 127.0f, 0.0f);
    // Its values as it writes them: modes by name, the volume as a gain, percentages whole.
    auto named = [] (std::vector<std::string> names)
    {
        return [names = std::move (names)] (const AUParameter* p, const AUValue* value) -> NSString
        {
            const auto index = (long) std::lround (value != nullptr ? *value : p->value());
            return index >= 0 && index < (long) names.size() ? names[(size_t) index] : std::to_string (index);
        };
    };
    add (playModeAddress, "playMode", "Play Mode", 0.0f, 3.0f, 3.0f)->setImplementorStringFromValueCallback (named ({ "Mono", "String", "Poly", "Off" }));
    add (glissModeAddress, "glissMode", "Gliss Mode", 0.0f, 3.0f, 3.0f)->setImplementorStringFromValueCallback (named ({ "Piano", "Guitar", "Slide", "Off" }));
    volume = add (volumeAddress, "volume", "Volume", 0.0f, 1000.0f, 1.0f);
    volume->setImplementorStringFromValueCallback ([] (const AUParameter* p, const AUValue* value) -> NSString
    {
        const auto level = value != nullptr ? *value : p->value();
        if (! (level > 0.0f))
            return "-inf dB";
        char text[32];
        std::snprintf (text, sizeof (text), "%+.1f dB", 20.0 * std::log10 (double (level)));
        return text;
    });
    add (connectModeAddress, "connectMode", "Connect Mode", 0.0f, 2.0f, 0.0f);

    for (AUParameterAddress a = connectModeAddress + 1; a < restoreMarkerAddress; ++a)
        add (a, ("reserved" + std::to_string (a)).c_str(), "Reserved", 0.0f, 1.0f, 0.0f);

    restoreMarker = add (restoreMarkerAddress, "restoreMarker", "Restore Marker", 0.0f, 1.0f, 0.0f);

    // As a real instrument names its controls: the first user parameters are its synth's, the
    // rest macros; each in percent of its range.
    static const char* const userNames[] = { "Filter Cutoff", "Filter Resonance", "Attack", "Decay", "Sustain", "Release",
                                             "Vibrato Depth", "Vibrato Rate", "Chorus Mix", "Reverb Mix", "Delay Mix", "Drive" };
    for (AUParameterAddress a = firstUserAddress; a <= lastAddress; ++a)
    {
        const auto number = a - firstUserAddress + 1;
        const auto n = std::to_string (number);
        const auto name = number <= std::size (userNames) ? std::string (userNames[number - 1]) : "Macro " + n;
        auto* parameter = add (a, ("userParam" + n).c_str(), name, 0.0f, 100.0f, 0.0f);
        parameter->setUnitName ("%");
        parameter->setImplementorStringFromValueCallback ([] (const AUParameter* p, const AUValue* value) -> NSString
        {
            return std::to_string (std::lround (value != nullptr ? *value : p->value()));
        });
    }

    // A restore writes the marker, then setlist and program: once the program has arrived the
    // restore is complete, and the marker goes back to rest. Whoever sets the program (a record,
    // a MIDI program change, the view), its preset comes with it.
    program->setImplementorValueObserver ([this] (AUParameter*, AUValue value)
    {
        if (restoreMarker->value() != 0.0f)
            restoreMarker->setValue (0.0f);
        loadPreset (value);
    });

    setParameterTree (AUParameterTree::createTreeWithChildren (std::move (parameters)));
}

ReferenceInstrument::Preset ReferenceInstrument::presetForProgram (int number) noexcept
{
    Preset preset;
    if (number <= 0)
        return preset;

    preset.exists = true;
    preset.volume = 0.25f * AUValue (1 + number % 4);
    for (int i = 0; i < (int) preset.userParameters.size(); ++i)
        preset.userParameters[(size_t) i] = AUValue ((number * 10 + i + 1) % 101);
    return preset;
}

void ReferenceInstrument::loadPreset (AUValue programValue)
{
    // Told to the observers as the instrument's own changes, as a real instrument's preset is.
    if (! std::isfinite (programValue))
        return;
    const auto preset = presetForProgram (int (programValue));
    if (! preset.exists)
        return;

    volume->setValue (preset.volume);
    for (size_t i = 0; i < preset.userParameters.size(); ++i)
        if (auto* parameter = parameterTree()->parameterWithAddress (firstUserAddress + i))
            parameter->setValue (preset.userParameters[i]);
}

NSString ReferenceInstrument::programName (int program)
{
    if (isPulse (AUValue (program)))
        return "Pulse";

    static const char* const names[] = { "Sine", "Triangle", "Saw", "Square" };
    return names[(int) waveformForProgram (AUValue (program))];
}

std::shared_ptr<AUAudioUnitPreset> ReferenceInstrument::currentPreset() const
{
    const auto value = program->value();
    if (! (value >= 0.0f) || value > 127.0f)
        return nullptr;

    auto preset = std::make_shared<AUAudioUnitPreset>();
    preset->setNumber (NSInteger (value));
    preset->setName (programName (int (value)));
    return preset;
}

void ReferenceInstrument::setCurrentPreset (std::shared_ptr<AUAudioUnitPreset> preset)
{
    if (preset != nullptr && preset->number() >= 0 && preset->number() <= 127)
        program->setValue (AUValue (preset->number()));
}

Waveform ReferenceInstrument::waveformForProgram (AUValue value) noexcept
{
    if (! (value >= 0.0f) || value >= 1.0e9f)
        return Waveform::sine;

    switch (static_cast<long> (value) % 4)
    {
        case 1:  return Waveform::triangle;
        case 2:  return Waveform::saw;
        case 3:  return Waveform::square;
        default: return Waveform::sine;
    }
}

//==============================================================================
bool ReferenceInstrument::allocateRenderResourcesAndReturnError (std::shared_ptr<NSError>* outError)
{
    const auto& format = outputBusses()[0]->format();

    if (format == nullptr || ! (format->sampleRate() > 0.0))
    {
        if (outError != nullptr)
            *outError = error (kAudioUnitErr_Uninitialized, "No output format");
        return false;
    }

    // A large instrument takes its time here (samples to load, tables to build).
    if (const int ms = millisecondsFromEnvironment (allocateTimeVariable, 0); ms > 0)
        std::this_thread::sleep_for (std::chrono::milliseconds (ms));

    const auto frames = std::max<AUAudioFrameCount> (1, maximumFramesToRender());
    left.assign (frames, 0.0f);
    right.assign (frames, 0.0f);

    synth.setSampleRate (format->sampleRate());
    synth.reset();
    gain = std::clamp (volume->value(), 0.0f, 1000.0f);
    nextSampleTime = 0;
    meter = 0.0f;
    publish (0);

    return AUAudioUnit::allocateRenderResourcesAndReturnError (outError);
}

void ReferenceInstrument::deallocateRenderResources()
{
    // The buffers stay until the unit goes: a render already under way may still be using them.
    AUAudioUnit::deallocateRenderResources();
}

AUScheduleMIDIEventBlock ReferenceInstrument::internalScheduleMIDIEventBlock()
{
    return [this] (AUEventSampleTime time, UInt8, NSInteger length, const UInt8* bytes)
    {
        if (AUEventSampleTimeIsTakenByUnits (time))
            midi.push (time, bytes, length);
    };
}

AURenderBlock ReferenceInstrument::internalRenderBlock()
{
    return [this] (AudioUnitRenderActionFlags*, const AudioTimeStamp* timestamp, AUAudioFrameCount frames,
                   NSInteger bus, AudioBufferList* output, const AURenderPullInputBlock&) -> AUAudioUnitStatus
    {
        if (bus != 0)
            return paramErr;

        return render (timestamp, frames, output);
    };
}

//==============================================================================
void ReferenceInstrument::apply (const MidiEventQueue::Event& event) noexcept
{
    const int type = event.bytes[0] & 0xf0;

    // The instrument's own controls: program change picks the program, bank select the setlist.
    if (type == 0xc0 && event.length >= 2)
    {
        program->setValue (AUValue (event.bytes[1] & 0x7f));
        return;
    }

    if (type == 0xb0 && event.length >= 3 && event.bytes[1] == 0)
    {
        setlist->setValue (AUValue (event.bytes[2] & 0x7f));
        return;
    }

    // Channel volume moves its volume control, as a control learned to a knob would: 100 is unity.
    if (type == 0xb0 && event.length >= 3 && event.bytes[1] == 7)
    {
        volume->setValue (AUValue (event.bytes[2] & 0x7f) / 100.0f);
        return;
    }

    synth.handleMidi (event.bytes, event.length);
}

void ReferenceInstrument::renderSegment (int start, int end) noexcept
{
    if (end > start)
        synth.render (left.data() + start, right.data() + start, end - start, waveformForProgram (program->value()));
}

AUAudioUnitStatus ReferenceInstrument::render (const AudioTimeStamp* timestamp, AUAudioFrameCount frames,
                                               AudioBufferList* output) noexcept
{
    if (! renderResourcesAllocated())
        return kAudioUnitErr_Uninitialized;

    if (frames > maximumFramesToRender() || frames > left.size())
        return kAudioUnitErr_TooManyFramesToProcess;

    if (output == nullptr || output->mNumberBuffers == 0)
        return paramErr;

    for (UInt32 b = 0; b < output->mNumberBuffers; ++b)
        if (output->mBuffers[b].mData != nullptr && output->mBuffers[b].mDataByteSize < frames * sizeof (float))
            return paramErr;

    const auto start = (timestamp != nullptr && (timestamp->mFlags & kAudioTimeStampSampleTimeValid) != 0)
                         ? static_cast<SInt64> (timestamp->mSampleTime)
                         : nextSampleTime;
    nextSampleTime = start + frames;

    const int count = static_cast<int> (frames);
    std::fill_n (left.data(), count, 0.0f);
    std::fill_n (right.data(), count, 0.0f);

    // What the view played goes first, at the start of the block.
    while (const auto* event = viewNotes.front())
    {
        apply (*event);
        viewNotes.pop();
    }

    // Events in order, each at its own sample; the voices render up to it, then it applies.
    int done = 0;

    while (const auto* event = midi.front())
    {
        const auto offset = offsetInRender (event->time, start);
        if (offset >= count)
            break;

        const int at = std::max (done, static_cast<int> (offset));
        renderSegment (done, at);
        done = at;
        apply (*event);
        midi.pop();
    }

    renderSegment (done, count);

    // The host's musical context, asked once a render: Pulse follows it, the view shows it.
    double tempo = 0.0, numerator = 4.0, beat = 0.0, downbeat = 0.0;
    NSInteger denominator = 4, toNextBeat = 0;
    const auto& context = musicalContextBlock();
    const bool known = context && context (&tempo, &numerator, &denominator, &beat, &toNextBeat, &downbeat) && tempo > 0.0;
    hostTimeKnown.store (known, std::memory_order_relaxed);
    if (known)
    {
        hostTempo.store (tempo, std::memory_order_relaxed);
        hostBeat.store (beat, std::memory_order_relaxed);
        hostDownbeat.store (downbeat, std::memory_order_relaxed);
        hostNumerator.store (numerator, std::memory_order_relaxed);
        hostDenominator.store (long (denominator), std::memory_order_relaxed);

        if (isPulse (program->value()))
        {
            const double beatsPerFrame = tempo / (60.0 * synth.sampleRate());
            for (int i = 0; i < count; ++i)
                if (! pulseGateOpen (beat + double (i) * beatsPerFrame))
                    left[(size_t) i] = right[(size_t) i] = 0.0f;
        }
    }

    // The volume, gliding from the last block's value.
    const float target = std::clamp (volume->value(), 0.0f, 1000.0f);
    const float step = (target - gain) / float (gainRampFrames);

    for (int i = 0; i < count; ++i)
    {
        const float g = i < gainRampFrames ? gain + step * float (i + 1) : target;
        left[(size_t) i] *= g;
        right[(size_t) i] *= g;
    }

    if (count > 0)
        gain = count >= gainRampFrames ? target : gain + step * float (count);

    publish (count);

    // Out: stereo as is, mono as the mix; any further channel silent. A buffer without memory
    // gets the unit's own, as Audio Units do.
    if (output->mNumberBuffers == 1)
        for (int i = 0; i < count; ++i)
            left[(size_t) i] = 0.5f * (left[(size_t) i] + right[(size_t) i]);

    float* ownMemory[2] = { left.data(), right.data() };

    for (UInt32 b = 0; b < output->mNumberBuffers; ++b)
    {
        auto& buffer = output->mBuffers[b];

        if (buffer.mData == nullptr)
        {
            if (b < 2)
            {
                buffer.mData = ownMemory[b];
                buffer.mDataByteSize = static_cast<UInt32> (frames * sizeof (float));
            }
            continue;
        }

        if (b < 2)
            std::memcpy (buffer.mData, ownMemory[b], sizeof (float) * (size_t) count);
        else
            std::fill_n (static_cast<float*> (buffer.mData), count, 0.0f);
    }

    return noErr;
}

bool ReferenceInstrument::pulseGateOpen (double beatPosition) noexcept
{
    const double eighths = beatPosition * 2.0;
    return eighths - std::floor (eighths) < 0.5;
}

HostTime ReferenceInstrument::hostTime() const noexcept
{
    HostTime t;
    t.known = hostTimeKnown.load (std::memory_order_relaxed);
    t.tempo = hostTempo.load (std::memory_order_relaxed);
    t.beat = hostBeat.load (std::memory_order_relaxed);
    t.downbeat = hostDownbeat.load (std::memory_order_relaxed);
    t.numerator = hostNumerator.load (std::memory_order_relaxed);
    t.denominator = hostDenominator.load (std::memory_order_relaxed);
    return t;
}

void ReferenceInstrument::publish (int frames) noexcept
{
    std::uint64_t notes[2];
    synth.soundingNotes (notes);
    sounding[0].store (notes[0], std::memory_order_relaxed);
    sounding[1].store (notes[1], std::memory_order_relaxed);

    float peak = 0.0f;
    for (int i = 0; i < frames; ++i)
        peak = std::max ({ peak, std::abs (left[(size_t) i]), std::abs (right[(size_t) i]) });

    const double seconds = frames / synth.sampleRate();
    const auto fall = float (std::pow (10.0, -meterFallDecibelsPerSecond * seconds / 20.0));
    meter = std::max (peak, meter * fall);
    meterLevel.store (meter, std::memory_order_relaxed);
}

bool ReferenceInstrument::playNoteFromView (int note, int velocity) noexcept
{
    const UInt8 message[] = { 0x90, UInt8 (note & 0x7f), UInt8 (std::clamp (velocity, 1, 127)) };
    return note >= 0 && note < 128 && viewNotes.push (AUEventSampleTimeImmediate, message, 3);
}

bool ReferenceInstrument::releaseNoteFromView (int note) noexcept
{
    const UInt8 message[] = { 0x80, UInt8 (note & 0x7f), 0 };
    return note >= 0 && note < 128 && viewNotes.push (AUEventSampleTimeImmediate, message, 3);
}

//==============================================================================
std::shared_ptr<NSViewController> ReferenceInstrument::viewControllerOnMainThread()
{
    if (viewController == nullptr)
    {
        auto self = std::static_pointer_cast<ReferenceInstrument> (shared_from_this());
        // Made at its old size: the host lays it out at the size it prefers.
        const auto preferred = view::preferredSizes[viewSizeIndex];
        auto view = std::make_shared<ReferenceView> (NSMakeRect (0, 0, 800, 600), self);
        view->setWantsLayer (true);
        viewController = std::make_shared<NSViewController>();
        viewController->setView (std::move (view));
        viewController->setPreferredMinimumSize (NSMakeSize (view::minimumSize.width, view::minimumSize.height));
        viewController->setPreferredMaximumSize (NSMakeSize (view::maximumSize.width, view::maximumSize.height));
        viewController->setPreferredContentSize (NSMakeSize (preferred.width, preferred.height));
    }

    return viewController;
}

void ReferenceInstrument::stepPreferredViewSize()
{
    if (viewController == nullptr)
        return;

    viewSizeIndex = (viewSizeIndex + 1) % std::size (view::preferredSizes);
    const auto next = view::preferredSizes[viewSizeIndex];
    viewController->setPreferredContentSize (NSMakeSize (next.width, next.height));
}

void ReferenceInstrument::requestViewControllerWithCompletionHandler (ViewControllerHandler handler)
{
    if (! handler)
        return;

    // Views belong to the main thread: made there, and handed over there.
    if (NSThread::isMainThread())
    {
        handler (viewControllerOnMainThread());
        return;
    }

    dispatch_async (dispatch_get_main_queue(), [weakSelf = weak_from_this(), handler]
    {
        auto self = std::static_pointer_cast<ReferenceInstrument> (weakSelf.lock());
        handler (self != nullptr ? self->viewControllerOnMainThread() : nullptr);
    });
}
}
