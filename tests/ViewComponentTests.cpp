// The plug-in window showing the instrument: the editor's view component paints the views the
// bridge hands it and passes them the mouse and the keys in their own coordinates, repaints what
// they mark, and the windows behind native handles come and go with JUCE's peers. The reference
// instrument, from its module, stands in for the real one. Runs with the message thread of the
// GUI tests and, for real windows, under xvfb-run.
#include "fixtures/FakeInstrument.h"
#include "fixtures/MessageThread.h"
#include "plugin/PluginEditor.h"

#include "ComponentModules.h"
#include "NativeWindows.h"
#include "ReferenceInstrument.h"
#include "ReferenceView.h"

#include <gtest/gtest.h>

#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdlib>

using namespace lyrebend::test;

namespace
{
namespace reference = lyrebend::reference;

// The real-window tests skip when DISPLAY is unset or empty.
bool haveDisplay() { return juce::SystemStats::getEnvironmentVariable ("DISPLAY", {}).isNotEmpty(); }

void onMessageThread (const std::function<void()>& f) { MessageThread::shared().run (f); }

// Evaluates the condition on the message thread, so waitUntil can poll from the test thread while
// view state is read only there. result is read right after run returns, so this relies on run
// having finished the function by then.
bool onMessageThreadAnswer (const std::function<bool()>& condition)
{
    bool result = false;
    MessageThread::shared().run ([&] { result = condition(); });
    return result;
}

// The reference instrument installed in-process under the instrument's description, made by its
// module, whose main queue is this process's message thread.
class ReferenceInstrumentInstaller
{
public:
    // Sets the reference module's load-time variable to "0", overwriting any existing value. It
    // then registers every component whose subtype matches the reference description under the
    // instrument's description.
    ReferenceInstrumentInstaller()
    {
        ::setenv (reference::loadTimeVariable, "0", 1);
        // The search is a function-local static, so it runs once, on the first installer built,
        // and its result is reused by every later Rig.
        static const auto search = platform::ComponentModules::search ({ LYREBEND_AUDIO_COMPONENTS_DIR }, &platform::componentModuleHost());

        for (const auto& c : search.components)
            if (c.description.componentSubType == reference::componentDescription().componentSubType)
                AUAudioUnit::registerSubclass (c.factory, lyrebend::instrumentComponentDescription(), c.name, c.version);
    }

    // Unregisters, then waits for pending instantiations, so no instantiation started under this
    // registration completes after the installer is gone.
    ~ReferenceInstrumentInstaller()
    {
        AUAudioUnit::unregisterSubclass (lyrebend::instrumentComponentDescription());
        platform::waitForPendingInstantiations();
    }
};

// A bridge with the reference instrument loaded, a processor, and an editor on demand.
struct Rig
{
    // Touching the shared message thread first makes it exist before anything posts to it. ready
    // is false if initialization fails or the load never becomes ready. The processor is created
    // on the message thread.
    Rig()
    {
        MessageThread::shared();
        ready = bridge.initialize (48000.0, 256) && waitForReady (bridge);
        onMessageThread ([this] { processor = std::make_unique<LyrebendVST3AudioProcessor>(); });
    }

    // The editor is closed before the processor is reset, and all three steps run on the message
    // thread.
    ~Rig()
    {
        onMessageThread ([this] { closeEditor(); processor.reset(); bridge.cleanup(); });
    }

    // The editor is given the Rig's own bridge. With onScreen it gets a native peer at 0,0, which
    // makes a real window on the X server.
    void openEditor (bool onScreen)
    {
        onMessageThread ([&]
        {
            editor = std::make_unique<LyrebendVST3AudioProcessorEditor> (*processor, bridge);
            if (onScreen)
            {
                editor->setTopLeftPosition (0, 0);
                editor->addToDesktop (0);
                editor->setVisible (true);
            }
        });
    }

    // Must run on the message thread; callers use onMessageThread, and so does the destructor.
    void closeEditor() { editor.reset(); }

