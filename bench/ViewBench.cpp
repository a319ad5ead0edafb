// What a redraw of the reference instrument's view costs the message thread, per frame: the view
// drawn into an 800 x 600 bitmap whole, and for the areas its refresh marks (the meter; a key and
// the meter, as a note starts), and the editor's view component painting the window, whole and for
// the meter's area, as JUCE asks it to. The view refreshes at most 30 times a second, so 33 ms is
// the frame's budget; the figures are for frames with notes sounding and the meter up.
//
// This thread is JUCE's message thread (the platform's main thread): the instrument comes from its
// module, through the registry, with the module connected to this process's main queue.
#include "fixtures/FakeInstrument.h"
#include "bridge/AUBridgeImpl.h"
#include "plugin/PluginEditor.h"

#include "ComponentModules.h"
#include "ReferenceInstrument.h"
#include "ReferenceView.h"

#include <benchmark/benchmark.h>

#include <cstdlib>

namespace
{
namespace reference = lyrebend::reference;

// A bridge with the reference instrument playing a chord, and an editor showing it.
struct Rig
{
    Rig()
    {
        const auto search = platform::ComponentModules::search ({ LYREBEND_AUDIO_COMPONENTS_DIR }, &platform::componentModuleHost());
        for (const auto& c : search.components)
            if (c.description.componentSubType == reference::componentDescription().componentSubType)
                AUAudioUnit::registerSubclass (c.factory, lyrebend::instrumentComponentDescription(), c.name, c.version);

        if (! bridge.initialize (48000.0, 512) || ! lyrebend::test::waitForReady (bridge))
            std::abort();

        juce::AudioBuffer<float> buffer (2, 512);
        juce::MidiBuffer chord, out;
        for (int note : { 48, 55, 60, 64, 67, 72 })
            chord.addEvent (juce::MidiMessage::noteOn (1, note, (juce::uint8) 100), 0);
        bridge.processBlock (buffer, chord, out);
        for (int i = 0; i < 8; ++i)
        {
            juce::MidiBuffer none;
            bridge.processBlock (buffer, none, out);
        }

        processor = std::make_unique<LyrebendVST3AudioProcessor>();
        editor = std::make_unique<LyrebendVST3AudioProcessorEditor> (*processor, bridge);
        auto& component = *editor->getViewComponent();
        component.timerCallback();   // obtains the container
        auto* container = static_cast<NSView*> (component.getAUView());
        if (container == nullptr || container->subviews().empty())
            std::abort();
        view = std::static_pointer_cast<reference::ReferenceView> (container->subviews()[0]);
    }

    ~Rig()
    {
        editor.reset();
        processor.reset();
        bridge.cleanup();
        AUAudioUnit::unregisterSubclass (lyrebend::instrumentComponentDescription());
        platform::waitForPendingInstantiations();
    }

    // Made on first use; gone before JUCE is (see main).
    static std::unique_ptr<Rig>& instance()
    {
        static std::unique_ptr<Rig> rig;
        return rig;
    }

    static Rig& shared()
    {
        if (instance() == nullptr)
            instance() = std::make_unique<Rig>();
        return *instance();
    }

    AUBridge bridge;
    std::unique_ptr<LyrebendVST3AudioProcessor> processor;
    std::unique_ptr<LyrebendVST3AudioProcessorEditor> editor;
    std::shared_ptr<reference::ReferenceView> view;
};

void setFrameCounter (benchmark::State& state)
{
    state.counters["frames/s"] = benchmark::Counter (double (state.iterations()), benchmark::Counter::kIsRate);
}

// The view alone, through the platform's drawing, into a bitmap of its size.
void viewRedraw (benchmark::State& state, NSRect (*area) (const reference::ReferenceView::Layout&))
{
    auto& rig = Rig::shared();
    auto* context = CGBitmapContextCreate (nullptr, 800, 600, 8, 0, CGColorSpaceCreateDeviceRGB(),
                                           kCGImageAlphaPremultipliedFirst | kCGBitmapByteOrder32Little);
    auto graphics = NSGraphicsContext::graphicsContextWithCGContext (context, false);
    const auto rect = area (rig.view->layout());

    for (auto _ : state)
    {
        rig.view->displayRectIgnoringOpacity (rect, graphics);
        benchmark::DoNotOptimize (CGBitmapContextGetData (context));
    }

    setFrameCounter (state);
    graphics = nullptr;
    CGContextRelease (context);
}

void BM_ViewWhole (benchmark::State& state)       { viewRedraw (state, [] (const auto& l) { return NSMakeRect (0, 0, 800, 600); }); }
void BM_ViewMeter (benchmark::State& state)       { viewRedraw (state, [] (const auto& l) { return l.meter; }); }
void BM_ViewKeyAndMeter (benchmark::State& state) { viewRedraw (state, [] (const auto& l) { return NSUnionRect (l.keyRect (61), l.meter); }); }

// The editor's view component painting its window, as JUCE asks it to: all of it, or the meter.
void componentPaint (benchmark::State& state, bool meterOnly)
{
    auto& rig = Rig::shared();
    auto& component = *rig.editor->getViewComponent();
    juce::Image window (juce::Image::RGB, 800, 600, true, juce::SoftwareImageType());
    const auto meter = rig.view->layout().meter;
    const juce::Rectangle<int> meterArea ((int) meter.origin.x, (int) meter.origin.y, (int) meter.size.width, (int) meter.size.height);

    for (auto _ : state)
    {
        juce::Graphics g (window);
        if (meterOnly)
            g.reduceClipRegion (meterArea);
        component.paintEntireComponent (g, false);
    }

    setFrameCounter (state);
}

void BM_ComponentWhole (benchmark::State& state) { componentPaint (state, false); }
void BM_ComponentMeter (benchmark::State& state) { componentPaint (state, true); }
}

BENCHMARK (BM_ViewWhole)->Unit (benchmark::kMicrosecond);
BENCHMARK (BM_ViewMeter)->Unit (benchmark::kMicrosecond);
BENCHMARK (BM_ViewKeyAndMeter)->Unit (benchmark::kMicrosecond);
BENCHMARK (BM_ComponentWhole)->Unit (benchmark::kMicrosecond);
BENCHMARK (BM_ComponentMeter)->Unit (benchmark::kMicrosecond);

int main (int argc, char** argv)
{
    ::setenv (reference::loadTimeVariable, "0", 1);
    benchmark::Initialize (&argc, argv);
    if (benchmark::ReportUnrecognizedArguments (argc, argv))
        return 1;

    {
        // This thread is the message thread, as views need.
        juce::ScopedJuceInitialiser_GUI juce;
        benchmark::RunSpecifiedBenchmarks();
        Rig::instance().reset();
    }

    benchmark::Shutdown();
    return 0;
}
