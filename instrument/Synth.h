// The reference instrument's sound: sixteen voices of one oscillator each, with an amplitude
// envelope, playing MIDI 1.0 channel messages. Plain C++; nothing here allocates, locks or waits
// once setSampleRate has run, so all of it may be called on the render thread.
#pragma once

#include <array>
#include <cstdint>

namespace lyrebend::reference
{
enum class Waveform { sine, triangle, saw, square };

class Synth
{
public:
    static constexpr int numVoices = 16;
    static constexpr double pitchBendRangeSemitones = 2.0;

    Synth();

    // Before rendering (or between renders, on the render thread's behalf).
    void setSampleRate (double newSampleRate) noexcept;
    double sampleRate() const noexcept { return rate; }

    // Every voice silent at once, every controller at rest.
    void reset() noexcept;

    // One complete message. Note on/off, sustain pedal (CC 64), all sound off (120), reset all
    // controllers (121), all notes off (123) and pitch bend; anything else is ignored.
    void handleMidi (const std::uint8_t* bytes, int length) noexcept;

    // Adds frames of the sounding voices into left and right.
    void render (float* left, float* right, int frames, Waveform waveform) noexcept;

    int activeVoiceCount() const noexcept;

    // The notes some voice is sounding (attack to the end of its release), any channel: bit n % 64
    // of word n / 64 for note n.
    void soundingNotes (std::uint64_t (&bits)[2]) const noexcept;

private:
    enum class Stage { idle, attack, decay, sustain, release };

    struct Voice
    {
        Stage stage = Stage::idle;
        int channel = 0, note = 0;
        bool keyDown = false;        // the key is held
        bool sustained = false;      // the key is up, the pedal holds the note
        float amplitude = 0.0f;      // from the velocity
        float panLeft = 0.0f, panRight = 0.0f;
        double phase = 0.0;          // 0..1
        double increment = 0.0;      // cycles per sample
        float level = 0.0f;          // envelope
        std::uint64_t startOrder = 0;
    };

    struct Channel
    {
        bool pedalDown = false;
        double bendSemitones = 0.0;
    };

    void noteOn (int channel, int note, int velocity) noexcept;
    void noteOff (int channel, int note) noexcept;
    void controlChange (int channel, int controller, int value) noexcept;
    void setPedal (int channel, bool down) noexcept;
    void setPitchBend (int channel, int value14) noexcept;
    void releaseAll (int channel) noexcept;
    Voice& voiceForNewNote (int channel, int note) noexcept;
    void updateIncrement (Voice& voice) const noexcept;
    static void release (Voice& voice) noexcept;
    float nextEnvelope (Voice& voice) const noexcept;
    static float oscillator (Waveform waveform, double phase, double increment) noexcept;

    std::array<Voice, numVoices> voices {};
    std::array<Channel, 16> channels {};
    double rate = 44100.0;
    std::uint64_t notesStarted = 0;

    // Envelope, derived from the sample rate.
    float attackStep = 0.0f, decayCoefficient = 0.0f, releaseCoefficient = 0.0f;
    static constexpr float sustainLevel = 0.6f;
    static constexpr float silentLevel = 1.0e-4f;   // a releasing voice below this is done
};
}