    // The view component with the instrument's container obtained (its timer's work, done now).
    LyrebendVST3AudioProcessorEditor::AUViewComponent& viewComponent()
    {
        // Requires an open editor and must run on the message thread.
        auto& component = *editor->getViewComponent();
        // timerCallback runs only while the container is still null, so repeated calls do not
        // repeat the timer's work.
        if (component.getAUView() == nullptr)
            component.timerCallback();
        return component;
    }

    std::shared_ptr<reference::ReferenceInstrument> instrument()
    {
        // The cast is unchecked: it assumes the bridge's unit is the reference instrument that the
        // installer registered.
        return std::static_pointer_cast<reference::ReferenceInstrument> (unitOf (bridge));
    }

    std::shared_ptr<reference::ReferenceView> instrumentView()
    {
        // The instrument's view is the container's first subview. This returns null before the
        // container exists or while it has no subviews. Views a test adds later come after it, so
        // index 0 stays the instrument's.
        auto* container = static_cast<NSView*> (editor->getViewComponent()->getAUView());
        if (container == nullptr || container->subviews().empty())
            return nullptr;
        return std::static_pointer_cast<reference::ReferenceView> (container->subviews()[0]);
    }

    // One block through the bridge, as the processor's block does it.
    void renderBlock()
    {
        // One silent stereo block of 256 samples with no MIDI in. It is called from the test
        // thread, not the message thread.
        juce::AudioBuffer<float> buffer (2, 256);
        buffer.clear();
        juce::MidiBuffer in, out;
        bridge.processBlock (buffer, in, out);
    }

    bool sounding (int note)
    {
        const auto notes = instrument()->soundingNotes();
        // Sounding notes are packed 64 per word. Note 69 reads word 1 (69 / 64), bit 5 (69 % 64).
        return ((notes[(size_t) note / 64] >> (note % 64)) & 1) != 0;
    }

