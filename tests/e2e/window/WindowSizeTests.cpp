// The plug-in window's size, as a host sees it through the built Lyrebend.vst3: the raw VST3
// client opens the editor in an X window of its own on the X server from xvfb-run, with a frame
// that records what the plug-in asks for (IPlugFrame::resizeView) and resizes its window as hosts
// do. The reference instrument's view prefers 960 x 560 within 640 x 400 to 1600 x 1000, and asks
// for its next size when its "Next size" button is clicked. What the instrument's view is sized
// to is read back from the screen: its keyboard reaches a margin from its right and bottom edges.
#include "EditorWindow.h"
#include "InstrumentLoadGate.h"
#include "Vst3Client.h"
#include "ReferenceInstrument.h"
#include "ReferenceViewLayout.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>
#include <unistd.h>

#if ! defined (LYREBEND_VST3_BUNDLE) || ! defined (LYREBEND_AUDIO_COMPONENTS_DIR) || ! defined (LYREBEND_ARTEFACTS_DIR)
 #error "LYREBEND_VST3_BUNDLE, LYREBEND_AUDIO_COMPONENTS_DIR and LYREBEND_ARTEFACTS_DIR must be defined"
#endif

namespace lyrebend::vst3
{
std::ostream& operator<< (std::ostream& out, const EditorWindow::Size& s) { return out << s.width << "x" << s.height; }
}

namespace
{
using namespace lyrebend::vst3;
using Size = EditorWindow::Size;
namespace view = lyrebend::reference::view;

constexpr Size preferred { 960, 560 }, defaultSize { 800, 600 };

// The instrument loads at once (the gate starts open), and the pictures have their folder.
class WindowTestEnvironment : public InstrumentLoadGate
{
public:
    WindowTestEnvironment() : InstrumentLoadGate ("lyrebend-window", true, LYREBEND_AUDIO_COMPONENTS_DIR) {}

    void SetUp() override
    {
        InstrumentLoadGate::SetUp();
        std::filesystem::create_directories (LYREBEND_ARTEFACTS_DIR);
    }
};

[[maybe_unused]] const auto* const gate = ::testing::AddGlobalTestEnvironment (new WindowTestEnvironment());

// The white of the reference instrument's keys, and nothing else it or the editor draws (its
// text is bluer, the editor's loading screen whiter).
bool isKeyWhite (std::uint32_t rgb)
{
    const int r = int (rgb >> 16) & 0xff, g = int (rgb >> 8) & 0xff, b = int (rgb & 0xff);
    return r >= 241 && g >= 241 && b >= 232 && b <= 243;
}

bool isWhite (std::uint32_t rgb) { return ((rgb >> 16) & 0xff) > 200 && ((rgb >> 8) & 0xff) > 200 && (rgb & 0xff) > 200; }

// The size the instrument's view has on the screen: its keys end one pixel (their edge) inside
// the keyboard, which ends a margin from the view's right and bottom edges. Nothing when no keys
// show.
std::optional<Size> instrumentViewOnScreen (const EditorWindow::Image& image)
{
    int right = -1, bottom = -1, keyPixels = 0;
    for (int y = image.height / 2; y < image.height; ++y)
        for (int x = 0; x < image.width; ++x)
            if (isKeyWhite (image.at (x, y)))
            {
                right = std::max (right, x);
                bottom = std::max (bottom, y);
                ++keyPixels;
            }

    if (keyPixels < 1000)
        return std::nullopt;
    const int margin = int (view::margin);
    return Size { right + 2 + margin, bottom + 2 + margin };
}

bool near (std::optional<Size> seen, Size expected)
{
    return seen.has_value() && std::abs (seen->width - expected.width) <= 2 && std::abs (seen->height - expected.height) <= 2;
}

std::string describe (std::optional<Size> seen)
{
    return seen.has_value() ? std::to_string (seen->width) + "x" + std::to_string (seen->height) : std::string ("no keyboard");
}

std::string artefact (const std::string& name) { return std::string (LYREBEND_ARTEFACTS_DIR) + "/" + name; }

//==============================================================================
class WindowSize : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE (client.load (LYREBEND_VST3_BUNDLE)) << client.error();
        ASSERT_TRUE (client.instantiate()) << client.error();
    }

    void TearDown() override
    {
        InstrumentLoadGate::open();
        window.close();
        client.releaseInstance();
        client.unload();
    }

    // The host prepares (the instrument starts loading), then opens the window.
    void prepareAndOpen()
    {
        ASSERT_TRUE (client.startProcessing (48000.0, 512)) << client.error();
        ASSERT_TRUE (window.open (*client.editController())) << window.error();
    }

    // The instrument's view on screen at that size, the window and the view agreeing.
    void expectInstrumentViewAt (Size size)
    {
        std::optional<Size> seen;
        const bool shown = window.runUntil ([&]
        {
            seen = instrumentViewOnScreen (window.capture());
            return window.viewSize() == size && near (seen, size);
        });
        EXPECT_TRUE (shown) << "the view tells " << window.viewSize() << ", the screen shows the instrument's view at " << describe (seen)
                            << ", expected " << size;
        EXPECT_EQ (window.windowSize(), size);
    }

    // Waits for the instrument's view to show in the window, at its preferred size.
    void waitForTheInstrumentsView()
    {
        ASSERT_TRUE (window.runUntil ([&] { return window.viewSize() == preferred; }))
            << "the window never took the instrument's preferred size; it is " << window.viewSize();
        expectInstrumentViewAt (preferred);
    }

    Vst3Client client;
    EditorWindow window;
};

