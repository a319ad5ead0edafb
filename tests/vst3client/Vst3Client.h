// A small VST3 host: it loads a .vst3 bundle and drives one instance of it the way a DAW does,
// so tests can check what a host sees. Plain C++ on top of the VST3 SDK interfaces; no JUCE.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Steinberg::Vst { class IEditController; }

namespace lyrebend::vst3
{

using ClassId = std::array<std::uint8_t, 16>;

// The SDK's tresult values the callers compare against (identical on every non-Windows host).
enum Result : std::int32_t
{
    resultOk = 0,
    resultFalse = 1,
    invalidArgument = 2,
    notImplemented = 3,
    notInitialized = 5,     // also this client's answer when nothing is loaded or instantiated
    noInterface = -1
};

struct FactoryInfo
{
    std::string vendor, url, email;
    std::int32_t flags = 0;
};

struct ClassInfo
{
    ClassId cid {};
    std::int32_t cardinality = 0;
    std::string category, name;
    std::uint32_t classFlags = 0;
    std::string subCategories, vendor, version, sdkVersion;

    bool operator== (const ClassInfo& other) const
    {
        return cid == other.cid && cardinality == other.cardinality && category == other.category
            && name == other.name && classFlags == other.classFlags && subCategories == other.subCategories
            && vendor == other.vendor && version == other.version && sdkVersion == other.sdkVersion;
    }
};

enum class MediaType { audio, event };
enum class Direction { input, output };

struct BusInfo
{
    std::string name;
    std::int32_t channelCount = 0;
    std::int32_t busType = 0;   // Steinberg::Vst::BusTypes: 0 main, 1 aux
    std::uint32_t flags = 0;    // Steinberg::Vst::BusInfo::BusFlags
};

struct ParameterInfo
{
    std::uint32_t id = 0;
    std::string title, shortTitle, units;
    std::int32_t stepCount = 0;
    double defaultNormalizedValue = 0.0;
    std::int32_t unitId = 0;
    std::int32_t flags = 0;     // Steinberg::Vst::ParameterInfo::ParameterFlags
};

struct UnitInfo
{
    std::int32_t id = 0, parentUnitId = 0;
    std::string name;
    std::int32_t programListId = 0;
};

struct ProgramList
{
    std::int32_t id = 0;
    std::string name;
    std::int32_t programCount = 0;
    std::vector<std::string> programNames;   // one per program, read through getProgramName
};

struct NoteEvent
{
    std::int32_t sampleOffset = 0;
    bool isNoteOn = true;
    std::int16_t channel = 0, pitch = 60;
    float velocity = 0.8f;
    std::int32_t noteId = -1;
};

struct ParameterPoint
{
    std::uint32_t id = 0;
    std::int32_t sampleOffset = 0;
    double value = 0.0;
};

// A MIDI message carried as a legacy MIDI CC event (Steinberg::Vst::LegacyMIDICCOutEvent), the way
// JUCE's hosting sends what VST3 has no event for, such as a program change. Controllers
// 0-127 are control changes; the others are below. A pitch bend's value is its low 7 bits, value2
// its high 7 bits.
// An edit the controller told the host of: 'b' begin, 'p' perform (normalised value), 'e' end.
struct ParameterEdit
{
    char kind = 'p';
    std::uint32_t id = 0;
    double value = 0.0;
};

struct LegacyMidiEvent
{
    static constexpr std::uint8_t afterTouch = 128, pitchBend = 129, programChange = 130;

    std::int32_t sampleOffset = 0;
    std::int8_t channel = 0;
    std::uint8_t controlNumber = 0;
    std::int8_t value = 0, value2 = 0;
};

// An event the plug-in sent to the host; note fields are meaningful for note on/off only.
struct OutputEvent
{
    std::uint16_t type = 0;     // Steinberg::Vst::Event::EventTypes
    std::int32_t sampleOffset = 0;
    std::int16_t channel = 0, pitch = 0;
    float velocity = 0.0f;
};

// Non-interleaved audio, one vector per channel.
using AudioChannels = std::vector<std::vector<float>>;

class Vst3Client
{
public:
    Vst3Client();
    ~Vst3Client();

    Vst3Client (const Vst3Client&) = delete;
    Vst3Client& operator= (const Vst3Client&) = delete;

    // Module: dlopen the bundle's binary, ModuleEntry, GetPluginFactory, hand the factory the host context.
    bool load (const std::string& bundlePath);
    bool isLoaded() const noexcept;
    // Why the last failing call failed.
    const std::string& error() const noexcept { return lastError; }

