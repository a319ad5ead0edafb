// The plug-in window and the instrument view hosting behind it: the bridge's view operations on
// and off the message thread, the loading screen pixel by pixel, the timers, and real windows on
// an X server (run under xvfb-run).
#include "fixtures/FakeInstrument.h"
#include "fixtures/MessageThread.h"
#include "plugin/PluginEditor.h"
#include "platform/MainThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <future>
#include <limits>
#include <iostream>

#include <juce_gui_basics/juce_gui_basics.h>

using namespace lyrebend::test;
using Delivery = FakeBehaviour::ViewDelivery;

namespace
{
MessageThread& messageThread()
{
    return MessageThread::shared();
}

// The editor and its timers live on the message thread: every look at their state from a test
// happens there too.
bool onMessageThread (const std::function<bool()>& condition)
{
    bool result = false;
    messageThread().run ([&] { result = condition(); });
    return result;
}

struct ViewRig
{
    explicit ViewRig (Delivery delivery = Delivery::immediate, bool load = true)
    {
        installer.behaviour().viewDelivery = delivery;
        messageThread();
        if (load)
            ready = bridge.initialize (48000.0, 128) && waitForReady (bridge);
    }

    ~ViewRig()
    {
        messageThread().run ([this] { bridge.cleanup(); });
    }

    void* createOnMessageThread()
    {
        void* view = nullptr;
        messageThread().run ([&] { view = bridge.createAUView(); });
        return view;
    }

    bool holdsInstrumentView (void* view)
    {
        return onMessageThread ([&] { return bridge.holdsInstrumentView (view); });
    }

    // Asks as the window does until the instrument's answer has come: the request is never waited
    // for. nullptr when no view came within the time-out.
    void* createUntilHeld (bool fromMessageThread, int timeoutMs = 5000)
    {
        void* view = nullptr;
        waitUntil ([&]
        {
            view = fromMessageThread ? createOnMessageThread() : bridge.createAUView();
            return holdsInstrumentView (view);
        }, timeoutMs);
        return holdsInstrumentView (view) ? view : nullptr;
    }

    FakeInstrumentInstaller installer;
    AUBridge bridge;
    bool ready = false;
};

NSView* asView (void* handle) { return static_cast<NSView*> (handle); }

void expectEmptyContainer (void* handle)
{
    ASSERT_NE (handle, nullptr);
    EXPECT_EQ (asView (handle)->frame(), NSMakeRect (0, 0, 800, 600));
    EXPECT_TRUE (asView (handle)->wantsLayer());
    EXPECT_TRUE (asView (handle)->subviews().empty());
}
}

//==============================================================================
// The window asks every 25 ms while it waits: one empty container answers every time, rather than
// a new one kept per ask.
TEST (ViewHosting, BeforeReadyEveryCallAnswersTheOneEmptyContainer)
{
    ViewRig r (Delivery::immediate, false);
    void* first = r.createOnMessageThread();
    void* second = r.bridge.createAUView();   // from this thread: hops to the message thread

    expectEmptyContainer (first);
    expectEmptyContainer (second);
    EXPECT_EQ (first, second);
    EXPECT_FALSE (r.bridge.isViewLoaded());
    EXPECT_EQ (r.installer.behaviour().viewRequests.load(), 0);
}

TEST (ViewHosting, IsViewLoadedTurnsTrueWithReadinessBeforeAnyView)
{
    ViewRig r;
    ASSERT_TRUE (r.ready);
    EXPECT_TRUE (r.bridge.isViewLoaded());
    EXPECT_EQ (r.installer.behaviour().viewRequests.load(), 0);
}

class ViewHostingDelivered : public ::testing::TestWithParam<std::tuple<Delivery, bool /* call from message thread */>> {};

TEST_P (ViewHostingDelivered, TheContainerHoldsTheInstrumentViewAndIsKept)
{
    const auto [delivery, fromMessageThread] = GetParam();
    ViewRig r (delivery);
    ASSERT_TRUE (r.ready);
    r.installer.behaviour().viewDelayMs = 300;

    void* handle = r.createUntilHeld (fromMessageThread);
    ASSERT_NE (handle, nullptr);

    const auto& subviews = asView (handle)->subviews();
    ASSERT_EQ (subviews.size(), 1u);
    EXPECT_EQ (subviews[0], r.installer.instance()->instrumentView());
    EXPECT_EQ (subviews[0]->frame(), asView (handle)->bounds());
    EXPECT_EQ (subviews[0]->autoresizingMask(), 18u);
    EXPECT_TRUE (subviews[0]->translatesAutoresizingMaskIntoConstraints());
    EXPECT_TRUE (asView (handle)->wantsLayer());

    EXPECT_EQ (r.bridge.createAUView(), handle);
    EXPECT_EQ (r.createOnMessageThread(), handle);
    EXPECT_EQ (r.installer.behaviour().viewRequests.load(), 1);
    EXPECT_TRUE (r.bridge.isViewLoaded());
}

INSTANTIATE_TEST_SUITE_P (Cases, ViewHostingDelivered, ::testing::Combine (
    ::testing::Values (Delivery::immediate, Delivery::fromOtherThread, Delivery::afterDelay, Delivery::mainQueue),
    ::testing::Bool()));

TEST (ViewHosting, NoControllerMeansAnEmptyContainerAndAskingAgain)
{
    {
        ViewRig r (Delivery::notOffered);
        ASSERT_TRUE (r.ready);
        expectEmptyContainer (r.createOnMessageThread());
        expectEmptyContainer (r.createOnMessageThread());
        EXPECT_EQ (r.installer.behaviour().viewRequests.load(), 0);
        EXPECT_FALSE (r.bridge.isViewRequestPending());
    }

    // A request that is never answered is under way for a while (the window waits for it), then
    // asked again.
    ViewRig r (Delivery::never);
    ASSERT_TRUE (r.ready);
    expectEmptyContainer (r.createOnMessageThread());
    expectEmptyContainer (r.createOnMessageThread());
    EXPECT_EQ (r.installer.behaviour().viewRequests.load(), 1);
    EXPECT_TRUE (r.bridge.isViewRequestPending());

    ASSERT_TRUE (waitUntil ([&] { return ! r.bridge.isViewRequestPending(); }, LyrebendAULoader::viewRequestPatienceMs + 2000));
    expectEmptyContainer (r.createOnMessageThread());
    EXPECT_EQ (r.installer.behaviour().viewRequests.load(), 2);
}