    // Members are built in declaration order and destroyed in reverse. The installer therefore
    // registers the reference instrument before the bridge is built and unregisters it only after
    // the bridge is gone.
    ReferenceInstrumentInstaller installer;
    AUBridge bridge;
    bool ready = false;
    std::unique_ptr<LyrebendVST3AudioProcessor> processor;
    std::unique_ptr<LyrebendVST3AudioProcessorEditor> editor;
};

juce::MouseEvent mouseAt (juce::Component& c, juce::Point<float> p, juce::ModifierKeys mods = juce::ModifierKeys::leftButtonModifier)
{
    const auto now = juce::Time::getCurrentTime();
    // The same component serves as event component and originator, and the mouse-down position
    // equals p. Pressure is 1, orientation, rotation and tilt are zero, the click count is 1, and
    // the event is not marked as dragged.
    return { juce::Desktop::getInstance().getMainMouseSource(), p, mods, 1.0f, 0.0f, 0.0f, 0.0f, 0.0f,
             &c, &c, now, p, now, 1, false };
}

// Where a person clicks on a key, in the (flipped) view's coordinates: low on a white key.
juce::Point<float> keyCentre (const reference::ReferenceView& view, int note)
{
    // In the view's flipped coordinates the rect's max Y is its bottom edge. A white key spanning
    // y 100 to 300 is therefore pressed at y 288, and a black key at its vertical middle.
    const auto r = view.layout().keyRect (note);
    const auto y = reference::view::isBlackKey (note) ? CGRectGetMidY (r) : CGRectGetMaxY (r) - 12;
    return { (float) CGRectGetMidX (r), (float) y };
}

// The view alone, drawn offscreen by the platform: what the window must show.
juce::Image drawnOffscreen (NSView& view)
{
    // The image matches the view's bounds and starts cleared.
    juce::Image image (juce::Image::ARGB, (int) view.bounds().size.width, (int) view.bounds().size.height, true, juce::SoftwareImageType());
    juce::Image::BitmapData pixels (image, juce::Image::BitmapData::readWrite);
    // The bitmap context draws straight into the image's pixel memory. Premultiplied alpha-first
    // with 32-bit little-endian order gives the byte layout JUCE's ARGB images use, so no
    // conversion is needed.
    auto* context = CGBitmapContextCreate (pixels.data, (size_t) image.getWidth(), (size_t) image.getHeight(), 8, (size_t) pixels.lineStride,
                                           CGColorSpaceCreateDeviceRGB(), kCGImageAlphaPremultipliedFirst | kCGBitmapByteOrder32Little);
    view.displayRectIgnoringOpacity (view.bounds(), NSGraphicsContext::graphicsContextWithCGContext (context, false));
    // The context is released while the BitmapData still holds the pixels; that data is released
    // only when the function returns.
    CGContextRelease (context);
    return image;
}

juce::File artefacts()
{
    // LYREBEND_ARTEFACTS_DIR overrides the default directory, which is created if missing.
    auto dir = juce::File (juce::SystemStats::getEnvironmentVariable ("LYREBEND_ARTEFACTS_DIR", "/tmp/lyrebend-artefacts"));
    dir.createDirectory();
    return dir;
}

void savePng (const juce::Image& image, const juce::String& name)
{
    const auto file = artefacts().getChildFile (name);
    // JUCE's FileOutputStream appends to an existing file, so any earlier PNG of that name is
    // deleted first.
    file.deleteFile();
    juce::FileOutputStream out (file);
    juce::PNGImageFormat().writeImageToStream (image, out);
}

// What the X server shows, captured from the root window.
juce::Image captureScreen (const juce::String& name)
{
    const auto file = artefacts().getChildFile (name);
    // Deleting first means a failed capture cannot load a stale file from an earlier run.
    file.deleteFile();
    juce::ChildProcess import;
    // ImageMagick's import grabs the root window. An invalid image comes back if the process
    // cannot start or does not finish within 30000 ms.
    if (! import.start (juce::StringArray { "import", "-window", "root", file.getFullPathName() }) || ! import.waitForProcessToFinish (30000))
        return {};
    return juce::ImageFileFormat::loadFrom (file);
}

// Remembers where clicks landed, in its own coordinates.
class ClickRecorder : public NSView
{
public:
    ClickRecorder (NSRect frame, bool flippedView) : NSView (frame), flipped (flippedView) {}
    bool isFlipped() const override { return flipped; }
    // Each event's window location is converted into this view's own coordinates, so the recorded
    // points depend on flipped.
    void mouseDown (NSEvent* e) override { downs.push_back (convertPointFromView (e->locationInWindow(), nullptr)); }
    void mouseDragged (NSEvent* e) override { drags.push_back (convertPointFromView (e->locationInWindow(), nullptr)); }
    void mouseUp (NSEvent* e) override { ups.push_back (convertPointFromView (e->locationInWindow(), nullptr)); }

    bool flipped;
    std::vector<NSPoint> downs, drags, ups;
};
}

//==============================================================================
TEST (InstrumentWindow, TheViewComponentPaintsTheInstrumentsViewAsItDrawsItself)
{
    // The snapshot of the whole editor is compared pixel for pixel with the view drawn offscreen.
    // The view must sit at the origin at 800 by 600.
    Rig r;
    ASSERT_TRUE (r.ready);
    r.openEditor (false);

    juce::Image snapshot, expected;
    onMessageThread ([&]
    {
        auto& component = r.viewComponent();
        ASSERT_NE (component.getAUView(), nullptr);
        auto view = r.instrumentView();
        ASSERT_NE (view, nullptr);
        EXPECT_TRUE (view->frame() == NSMakeRect (0, 0, 800, 600));

        snapshot = r.editor->createComponentSnapshot (r.editor->getLocalBounds(), true, 1.0f);
        expected = drawnOffscreen (*view);
    });

    // Saved before the comparison, so a mismatch leaves an image to inspect.
    savePng (snapshot, "editor-instrument-view.png");
    ASSERT_EQ (snapshot.getBounds(), expected.getBounds());
    int different = 0;
    for (int y = 0; y < snapshot.getHeight(); ++y)
        for (int x = 0; x < snapshot.getWidth(); ++x)
            different += snapshot.getPixelAt (x, y).getARGB() != expected.getPixelAt (x, y).getARGB() ? 1 : 0;
    EXPECT_EQ (different, 0) << "the window shows the view pixel for pixel";
}