    FactoryInfo factoryInfo() const;
    std::vector<ClassInfo> classInfos() const;          // IPluginFactory2
    std::vector<ClassInfo> unicodeClassInfos() const;   // IPluginFactory3; empty when not offered

    // What an instance of the class answers through IPluginCompatibility::getCompatibilityJSON;
    // false, with error() saying why, when the class offers none or this client's SDK lacks it.
    bool compatibilityJson (const ClassId& cid, std::string& json);

    // Instance: create component and controller, initialise both, connect them, set the handler.
    bool instantiate();                     // the first "Audio Module Class"
    bool instantiate (const ClassId& componentCid);
    bool isInstantiated() const noexcept;
    ClassId controllerClassId() const;      // as the component reports it
    // For the host's other parts (its editor window); nullptr before instantiate.
    Steinberg::Vst::IEditController* editController() const noexcept;

    std::int32_t busCount (MediaType, Direction) const;
    std::vector<BusInfo> buses (MediaType, Direction) const;
    std::vector<ParameterInfo> parameters() const;
    double parameterValue (std::uint32_t id) const;     // the controller's normalised value
    // What a host does beside sending its automation to the processor: it sets the controller's
    // value too (setParamNormalized), so its view follows the lane.
    std::int32_t setParameterValue (std::uint32_t id, double normalised);
    std::vector<UnitInfo> units() const;                 // the controller's IUnitInfo
    std::vector<ProgramList> programLists() const;
    // The parameter the controller maps a MIDI controller of a channel to (IMidiMapping; 0-127,
    // 128 aftertouch, 129 pitch bend), as hosts send control changes; nothing when it maps none.
    std::optional<std::uint32_t> midiControllerParameter (std::int16_t channel, std::int16_t controller) const;

    // Component state through an IBStream. setState then lets the controller read it, as hosts do.
    std::int32_t getState (std::vector<std::uint8_t>& out) const;
    std::int32_t setState (const std::vector<std::uint8_t>& in);

    // Processing: activate all buses, stereo arrangements, kRealtime, 32-bit, then active and processing.
    bool startProcessing (double sampleRate, std::int32_t maxBlockSize);
    bool isProcessing() const noexcept { return processing; }
    // One block of the main buses; output must be sized like the main output bus and numSamples.
    std::int32_t process (const AudioChannels& input, AudioChannels& output, std::int32_t numSamples,
                          const std::vector<NoteEvent>& notes = {},
                          const std::vector<ParameterPoint>& changes = {},
                          const std::vector<LegacyMidiEvent>& legacyMidi = {});
    // Parameter changes with no audio (numSamples and bus counts 0), as hosts send while stopped.
    std::int32_t flushParameters (const std::vector<ParameterPoint>& changes);
    const std::vector<OutputEvent>& outputEvents() const noexcept { return lastOutputEvents; }
    const std::vector<ParameterPoint>& outputParameterChanges() const noexcept { return lastOutputChanges; }
    void stopProcessing();

    // What the controller told the host through IComponentHandler.
    std::int32_t restartFlagsSeen() const;
    // The latency the processor reports (IAudioProcessor::getLatencySamples), as hosts ask after a
    // restart with kLatencyChanged.
    std::uint32_t latencySamples() const;
    // The edits the controller sent the host (IComponentHandler beginEdit, performEdit, endEdit).
    std::vector<ParameterEdit> parameterEdits() const;

    // Teardown: stop processing, disconnect, terminate and release the instance; then the module.
    void releaseInstance();
    void unload();

private:
    struct Module;
    struct Instance;

    std::int32_t runProcess (std::int32_t numSamples, bool withAudio, const AudioChannels* input,
                             AudioChannels* output, const std::vector<NoteEvent>& notes,
                             const std::vector<ParameterPoint>& changes,
                             const std::vector<LegacyMidiEvent>& legacyMidi);
    bool fail (std::string message);

    std::unique_ptr<Module> module;
    std::unique_ptr<Instance> instance;
    bool processing = false;
    double processSampleRate = 0.0;
    std::int32_t processMaxBlock = 0;
    std::int64_t samplePosition = 0;
    std::vector<OutputEvent> lastOutputEvents;
    std::vector<ParameterPoint> lastOutputChanges;
    std::string lastError;
};

} // namespace lyrebend::vst3