// Nothing on the message thread waits for the instrument's controller. An extension hands it
// over on the main queue, which runs only once the asking call has returned: the call answers an
// empty container at once, and the next one, after the main queue has run, holds the view.
TEST (ViewHosting, TheControllerIsAskedForAndNeverWaitedFor)
{
    for (auto delivery : { Delivery::mainQueue, Delivery::afterDelay, Delivery::never })
    {
        ViewRig r (delivery);
        ASSERT_TRUE (r.ready);
        r.installer.behaviour().viewDelayMs = 400;

        double blockedMs = 0.0;
        void* first = nullptr;
        messageThread().run ([&]
        {
            const auto start = juce::Time::getMillisecondCounterHiRes();
            first = r.bridge.createAUView();
            blockedMs = juce::Time::getMillisecondCounterHiRes() - start;
            EXPECT_TRUE (r.bridge.isViewRequestPending());
            EXPECT_EQ (r.installer.behaviour().viewDeliveries.load(), 0) << "the call waited for the controller";
        });
        expectEmptyContainer (first);
        std::cout << "[ measured ] createAUView on the message thread, instrument answering "
                  << (delivery == Delivery::mainQueue ? "on the main queue" : delivery == Delivery::afterDelay ? "after 400 ms" : "never")
                  << ": " << blockedMs << " ms" << std::endl;

        if (delivery == Delivery::never)
            continue;

        ASSERT_TRUE (waitUntil ([&] { return r.installer.behaviour().viewDeliveries.load() == 1; }));
        void* handle = r.createOnMessageThread();
        ASSERT_TRUE (r.holdsInstrumentView (handle));
        EXPECT_EQ (asView (handle)->subviews()[0], r.installer.instance()->instrumentView());
        EXPECT_EQ (r.installer.behaviour().viewRequests.load(), 1);
    }
}

// While a request is under way the window asks again and again: it gets one empty container.
TEST (ViewHosting, AnOpeningThatWaitsForTheViewKeepsOneEmptyContainer)
{
    ViewRig r (Delivery::never);
    ASSERT_TRUE (r.ready);
    void* first = r.createOnMessageThread();
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ (r.createOnMessageThread(), first);
    expectEmptyContainer (first);
}

// View controllers are main-thread objects: whichever thread delivers one, replaces the unit it
// belongs to, or tears the bridge down, the controller goes on the main thread.
TEST (ViewHosting, EveryViewControllerIsReleasedOnTheMainThread)
{
    enum class Moment { deliveredLateForAUnitGone, deliveredAndNeverTaken, takenIntoTheWindow, replacedByAReload };
    for (const auto moment : { Moment::deliveredLateForAUnitGone, Moment::deliveredAndNeverTaken, Moment::takenIntoTheWindow,
                               Moment::replacedByAReload })
    {
        SCOPED_TRACE ((int) moment);
        std::shared_ptr<FakeBehaviour> behaviour;
        {
            ViewRig r (moment == Moment::deliveredLateForAUnitGone ? Delivery::afterDelay : Delivery::fromOtherThread);
            r.installer.behaviour().viewDelayMs = 200;
            behaviour = r.installer.behaviourHandle();
            ASSERT_TRUE (r.ready);
            r.createOnMessageThread();   // the request

            switch (moment)
            {
                case Moment::deliveredLateForAUnitGone:
                    r.bridge.cleanup();   // from this thread, before the answer
                    ASSERT_TRUE (waitUntil ([&] { return behaviour->viewDeliveries.load() == 1; }));
                    break;
                case Moment::deliveredAndNeverTaken:
                    ASSERT_TRUE (waitUntil ([&] { return behaviour->viewDeliveries.load() == 1; }));
                    r.bridge.cleanup();   // from this thread, with the controller left with the loader
                    break;
                case Moment::takenIntoTheWindow:
                    ASSERT_NE (r.createUntilHeld (true), nullptr);
                    r.bridge.cleanup();
                    break;
                case Moment::replacedByAReload:
                {
                    ASSERT_TRUE (waitUntil ([&] { return behaviour->viewDeliveries.load() == 1; }));
                    const auto serial = r.bridge.getInstrumentSerial();
                    r.installer.instance()->invalidate();   // its extension crashed: the watch loads it again
                    ASSERT_TRUE (waitUntil ([&] { return r.bridge.getInstrumentSerial() != serial && waitForReady (r.bridge, 0); }));
                    break;
                }
            }
        }
        ASSERT_TRUE (waitUntil ([&] { return behaviour->viewControllersReleased.load() == behaviour->viewControllersMade.load(); }))
            << behaviour->viewControllersReleased.load() << " of " << behaviour->viewControllersMade.load() << " released";
        EXPECT_EQ (behaviour->viewControllersReleasedOffMainThread.load(), 0);
    }
}

TEST (ViewHosting, AControllerWithoutAViewIsKeptAndAskedAgainForItsView)
{
    ViewRig r (Delivery::withoutView);
    ASSERT_TRUE (r.ready);

    expectEmptyContainer (r.createOnMessageThread());
    expectEmptyContainer (r.createOnMessageThread());
    EXPECT_EQ (r.installer.behaviour().viewRequests.load(), 1);
}

TEST (ViewHosting, ResizeOnTheMessageThreadIsImmediateAndFromElsewhereLater)
{
    ViewRig r;
    ASSERT_TRUE (r.ready);
    void* handle = r.createOnMessageThread();
    auto* container = asView (handle);

    messageThread().run ([&] { r.bridge.resizeAUView (handle, 1000, 700); });
    EXPECT_EQ (container->frame(), NSMakeRect (0, 0, 1000, 700));
    EXPECT_EQ (container->subviews()[0]->frame(), NSMakeRect (0, 0, 1000, 700));
    EXPECT_TRUE (container->needsDisplay());
    EXPECT_TRUE (container->subviews()[0]->needsDisplay());

    // From another thread the call returns at once; the message thread does the work afterwards.
    juce::WaitableEvent blockMessageThread, messageThreadBlocked;
    juce::MessageManager::callAsync ([&] { messageThreadBlocked.signal(); blockMessageThread.wait (5000); });
    messageThreadBlocked.wait (5000);
    r.bridge.resizeAUView (handle, 640, 480);
    EXPECT_EQ (container->frame(), NSMakeRect (0, 0, 1000, 700));
    blockMessageThread.signal();
    messageThread().run ([] {});
    EXPECT_EQ (container->frame(), NSMakeRect (0, 0, 640, 480));
    EXPECT_EQ (container->subviews()[0]->frame(), NSMakeRect (0, 0, 640, 480));

    r.bridge.resizeAUView (nullptr, 10, 10);   // nothing to size
    r.bridge.destroyAUView (handle);           // leaves the container alone
    EXPECT_EQ (r.createOnMessageThread(), handle);
}

//==============================================================================
// The instrument's wishes for its view's size, through the port and the bridge.
struct SizePreferencesCase
{
    NSSize preferred, minimum, maximum;
    platform::Size expectedPreferred, expectedMinimum, expectedMaximum;
};

class ViewControllerSizes : public ::testing::TestWithParam<SizePreferencesCase> {};

TEST_P (ViewControllerSizes, AreTheControllersInWholePointsWithWhatIsNotStatedZero)
{
    const auto& c = GetParam();
    messageThread().run ([&]
    {
        auto controller = std::make_shared<NSViewController>();
        controller->setPreferredContentSize (c.preferred);
        controller->setPreferredMinimumSize (c.minimum);
        controller->setPreferredMaximumSize (c.maximum);
        const auto sizes = platform::wrap (controller)->sizePreferences();
        EXPECT_EQ (sizes.preferred, c.expectedPreferred);
        EXPECT_EQ (sizes.minimum, c.expectedMinimum);
        EXPECT_EQ (sizes.maximum, c.expectedMaximum);
    });
}