TEST (InstrumentWindow, AClickOnAKeyOfTheWindowPlaysThatNote)
{
    Rig r;
    ASSERT_TRUE (r.ready);
    r.openEditor (false);

    // Notes 60 and 45 are white keys and 61 is black, so both branches of keyCentre are exercised.
    for (int note : { 60, 61, 45 })
    {
        SCOPED_TRACE (note);
        onMessageThread ([&]
        {
            auto& component = r.viewComponent();
            const auto at = keyCentre (*r.instrumentView(), note);   // the view is flipped: its points are the component's
            component.mouseDown (mouseAt (component, at));
        });
        r.renderBlock();
        EXPECT_TRUE (r.sounding (note));

        onMessageThread ([&]
        {
            auto& component = r.viewComponent();
            component.mouseUp (mouseAt (component, keyCentre (*r.instrumentView(), note)));
        });
        // The condition renders a block every time it is checked, so the note may stop on a later
        // block.
        ASSERT_TRUE (waitUntil ([&] { r.renderBlock(); return ! r.sounding (note); }));
    }
}

TEST (InstrumentWindow, MouseEventsReachTheViewUnderThemInItsOwnCoordinates)
{
    Rig r;
    ASSERT_TRUE (r.ready);
    r.openEditor (false);

    // Two views over the instrument's, one flipped: the container is 800 x 600, unflipped.
    auto plain = std::make_shared<ClickRecorder> (NSMakeRect (100, 50, 200, 100), false);   // component y 450..550
    // The container is unflipped, so component y = 600 - container y. The frame spanning y 400 to
    // 500 lands at component y 100 to 200.
    auto flipped = std::make_shared<ClickRecorder> (NSMakeRect (400, 400, 200, 100), true); // component y 100..200

    onMessageThread ([&]
    {
        auto& component = r.viewComponent();
        auto* container = static_cast<NSView*> (component.getAUView());
        container->addSubview (plain);
        container->addSubview (flipped);

        // Component (150, 480) is container y 120, which is (50, 70) in plain's frame at (100,
        // 50).
        component.mouseDown (mouseAt (component, { 150, 480 }));
        // Container (700, 590) gives (600, 540) in plain: after a mouse-down, drags go to the
        // pressed view wherever they land.
        component.mouseDrag (mouseAt (component, { 700, 10 }));   // outside it: still its drag
        component.mouseUp (mouseAt (component, { 160, 470 }));
        // Component y 110 is container y 490, which is 10 below the flipped view's top at
        // container y 500.
        component.mouseDown (mouseAt (component, { 410, 110 }));
        component.mouseUp (mouseAt (component, { 410, 110 }));

        // The recorders are detached before the lambda returns, and their points are read
        // afterwards on the test thread.
        plain->removeFromSuperview();
        flipped->removeFromSuperview();
    });

    ASSERT_EQ (plain->downs.size(), 1u);
    EXPECT_TRUE (plain->downs[0] == NSMakePoint (50, 70));
    ASSERT_EQ (plain->drags.size(), 1u);
    EXPECT_TRUE (plain->drags[0] == NSMakePoint (600, 540));
    ASSERT_EQ (plain->ups.size(), 1u);
    EXPECT_TRUE (plain->ups[0] == NSMakePoint (60, 80));
    ASSERT_EQ (flipped->downs.size(), 1u);
    EXPECT_TRUE (flipped->downs[0] == NSMakePoint (10, 10)) << "a flipped view counts from its top";
}

TEST (InstrumentWindow, DraggingTheVolumeInTheWindowChangesAddressFive)
{
    Rig r;
    ASSERT_TRUE (r.ready);
    r.openEditor (false);

    float before = 0, after = 0;
    onMessageThread ([&]
    {
        auto& component = r.viewComponent();
        const auto track = r.instrumentView()->layout().volumeTrack;
        const auto y = (float) CGRectGetMidY (track);
        auto* volume = r.instrument()->parameterTree()->parameterWithAddress (reference::volumeAddress);
        before = volume->value();

        // A press at 80 % of the volume track, a drag to 30 %, and a release there. The value is
        // read before and after on the message thread.
        component.mouseDown (mouseAt (component, { (float) (track.origin.x + 0.8 * track.size.width), y }));
        component.mouseDrag (mouseAt (component, { (float) (track.origin.x + 0.3 * track.size.width), y }));
        component.mouseUp (mouseAt (component, { (float) (track.origin.x + 0.3 * track.size.width), y }));
        after = volume->value();
    });

    // The volume starts at 1.0 and ends at the gain the view maps to slider position 0.3.
    EXPECT_NEAR (before, 1.0f, 1e-4);
    EXPECT_NEAR (after, reference::view::gainForSliderPosition (0.3), 1e-4);
}

