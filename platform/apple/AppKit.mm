// The seam's views and view controllers over AppKit's. Main thread only, as AppKit is.
#include "Natives.h"

namespace apple_backend
{
std::shared_ptr<apple::NSView> wrap (::NSView* view)
{
    if (view == nil)
        return nullptr;

    return std::make_shared<apple::NSView> (std::unique_ptr<apple::NSView::Native> (new apple::NSView::Native { view }));
}

std::shared_ptr<apple::NSViewController> wrap (::NSViewController* controller)
{
    if (controller == nil)
        return nullptr;

    return std::make_shared<apple::NSViewController> (std::unique_ptr<apple::NSViewController::Native> (
        new apple::NSViewController::Native { controller }));
}
}

//==============================================================================
std::shared_ptr<apple::NSView> apple::NSView::initWithFrame (NSRect frame)
{
    @autoreleasepool
    {
        return apple_backend::wrap ([[::NSView alloc] initWithFrame: apple_backend::toAppKit (frame)]);
    }
}

std::shared_ptr<apple::NSView> apple::NSView::viewForWindowHandle (void* handle)
{
    if (handle == nullptr)
        return nullptr;

    // A JUCE peer's native handle on Apple is its NSView; anything else is not a window's view.
    id object = (__bridge id) handle;

    if (! [object isKindOfClass: [::NSView class]])
        return nullptr;

    return apple_backend::wrap ((::NSView*) object);
}

std::shared_ptr<apple::NSView> apple::NSView::viewForHandle (void* handle)
{
    // A handle from nativeHandle(): the view itself.
    if (handle == nullptr)
        return nullptr;

    return apple_backend::wrap ((__bridge ::NSView*) handle);
}

apple::NSView::NSView (std::unique_ptr<Native> native) : object (std::move (native)) {}
apple::NSView::~NSView() = default;

apple::NSRect apple::NSView::frame() const
{
    return apple_backend::fromAppKit ([object->view frame]);
}

void apple::NSView::setFrame (NSRect frame)
{
    [object->view setFrame: apple_backend::toAppKit (frame)];
}

apple::NSRect apple::NSView::bounds() const
{
    return apple_backend::fromAppKit ([object->view bounds]);
}

void apple::NSView::addSubview (const std::shared_ptr<NSView>& view)
{
    if (view == nullptr || view->object->view == object->view)
        return;

    // AppKit takes the view out of its superview first.
    [object->view addSubview: view->object->view];
}

void apple::NSView::removeFromSuperview()
{
    [object->view removeFromSuperview];
}

std::vector<std::shared_ptr<apple::NSView>> apple::NSView::subviews() const
{
    @autoreleasepool
    {
        std::vector<std::shared_ptr<NSView>> result;

        for (::NSView* subview in [object->view subviews])
            result.push_back (apple_backend::wrap (subview));

        return result;
    }
}

std::shared_ptr<apple::NSView> apple::NSView::superview() const
{
    return apple_backend::wrap ([object->view superview]);
}

apple::NSAutoresizingMaskOptions apple::NSView::autoresizingMask() const
{
    return [object->view autoresizingMask];
}

void apple::NSView::setAutoresizingMask (NSAutoresizingMaskOptions mask)
{
    [object->view setAutoresizingMask: mask];
}

bool apple::NSView::translatesAutoresizingMaskIntoConstraints() const
{
    return [object->view translatesAutoresizingMaskIntoConstraints];
}

void apple::NSView::setTranslatesAutoresizingMaskIntoConstraints (bool translates)
{
    [object->view setTranslatesAutoresizingMaskIntoConstraints: translates];
}

void apple::NSView::setNeedsDisplay (bool needed)
{
    [object->view setNeedsDisplay: needed];
}

bool apple::NSView::wantsLayer() const
{
    return [object->view wantsLayer];
}

void apple::NSView::setWantsLayer (bool wants)
{
    [object->view setWantsLayer: wants];
}

void* apple::NSView::nativeHandle() const noexcept
{
    return (__bridge void*) object->view;
}

//==============================================================================
apple::NSViewController::NSViewController (std::unique_ptr<Native> native) : object (std::move (native)) {}
apple::NSViewController::~NSViewController() = default;

std::shared_ptr<apple::NSView> apple::NSViewController::view() const
{
    // Loads the controller's view the first time.
    return apple_backend::wrap ([object->controller view]);
}