//==============================================================================
TEST_F (WindowSize, TheWindowTakesTheInstrumentsPreferredSizeWhenItsViewShowsAndOpensAtItAgain)
{
    prepareAndOpen();
    EXPECT_TRUE (window.canResize());
    waitForTheInstrumentsView();

    const auto requests = window.resizeRequests();
    ASSERT_FALSE (requests.empty()) << "the plug-in never asked the host's frame for the size";
    EXPECT_EQ (requests.back(), preferred);
    EXPECT_TRUE (window.savePng (artefact ("window-960x560.png")));

    // Closed and opened again: at the instrument's size from the start.
    window.close();
    ASSERT_TRUE (window.open (*client.editController())) << window.error();
    EXPECT_EQ (window.viewSize(), preferred);
    expectInstrumentViewAt (preferred);
}

struct HostResize
{
    Size wanted, granted;
};

class WindowSizeByHost : public WindowSize, public ::testing::WithParamInterface<std::vector<HostResize>> {};

TEST_P (WindowSizeByHost, AHostResizesTheInstrumentsViewWithinItsLimits)
{
    prepareAndOpen();
    waitForTheInstrumentsView();

    for (const auto& resize : GetParam())
    {
        SCOPED_TRACE (std::to_string (resize.wanted.width) + "x" + std::to_string (resize.wanted.height));
        EXPECT_EQ (window.constrain (resize.wanted), resize.granted);
        EXPECT_EQ (window.resizeByHost (resize.wanted), resize.granted);
        expectInstrumentViewAt (resize.granted);

        if (resize.granted == Size { 1100, 650 })
        {
            EXPECT_TRUE (window.savePng (artefact ("window-1100x650.png")));
        }
    }
}

INSTANTIATE_TEST_SUITE_P (Sizes, WindowSizeByHost, ::testing::Values (
    // Larger, then beyond the instrument's largest, then below its smallest, then back within.
    std::vector<HostResize> { { { 1100, 650 }, { 1100, 650 } }, { { 2400, 1400 }, { 1600, 1000 } },
                              { { 300, 200 }, { 640, 400 } }, { { 700, 900 }, { 700, 900 } } },
    // One dimension out of bounds at a time.
    std::vector<HostResize> { { { 500, 700 }, { 640, 700 } }, { { 1000, 1200 }, { 1000, 1000 } } }));

TEST_F (WindowSize, TheInstrumentsNewPreferredSizeReachesTheHostsFrame)
{
    prepareAndOpen();
    waitForTheInstrumentsView();

    // Its "Next size" button, clicked as a user would: each of its sizes in turn.
    Size current = preferred;
    for (const auto& next : { view::preferredSizes[1], view::preferredSizes[2], view::preferredSizes[0] })
    {
        const Size expected { int (next.width), int (next.height) };
        SCOPED_TRACE (std::to_string (expected.width) + "x" + std::to_string (expected.height));

        const auto requestsBefore = window.resizeRequests().size();
        const auto button = lyrebend::reference::ReferenceViewLayout (NSMakeRect (0, 0, current.width, current.height)).sizeButton;
        window.click (int (button.origin.x + button.size.width / 2), int (button.origin.y + button.size.height / 2));

        ASSERT_TRUE (window.runUntil ([&] { return window.resizeRequests().size() > requestsBefore; }))
            << "no resizeView reached the host's frame";
        EXPECT_EQ (window.resizeRequests().back(), expected);
        expectInstrumentViewAt (expected);
        current = expected;
    }
}

TEST_F (WindowSize, AWindowResizedBeforeTheInstrumentLoadsLaysOutItsLoadingScreenThenTakesTheInstrumentsSize)
{
    InstrumentLoadGate::close();
    prepareAndOpen();

    // No instrument yet: the default size, resizable all the same.
    EXPECT_EQ (window.viewSize(), defaultSize);
    EXPECT_TRUE (window.canResize());
    EXPECT_EQ (window.resizeByHost ({ 1000, 700 }), (Size { 1000, 700 }));

    // The loading screen laid out for that size: its bar at (250, 400), 500 wide.
    EXPECT_TRUE (window.runUntil ([&]
    {
        const auto image = window.capture();
        return image.isValid() && image.width == 1000 && isWhite (image.at (250, 400)) && isWhite (image.at (749, 410))
            && ! isWhite (image.at (500, 410));
    })) << "no loading bar at (250, 400, 500, 20)";
    EXPECT_EQ (window.viewSize(), (Size { 1000, 700 }));

    InstrumentLoadGate::open();
    waitForTheInstrumentsView();
}
}
