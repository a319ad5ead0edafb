// The views over AppKit's. Main thread only, as AppKit is.
#include "Natives.h"

namespace
{
constexpr NSAutoresizingMaskOptions followsSize = NSViewWidthSizable | NSViewHeightSizable;

std::shared_ptr<platform::View> viewOf (::NSView* view)
{
    if (view == nil)
        return nullptr;

    return std::make_shared<platform::View> (std::unique_ptr<platform::View::Native> (new platform::View::Native { view }));
}
}

std::shared_ptr<platform::ViewController> apple_backend::wrap (::NSViewController* controller)
{
    if (controller == nil)
        return nullptr;

    return std::make_shared<platform::ViewController> (std::unique_ptr<platform::ViewController::Native> (
        new platform::ViewController::Native { controller }));
}

//==============================================================================
platform::View::View (std::unique_ptr<Native> native) : object (std::move (native)) {}
platform::View::~View() = default;

std::shared_ptr<platform::View> platform::View::makeContainer (int width, int height)
{
    @autoreleasepool
    {
        ::NSView* view = [[::NSView alloc] initWithFrame: NSMakeRect (0, 0, width, height)];
        [view setWantsLayer: YES];
        return viewOf (view);
    }
}

std::shared_ptr<platform::View> platform::View::forHandle (void* handle)
{
    // A handle from nativeHandle(): the view itself.
    return handle != nullptr ? viewOf ((__bridge ::NSView*) handle) : nullptr;
}

std::shared_ptr<platform::View> platform::View::forWindowHandle (void* handle)
{
    if (handle == nullptr)
        return nullptr;

    // A JUCE peer's native handle on Apple is its NSView; anything else is not a window's view.
    id object = (__bridge id) handle;
    return [object isKindOfClass: [::NSView class]] ? viewOf ((::NSView*) object) : nullptr;
}

void* platform::View::nativeHandle() const noexcept
{
    return (__bridge void*) object->view;
}

void platform::View::addFilling (View& content)
{
    ::NSView* view = content.object->view;
    if (view == object->view)
        return;

    // AppKit takes the view out of its superview first.
    [object->view addSubview: view];
    [view setFrame: [object->view bounds]];
    [view setAutoresizingMask: followsSize];
    [view setTranslatesAutoresizingMaskIntoConstraints: YES];
}

bool platform::View::isInside (const View& other) const
{
    return [object->view superview] == other.object->view;
}

void platform::View::placeIn (View& window, int width, int height)
{
    if (window.object->view == object->view)
        return;

    [object->view setFrame: NSMakeRect (0, 0, width, height)];
    [object->view setAutoresizingMask: followsSize];
    [window.object->view addSubview: object->view];
}

void platform::View::resize (int width, int height)
{
    @autoreleasepool
    {
        ::NSView* view = object->view;
        [view setFrame: NSMakeRect (0, 0, width, height)];

        for (::NSView* subview in [view subviews])
        {
            [subview setFrame: [view bounds]];
            [subview setNeedsDisplay: YES];
        }

        [view setNeedsDisplay: YES];
    }
}

void platform::View::remove()
{
    [object->view removeFromSuperview];
}

//==============================================================================
platform::ViewController::ViewController (std::unique_ptr<Native> native) : object (std::move (native)) {}
platform::ViewController::~ViewController() = default;

std::shared_ptr<platform::View> platform::ViewController::view() const
{
    // Loads the controller's view the first time.
    return viewOf ([object->controller view]);
}