constexpr auto unbounded = std::numeric_limits<CGFloat>::max();
INSTANTIATE_TEST_SUITE_P (Cases, ViewControllerSizes, ::testing::Values (
    SizePreferencesCase { { 960, 560 }, { 640, 400 }, { 1600, 1000 }, { 960, 560 }, { 640, 400 }, { 1600, 1000 } },
    SizePreferencesCase { { 0, 0 }, { 1, 1 }, { unbounded, unbounded }, { 0, 0 }, { 1, 1 }, { 0, 0 } },
    SizePreferencesCase { { 959.6, -5 }, { std::nan (""), 20 }, { std::numeric_limits<CGFloat>::infinity(), 1.0e9 },
                          { 960, 0 }, { 0, 20 }, { 0, 0 } }));

TEST (ViewControllerSizes, AChangeIsHeardLaterOnTheMainThreadUntilTheHandlerGoes)
{
    auto controller = std::make_shared<NSViewController>();
    std::shared_ptr<platform::ViewController> port;
    std::atomic<int> heard { 0 }, heardElsewhere { 0 };

    messageThread().run ([&]
    {
        port = platform::wrap (controller);
        port->setPreferredSizeHandler ([&] { ++heard; heardElsewhere += platform::MainThread::isCurrent() ? 0 : 1; });
        controller->setPreferredContentSize (NSMakeSize (960, 560));
        EXPECT_EQ (heard.load(), 0) << "never inside the instrument's own setter";
    });
    ASSERT_TRUE (waitUntil ([&] { return heard.load() == 1; }));

    // Set on another thread: heard on the main thread all the same.
    controller->setPreferredContentSize (NSMakeSize (1200, 700));
    ASSERT_TRUE (waitUntil ([&] { return heard.load() == 2; }));
    EXPECT_EQ (heardElsewhere.load(), 0);

    // Removed, and a change on its way when the port's controller goes: nothing more.
    messageThread().run ([&]
    {
        port->setPreferredSizeHandler (nullptr);
        controller->setPreferredContentSize (NSMakeSize (720, 420));
        port->setPreferredSizeHandler ([&] { ++heard; });
        controller->setPreferredContentSize (NSMakeSize (960, 560));
        port.reset();
    });
    messageThread().pump (100);
    EXPECT_EQ (heard.load(), 2);
    messageThread().run ([&] { controller->setPreferredContentSize (NSMakeSize (1000, 600)); });
    messageThread().pump (100);
    EXPECT_EQ (heard.load(), 2) << "the controller still told an observer of a port that has gone";
}

TEST (ViewHosting, TheBridgeTellsTheInstrumentsSizeWishesAndItsChangesToTheirOwner)
{
    ViewRig r (Delivery::immediate, false);
    r.installer.behaviour().preferredViewSize = NSMakeSize (960, 560);
    r.installer.behaviour().minimumViewSize = NSMakeSize (500, 300);
    r.installer.behaviour().maximumViewSize = NSMakeSize (1500, 900);
    ASSERT_TRUE (r.bridge.initialize (48000.0, 128) && waitForReady (r.bridge));

    const auto preferences = [&]
    {
        AUBridge::ViewSizePreferences p;
        messageThread().run ([&] { p = r.bridge.getViewSizePreferences(); });
        return std::vector<int> { p.width, p.height, p.minWidth, p.minHeight, p.maxWidth, p.maxHeight };
    };
    EXPECT_EQ (preferences(), (std::vector<int> { 0, 0, 0, 0, 0, 0 })) << "nothing before the view controller is there";

    ASSERT_NE (r.createUntilHeld (true), nullptr);
    EXPECT_EQ (preferences(), (std::vector<int> { 960, 560, 500, 300, 1500, 900 }));

    std::atomic<int> heardByFirst { 0 }, heardBySecond { 0 };
    int first = 0, second = 0;
    const auto changeTo = [&] (CGFloat w, CGFloat h)
    {
        messageThread().run ([&] { r.installer.behaviour().lastViewController.lock()->setPreferredContentSize (NSMakeSize (w, h)); });
        messageThread().pump (50);
    };

    messageThread().run ([&] { r.bridge.setViewSizeHandler (&first, [&] { ++heardByFirst; }); });
    changeTo (1200, 700);
    EXPECT_EQ (heardByFirst.load(), 1);
    EXPECT_EQ (preferences()[0], 1200);

    // Another owner's clearing leaves the handler be; a new owner's handler replaces it.
    messageThread().run ([&] { r.bridge.clearViewSizeHandler (&second); });
    changeTo (720, 420);
    EXPECT_EQ (heardByFirst.load(), 2);
    messageThread().run ([&] { r.bridge.setViewSizeHandler (&second, [&] { ++heardBySecond; }); r.bridge.clearViewSizeHandler (&first); });
    changeTo (960, 560);
    EXPECT_EQ (heardByFirst.load(), 2);
    EXPECT_EQ (heardBySecond.load(), 1);
    messageThread().run ([&] { r.bridge.clearViewSizeHandler (&second); });
    changeTo (1000, 600);
    EXPECT_EQ (heardBySecond.load(), 1);
}

//==============================================================================
namespace
{
struct EditorRig : ViewRig
{
    explicit EditorRig (bool load = true, Delivery delivery = Delivery::immediate) : ViewRig (delivery, load)
    {
        messageThread().run ([this] { processor = std::make_unique<LyrebendVST3AudioProcessor>(); });
    }

    ~EditorRig()
    {
        messageThread().run ([this] { editor.reset(); processor.reset(); });
    }

    void openEditor()
    {
        messageThread().run ([this] { editor = std::make_unique<LyrebendVST3AudioProcessorEditor> (*processor, bridge); });
    }

    juce::Image snapshot()
    {
        juce::Image image;
        messageThread().run ([&] { image = editor->createComponentSnapshot (editor->getLocalBounds(), true, 1.0f); });
        return image;
    }

    std::unique_ptr<LyrebendVST3AudioProcessor> processor;
    std::unique_ptr<LyrebendVST3AudioProcessorEditor> editor;
};

bool isWhite (juce::Colour c) { return c.getRed() > 200 && c.getGreen() > 200 && c.getBlue() > 200; }
bool isBlack (juce::Colour c) { return c.getRed() < 30 && c.getGreen() < 30 && c.getBlue() < 30; }

// The columns [first, last] holding any white pixel in the rows [top, bottom); last is -1 for none.
struct Columns
{
    int first, last;
    int width() const { return last - first + 1; }
};

Columns whiteColumns (const juce::Image& image, int top, int bottom)
{
    int first = image.getWidth(), last = -1;
    for (int y = top; y < bottom; ++y)
        for (int x = 0; x < image.getWidth(); ++x)
            if (isWhite (image.getPixelAt (x, y)))
            {
                first = std::min (first, x);
                last = std::max (last, x);
            }
    return { first, last };
}

juce::Image paintLoadingScreen (int width, int height, float progress)
{
    juce::Image image (juce::Image::RGB, width, height, true);
    juce::Graphics g (image);
    LyrebendVST3AudioProcessorEditor::paintLoadingScreen (g, width, height, progress,
                                                          LyrebendVST3AudioProcessorEditor::createPlaceholderImage());
    return image;
}

// The loading text as it must read, drawn alone for comparison.
juce::Image expectedText (int width, int height, const juce::String& text)
{
    juce::Image image (juce::Image::RGB, width, height, true);
    juce::Graphics g (image);
    g.fillAll (juce::Colours::black);
    g.setColour (juce::Colours::white);
    g.setFont (24.0f);
    g.drawText (text, juce::Rectangle<int> (0, 100, width, height), juce::Justification (12), true);
    return image;
}

void expectBar (const juce::Image& image, juce::Rectangle<int> bar, int fill)
{
    SCOPED_TRACE ("bar " + bar.toString().toStdString() + " fill " + std::to_string (fill));
    // Outline, 2 pixels thick.
    for (int x = bar.getX(); x < bar.getRight(); x += 7)
    {
        EXPECT_TRUE (isWhite (image.getPixelAt (x, bar.getY())));
        EXPECT_TRUE (isWhite (image.getPixelAt (x, bar.getY() + 1)));
        EXPECT_TRUE (isWhite (image.getPixelAt (x, bar.getBottom() - 1)));
    }
    for (int y = bar.getY(); y < bar.getBottom(); ++y)
    {
        EXPECT_TRUE (isWhite (image.getPixelAt (bar.getX() + 1, y)));
        EXPECT_TRUE (isWhite (image.getPixelAt (bar.getRight() - 1, y)));
    }
    EXPECT_FALSE (isWhite (image.getPixelAt (bar.getX() - 1, bar.getCentreY())));
    EXPECT_FALSE (isWhite (image.getPixelAt (bar.getRight(), bar.getCentreY())));

    // The fill: white up to x + fill, black after it inside the outline.
    const int y = bar.getCentreY();
    for (int x = bar.getX() + 2; x < bar.getRight() - 2; ++x)
        ASSERT_EQ (isWhite (image.getPixelAt (x, y)), x < bar.getX() + fill) << "x " << x;
}
}