//==============================================================================
// Real windows on the X server.
TEST (InstrumentWindow, WhatTheViewsMarkIsRepaintedAndTheKeysGoToTheFirstResponder)
{
    // The remaining tests need real windows.
    if (! haveDisplay())
        GTEST_SKIP() << "needs an X server (the suite runs under xvfb-run)";

    Rig r;
    ASSERT_TRUE (r.ready);
    r.openEditor (true);

    ASSERT_TRUE (waitUntil ([&]
    {
        return onMessageThreadAnswer ([&]
        {
            auto& component = r.viewComponent();
            auto* container = static_cast<NSView*> (component.getAUView());
            return r.editor->isShowing() && container != nullptr && container->window() != nullptr;
        });
    }));

    // A view marks part of itself: the component knows where that is on it, and has it repainted.
    // First the window takes the instrument's preferred size, and the attachment's delayed
    // re-layout (100 ms) runs: both mark the whole view.
    ASSERT_TRUE (waitUntil ([&]
    {
        return onMessageThreadAnswer ([&]
        {
            const auto preferred = r.bridge.getViewSizePreferences();
            // A preferred width of 0 means the instrument states no size, so any editor size
            // passes.
            return preferred.width == 0 || (r.editor->getWidth() == preferred.width && r.editor->getHeight() == preferred.height);
        });
    })) << "the window took the instrument's size";
    MessageThread::shared().pump (250);

    // On a slow machine a re-layout may still be on its way after the view was drawn; it marks the
    // whole view. Then its drawing is waited for and the part is marked again, a few times at most.
    const juce::Rectangle<int> part (100, 200, 30, 40);
    juce::Rectangle<int> marked;
    // marked starts empty, so at least one attempt always runs. Attempts stop as soon as the
    // read-back area equals the part.
    for (int attempt = 0; attempt < 10 && marked != part; ++attempt)
    {
        ASSERT_TRUE (waitUntil ([&] { return onMessageThreadAnswer ([&] { return r.viewComponent().getAreaNeedingDisplay().isEmpty(); }); }))
            << "the window drew the view when it arrived";
        onMessageThread ([&]
        {
            r.instrumentView()->setNeedsDisplayInRect (NSMakeRect (100, 200, 30, 40));
            marked = r.viewComponent().getAreaNeedingDisplay();
        });
    }
    EXPECT_EQ (marked, juce::Rectangle<int> (100, 200, 30, 40));
    EXPECT_TRUE (waitUntil ([&] { return onMessageThreadAnswer ([&] { return r.viewComponent().getAreaNeedingDisplay().isEmpty(); }); }))
        << "the window had it drawn";

    // The instrument changes: its view marks and the window draws, with nobody asking.
    onMessageThread ([&] { r.instrument()->parameterTree()->parameterWithAddress (reference::setlistAddress)->setValue (9); });
    // Setting the setlist parameter to 9 must make the view refresh more than twice without the
    // test asking for it.
    ASSERT_TRUE (waitUntil ([&] { return onMessageThreadAnswer ([&] { return r.instrumentView()->refreshCount() > 2; }); }));
    EXPECT_TRUE (waitUntil ([&] { return onMessageThreadAnswer ([&] { return ! r.instrumentView()->needsDisplay(); }); }));

    // Keys: a click makes the view the first responder; the computer keyboard then plays it.
    onMessageThread ([&]
    {
        auto& component = r.viewComponent();
        const juce::Point<float> title (100, 30);
        component.mouseDown (mouseAt (component, title));
        component.mouseUp (mouseAt (component, title));
        // A click at (100, 30) must make the instrument's view the window's first responder.
        EXPECT_EQ (static_cast<NSView*> (component.getAUView())->window()->firstResponder(), r.instrumentView().get());
        // keyPressed returns true when the view takes the key and false when it hands it back to
        // the host. The test expects 'h' to sound note 69.
        EXPECT_TRUE (component.keyPressed (juce::KeyPress ('h', juce::ModifierKeys(), 'h')));
        EXPECT_FALSE (component.keyPressed (juce::KeyPress (' ', juce::ModifierKeys(), ' '))) << "not the view's: back to the host";
    });
    r.renderBlock();
    EXPECT_TRUE (r.sounding (69));

    onMessageThread ([&] { r.viewComponent().keyStateChanged (false); });   // no key is down any more
    EXPECT_TRUE (waitUntil ([&] { r.renderBlock(); return ! r.sounding (69); }));
}

