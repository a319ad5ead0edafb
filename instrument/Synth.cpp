/*
 * Turns MIDI channel messages into sound from a fixed pool of voices. handleMidi checks a message
 * and routes it to the note, pedal, controller and bend handlers, which claim, retrigger, steal or
 * release voices and keep the pedal and bend state of each channel. render then walks each voice
 * sample by sample, stepping its envelope (attack, decay, sustain, release) before reading the
 * oscillator. The constructor runs setSampleRate once, and a later rate change recomputes the
 * envelope steps and every voice's phase increment.
 */
#include "Synth.h"

#include <algorithm>
#include <cmath>

namespace lyrebend::reference
{
namespace
{
constexpr double twoPi = 6.283185307179586;
constexpr double attackSeconds = 0.005, decaySeconds = 0.12, releaseSeconds = 0.15;
constexpr float voiceGain = 0.2f;   // sixteen loud voices stay near full scale

// The band-limiting correction around a step of the phase (polyBLEP).
double polyBlep (double t, double dt) noexcept
{
    // t is the phase (0..1) and dt the increment per sample; just after the wrap t is rescaled to
    // 0..1, giving a correction that runs from -1 at t = 0 to 0 at t = dt.
    if (t < dt)
    {
        t /= dt;
        return t + t - t * t - 1.0;
    }
    // Just before the wrap t is rescaled to -1..0, and the correction rises from 0 to 1 at the
    // wrap.
    if (t > 1.0 - dt)
    {
        t = (t - 1.0) / dt;
        return t * t + t + t + 1.0;
    }
    return 0.0;
}
}

Synth::Synth()
{
    // rate already holds 44100 from its member initializer, so this derives the envelope constants
    // at that default.
    setSampleRate (rate);
}

void Synth::setSampleRate (double newSampleRate) noexcept
{
    // Zero, negative or NaN rates fall back to 44100.
    rate = newSampleRate > 0.0 ? newSampleRate : 44100.0;
    // The linear attack takes about attackSeconds * rate samples: at 44100 the step is 1/220.5, so
    // the level reaches 1 after 221 samples; std::max keeps the step at most 1 at very low rates.
    attackStep = float (1.0 / std::max (1.0, attackSeconds * rate));
    // Exponential segments: the time constant is the time to fall by 1/e of the way.
    decayCoefficient = float (std::exp (-1.0 / (decaySeconds * rate)));
    // At 44100 a release from sustainLevel 0.6 down to silentLevel takes ln(6000), about 8.7 time
    // constants, roughly 1.3 s.
    releaseCoefficient = float (std::exp (-1.0 / (releaseSeconds * rate)));

    for (auto& voice : voices)
        updateIncrement (voice);
}

void Synth::reset() noexcept
{
    for (auto& voice : voices)
        voice = Voice {};
    for (auto& channel : channels)
        channel = Channel {};
}

int Synth::activeVoiceCount() const noexcept
{
    return (int) std::count_if (voices.begin(), voices.end(), [] (const Voice& v) { return v.stage != Stage::idle; });
}

void Synth::soundingNotes (std::uint64_t (&bits)[2]) const noexcept
{
    // Note 69 sets bit 5 of word 1 (69 >> 6 = 1, 69 & 63 = 5).
    bits[0] = bits[1] = 0;
    for (const auto& voice : voices)
        if (voice.stage != Stage::idle)
            bits[(voice.note >> 6) & 1] |= std::uint64_t (1) << (voice.note & 63);
}

//==============================================================================
void Synth::handleMidi (const std::uint8_t* bytes, int length) noexcept
{
    // Only channel messages starting with a status byte get through; data bytes (running status)
    // and system messages are dropped.
    if (bytes == nullptr || length < 1 || bytes[0] < 0x80 || bytes[0] >= 0xf0)
        return;

    const int type = bytes[0] & 0xf0, channel = bytes[0] & 0x0f;
    const int data1 = length > 1 ? (bytes[1] & 0x7f) : 0;
    const int data2 = length > 2 ? (bytes[2] & 0x7f) : 0;
    // Program change and channel pressure are two bytes long, the rest three; a shorter message is
    // dropped rather than read with missing data as zero.
    const bool complete = length >= (type == 0xc0 || type == 0xd0 ? 2 : 3);

    if (! complete)
        return;

    switch (type)
    {
        case 0x90:
            if (data2 > 0)
                noteOn (channel, data1, data2);
            else
                noteOff (channel, data1);   // velocity 0 is a note off
            break;

        case 0x80:
            noteOff (channel, data1);
            break;

        case 0xb0:
            controlChange (channel, data1, data2);
            break;

        case 0xe0:
            // The 14-bit value comes low byte first: data1 0 and data2 64 give 8192, the centre.
            setPitchBend (channel, data1 | (data2 << 7));
            break;

        default:
            break;
    }
}

void Synth::controlChange (int channel, int controller, int value) noexcept
{
    switch (controller)
    {
        case 64:   // sustain pedal
            setPedal (channel, value >= 64);
            break;

        case 120:  // all sound off: no release
            for (auto& voice : voices)
                if (voice.stage != Stage::idle && voice.channel == channel)
                    voice = Voice {};
            break;

        case 121:  // reset all controllers
            setPedal (channel, false);
            setPitchBend (channel, 8192);
            break;

        case 123:  // all notes off
            releaseAll (channel);
            break;

        default:
            break;
    }
}

void Synth::noteOn (int channel, int note, int velocity) noexcept
{
    auto& voice = voiceForNewNote (channel, note);
    // On a retrigger the phase and level carry on, so the attack climbs from wherever the level
    // already is.
    const bool retrigger = voice.stage != Stage::idle && voice.channel == channel && voice.note == note;

    if (voice.stage == Stage::idle)
    {
        voice.phase = 0.0;
        voice.level = 0.0f;
    }
    else if (! retrigger)
    {
        voice.phase = 0.0;   // a stolen voice starts its new note from the top; the level glides on
    }

    voice.channel = channel;
    voice.note = note;
    voice.keyDown = true;
    voice.sustained = false;
    voice.amplitude = voiceGain * float (velocity) / 127.0f;
    voice.stage = Stage::attack;
    // The counter only grows, so a larger startOrder always means a later note; voiceForNewNote
    // steals by the smallest one.
    voice.startOrder = ++notesStarted;

    // Constant-power pan, low notes a little to the left and high ones to the right.
    const double pan = std::clamp ((note - 60) / 48.0, -1.0, 1.0) * 0.5;
    // The angle runs from pi/8 to 3pi/8; note 60 gives pi/4 (about 0.707 on each side), note 108
    // gives 0.383 left and 0.924 right, and cos² + sin² stays 1.
    const double angle = (pan + 1.0) * twoPi / 8.0;
    voice.panLeft = float (std::cos (angle));
    voice.panRight = float (std::sin (angle));

    updateIncrement (voice);
}

Synth::Voice& Synth::voiceForNewNote (int channel, int note) noexcept
{
    // The same key again plays on its own voice.
    for (auto& voice : voices)
        if (voice.stage != Stage::idle && voice.channel == channel && voice.note == note)
            return voice;

    // A free voice is taken before any sounding one is stolen.
    for (auto& voice : voices)
        if (voice.stage == Stage::idle)
            return voice;

    // All busy: the oldest released note goes first, else the oldest note.
    Voice* oldestReleased = nullptr;
    // Only a strictly smaller startOrder replaces the pick, so ties keep the earlier slot.
    Voice* oldest = &voices[0];

    for (auto& voice : voices)
    {
        if (voice.startOrder < oldest->startOrder)
            oldest = &voice;
        if (voice.stage == Stage::release && (oldestReleased == nullptr || voice.startOrder < oldestReleased->startOrder))
            oldestReleased = &voice;
    }

    return oldestReleased != nullptr ? *oldestReleased : *oldest;
}

void Synth::noteOff (int channel, int note) noexcept
{
    for (auto& voice : voices)
    {
        // Voices whose key is already up are skipped, so a repeated note off does not cut short a
        // sustained or releasing note.
        if (voice.stage == Stage::idle || ! voice.keyDown || voice.channel != channel || voice.note != note)
            continue;

        voice.keyDown = false;

        if (channels[(size_t) channel].pedalDown)
            voice.sustained = true;
        else
            release (voice);
    }
}

void Synth::setPedal (int channel, bool down) noexcept
{
    channels[(size_t) channel].pedalDown = down;

    if (down)
        return;

    for (auto& voice : voices)
    {
        if (voice.stage != Stage::idle && voice.channel == channel && voice.sustained)
        {
            voice.sustained = false;
            release (voice);
        }
    }
}

void Synth::setPitchBend (int channel, int value14) noexcept
{
    // The full 14-bit range maps to plus or minus pitchBendRangeSemitones: 0 gives -2, 16383 gives
    // just under +2.
    channels[(size_t) channel].bendSemitones = (value14 - 8192) / 8192.0 * pitchBendRangeSemitones;

    for (auto& voice : voices)
        if (voice.stage != Stage::idle && voice.channel == channel)
            updateIncrement (voice);
}

void Synth::releaseAll (int channel) noexcept
{
    for (auto& voice : voices)
    {
        if (voice.stage != Stage::idle && voice.channel == channel)
        {
            voice.keyDown = false;
            voice.sustained = false;
            release (voice);
        }
    }
}

void Synth::release (Voice& voice) noexcept
{
    if (voice.stage != Stage::idle)
        voice.stage = Stage::release;
}

void Synth::updateIncrement (Voice& voice) const noexcept
{
    const double semitones = voice.note - 69 + channels[(size_t) voice.channel].bendSemitones;
    // Note 69 is 440 Hz; note 60 at 44100 gives about 261.6 / 44100, roughly 0.00593 cycles per
    // sample.
    voice.increment = 440.0 * std::pow (2.0, semitones / 12.0) / rate;
}

//==============================================================================
float Synth::nextEnvelope (Voice& voice) const noexcept
{
    switch (voice.stage)
    {
        case Stage::attack:
            voice.level += attackStep;
            if (voice.level >= 1.0f)
            {
                voice.level = 1.0f;
                voice.stage = Stage::decay;
            }
            break;

        case Stage::decay:
            // Each sample moves the level a fixed fraction of the way toward sustainLevel, and it
            // snaps there once within silentLevel.
            voice.level = sustainLevel + (voice.level - sustainLevel) * decayCoefficient;
            if (voice.level - sustainLevel < silentLevel)
            {
                voice.level = sustainLevel;
                voice.stage = Stage::sustain;
            }
            break;

        case Stage::release:
            voice.level *= releaseCoefficient;
            if (voice.level < silentLevel)
            {
                voice = Voice {};   // done: silent from here on, exactly
                return 0.0f;
            }
            break;

        case Stage::sustain:
        case Stage::idle:
            break;
    }

    return voice.level;
}

float Synth::oscillator (Waveform waveform, double t, double dt) noexcept
{
    switch (waveform)
    {
        case Waveform::sine:     return float (std::sin (twoPi * t));
        // Triangle reads -1 at t = 0 and at the wrap, and +1 at t = 0.5.
        case Waveform::triangle: return float (1.0 - 4.0 * std::abs (t - 0.5));
        case Waveform::saw:      return float (2.0 * t - 1.0 - polyBlep (t, dt));
        case Waveform::square:
        {
            // The falling edge sits at t = 0.5; shifting the phase by half a cycle puts it at the
            // wrap point, so the same polyBlep smooths it with the opposite sign.
            const double shifted = t + 0.5 >= 1.0 ? t - 0.5 : t + 0.5;
            return float ((t < 0.5 ? 1.0 : -1.0) + polyBlep (t, dt) - polyBlep (shifted, dt));
        }
    }
    return 0.0f;
}

void Synth::render (float* left, float* right, int frames, Waveform waveform) noexcept
{
    for (auto& voice : voices)
    {
        // Samples are added to what the buffers already hold, so the caller clears them or mixes
        // into them.
        for (int i = 0; i < frames && voice.stage != Stage::idle; ++i)
        {
            // The envelope first: a voice that ends on this sample contributes nothing.
            const float level = nextEnvelope (voice);
            // nextEnvelope resets a voice that has finished, and the check stops that voice for
            // the rest of the block.
            if (voice.stage == Stage::idle)
                break;

            const float sample = oscillator (waveform, voice.phase, voice.increment) * level * voice.amplitude;
            left[i] += sample * voice.panLeft;
            right[i] += sample * voice.panRight;

            voice.phase += voice.increment;
            if (voice.phase >= 1.0)
                voice.phase -= 1.0;
        }
    }
}
}
