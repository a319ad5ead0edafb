/*
 * Loads a VST3 bundle's Linux shared object, drives its factory, and builds one
 * processor/controller instance that tests query and run. load() enters the module and keeps the
 * factory interfaces; instantiate() creates and initialises the component, finds or makes its
 * controller, connects them and passes the component's state across; startProcessing() activates
 * buses and sets the processor up; process() and flushParameters() build one ProcessData per call
 * from the caller's buffers, notes and parameter points, and keep what came back.
 * releaseInstance() and unload() take these steps apart in reverse, so unload must run before the
 * module goes. The host objects the plug-in sees are local classes reference counted through
 * HostObject.
 */
#include "Vst3Client.h"
#include "HostObject.h"

#include "pluginterfaces/base/ibstream.h"
#include "pluginterfaces/base/ipluginbase.h"
#include "pluginterfaces/base/smartpointer.h"
#include "pluginterfaces/vst/ivstaudioprocessor.h"
#include "pluginterfaces/vst/ivstcomponent.h"
#include "pluginterfaces/vst/ivsteditcontroller.h"
#include "pluginterfaces/vst/ivstevents.h"
#include "pluginterfaces/vst/ivsthostapplication.h"
#include "pluginterfaces/vst/ivstmessage.h"
#include "pluginterfaces/vst/ivstmidicontrollers.h"
#include "pluginterfaces/vst/ivstparameterchanges.h"
#include "pluginterfaces/vst/ivstprocesscontext.h"
#include "pluginterfaces/vst/ivstunits.h"
#include "pluginterfaces/vst/vstspeaker.h"
#include "public.sdk/source/common/memorystream.h"

// The compatibility interface came with SDK 3.7.5: JUCE 8's SDK (3.7.12) has it, and defines its
// ID in vstinitiids.cpp; JUCE 7's (3.7.2) does not, and a host built on it cannot ask for it.
#if __has_include ("pluginterfaces/base/iplugincompatibility.h")
 #include "pluginterfaces/base/iplugincompatibility.h"
 #define LYREBEND_SDK_HAS_PLUGIN_COMPATIBILITY 1
#else
 #define LYREBEND_SDK_HAS_PLUGIN_COMPATIBILITY 0
#endif

#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <mutex>