TEST (InstrumentWindow, WindowsOpenedAndClosedAgainShowTheViewAndNothingStale)
{
    if (! haveDisplay())
        GTEST_SKIP() << "needs an X server (the suite runs under xvfb-run)";

    Rig r;
    ASSERT_TRUE (r.ready);
    void* container = nullptr;

    // Three open-and-close rounds on one Rig. The first round records the container, and every
    // later round must get the same one back.
    for (int round = 0; round < 3; ++round)
    {
        SCOPED_TRACE (round);
        r.openEditor (true);

        NSView* contentView = nullptr;
        ASSERT_TRUE (waitUntil ([&]
        {
            return onMessageThreadAnswer ([&]
            {
                auto& component = r.viewComponent();
                auto* peer = r.editor->getPeer();
                if (peer == nullptr || component.getAUView() == nullptr)
                    return false;
                // The peer's native handle maps to the window's content view, and the container
                // must be attached directly to it.
                contentView = platform::viewForNativeHandle (peer->getNativeHandle());
                return static_cast<NSView*> (component.getAUView())->superview() == contentView;
            });
        }));

        std::shared_ptr<reference::ReferenceView> view;
        onMessageThread ([&]
        {
            EXPECT_EQ (contentView->subviews().size(), 1u) << "the container alone: nothing left from an earlier window";
            if (container == nullptr)
                container = r.editor->getViewComponent()->getAUView();
            EXPECT_EQ (r.editor->getViewComponent()->getAUView(), container);
            view = r.instrumentView();
            EXPECT_TRUE (view->isRefreshing());
        });

        if (round == 0)
        {
            // As the X server shows it, once the window has drawn what its views marked.
            ASSERT_TRUE (waitUntil ([&] { return onMessageThreadAnswer ([&] { return r.viewComponent().getAreaNeedingDisplay().isEmpty(); }); }));
            MessageThread::shared().pump (200);
            const auto screen = captureScreen ("editor-window-on-screen.png");
            ASSERT_TRUE (screen.isValid()) << "could not capture the X server";
            juce::Point<int> origin;
            NSRect white, black;
            onMessageThread ([&]
            {
                origin = r.editor->getScreenPosition();
                white = view->layout().keyRect (60);
                black = view->layout().keyRect (61);
            });
            // Samples the screen at the key's horizontal middle, 12 above its bottom edge, offset
            // by the editor's screen position: the same point keyCentre uses for white keys.
            auto screenAt = [&] (NSRect rect) { return screen.getPixelAt (origin.x + (int) CGRectGetMidX (rect), origin.y + (int) CGRectGetMaxY (rect) - 12); };
            EXPECT_GT (screenAt (white).getBrightness(), 0.9f) << "a white key of the instrument's keyboard";
            EXPECT_LT (screenAt (black).getBrightness(), 0.2f) << "a black key";
        }

        onMessageThread ([&] { r.closeEditor(); });

        // The window went: so did its content view, and the instrument view stops looking.
        EXPECT_TRUE (waitUntil ([&]
        {
            return onMessageThreadAnswer ([&]
            {
                // Closing the editor must drop the native window, detach the container, and take
                // the view out of any window with its refreshing stopped.
                return platform::openNativeWindowCount() == 0 && static_cast<NSView*> (container)->superview() == nullptr
                    && view->window() == nullptr && ! view->isRefreshing();
            });
        }));
    }
}

