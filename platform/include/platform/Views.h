// The platform's views (AppKit's on Apple), in the terms the bridge uses them in: the container it
// hands to the editor, the instrument's view inside it, and a host window's view it goes into.
// Main thread only, as views are. Plain C++; platform/linux defines it over the stand-in,
// platform/apple over AppKit.
#pragma once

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

// The instrument's view controller; it keeps its view.
class ViewController
{
public:
    // Loads the view the first time; nullptr when the controller has none.
    std::shared_ptr<View> view() const;

    struct Native;
    explicit ViewController (std::unique_ptr<Native> native);
    ~ViewController();
    Native& native() const noexcept { return *object; }

private:
    std::unique_ptr<Native> object;
};
}