namespace lyrebend::vst3
{

using namespace Steinberg;

// The client's own result codes must equal the SDK's, so SDK tresults can be returned as
// std::int32_t without mapping (setParameterValue passes the controller's answer straight through,
// for example).
static_assert (int (resultOk) == int (kResultOk) && int (resultFalse) == int (kResultFalse)
               && int (invalidArgument) == int (kInvalidArgument) && int (notImplemented) == int (kNotImplemented)
               && int (notInitialized) == int (kNotInitialized) && int (noInterface) == int (kNoInterface));

namespace
{

//==============================================================================
std::string fromUtf16 (const char16* text, std::size_t maxLength)
{
    // Converts at most maxLength UTF-16 units, stopping early at a zero unit, into UTF-8.
    std::string out;

    for (std::size_t i = 0; i < maxLength && text[i] != 0; ++i)
    {
        std::uint32_t c = static_cast<std::uint16_t> (text[i]);

        // A high surrogate is paired only when another unit fits inside maxLength; an unpaired one
        // goes through the three-byte branch as it stands.
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < maxLength)
        {
            const std::uint32_t low = static_cast<std::uint16_t> (text[i + 1]);

            if (low >= 0xDC00 && low < 0xE000)
            {
                // Example: 0xD83D followed by 0xDE00 gives 0x10000 + (0x3D << 10) + 0x200 =
                // 0x1F600, which the four-byte branch writes as F0 9F 98 80.
                c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
                // Skips the low surrogate just consumed.
                ++i;
            }
        }

        if (c < 0x80)
        {
            out += static_cast<char> (c);
        }
        else if (c < 0x800)
        {
            // Example: U+00E9 becomes 0xC0 | 3 = C3, then 0x80 | 0x29 = A9.
            out += static_cast<char> (0xC0 | (c >> 6));
            out += static_cast<char> (0x80 | (c & 0x3F));
        }
        else if (c < 0x10000)
        {
            out += static_cast<char> (0xE0 | (c >> 12));
            out += static_cast<char> (0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char> (0x80 | (c & 0x3F));
        }
        else
        {
            out += static_cast<char> (0xF0 | (c >> 18));
            out += static_cast<char> (0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char> (0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char> (0x80 | (c & 0x3F));
        }
    }

    return out;
}

// Array form for the SDK's fixed String128 fields, bounded by the array's length even when no
// terminator is present.
template <std::size_t N>
std::string fromUtf16 (const char16 (&text)[N]) { return fromUtf16 (text, N); }

// strnlen keeps the read inside the fixed char8 array when the plug-in filled it to the end
// without a terminator.
template <std::size_t N>
std::string fromAscii (const char8 (&text)[N]) { return std::string (text, strnlen (text, N)); }

// Copies a TUID's raw bytes into the client's ClassId, as many as ClassId holds.
ClassId toClassId (const TUID cid)
{
    ClassId out {};
    std::memcpy (out.data(), cid, out.size());
    return out;
}

// Any media type other than audio maps to the SDK's event type.
Vst::MediaType toSdk (MediaType type) { return type == MediaType::audio ? Vst::kAudio : Vst::kEvent; }
Vst::BusDirection toSdk (Direction dir) { return dir == Direction::input ? Vst::kInput : Vst::kOutput; }

//==============================================================================
class HostApplication final : public HostObject<Vst::IHostApplication>
{
public:
    // Fills all 128 units with zeros first, then widens each ASCII character, leaving out the
    // literal's terminator so the zeros end the name.
    tresult PLUGIN_API getName (Vst::String128 name) override
    {
        static constexpr char hostName[] = "Lyrebend VST3 test host";
        std::fill (name, name + 128, char16 (0));
        std::copy (std::begin (hostName), std::end (hostName) - 1, name);
        return kResultOk;
    }

    // Component and controller are connected directly, so no messages or attribute lists are needed.
    tresult PLUGIN_API createInstance (TUID, TUID, void** obj) override
    {
        *obj = nullptr;
        // Any plug-in that asks the host for a message or attribute list gets kResultFalse and a
        // null object.
        return kResultFalse;
    }
};

// Records the controller's edit calls and restart requests for tests to inspect; each instance
// owns one, set as the controller's handler.
class ComponentHandler final : public HostObject<Vst::IComponentHandler>
{
public:
    // Edits are recorded as 'b' (begin), 'p' (perform, with its value) and 'e' (end), in call
    // order; begin and end carry a value of 0.
    tresult PLUGIN_API beginEdit (Vst::ParamID id) override { return record ('b', id, 0.0); }
    tresult PLUGIN_API performEdit (Vst::ParamID id, Vst::ParamValue value) override { return record ('p', id, value); }
    tresult PLUGIN_API endEdit (Vst::ParamID id) override { return record ('e', id, 0.0); }

    // Returns a copy taken under the lock, so a test can read while the controller keeps calling.
    std::vector<ParameterEdit> edits() const
    {
        std::lock_guard<std::mutex> guard (editLock);
        return seen;
    }

    tresult PLUGIN_API restartComponent (int32 flags) override
    {
        // Flags accumulate by OR and are never cleared while the instance lives, so a test sees
        // every kind of restart asked for so far.
        restartFlags.fetch_or (flags);
        return kResultOk;
    }

    // The controller may call from its own message thread.
    std::atomic<int32> restartFlags { 0 };

private:
    tresult record (char kind, Vst::ParamID id, Vst::ParamValue value)
    {
        std::lock_guard<std::mutex> guard (editLock);
        seen.push_back ({ kind, id, value });
        return kResultOk;
    }

    // Mutable so the const edits() can lock it.
    mutable std::mutex editLock;
    std::vector<ParameterEdit> seen;
};

// A plain growable event list: the host fills it before process() for input, and the plug-in
// appends to the output one.
class EventList final : public HostObject<Vst::IEventList>
{
public:
    int32 PLUGIN_API getEventCount() override { return static_cast<int32> (events.size()); }

    tresult PLUGIN_API getEvent (int32 index, Vst::Event& e) override
    {
        // An index outside the list is answered with kInvalidArgument and leaves the event
        // untouched.
        if (index < 0 || index >= getEventCount())
            return kInvalidArgument;

        e = events[static_cast<std::size_t> (index)];
        return kResultOk;
    }

    tresult PLUGIN_API addEvent (Vst::Event& e) override
    {
        // Appended in call order without sorting; input order is set by runProcess's stable sort.
        events.push_back (e);
        return kResultOk;
    }

    std::vector<Vst::Event> events;
};

// One parameter's points for a single process call, kept in the order they were added.
class ParamValueQueue final : public HostObject<Vst::IParamValueQueue>
{
public:
    explicit ParamValueQueue (Vst::ParamID idIn) : id (idIn) {}

    Vst::ParamID PLUGIN_API getParameterId() override { return id; }
    int32 PLUGIN_API getPointCount() override { return static_cast<int32> (points.size()); }

    tresult PLUGIN_API getPoint (int32 index, int32& sampleOffset, Vst::ParamValue& value) override
    {
        // Out of range gives kResultFalse, and the outputs are not written.
        if (index < 0 || index >= getPointCount())
            return kResultFalse;

        sampleOffset = points[static_cast<std::size_t> (index)].first;
        value = points[static_cast<std::size_t> (index)].second;
        return kResultTrue;
    }

    tresult PLUGIN_API addPoint (int32 sampleOffset, Vst::ParamValue value, int32& index) override
    {
        // The new point's index is the count before it is appended, so points are numbered 0, 1, 2
        // in order of arrival, whatever their sample offsets.
        index = getPointCount();
        points.emplace_back (sampleOffset, value);
        return kResultTrue;
    }

    const Vst::ParamID id;
    std::vector<std::pair<int32, Vst::ParamValue>> points;
};

// Holds one queue per parameter ID, created on first use, and owns the queues through IPtr.
class ParameterChanges final : public HostObject<Vst::IParameterChanges>
{
public:
    int32 PLUGIN_API getParameterCount() override { return static_cast<int32> (queues.size()); }

    Vst::IParamValueQueue* PLUGIN_API getParameterData (int32 index) override
    {
        if (index < 0 || index >= getParameterCount())
            return nullptr;

        return queues[static_cast<std::size_t> (index)].get();
    }

    Vst::IParamValueQueue* PLUGIN_API addParameterData (const Vst::ParamID& id, int32& index) override
    {
        // A linear search returns the existing queue for an ID already present, so several points
        // for one parameter land in the same queue.
        for (std::size_t i = 0; i < queues.size(); ++i)
        {
            if (queues[i]->id == id)
            {
                index = static_cast<int32> (i);
                return queues[i].get();
            }
        }

        index = getParameterCount();
        // owned() adopts the new queue's starting count of 1, so the vector's IPtr is the only
        // reference.
        queues.push_back (owned (new ParamValueQueue (id)));
        return queues.back().get();
    }

    std::vector<IPtr<ParamValueQueue>> queues;
};

} // namespace

//==============================================================================
struct Vst3Client::Module
{
    using EntryFunction = bool (*) (void*);
    using ExitFunction = bool (*)();
    using FactoryFunction = IPluginFactory* (PLUGIN_API*) ();

    // The dlopen handle; zero until dlopen succeeds, and closed last by the destructor.
    void* handle = nullptr;
    // Set only after ModuleEntry returned true, so ModuleExit runs only to pair a successful
    // entry.
    bool entered = false;
    IPtr<IPluginFactory> factory;
    // Both are null when the factory lacks the newer interface; classInfos and unicodeClassInfos
    // then return nothing.
    IPtr<IPluginFactory2> factory2;
    IPtr<IPluginFactory3> factory3;
    // The host context handed to IPluginFactory3 and to every initialize call; it is host code, so
    // it may outlive the dlclose in the destructor.
    IPtr<HostApplication> host = owned (new HostApplication());

    ~Module()
    {
        // Every interface from the module goes before ModuleExit, the module goes last.
        factory3 = nullptr;
        factory2 = nullptr;
        factory = nullptr;

        // A Module dropped part way through load() also runs this, so a failed load still exits
        // and closes what it opened.
        if (entered)
            if (auto exitFunction = reinterpret_cast<ExitFunction> (dlsym (handle, "ModuleExit")))
                exitFunction();

        if (handle != nullptr)
            dlclose (handle);
    }
};

// One component with its processor and controller views, the connection points, and the flags that
// tell releaseInstance which steps to undo.
struct Vst3Client::Instance
{
    IPtr<Vst::IComponent> component;
    IPtr<Vst::IAudioProcessor> processor;
    // May be the same object as component when the plug-in implements both; controllerInitialised
    // then stays false so terminate is called once.
    IPtr<Vst::IEditController> controller;
    IPtr<Vst::IConnectionPoint> componentConnection, controllerConnection;
    IPtr<ComponentHandler> handler = owned (new ComponentHandler());
    // Each flag is set only after its step succeeded, so teardown undoes exactly the steps that
    // happened.
    bool componentInitialised = false, controllerInitialised = false, connected = false;
    ClassId controllerCid {};
};

//==============================================================================
Vst3Client::Vst3Client() = default;

Vst3Client::~Vst3Client()
{
    // Releases the instance before the module so no plug-in object outlives its code.
    unload();
}

// Always returns false so callers can write return fail(...).
bool Vst3Client::fail (std::string message)
{
    lastError = std::move (message);
    return false;
}

bool Vst3Client::load (const std::string& bundlePath)
{
    // Any previous module and instance go first; a failed load therefore leaves nothing loaded.
    unload();

    namespace fs = std::filesystem;
    const fs::path bundle (bundlePath);

   #if defined(__x86_64__)
    const char* architecture = "x86_64-linux";
   #elif defined(__aarch64__)
    const char* architecture = "aarch64-linux";
   #elif defined(__i386__)
    const char* architecture = "i386-linux";
   #else
    #error "Unknown architecture for the VST3 bundle layout"
   #endif

    // Example: "/plugins/Foo.vst3" on x86-64 becomes
    // /plugins/Foo.vst3/Contents/x86_64-linux/Foo.so.
    const auto binary = bundle / "Contents" / architecture / (bundle.stem().string() + ".so");

    if (! fs::is_regular_file (binary))
        return fail ("no plug-in binary at " + binary.string());

    auto newModule = std::make_unique<Module>();
    // RTLD_NOW makes unresolved symbols fail here, not later inside a plug-in call; RTLD_LOCAL
    // keeps the module's symbols out of the global namespace.
    newModule->handle = dlopen (binary.c_str(), RTLD_NOW | RTLD_LOCAL);

    if (newModule->handle == nullptr)
        return fail (std::string ("dlopen failed: ") + dlerror());

    auto entry = reinterpret_cast<Module::EntryFunction> (dlsym (newModule->handle, "ModuleEntry"));

    if (entry == nullptr)
        return fail ("the module exports no ModuleEntry");

    // entered stays false here, so the Module's destructor closes the handle without calling
    // ModuleExit.
    if (! entry (newModule->handle))
        return fail ("ModuleEntry returned false");

    newModule->entered = true;

    auto getFactory = reinterpret_cast<Module::FactoryFunction> (dlsym (newModule->handle, "GetPluginFactory"));

    if (getFactory == nullptr)
        return fail ("the module exports no GetPluginFactory");

    // owned() adopts the factory's returned reference without adding another.
    newModule->factory = owned (getFactory());

    if (newModule->factory == nullptr)
        return fail ("GetPluginFactory returned null");

    // Each FUnknownPtr asks the factory through queryInterface and stays null when that interface
    // is not offered.
    newModule->factory2 = FUnknownPtr<IPluginFactory2> (newModule->factory);
    newModule->factory3 = FUnknownPtr<IPluginFactory3> (newModule->factory);

    // Only IPluginFactory3 has setHostContext; older factories never see the host application.
    if (newModule->factory3 != nullptr)
        newModule->factory3->setHostContext (newModule->host);

    // The module is published only after every step succeeded.
    module = std::move (newModule);
    return true;
}

bool Vst3Client::isLoaded() const noexcept
{
    return module != nullptr;
}

void Vst3Client::unload()
{
    // The instance must go before the module whose code it runs.
    releaseInstance();
    module.reset();
}

//==============================================================================
FactoryInfo Vst3Client::factoryInfo() const
{
    if (module == nullptr)
        return {};

    PFactoryInfo info {};

    // An empty FactoryInfo stands for both no module and a factory that refused.
    if (module->factory->getFactoryInfo (&info) != kResultOk)
        return {};

    return { fromAscii (info.vendor), fromAscii (info.url), fromAscii (info.email), info.flags };
}

std::vector<ClassInfo> Vst3Client::classInfos() const
{
    std::vector<ClassInfo> out;

    if (module == nullptr || module->factory2 == nullptr)
        return out;

    // Indices whose getClassInfo2 fails are skipped, so the result may hold fewer entries than
    // countClasses.
    for (int32 i = 0; i < module->factory2->countClasses(); ++i)
    {
        PClassInfo2 info {};

        if (module->factory2->getClassInfo2 (i, &info) != kResultOk)
            continue;

        out.push_back ({ toClassId (info.cid), info.cardinality, fromAscii (info.category), fromAscii (info.name),
                         info.classFlags, fromAscii (info.subCategories), fromAscii (info.vendor),
                         fromAscii (info.version), fromAscii (info.sdkVersion) });
    }

    return out;
}

std::vector<ClassInfo> Vst3Client::unicodeClassInfos() const
{
    std::vector<ClassInfo> out;

    if (module == nullptr || module->factory3 == nullptr)
        return out;

    for (int32 i = 0; i < module->factory3->countClasses(); ++i)
    {
        PClassInfoW info {};

        if (module->factory3->getClassInfoUnicode (i, &info) != kResultOk)
            continue;

        // Only the category and sub-categories stay ASCII in PClassInfoW; the other strings are
        // UTF-16 and converted.
        out.push_back ({ toClassId (info.cid), info.cardinality, fromAscii (info.category), fromUtf16 (info.name),
                         info.classFlags, fromAscii (info.subCategories), fromUtf16 (info.vendor),
                         fromUtf16 (info.version), fromUtf16 (info.sdkVersion) });
    }

    return out;
}

bool Vst3Client::compatibilityJson (const ClassId& cid, std::string& json)
{
    // json is empty after any failure.
    json.clear();

    if (module == nullptr)
        return fail ("no module loaded");

   #if LYREBEND_SDK_HAS_PLUGIN_COMPATIBILITY
    IPluginCompatibility* compatibility = nullptr;

    if (module->factory->createInstance (reinterpret_cast<FIDString> (cid.data()),
                                         reinterpret_cast<FIDString> (IPluginCompatibility::iid.toTUID()),
                                         reinterpret_cast<void**> (&compatibility)) != kResultOk
        || compatibility == nullptr)
        return fail ("the class offers no IPluginCompatibility");

    // Adopts the reference createInstance returned, releasing the object on every return path
    // below.
    const auto holder = owned (compatibility);
    const auto stream = owned (new MemoryStream());

    if (compatibility->getCompatibilityJSON (stream) != kResultOk)
        return fail ("getCompatibilityJSON failed");

    // A null buffer is replaced by an empty literal before assigning.
    json.assign (stream->getData() != nullptr ? stream->getData() : "", static_cast<std::size_t> (stream->getSize()));
    return true;
   #else
    (void) cid;
    return fail ("this client's VST3 SDK has no IPluginCompatibility");
   #endif
}

//==============================================================================
bool Vst3Client::instantiate()
{
    // Takes the first class whose category is the audio effect class, relying on classInfos, so a
    // factory without IPluginFactory2 always fails here.
    for (const auto& info : classInfos())
        if (info.category == kVstAudioEffectClass)
            return instantiate (info.cid);

    return fail ("the factory has no \"" + std::string (kVstAudioEffectClass) + "\"");
}

bool Vst3Client::instantiate (const ClassId& componentCid)
{
    // Any earlier instance is torn down first; only one exists at a time.
    releaseInstance();

    if (module == nullptr)
        return fail ("no module loaded");

    auto newInstance = std::make_unique<Instance>();
    auto& factory = *module->factory;

    {
        Vst::IComponent* component = nullptr;

        if (factory.createInstance (reinterpret_cast<FIDString> (componentCid.data()),
                                    reinterpret_cast<FIDString> (Vst::IComponent::iid.toTUID()),
                                    reinterpret_cast<void**> (&component)) != kResultOk
            || component == nullptr)
            return fail ("createInstance gave no IComponent");

        // Until the move below, a failure only drops newInstance, releasing the uninitialised
        // component without terminate.
        newInstance->component = owned (component);
    }

    // From here on a failure tears the partial instance down in order.
    instance = std::move (newInstance);
    auto& inst = *instance;

    // The component is initialised with the module's host application object.
    if (inst.component->initialize (module->host) != kResultOk)
    {
        releaseInstance();
        return fail ("IComponent::initialize failed");
    }

    inst.componentInitialised = true;
    // The processor is a second view of the component, not a separate object.
    inst.processor = FUnknownPtr<Vst::IAudioProcessor> (inst.component);

    if (inst.processor == nullptr)
    {
        releaseInstance();
        return fail ("the component is no IAudioProcessor");
    }

    TUID controllerTuid {};

    if (inst.component->getControllerClassId (controllerTuid) != kResultOk)
    {
        releaseInstance();
        return fail ("getControllerClassId failed");
    }

    inst.controllerCid = toClassId (controllerTuid);

    // A single-component plug-in may implement the controller itself; otherwise the factory makes it.
    inst.controller = FUnknownPtr<Vst::IEditController> (inst.component);

    if (inst.controller == nullptr)
    {
        Vst::IEditController* controller = nullptr;

        if (factory.createInstance (reinterpret_cast<FIDString> (controllerTuid),
                                    reinterpret_cast<FIDString> (Vst::IEditController::iid.toTUID()),
                                    reinterpret_cast<void**> (&controller)) != kResultOk
            || controller == nullptr)
        {
            releaseInstance();
            return fail ("createInstance gave no IEditController for the component's controller class");
        }

        inst.controller = owned (controller);

        // Only a controller made by the factory is initialised here; one shared with the component
        // was already initialised through it.
        if (inst.controller->initialize (module->host) != kResultOk)
        {
            releaseInstance();
            return fail ("IEditController::initialize failed");
        }

        inst.controllerInitialised = true;
    }

    inst.componentConnection = FUnknownPtr<Vst::IConnectionPoint> (inst.component);
    inst.controllerConnection = FUnknownPtr<Vst::IConnectionPoint> (inst.controller);

    // Connecting needs both points, and an object that is both component and controller is not
    // connected to itself.
    if (inst.componentConnection != nullptr && inst.controllerConnection != nullptr
        && inst.componentConnection.get() != inst.controllerConnection.get())
    {
        // Each side is told of the other, and connected records it so releaseInstance disconnects
        // both.
        inst.componentConnection->connect (inst.controllerConnection);
        inst.controllerConnection->connect (inst.componentConnection);
        inst.connected = true;
    }

    inst.controller->setComponentHandler (inst.handler);

    // Hosts hand the controller the component's initial state.
    std::vector<std::uint8_t> state;

    // When the component refuses getState, the controller gets no initial state and instantiate
    // still succeeds.
    if (getState (state) == kResultOk)
    {
        const auto stream = owned (new MemoryStream (state.data(), static_cast<TSize> (state.size())));
        inst.controller->setComponentState (stream);
    }

    return true;
}

bool Vst3Client::isInstantiated() const noexcept
{
    return instance != nullptr;
}

ClassId Vst3Client::controllerClassId() const
{
    return instance != nullptr ? instance->controllerCid : ClassId {};
}

// The pointer is not owned by the caller and stays valid only until releaseInstance or unload.
Vst::IEditController* Vst3Client::editController() const noexcept
{
    return instance != nullptr ? instance->controller.get() : nullptr;
}

void Vst3Client::releaseInstance()
{
    if (instance == nullptr)
        return;

    // Processing is stopped before anything is disconnected or terminated.
    stopProcessing();

    auto& inst = *instance;

    // The handler is detached first so the controller cannot call it while being taken down.
    if (inst.controller != nullptr)
        inst.controller->setComponentHandler (nullptr);

    if (inst.connected)
    {
        inst.componentConnection->disconnect (inst.controllerConnection);
        inst.controllerConnection->disconnect (inst.componentConnection);
    }

    inst.componentConnection = nullptr;
    inst.controllerConnection = nullptr;

    // Controller before component, the reverse of how they were initialised.
    if (inst.controllerInitialised)
        inst.controller->terminate();

    if (inst.componentInitialised)
        inst.component->terminate();

    // The processor view is released first and the component last, as it may be the object behind
    // all three.
    inst.processor = nullptr;
    inst.controller = nullptr;
    inst.component = nullptr;
    instance.reset();
}

//==============================================================================
std::int32_t Vst3Client::busCount (MediaType type, Direction dir) const
{
    // Without an instance the count is 0, which keeps buses() from touching instance at all.
    return instance != nullptr ? instance->component->getBusCount (toSdk (type), toSdk (dir)) : 0;
}

std::vector<BusInfo> Vst3Client::buses (MediaType type, Direction dir) const
{
    std::vector<BusInfo> out;

    for (int32 i = 0; i < busCount (type, dir); ++i)
    {
        Vst::BusInfo info {};

        // A bus whose info cannot be read is skipped, so positions in the result may differ from
        // SDK bus indices.
        if (instance->component->getBusInfo (toSdk (type), toSdk (dir), i, info) != kResultOk)
            continue;

        out.push_back ({ fromUtf16 (info.name), info.channelCount, info.busType, info.flags });
    }

    return out;
}

std::vector<ParameterInfo> Vst3Client::parameters() const
{
    std::vector<ParameterInfo> out;

    if (instance == nullptr)
        return out;

    auto& controller = *instance->controller;
    const auto count = controller.getParameterCount();
    // A negative count from the plug-in reserves nothing and the loop below does not run.
    out.reserve (static_cast<std::size_t> (std::max (count, int32 (0))));

    for (int32 i = 0; i < count; ++i)
    {
        Vst::ParameterInfo info {};

        if (controller.getParameterInfo (i, info) != kResultOk)
            continue;

        out.push_back ({ info.id, fromUtf16 (info.title), fromUtf16 (info.shortTitle), fromUtf16 (info.units),
                         info.stepCount, info.defaultNormalizedValue, info.unitId, info.flags });
    }

    return out;
}

double Vst3Client::parameterValue (std::uint32_t id) const
{
    return instance != nullptr ? instance->controller->getParamNormalized (id) : 0.0;
}

std::int32_t Vst3Client::setParameterValue (std::uint32_t id, double normalised)
{
    // notInitialized without an instance; otherwise the controller's own result.
    return instance != nullptr ? instance->controller->setParamNormalized (id, normalised) : notInitialized;
}

std::vector<UnitInfo> Vst3Client::units() const
{
    std::vector<UnitInfo> out;

    if (instance == nullptr)
        return out;

    // IUnitInfo is optional; a controller without it yields no units and no program lists.
    FUnknownPtr<Vst::IUnitInfo> unitInfo (instance->controller);

    if (unitInfo == nullptr)
        return out;

    for (int32 i = 0; i < unitInfo->getUnitCount(); ++i)
    {
        Vst::UnitInfo info {};

        if (unitInfo->getUnitInfo (i, info) == kResultOk)
            out.push_back ({ info.id, info.parentUnitId, fromUtf16 (info.name), info.programListId });
    }

    return out;
}

std::vector<ProgramList> Vst3Client::programLists() const
{
    std::vector<ProgramList> out;

    if (instance == nullptr)
        return out;

    FUnknownPtr<Vst::IUnitInfo> unitInfo (instance->controller);

    if (unitInfo == nullptr)
        return out;

    for (int32 i = 0; i < unitInfo->getProgramListCount(); ++i)
    {
        Vst::ProgramListInfo info {};

        if (unitInfo->getProgramListInfo (i, info) != kResultOk)
            continue;

        // programCount is kept as the list reports it, while programNames gets one entry per
        // counted program.
        ProgramList list { info.id, fromUtf16 (info.name), info.programCount, {} };

        for (int32 p = 0; p < info.programCount; ++p)
        {
            Vst::String128 name {};

            // A program the list counts but cannot name shows as "<failed>" so a test sees it.
            list.programNames.push_back (unitInfo->getProgramName (info.id, p, name) == kResultOk
                                             ? fromUtf16 (name) : std::string ("<failed>"));
        }

        out.push_back (std::move (list));
    }

    return out;
}

std::optional<std::uint32_t> Vst3Client::midiControllerParameter (std::int16_t channel, std::int16_t controller) const
{
    if (instance == nullptr)
        return std::nullopt;

    FUnknownPtr<Vst::IMidiMapping> mapping (instance->controller);
    Vst::ParamID id = Vst::kNoParamId;

    // Only event bus 0 is asked; any answer other than kResultTrue, or a kNoParamId answer, means
    // no mapping.
    if (mapping == nullptr || mapping->getMidiControllerAssignment (0, channel, controller, id) != kResultTrue
        || id == Vst::kNoParamId)
        return std::nullopt;

    return id;
}

//==============================================================================
std::int32_t Vst3Client::getState (std::vector<std::uint8_t>& out) const
{
    out.clear();

    if (instance == nullptr)
        return kNotInitialized;

    // Whatever bytes the component wrote are kept even when it reports failure, and its result is
    // returned unchanged.
    const auto stream = owned (new MemoryStream());
    const auto result = instance->component->getState (stream);

    if (stream->getData() != nullptr)
        out.assign (stream->getData(), stream->getData() + stream->getSize());

    return result;
}

std::int32_t Vst3Client::setState (const std::vector<std::uint8_t>& in)
{
    if (instance == nullptr)
        return kNotInitialized;

    // Copying lets the const input be handed to MemoryStream without being written.
    auto copy = in;   // MemoryStream wants writable memory
    const auto stream = owned (new MemoryStream (copy.data(), static_cast<TSize> (copy.size())));
    const auto result = instance->component->setState (stream);

    // As hosts do: the controller then reads the same bytes. JUCE answers kNotImplemented by design.
    stream->seek (0, IBStream::kIBSeekSet, nullptr);
    // The controller's answer is ignored; only the component's result is returned.
    instance->controller->setComponentState (stream);

    return result;
}

//==============================================================================
bool Vst3Client::startProcessing (double sampleRate, std::int32_t maxBlockSize)
{
    if (instance == nullptr)
        return fail ("no instance");

    // Starting again while running stops first, so activation and setup repeat in order.
    if (processing)
        stopProcessing();

    auto& inst = *instance;

    // Every audio and event bus in both directions is activated, not only the main ones.
    for (auto type : { MediaType::audio, MediaType::event })
        for (auto dir : { Direction::input, Direction::output })
            for (int32 i = 0; i < busCount (type, dir); ++i)
                inst.component->activateBus (toSdk (type), toSdk (dir), i, true);

    // Ask for what each bus reports: mono or stereo by its channel count, else its current arrangement.
    auto arrangementsFor = [this, &inst] (Direction dir)
    {
        std::vector<Vst::SpeakerArrangement> arrangements;
        const auto busList = buses (MediaType::audio, dir);

        for (std::size_t i = 0; i < busList.size(); ++i)
        {
            // If getBusArrangement fails, kEmpty is the fallback for buses that are neither mono
            // nor stereo.
            Vst::SpeakerArrangement arrangement = Vst::SpeakerArr::kEmpty;
            inst.processor->getBusArrangement (toSdk (dir), static_cast<int32> (i), arrangement);

            if (busList[i].channelCount == 1)
                arrangement = Vst::SpeakerArr::kMono;
            else if (busList[i].channelCount == 2)
                arrangement = Vst::SpeakerArr::kStereo;

            arrangements.push_back (arrangement);
        }

        return arrangements;
    };

    auto inputs = arrangementsFor (Direction::input);
    auto outputs = arrangementsFor (Direction::output);

    if (inst.processor->setBusArrangements (inputs.data(), static_cast<int32> (inputs.size()),
                                            outputs.data(), static_cast<int32> (outputs.size())) != kResultTrue)
        return fail ("setBusArrangements refused the buses' own channel counts");

    // Only 32-bit processing is used here and in runProcess.
    if (inst.processor->canProcessSampleSize (Vst::kSample32) != kResultTrue)
        return fail ("canProcessSampleSize refused 32-bit");

    Vst::ProcessSetup setup { Vst::kRealtime, Vst::kSample32, maxBlockSize, sampleRate };

    if (inst.processor->setupProcessing (setup) != kResultOk)
        return fail ("setupProcessing failed");

    if (inst.component->setActive (true) != kResultOk)
        return fail ("setActive (true) failed");

    // Some plug-ins answer kNotImplemented here; the SDK allows it.
    const auto processingResult = inst.processor->setProcessing (true);

    // If setProcessing fails, the component is deactivated again; earlier failures leave
    // processing false but the buses still active.
    if (processingResult != kResultOk && processingResult != kNotImplemented)
    {
        inst.component->setActive (false);
        return fail ("setProcessing (true) failed");
    }

    processing = true;
    processSampleRate = sampleRate;
    processMaxBlock = maxBlockSize;
    // Project time restarts at sample 0 on each start.
    samplePosition = 0;
    return true;
}

void Vst3Client::stopProcessing()
{
    if (! processing || instance == nullptr)
        return;

    instance->processor->setProcessing (false);
    instance->component->setActive (false);
    processing = false;
}

std::int32_t Vst3Client::process (const AudioChannels& input, AudioChannels& output, std::int32_t numSamples,
                                  const std::vector<NoteEvent>& notes, const std::vector<ParameterPoint>& changes,
                                  const std::vector<LegacyMidiEvent>& legacyMidi)
{
    // Both pointers are non-null here, as runProcess dereferences them whenever withAudio is true.
    return runProcess (numSamples, true, &input, &output, notes, changes, legacyMidi);
}

std::int32_t Vst3Client::flushParameters (const std::vector<ParameterPoint>& changes)
{
    // A zero-sample call with no audio buses, events or notes: the plug-in sees only the parameter
    // points.
    return runProcess (0, false, nullptr, nullptr, {}, changes, {});
}

std::int32_t Vst3Client::runProcess (std::int32_t numSamples, bool withAudio, const AudioChannels* input,
                                     AudioChannels* output, const std::vector<NoteEvent>& notes,
                                     const std::vector<ParameterPoint>& changes,
                                     const std::vector<LegacyMidiEvent>& legacyMidi)
{
    // Outputs from the previous call are cleared even when this call is rejected below.
    lastOutputEvents.clear();
    lastOutputChanges.clear();

    if (! processing)
        return kNotInitialized;

    // Blocks may be 0 samples up to the maxBlockSize given to startProcessing.
    if (numSamples < 0 || numSamples > processMaxBlock)
        return kInvalidArgument;

    // Buses past the main one get scratch buffers: silent inputs, discarded outputs.
    const auto inputBuses = withAudio ? buses (MediaType::audio, Direction::input) : std::vector<BusInfo> {};
    const auto outputBuses = withAudio ? buses (MediaType::audio, Direction::output) : std::vector<BusInfo> {};

    auto channelsFit = [numSamples] (const AudioChannels& channels, const std::vector<BusInfo>& busList)
    {
        // With no bus in that direction the caller must pass no channels at all.
        if (busList.empty())
            return channels.empty();

        // Only the main bus is checked. Example: a stereo main bus and 512 samples need exactly
        // two channels, each at least 512 floats long.
        return channels.size() == static_cast<std::size_t> (busList.front().channelCount)
            && std::all_of (channels.begin(), channels.end(),
                            [numSamples] (const auto& c) { return c.size() >= static_cast<std::size_t> (numSamples); });
    };

    if (withAudio && (! channelsFit (*input, inputBuses) || ! channelsFit (*output, outputBuses)))
        return kInvalidArgument;

    std::vector<std::vector<float>> scratch;
    std::vector<std::vector<float*>> pointers;
    std::vector<Vst::AudioBusBuffers> inputBuffers (inputBuses.size()), outputBuffers (outputBuses.size());

    auto wire = [&] (std::vector<Vst::AudioBusBuffers>& buffers, const std::vector<BusInfo>& busList, AudioChannels* main)
    {
        for (std::size_t b = 0; b < busList.size(); ++b)
        {
            std::vector<float*> channelPointers;

            // Bus 0 points into the caller's channels (the input copy for inputs); each later bus
            // channel gets a zero-filled scratch vector of numSamples floats.
            for (int32 c = 0; c < busList[b].channelCount; ++c)
            {
                if (b == 0)
                {
                    channelPointers.push_back ((*main)[static_cast<std::size_t> (c)].data());
                }
                else
                {
                    scratch.emplace_back (static_cast<std::size_t> (numSamples), 0.0f);
                    channelPointers.push_back (scratch.back().data());
                }
            }

            // Each bus's channelBuffers32 points into the pointer vector just pushed.
            pointers.push_back (std::move (channelPointers));
            buffers[b].numChannels = busList[b].channelCount;
            buffers[b].silenceFlags = 0;
            buffers[b].channelBuffers32 = pointers.back().data();
        }
    };

    // The reserve covers one entry per bus in both directions, so pointers never reallocates while
    // wiring.
    pointers.reserve (inputBuses.size() + outputBuses.size());

    // The plug-in reads inputs through non-const pointers; it must not write them, and the copy keeps the caller's intact.
    AudioChannels inputCopy = withAudio ? *input : AudioChannels {};

    if (withAudio)
    {
        wire (inputBuffers, inputBuses, &inputCopy);
        wire (outputBuffers, outputBuses, output);
    }

    const auto inputEvents = owned (new EventList());
    const auto outputEvents = owned (new EventList());

    for (const auto& note : notes)
    {
        Vst::Event e {};
        e.busIndex = 0;
        e.sampleOffset = note.sampleOffset;
        e.flags = Vst::Event::kIsLive;

        if (note.isNoteOn)
        {
            e.type = Vst::Event::kNoteOnEvent;
            // Tuning and length are 0; velocity, channel, pitch and note ID come from the caller.
            e.noteOn = { note.channel, note.pitch, 0.0f, note.velocity, 0, note.noteId };
        }
        else
        {
            e.type = Vst::Event::kNoteOffEvent;
            e.noteOff = { note.channel, note.pitch, note.velocity, note.noteId, 0.0f };
        }

        inputEvents->events.push_back (e);
    }

    for (const auto& midi : legacyMidi)
    {
        Vst::Event e {};
        e.busIndex = 0;
        e.sampleOffset = midi.sampleOffset;
        e.flags = Vst::Event::kIsLive;
        // Legacy MIDI is sent as kLegacyMIDICCOutEvent events carrying the controller number,
        // channel and both values.
        e.type = Vst::Event::kLegacyMIDICCOutEvent;
        e.midiCCOut = { midi.controlNumber, midi.channel, midi.value, midi.value2 };
        inputEvents->events.push_back (e);
    }

    // Hosts hand events over in time order.
    std::stable_sort (inputEvents->events.begin(), inputEvents->events.end(),
                      [] (const Vst::Event& a, const Vst::Event& b) { return a.sampleOffset < b.sampleOffset; });

    const auto inputChanges = owned (new ParameterChanges());
    const auto outputChanges = owned (new ParameterChanges());

    for (const auto& change : changes)
    {
        int32 queueIndex = 0, pointIndex = 0;
        // Points for an ID already seen join its queue; within a queue they keep the caller's
        // order, not sorted by offset.
        inputChanges->addParameterData (change.id, queueIndex)->addPoint (change.sampleOffset, change.value, pointIndex);
    }

    Vst::ProcessContext context {};
    context.sampleRate = processSampleRate;
    context.projectTimeSamples = samplePosition;
    context.continousTimeSamples = samplePosition;
    // A fixed 120 BPM in 4/4 is reported on every call, with tempo, time signature and continuous
    // time flagged valid.
    context.tempo = 120.0;
    context.timeSigNumerator = 4;
    context.timeSigDenominator = 4;
    context.state = Vst::ProcessContext::kTempoValid | Vst::ProcessContext::kTimeSigValid
                  | Vst::ProcessContext::kContTimeValid;

    Vst::ProcessData data;
    data.processMode = Vst::kRealtime;
    data.symbolicSampleSize = Vst::kSample32;
    data.numSamples = numSamples;
    data.numInputs = static_cast<int32> (inputBuffers.size());
    data.numOutputs = static_cast<int32> (outputBuffers.size());
    // Null pointers, not empty arrays, are passed when a direction has no buses, as in
    // flushParameters.
    data.inputs = inputBuffers.empty() ? nullptr : inputBuffers.data();
    data.outputs = outputBuffers.empty() ? nullptr : outputBuffers.data();
    data.inputParameterChanges = inputChanges;
    data.outputParameterChanges = outputChanges;
    data.inputEvents = inputEvents;
    data.outputEvents = outputEvents;
    data.processContext = &context;

    const auto result = instance->processor->process (data);
    // Time advances by each block. Example: after two 512-sample blocks the third sees
    // projectTimeSamples 1024; a flush adds 0.
    samplePosition += numSamples;

    for (const auto& e : outputEvents->events)
    {
        // Events other than note-on and note-off keep only their type and offset, with zero
        // channel, pitch and velocity.
        OutputEvent out { e.type, e.sampleOffset, 0, 0, 0.0f };

        if (e.type == Vst::Event::kNoteOnEvent)
            out = { e.type, e.sampleOffset, e.noteOn.channel, e.noteOn.pitch, e.noteOn.velocity };
        else if (e.type == Vst::Event::kNoteOffEvent)
            out = { e.type, e.sampleOffset, e.noteOff.channel, e.noteOff.pitch, e.noteOff.velocity };

        lastOutputEvents.push_back (out);
    }

    // Output points are flattened queue by queue, each keeping its parameter ID, offset and value.
    for (const auto& queue : outputChanges->queues)
        for (const auto& [offset, value] : queue->points)
            lastOutputChanges.push_back ({ queue->id, offset, value });

    return result;
}

std::int32_t Vst3Client::restartFlagsSeen() const
{
    // 0 without an instance; a new instance brings a new handler whose flags start at 0.
    return instance != nullptr ? instance->handler->restartFlags.load() : 0;
}

std::vector<ParameterEdit> Vst3Client::parameterEdits() const
{
    return instance != nullptr ? instance->handler->edits() : std::vector<ParameterEdit> {};
}

std::uint32_t Vst3Client::latencySamples() const
{
    // The processor is checked too, though instantiate fails whenever it is null.
    return instance != nullptr && instance->processor != nullptr ? instance->processor->getLatencySamples() : 0;
}

} // namespace lyrebend::vst3