struct LoadingScreenCase { float progress; int percent; int fill; };
class LoadingScreen : public ::testing::TestWithParam<LoadingScreenCase> {};

TEST_P (LoadingScreen, ShowsPictureTextAndBarForTheProgress)
{
    messageThread();
    const auto& c = GetParam();
    juce::Image image;
    messageThread().run ([&] { image = paintLoadingScreen (800, 600, c.progress); });

    expectBar (image, { 200, 350, 400, 20 }, c.fill);

    // The text: its band matches the expected string drawn alone, 100 pixels below the top.
    juce::Image text;
    messageThread().run ([&] { text = expectedText (800, 600, "Loading Lyrebend... " + juce::String (c.percent) + "%"); });
    for (int y = 0; y < 140; ++y)
        for (int x = 0; x < 800; x += 2)
            ASSERT_EQ (image.getPixelAt (x, y).getARGB(), text.getPixelAt (x, y).getARGB()) << x << "," << y;
    EXPECT_EQ (whiteColumns (image, 0, 100).last, -1) << "nothing above the text";
    EXPECT_GE (whiteColumns (image, 100, 130).last, 0);

    // The picture, fitted at twice its size: its word is twice as wide as in the picture itself.
    const auto placeholder = LyrebendVST3AudioProcessorEditor::createPlaceholderImage();
    const auto small = whiteColumns (placeholder, 0, 300);
    const auto large = whiteColumns (image, 260, 345);
    ASSERT_GE (small.last, 0);
    EXPECT_NEAR (large.width(), 2 * small.width(), 3);
    EXPECT_NEAR (large.first, 2 * small.first, 2);
}

INSTANTIATE_TEST_SUITE_P (Progress, LoadingScreen, ::testing::Values (
    LoadingScreenCase { 0.0f, 0, 0 }, LoadingScreenCase { 0.3f, 30, 120 },
    LoadingScreenCase { 0.7f, 70, 280 }, LoadingScreenCase { 1.0f, 100, 400 }));

TEST (LoadingScreen, BarGeometryFollowsTheSize)
{
    messageThread();
    const std::tuple<int, int, juce::Rectangle<int>> cases[] = {
        { 801, 601, { 200, 350, 400, 20 } },
        { 1000, 700, { 250, 400, 500, 20 } },
    };
    for (const auto& [width, height, bar] : cases)
    {
        juce::Image image;
        const int w = width, h = height;   // structured bindings cannot be captured before C++20
        messageThread().run ([&] { image = paintLoadingScreen (w, h, 0.5f); });
        expectBar (image, bar, bar.getWidth() / 2);
    }
}

//==============================================================================
struct SizingCase
{
    AUBridge::ViewSizePreferences wishes;
    std::vector<int> expected;   // min width, min height, max width, max height, width, height
};

class WindowSizing : public ::testing::TestWithParam<SizingCase> {};

