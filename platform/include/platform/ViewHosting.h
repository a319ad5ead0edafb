// The seam: hosting the instrument's views in a plug-in window, beyond Apple's API. Where views
// are the platform's own views inside the host's window (Apple), the platform draws them and gives
// them the mouse and the keys: nothing is left for the editor to do, and drawsHostedViews() says
// so. Where views live only in memory (the stand-in), the editor paints them through these calls
// and hands them its input. Main thread only. No JUCE types: the editor translates.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace platform
{
class HostedViews
{
public:
    // False where the platform shows and drives the views itself.
    static bool drawsHostedViews();

    // For the container view the bridge handed out (its native handle).
    explicit HostedViews (void* containerHandle);
    ~HostedViews();

    // An area in the container, in its top-down coordinates (origin at the top-left corner).
    struct Area
    {
        int x = 0, y = 0, width = 0, height = 0;
        bool isEmpty() const noexcept { return width <= 0 || height <= 0; }
    };

    // Called on the main thread, later, whenever views in the container have asked to be drawn.
    void setDisplayHandler (std::function<void()> handler);

    // What the views have marked for drawing; empty when nothing.
    Area areaNeedingDisplay() const;

    // Draws the container and its views for the clip into 32-bit premultiplied ARGB pixels in the
    // machine's byte order (JUCE's ARGB images), the clip's size, lineStride bytes a row.
    void draw (Area clip, void* pixels, int lineStride) const;

    struct Modifiers
    {
        bool shift = false, control = false, option = false;
    };

    // Mouse input at a point in the container's top-down coordinates. A press goes to the view hit,
    // which then gets the drags and the release.
    enum class MouseAction { down, dragged, up };
    void mouse (MouseAction action, float x, float y, bool rightButton, Modifiers modifiers,
                double seconds, int clickCount, float pressure);
    void scrollWheel (float x, float y, double deltaX, double deltaY, bool precise, Modifiers modifiers, double seconds);

    // A key to the window's first responder; false when no view took it (the host may use it).
    enum class Key { character, left, right, up, down, enter, escape, backspace, tab, space };
    bool key (bool down, Key key, const std::string& characters, Modifiers modifiers, bool isRepeat, double seconds);

    struct Native;
    Native& native() const noexcept { return *object; }

private:
    std::unique_ptr<Native> object;
};
}
