// The platform's views (AppKit's on Apple), in the terms the bridge uses them in: the container it
// hands to the editor, the instrument's view inside it, and a host window's view it goes into.
// Main thread only, as views are. Plain C++; platform/linux defines it over the stand-in,
// platform/apple over AppKit.
#pragma once

#include <functional>
#include <memory>

namespace platform
{
// One of the platform's views. Two of these may stand for the same view: compare native handles.
class View
{
public:
    // An empty, layer-backed view at the origin, of the size.
    static std::shared_ptr<View> makeContainer (int width, int height);

    // The view behind a handle nativeHandle() gave out; nullptr for a null handle.
    static std::shared_ptr<View> forHandle (void* handle);

    // The view of a host window's content, behind a JUCE peer's native handle (on Apple the handle
    // is that view). nullptr for a null handle.
    static std::shared_ptr<View> forWindowHandle (void* handle);

    // The platform's own view, as the opaque handle the editor holds.
    void* nativeHandle() const noexcept;

    // Adds content on top of this view's subviews, filling this view's bounds and following its
    // size (width and height sizable, the mask turned into constraints).
    void addFilling (View& content);

    // Whether this view is directly inside `other`.
    bool isInside (const View& other) const;

    // Puts this view into `window` on top of its subviews, at the window's origin, of the size,
    // following the window's size. A view inside another window leaves it.
    void placeIn (View& window, int width, int height);

    // Gives this view the size at its origin and its subviews its bounds, and has them all drawn.
    void resize (int width, int height);

    // Takes the view out of whatever view holds it.
    void remove();

    struct Native;
    explicit View (std::unique_ptr<Native> native);
    ~View();
    Native& native() const noexcept { return *object; }

private:
    std::unique_ptr<Native> object;
};

// A view's size in points; 0 in a dimension that is not stated.
struct Size
{
    int width = 0, height = 0;
    bool isEmpty() const noexcept { return width <= 0 || height <= 0; }
    bool operator== (const Size& other) const noexcept { return width == other.width && height == other.height; }
    bool operator!= (const Size& other) const noexcept { return ! operator== (other); }
};

// The instrument's view controller; it keeps its view.
class ViewController
{
public:
    // Loads the view the first time; nullptr when the controller has none.
    std::shared_ptr<View> view() const;

    // What the controller asks of its view's size: the size it prefers (empty when it states
    // none), the smallest it can take and the largest (0 in a dimension without a bound). Sizes
    // that are not finite or not positive count as not stated.
    struct SizePreferences
    {
        Size preferred, minimum, maximum;
    };
    SizePreferences sizePreferences() const;

    // Called on the main thread, always later (never inside the instrument's own call), after the
    // controller changed its preferred size. One handler; another replaces it, nullptr removes it,
    // and none is called once removed or once the controller object goes.
    void setPreferredSizeHandler (std::function<void()> handler);

    struct Native;
    explicit ViewController (std::unique_ptr<Native> native);
    ~ViewController();
    Native& native() const noexcept { return *object; }

private:
    std::unique_ptr<Native> object;
};
}