TEST (NativeWindowHandles, AWindowsViewsAreForgottenWhenItGoesWhicheverWayItGoes)
{
    if (! haveDisplay())
        GTEST_SKIP() << "needs an X server (the suite runs under xvfb-run)";

    MessageThread::shared();
    // The peer goes away in two ways: the component is deleted, or it is only removed from the
    // desktop. Both must drop the window's views.
    for (bool deleteComponent : { false, true })
    {
        SCOPED_TRACE (deleteComponent ? "component deleted" : "removed from the desktop");
        auto view = NSView::initWithFrame (NSMakeRect (0, 0, 50, 50));
        std::unique_ptr<juce::Component> window;
        void* handle = nullptr;

        onMessageThread ([&]
        {
            window = std::make_unique<juce::Component>();
            window->setBounds (0, 0, 200, 100);
            window->addToDesktop (0);
            window->setVisible (true);
            handle = window->getPeer()->getNativeHandle();
            auto* content = platform::viewForNativeHandle (handle);
            ASSERT_NE (content, nullptr);
            EXPECT_TRUE (content->frame() == NSMakeRect (0, 0, 200, 100));
            // Asking twice for the same handle yields the same content view, whose frame matches
            // the component's bounds.
            EXPECT_EQ (platform::viewForNativeHandle (handle), content);
            content->addSubview (view);
            EXPECT_EQ (platform::openNativeWindowCount(), 1u);

            if (deleteComponent)
                window.reset();
            else
                window->removeFromDesktop();
        });

        EXPECT_TRUE (waitUntil ([&]
        {
            return onMessageThreadAnswer ([&] { return platform::openNativeWindowCount() == 0 && view->superview() == nullptr; });
        }));

        onMessageThread ([&]
        {
            EXPECT_EQ (platform::viewForNativeHandle (handle), nullptr) << "no peer has the handle now";
            // In the deleting pass window is already null here, so this reset does nothing.
            window.reset();
        });
    }
}

//==============================================================================
// The reference instrument prefers its own size and asks for the next one from its view: the
// window takes the first when the view goes into it and follows each click on "Next size".
TEST (InstrumentWindow, TheWindowTakesTheInstrumentsSizeAndFollowsItsSizeButton)
{
    if (! haveDisplay())
        GTEST_SKIP() << "needs an X server (the suite runs under xvfb-run)";

    Rig r;
    ASSERT_TRUE (r.ready);
    r.openEditor (true);

    // Calls viewComponent() for its side effect of obtaining the container. It then waits until
    // the editor size and the view frame both match the given size.
    const auto showsAt = [&] (reference::view::ViewSize size)
    {
        return waitUntil ([&]
        {
            return onMessageThreadAnswer ([&]
            {
                r.viewComponent();
                auto view = r.instrumentView();
                return view != nullptr && r.editor->getWidth() == int (size.width) && r.editor->getHeight() == int (size.height)
                    && view->frame() == NSMakeRect (0, 0, size.width, size.height);
            });
        });
    };
    ASSERT_TRUE (showsAt (reference::view::preferredSizes[0]));

    // Each click on the size button moves to the next preferred size, and the third click wraps
    // back to the first.
    for (const auto& next : { reference::view::preferredSizes[1], reference::view::preferredSizes[2], reference::view::preferredSizes[0] })
    {
        SCOPED_TRACE (std::to_string (int (next.width)) + "x" + std::to_string (int (next.height)));
        onMessageThread ([&]
        {
            auto& component = r.viewComponent();
            const auto button = r.instrumentView()->layout().sizeButton;
            const juce::Point<float> centre ((float) CGRectGetMidX (button), (float) CGRectGetMidY (button));
            component.mouseDown (mouseAt (component, centre));
            component.mouseUp (mouseAt (component, centre));
        });
        EXPECT_TRUE (showsAt (next));
    }
}