TEST_P (WindowSizing, TheInstrumentsWishesWithinTheWindowsOwnLimits)
{
    const auto s = LyrebendVST3AudioProcessorEditor::sizingFor (GetParam().wishes);
    EXPECT_EQ ((std::vector<int> { s.minWidth, s.minHeight, s.maxWidth, s.maxHeight, s.width, s.height }), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P (Cases, WindowSizing, ::testing::Values (
    // Nothing said: the window's own limits, no size of the instrument's.
    SizingCase { {}, { 320, 240, 8192, 8192, 0, 0 } },
    SizingCase { { 960, 560, 640, 400, 1600, 1000 }, { 640, 400, 1600, 1000, 960, 560 } },
    // A wish beyond its own limits is held within them; limits beyond the window's are the window's.
    SizingCase { { 2000, 100, 640, 400, 1600, 1000 }, { 640, 400, 1600, 1000, 1600, 400 } },
    SizingCase { { 960, 560, 10, 10, 20000, 0 }, { 320, 240, 8192, 8192, 960, 560 } },
    // A maximum below the minimum is the minimum; half a wish is none.
    SizingCase { { 960, 0, 700, 500, 600, 400 }, { 700, 500, 700, 500, 0, 0 } }));

struct LowWindowCase { int width, height; };
class LowWindow : public ::testing::TestWithParam<LowWindowCase> {};

TEST_P (LowWindow, TheLoadingAndFailureScreensFitInIt)
{
    const auto [width, height] = GetParam();
    const int textTop = std::min (100, height / 6);
    juce::Image loading, failure;
    messageThread().run ([&, w = width, h = height]
    {
        loading = paintLoadingScreen (w, h, 0.5f);
        failure = juce::Image (juce::Image::RGB, w, h, true);
        juce::Graphics g (failure);
        LyrebendVST3AudioProcessorEditor::paintFailureScreen (g, w, h, LyrebendVST3AudioProcessorEditor::loadFailureHeadline,
                                                              "The instrument is not installed.",
                                                              LyrebendVST3AudioProcessorEditor::createPlaceholderImage());
    });

    expectBar (loading, { width / 4, height / 2 + 50, width / 2, 20 }, width / 4);
    for (const auto* image : { &loading, &failure })
    {
        EXPECT_LT (whiteColumns (*image, 0, textTop).last, 0) << "white above the text";
        EXPECT_GE (whiteColumns (*image, textTop, textTop + 30).last, 0) << "no text at " << textTop;
    }
    // The reason stays inside the window, below the headline.
    EXPECT_GE (whiteColumns (failure, height / 2 + 50, std::min (height, height / 2 + 110)).last, 0);
}

INSTANTIATE_TEST_SUITE_P (Sizes, LowWindow, ::testing::Values (LowWindowCase { 320, 240 }, LowWindowCase { 640, 400 },
                                                              LowWindowCase { 1600, 480 }));

//==============================================================================
TEST (Editor, OpenedWhileLoadingPaintsTheLoadingScreenAtTheBridgesProgress)
{
    EditorRig r (false);
    auto allocation = std::make_shared<Gate>();
    r.installer.behaviour().allocationGate = allocation;   // held at 0.7 while it allocates
    ASSERT_TRUE (r.bridge.initialize (48000.0, 128));
    ASSERT_TRUE (waitUntil ([&] { return r.installer.behaviour().allocationsEntered.load() == 1; }));

    r.openEditor();
    EXPECT_TRUE (onMessageThread ([&] { return r.editor->isPolling(); }));
    EXPECT_FALSE (onMessageThread ([&] { return r.editor->showsInstrument(); }));
    EXPECT_EQ (r.editor->getWidth(), 800);
    EXPECT_EQ (r.editor->getHeight(), 600);
    EXPECT_EQ (r.editor->getViewComponent()->getBounds(), juce::Rectangle<int> (0, 0, 800, 600));

    const auto image = r.snapshot();
    expectBar (image, { 200, 350, 400, 20 }, 280);
}

TEST (Editor, OpenedWhenReadyPaintsOnlyBlackAndStartsNoTimer)
{
    EditorRig r;
    ASSERT_TRUE (r.ready);
    r.openEditor();

    EXPECT_FALSE (onMessageThread ([&] { return r.editor->isPolling(); }));
    EXPECT_TRUE (onMessageThread ([&] { return r.editor->showsInstrument(); }));
    EXPECT_TRUE (onMessageThread ([&] { return r.editor->getViewComponent()->isPolling(); }));

    const auto image = r.snapshot();
    for (int y = 0; y < image.getHeight(); y += 3)
        for (int x = 0; x < image.getWidth(); x += 3)
            ASSERT_TRUE (isBlack (image.getPixelAt (x, y))) << x << "," << y;
}

// However long the instrument takes, an open window keeps watching it: the loading screen, then
// the instrument's view, with no window to reopen.
TEST (Editor, AWindowKeepsWatchingASlowLoadAndShowsTheInstrument)
{
    auto gate = std::make_shared<Gate>();
    EditorRig r (false);
    r.installer.behaviour().instantiationGate = gate;
    ASSERT_TRUE (r.bridge.initialize (48000.0, 128));
    r.openEditor();

    messageThread().run ([&]
    {
        auto& editor = *r.editor;
        auto& component = *editor.getViewComponent();

        // Far past the old limits (1.5 s and 10 s of ticks).
        for (int tick = 0; tick < 200; ++tick)
        {
            editor.timerCallback();
            component.timerCallback();
        }
        EXPECT_TRUE (editor.isPolling());
        EXPECT_TRUE (component.isPolling());
        EXPECT_EQ (component.getAUView(), nullptr);
        EXPECT_FALSE (editor.showsLoadFailure());
    });

    gate->open();
    ASSERT_TRUE (waitForReady (r.bridge));

    messageThread().run ([&]
    {
        r.editor->timerCallback();
        r.editor->getViewComponent()->timerCallback();
        EXPECT_TRUE (r.editor->showsInstrument());
        EXPECT_FALSE (r.editor->isPolling());
        EXPECT_TRUE (r.bridge.holdsInstrumentView (r.editor->getViewComponent()->getAUView()));
    });
}

// The bar and percentage follow the load while the window is open, repainted by the editor
// itself (no other cause for a repaint here).
TEST (Editor, TheLoadingScreenFollowsTheProgressOnScreen)
{
    if (juce::SystemStats::getEnvironmentVariable ("DISPLAY", {}).isEmpty())
        GTEST_SKIP() << "needs an X server (the suite runs under xvfb-run)";

    auto instantiation = std::make_shared<Gate>(), allocation = std::make_shared<Gate>();
    EditorRig r (false);
    r.installer.behaviour().instantiationGate = instantiation;
    r.installer.behaviour().allocationGate = allocation;
    ASSERT_TRUE (r.bridge.initialize (48000.0, 128));
    r.openEditor();
    messageThread().run ([&] { r.editor->addToDesktop (0); r.editor->setVisible (true); });

    auto percentShown = [&] { int shown = -1; messageThread().run ([&] { shown = r.editor->shownPercent(); }); return shown; };
    ASSERT_TRUE (waitUntil ([&] { return percentShown() == 0; }));

    instantiation->open();   // the unit is made and stops in its allocation: 70%
    ASSERT_TRUE (waitUntil ([&] { return percentShown() == 70; })) << "the window still shows " << percentShown() << "%";

    allocation->open();
    ASSERT_TRUE (waitUntil ([&] { return onMessageThread ([&] { return r.editor->showsInstrument(); }); }));
}

// A load that failed says so, with its reason, in the loading screen's style; the host's next
// prepare tries again and the window follows.
TEST (Editor, AFailedLoadIsShownWithItsReasonUntilTheNextLoad)
{
    EditorRig r (false);
    r.installer.behaviour().failInstantiation = true;
    ASSERT_TRUE (r.bridge.initialize (48000.0, 128));
    platform::waitForPendingInstantiations();
    r.openEditor();

    messageThread().run ([&] { r.editor->timerCallback(); });
    const auto image = r.snapshot();
    EXPECT_TRUE (onMessageThread ([&] { return r.editor->showsLoadFailure(); }));
    EXPECT_TRUE (onMessageThread ([&] { return r.editor->isPolling(); })) << "gave up watching for the next load";

    juce::Image text;
    messageThread().run ([&] { text = expectedText (800, 600, LyrebendVST3AudioProcessorEditor::loadFailureHeadline); });
    for (int y = 0; y < 140; ++y)
        for (int x = 0; x < 800; x += 2)
            ASSERT_EQ (image.getPixelAt (x, y).getARGB(), text.getPixelAt (x, y).getARGB()) << x << "," << y;
    EXPECT_GE (whiteColumns (image, 352, 368).last, 0) << "no reason where the bar was";
    EXPECT_FALSE (isWhite (image.getPixelAt (200, 350))) << "a progress bar under a failure";

    r.installer.behaviour().failInstantiation = false;
    auto gate = std::make_shared<Gate>();
    r.installer.behaviour().instantiationGate = gate;
    ASSERT_TRUE (r.bridge.initialize (48000.0, 128));
    messageThread().run ([&] { r.editor->timerCallback(); });
    r.snapshot();
    EXPECT_FALSE (onMessageThread ([&] { return r.editor->showsLoadFailure(); })) << "the retry under way is not shown";

    gate->open();
    ASSERT_TRUE (waitForReady (r.bridge));
    messageThread().run ([&] { r.editor->timerCallback(); });
    EXPECT_TRUE (onMessageThread ([&] { return r.editor->showsInstrument(); }));
}

// No view from the instrument: the window says so instead of staying black, and keeps asking;
// once a view comes, it shows it.
TEST (Editor, AViewThatCannotBeHadIsSaidAndAskedForAgain)
{
    EditorRig r (true, Delivery::notOffered);
    ASSERT_TRUE (r.ready);
    r.openEditor();

    // The component lives on the message thread, and so does its retry: every look at it and
    // every change to the instrument's behaviour happens there.
    messageThread().run ([&]
    {
        auto& component = *r.editor->getViewComponent();
        component.timerCallback();
        EXPECT_TRUE (component.showsViewFailure());
        EXPECT_TRUE (component.isPolling());
    });

    const auto image = r.snapshot();
    juce::Image text;
    messageThread().run ([&] { text = expectedText (800, 600, LyrebendVST3AudioProcessorEditor::viewFailureHeadline); });
    for (int y = 0; y < 140; ++y)
        for (int x = 0; x < 800; x += 2)
            ASSERT_EQ (image.getPixelAt (x, y).getARGB(), text.getPixelAt (x, y).getARGB()) << x << "," << y;

    messageThread().run ([&]
    {
        r.installer.behaviour().viewDelivery = Delivery::immediate;
        auto& component = *r.editor->getViewComponent();
        component.timerCallback();
        EXPECT_FALSE (component.showsViewFailure());
        EXPECT_TRUE (r.bridge.holdsInstrumentView (component.getAUView()));
    });
}

TEST (Editor, TheEditorNoticesReadinessAndRepaintsBlack)
{
    auto gate = std::make_shared<Gate>();
    EditorRig r (false);
    r.installer.behaviour().instantiationGate = gate;
    ASSERT_TRUE (r.bridge.initialize (48000.0, 128));
    r.openEditor();
    EXPECT_FALSE (onMessageThread ([&] { return r.editor->showsInstrument(); }));

    gate->open();
    ASSERT_TRUE (waitForReady (r.bridge));
    ASSERT_TRUE (waitUntil ([&] { return onMessageThread ([&] { return r.editor->showsInstrument(); }); }));
    EXPECT_FALSE (onMessageThread ([&] { return r.editor->isPolling(); }));
}

// The window is offered whatever the instrument does, and where it is not installed at all the
// window says so.
TEST (Editor, TheWindowIsOfferedAndSaysWhenTheInstrumentIsMissing)
{
    messageThread();
    std::unique_ptr<LyrebendVST3AudioProcessor> p;
    std::unique_ptr<juce::AudioProcessorEditor> editor;
    messageThread().run ([&] { p = std::make_unique<LyrebendVST3AudioProcessor>(); });
    p->prepareToPlay (48000.0, 128);
    EXPECT_TRUE (p->hasEditor());

    messageThread().run ([&]
    {
        editor.reset (p->createEditor());
        auto* lyrebendEditor = dynamic_cast<LyrebendVST3AudioProcessorEditor*> (editor.get());
        ASSERT_NE (lyrebendEditor, nullptr);
        lyrebendEditor->timerCallback();
        EXPECT_EQ (lyrebendEditor->loadFailure(), "AudioUnit component not found");
        (void) lyrebendEditor->createComponentSnapshot (lyrebendEditor->getLocalBounds());
        EXPECT_TRUE (lyrebendEditor->showsLoadFailure());
        editor.reset();
        p.reset();
    });
}

// An instrument that hands its view controller over on the main queue (as out-of-process
// extensions do): the window asks, goes on, and shows the view when it comes, never saying
// meanwhile that there is none.
TEST (Editor, AViewAnsweredOnTheMainQueueIsShownWithoutAFailureInBetween)
{
    EditorRig r (true, Delivery::mainQueue);
    ASSERT_TRUE (r.ready);
    r.openEditor();

    bool failureShown = false;
    ASSERT_TRUE (waitUntil ([&]
    {
        return onMessageThread ([&]
        {
            auto& component = *r.editor->getViewComponent();
            component.timerCallback();
            failureShown = failureShown || component.showsViewFailure();
            return r.bridge.holdsInstrumentView (component.getAUView());
        });
    }));
    EXPECT_FALSE (failureShown);
    EXPECT_EQ (r.installer.behaviour().viewRequests.load(), 1);
}

// An instrument whose extension crashes while its view is shown: the window shows the loading
// screen again, and then the view of the instance loaded in its place; the old view is out.
TEST (Editor, AnInstrumentLoadedAgainShowsTheLoadingScreenThenItsNewView)
{
    EditorRig r;
    ASSERT_TRUE (r.ready);
    r.openEditor();

    void* oldView = nullptr;
    messageThread().run ([&]
    {
        auto& component = *r.editor->getViewComponent();
        component.timerCallback();
        oldView = component.getAUView();
        EXPECT_TRUE (r.bridge.holdsInstrumentView (oldView));
        r.editor->timerCallback();
        EXPECT_TRUE (r.editor->showsInstrument());
    });

    // The reload is held until the window has been looked at.
    auto reload = std::make_shared<Gate>();
    r.installer.behaviour().instantiationGate = reload;
    r.installer.instance (0)->invalidate();

    messageThread().run ([&]
    {
        r.editor->timerCallback();
        r.editor->getViewComponent()->timerCallback();
        EXPECT_FALSE (r.editor->showsInstrument()) << "the dead instance's view is still shown";
        EXPECT_EQ (r.editor->getViewComponent()->getAUView(), nullptr);
    });

    reload->open();
    ASSERT_TRUE (waitUntil ([&] { return r.installer.createdCount() == 2 && r.bridge.isInstrumentReady(); }));
    ASSERT_TRUE (waitUntil ([&]
    {
        return onMessageThread ([&]
        {
            r.editor->timerCallback();
            r.editor->getViewComponent()->timerCallback();
            return r.editor->showsInstrument() && r.bridge.holdsInstrumentView (r.editor->getViewComponent()->getAUView());
        });
    }));

    messageThread().run ([&]
    {
        auto* container = asView (r.editor->getViewComponent()->getAUView());
        ASSERT_EQ (container->subviews().size(), 1u);
        EXPECT_EQ (container->subviews()[0], r.installer.instance (1)->instrumentView());
    });
}

// Views are main-thread objects, and the instrument's may be in the host's window: a teardown on
// another thread leaves them to the main thread, which takes them out and away, and the unit they
// show outlives them.
TEST (Editor, ViewsAreTakenAwayOnTheMainThreadBeforeTheirUnit)
{
    ViewRig r;
    ASSERT_TRUE (r.ready);
    void* handle = r.createUntilHeld (true);
    ASSERT_NE (handle, nullptr);

    std::shared_ptr<NSView> window;
    messageThread().run ([&]
    {
        window = NSView::initWithFrame (NSMakeRect (0, 0, 800, 600));
        window->addSubview (asView (handle)->shared_from_this());
    });
    std::weak_ptr<FakeInstrument> unit = r.installer.weakInstance (0);

    // The main thread is busy: the teardown waits a little, then goes on without it.
    juce::WaitableEvent release, busy;
    juce::MessageManager::callAsync ([&] { busy.signal(); release.wait (20000); });
    busy.wait (5000);
    r.bridge.cleanup();

    EXPECT_EQ (window->subviews().size(), 1u) << "a view was taken out off the main thread";
    EXPECT_NE (unit.lock(), nullptr) << "the unit went before its view";

    release.signal();
    messageThread().run ([] {});
    messageThread().run ([&] { EXPECT_TRUE (window->subviews().empty()); window = nullptr; });
    EXPECT_TRUE (waitUntil ([&] { return unit.expired(); }));
}

// A host that exports offline on its message thread while the instrument needs that thread to
// finish loading: the block does not wait (it would wait for itself), and the load completes.
TEST (Editor, AnOfflineBlockOnTheMessageThreadNeverWaitsForTheInstrument)
{
    messageThread();
    FakeInstrumentInstaller installer;
    installer.behaviour().instantiatesOnMainQueue = true;

    LyrebendVST3AudioProcessor p;
    p.setOfflineLoadWaitMs (60000);
    p.setNonRealtime (true);

    // The instantiation is held on its way to the main queue until the block runs there.
    juce::WaitableEvent blockStarted;
    std::promise<void> blockDone;
    juce::MessageManager::callAsync ([&]
    {
        p.prepareToPlay (48000.0, 128);
        ASSERT_TRUE (waitUntil ([&] { return installer.behaviour().instantiationsEntered.load() == 1; }));
        juce::AudioBuffer<float> buffer (2, 128);
        juce::MidiBuffer midi;
        blockStarted.signal();
        p.processBlock (buffer, midi);
        blockDone.set_value();
    });

    ASSERT_TRUE (blockStarted.wait (10000));
    EXPECT_EQ (blockDone.get_future().wait_for (std::chrono::seconds (20)), std::future_status::ready)
        << "the block waited on the message thread for an instrument that needs it";
    EXPECT_TRUE (p.getBridge().waitForLoad (10000));
    messageThread().run ([] {});
}

// Where a host runs its message loop, what the instrument says of itself reaches the host with no
// call from it: the latency, once a load completes after prepare, and a control moved in the
// instrument's window, which its host parameter follows.
TEST (Editor, TheInstrumentsLatencyAndOwnChangesReachTheHostByThemselves)
{
    messageThread();
    FakeInstrumentInstaller installer;
    installer.behaviour().latencySeconds = 0.01;
    std::unique_ptr<LyrebendVST3AudioProcessor> p;
    messageThread().run ([&] { p = std::make_unique<LyrebendVST3AudioProcessor>(); });

    p->prepareToPlay (48000.0, 128);
    ASSERT_TRUE (p->getBridge().waitForLoad (5000));
    EXPECT_TRUE (waitUntil ([&] { return onMessageThread ([&] { return p->getLatencySamples() == 480; }); }));

    auto* volume = dynamic_cast<juce::RangedAudioParameter*> (p->getParameters()[5]);
    ASSERT_NE (volume, nullptr);
    messageThread().run ([&] { installer.instance()->setParameterFromInstrument (5, 123.0f); });
    EXPECT_TRUE (waitUntil ([&] { return onMessageThread ([&] { return volume->convertFrom0to1 (volume->getValue()) == 123.0f; }); }));

    messageThread().run ([&] { p.reset(); });
}

// A window closed while loading and another opened once ready: the new one shows the instrument.
TEST (Editor, AWindowOpenedAfterAnotherWasClosedShowsTheInstrument)
{
    auto gate = std::make_shared<Gate>();
    EditorRig r (false);
    r.installer.behaviour().instantiationGate = gate;
    ASSERT_TRUE (r.bridge.initialize (48000.0, 128));

    r.openEditor();
    messageThread().run ([&]
    {
        for (int i = 0; i < 30; ++i)
        {
            r.editor->timerCallback();
            r.editor->getViewComponent()->timerCallback();
        }
        r.editor.reset();
    });

    gate->open();
    ASSERT_TRUE (waitForReady (r.bridge));

    r.openEditor();
    messageThread().run ([&]
    {
        auto& component = *r.editor->getViewComponent();
        component.timerCallback();
        ASSERT_NE (component.getAUView(), nullptr);
        EXPECT_EQ (static_cast<NSView*> (component.getAUView())->subviews().size(), 1u);
        EXPECT_TRUE (component.isPolling()) << "not showing: keeps polling to attach later";
    });
}

//==============================================================================
// Real windows on the X server: the loading screen as the server shows it, then the instrument's
// container attached to the window's content view.
namespace
{
juce::File artefactsDirectory()
{
    auto dir = juce::File (juce::SystemStats::getEnvironmentVariable ("LYREBEND_ARTEFACTS_DIR", "/tmp/lyrebend-artefacts"));
    dir.createDirectory();
    return dir;
}

// What the X server shows, captured from the root window.
juce::Image captureScreen (const juce::String& name)
{
    const auto file = artefactsDirectory().getChildFile (name);
    file.deleteFile();
    juce::ChildProcess import;
    if (! import.start (juce::StringArray { "import", "-window", "root", file.getFullPathName() }) || ! import.waitForProcessToFinish (30000))
        return {};
    return juce::ImageFileFormat::loadFrom (file);
}

void showOnDesktop (juce::Component& c)
{
    c.setTopLeftPosition (0, 0);
    c.addToDesktop (0);
    c.setVisible (true);
}
}

TEST (EditorWindow, ShowsTheLoadingScreenThenAttachesTheInstrumentView)
{
    if (juce::SystemStats::getEnvironmentVariable ("DISPLAY", {}).isEmpty())
        GTEST_SKIP() << "needs an X server (the suite runs under xvfb-run)";

    auto gate = std::make_shared<Gate>();
    EditorRig r (false);
    r.installer.behaviour().instantiationGate = gate;
    ASSERT_TRUE (r.bridge.initialize (48000.0, 128));
    r.openEditor();

    // Not on screen yet: nothing to attach to.
    void* early = nullptr;
    messageThread().run ([&] { early = r.bridge.createAUView(); });
    EXPECT_FALSE (onMessageThread ([&] { return r.bridge.attachViewToJuceComponent (early, r.editor->getViewComponent()); }));

    messageThread().run ([&] { showOnDesktop (*r.editor); });
    ASSERT_TRUE (waitUntil ([&] { return onMessageThread ([&] { return r.editor->isShowing(); }); }));
    messageThread().pump (300);

    juce::Point<int> origin;
    messageThread().run ([&] { origin = r.editor->getScreenPosition(); });
    const auto loading = captureScreen ("editor-loading.png");
    ASSERT_TRUE (loading.isValid()) << "could not capture the X server";
    EXPECT_TRUE (isWhite (loading.getPixelAt (origin.x + 200, origin.y + 350))) << "bar outline";
    EXPECT_TRUE (isWhite (loading.getPixelAt (origin.x + 599, origin.y + 360)));
    EXPECT_TRUE (isBlack (loading.getPixelAt (origin.x + 400, origin.y + 360))) << "bar empty at 0%";

    gate->open();
    ASSERT_TRUE (waitForReady (r.bridge));

    // The view component attaches at its next tick.
    NSView* windowView = nullptr;
    ASSERT_TRUE (waitUntil ([&]
    {
        return onMessageThread ([&]
        {
            auto* component = r.editor->getViewComponent();
            auto* view = static_cast<NSView*> (component->getAUView());
            windowView = platform::viewForNativeHandle (r.editor->getPeer()->getNativeHandle());
            return view != nullptr && view->superview() == windowView;
        });
    }, 5000));

    void* container = nullptr;
    messageThread().run ([&]
    {
        auto* component = r.editor->getViewComponent();
        container = component->getAUView();
        EXPECT_FALSE (component->isPolling());
        EXPECT_EQ (static_cast<NSView*> (container)->frame(), NSMakeRect (0, 0, 800, 600));
        EXPECT_EQ (static_cast<NSView*> (container)->autoresizingMask(), 18u);
        EXPECT_TRUE (r.bridge.attachViewToJuceComponent (container, component));
        EXPECT_EQ (std::count (windowView->subviews().begin(), windowView->subviews().end(),
                               static_cast<NSView*> (container)->shared_from_this()), 1);

        r.editor->setSize (1000, 700);
        EXPECT_EQ (component->getBounds(), juce::Rectangle<int> (0, 0, 1000, 700));
        EXPECT_EQ (static_cast<NSView*> (container)->frame(), NSMakeRect (0, 0, 1000, 700));
    });
    ASSERT_TRUE (waitUntil ([&] { return onMessageThread ([&] { return r.editor->showsInstrument(); }); }));
    messageThread().pump (200);   // the delayed re-layout has run
    messageThread().run ([&]
    {
        EXPECT_EQ (static_cast<NSView*> (container)->frame(), NSMakeRect (0, 0, 1000, 700));
        EXPECT_EQ (static_cast<NSView*> (container)->subviews()[0]->frame(), NSMakeRect (0, 0, 1000, 700));
    });
    EXPECT_TRUE (captureScreen ("editor-ready.png").isValid());

    // Closed and opened again: the same container moves into the new window.
    messageThread().run ([&]
    {
        r.editor.reset();
        EXPECT_EQ (static_cast<NSView*> (container)->subviews().size(), 1u) << "closing the editor must leave the container intact";
    });
    r.openEditor();
    messageThread().run ([&] { showOnDesktop (*r.editor); });
    ASSERT_TRUE (waitUntil ([&]
    {
        return onMessageThread ([&]
        {
            auto* peer = r.editor->getPeer();
            return peer != nullptr && r.editor->getViewComponent()->getAUView() == container
                && static_cast<NSView*> (container)->superview() == platform::viewForNativeHandle (peer->getNativeHandle());
        });
    }, 5000));
}

// The window takes the size the instrument's view prefers when that view goes into it, keeps to
// its limits, and follows it when it changes its mind; an instrument without wishes leaves the
// window at its default size.
TEST (EditorWindow, TheWindowFollowsTheInstrumentsPreferredSizeWithinItsLimits)
{
    if (juce::SystemStats::getEnvironmentVariable ("DISPLAY", {}).isEmpty())
        GTEST_SKIP() << "needs an X server (the suite runs under xvfb-run)";

    EditorRig r (false);
    r.installer.behaviour().preferredViewSize = NSMakeSize (960, 560);
    r.installer.behaviour().minimumViewSize = NSMakeSize (500, 300);
    r.installer.behaviour().maximumViewSize = NSMakeSize (1500, 900);
    ASSERT_TRUE (r.bridge.initialize (48000.0, 128) && waitForReady (r.bridge));

    r.openEditor();
    messageThread().run ([&]
    {
        EXPECT_EQ (r.editor->getBounds(), juce::Rectangle<int> (0, 0, 800, 600)) << "no view controller yet: the default size";
        EXPECT_TRUE (r.editor->isResizable());
        showOnDesktop (*r.editor);
    });

    const auto showsAt = [&] (int width, int height)
    {
        return waitUntil ([&]
        {
            return onMessageThread ([&]
            {
                auto* container = static_cast<NSView*> (r.editor->getViewComponent()->getAUView());
                return container != nullptr && ! container->subviews().empty() && r.editor->getWidth() == width && r.editor->getHeight() == height
                    && container->subviews()[0]->frame() == NSMakeRect (0, 0, width, height)
                    && r.editor->getViewComponent()->getBounds() == juce::Rectangle<int> (0, 0, width, height);
            });
        }, 5000);
    };
    ASSERT_TRUE (showsAt (960, 560));

    messageThread().run ([&]
    {
        auto* constrainer = r.editor->getConstrainer();
        ASSERT_NE (constrainer, nullptr);
        EXPECT_EQ ((std::vector<int> { constrainer->getMinimumWidth(), constrainer->getMinimumHeight(), constrainer->getMaximumWidth(),
                                       constrainer->getMaximumHeight() }), (std::vector<int> { 500, 300, 1500, 900 }));
    });

    // The instrument changes its mind, once within its limits and once beyond them.
    for (const auto& [wish, granted] : { std::pair<NSSize, juce::Point<int>> { NSMakeSize (1200, 700), { 1200, 700 } },
                                         std::pair<NSSize, juce::Point<int>> { NSMakeSize (2000, 200), { 1500, 300 } } })
    {
        const auto w = wish;
        messageThread().run ([&] { r.installer.behaviour().lastViewController.lock()->setPreferredContentSize (w); });
        EXPECT_TRUE (showsAt (granted.x, granted.y)) << granted.toString();
    }

    // Opened again: at the instrument's size from the start.
    messageThread().run ([&] { r.editor.reset(); });
    r.openEditor();
    messageThread().run ([&] { EXPECT_EQ (r.editor->getBounds(), juce::Rectangle<int> (0, 0, 1500, 300)); });
}

TEST (EditorWindow, AnInstrumentWithoutASizeOfItsOwnLeavesTheWindowAtItsSize)
{
    if (juce::SystemStats::getEnvironmentVariable ("DISPLAY", {}).isEmpty())
        GTEST_SKIP() << "needs an X server (the suite runs under xvfb-run)";

    EditorRig r;
    ASSERT_TRUE (r.ready);
    r.openEditor();
    messageThread().run ([&] { showOnDesktop (*r.editor); });
    ASSERT_TRUE (waitUntil ([&] { return onMessageThread ([&] { return r.editor->getViewComponent()->showsInstrumentView(); }); }, 5000));

    messageThread().run ([&]
    {
        EXPECT_EQ (r.editor->getBounds(), juce::Rectangle<int> (0, 0, 800, 600));
        auto* constrainer = r.editor->getConstrainer();
        ASSERT_NE (constrainer, nullptr);
        EXPECT_EQ ((std::vector<int> { constrainer->getMinimumWidth(), constrainer->getMinimumHeight(), constrainer->getMaximumWidth(),
                                       constrainer->getMaximumHeight() }), (std::vector<int> { 320, 240, 8192, 8192 }));

        // The host's size is the instrument view's.
        r.editor->setSize (1000, 700);
        auto* container = static_cast<NSView*> (r.editor->getViewComponent()->getAUView());
        EXPECT_EQ (container->subviews()[0]->frame(), NSMakeRect (0, 0, 1000, 700));
    });
}

TEST (EditorWindow, TheDelayedRelayoutNeverTouchesAComponentDeletedMeanwhile)
{
    if (juce::SystemStats::getEnvironmentVariable ("DISPLAY", {}).isEmpty())
        GTEST_SKIP() << "needs an X server (the suite runs under xvfb-run)";

    EditorRig r;
    ASSERT_TRUE (r.ready);
    r.openEditor();
    messageThread().run ([&]
    {
        showOnDesktop (*r.editor);
        auto* component = r.editor->getViewComponent();
        component->timerCallback();           // obtains and attaches: schedules the re-layout
        ASSERT_NE (component->getAUView(), nullptr);
        r.editor.reset();                      // gone within the 100 ms
    });
    messageThread().pump (250);
    SUCCEED();   // under AddressSanitizer a touch of the deleted component fails the run
}
