// The seam's views over the stand-in's.
#include "Native.h"

namespace apple
{
NSView::NSView (std::unique_ptr<Native> native) : object (std::move (native)) {}
NSView::~NSView() = default;

std::shared_ptr<NSView> NSView::initWithFrame (NSRect frame)
{
    return platform::wrap (::NSView::initWithFrame (frame));
}

std::shared_ptr<NSView> NSView::viewForWindowHandle (void* handle)
{
    auto* view = platform::viewForNativeHandle (handle);
    return view != nullptr ? platform::wrap (view->shared_from_this()) : nullptr;
}

NSRect NSView::frame() const                  { return object->object->frame(); }
void NSView::setFrame (NSRect frame)          { object->object->setFrame (frame); }
NSRect NSView::bounds() const                 { return object->object->bounds(); }
void NSView::removeFromSuperview()            { object->object->removeFromSuperview(); }

void NSView::addSubview (const std::shared_ptr<NSView>& view)
{
    if (view != nullptr)
        object->object->addSubview (view->object->object);
}

std::vector<std::shared_ptr<NSView>> NSView::subviews() const
{
    std::vector<std::shared_ptr<NSView>> views;
    for (const auto& view : object->object->subviews())
        views.push_back (platform::wrap (view));
    return views;
}

std::shared_ptr<NSView> NSView::superview() const
{
    auto* parent = object->object->superview();
    return parent != nullptr ? platform::wrap (parent->shared_from_this()) : nullptr;
}

NSAutoresizingMaskOptions NSView::autoresizingMask() const             { return object->object->autoresizingMask(); }
void NSView::setAutoresizingMask (NSAutoresizingMaskOptions mask)      { object->object->setAutoresizingMask (mask); }
bool NSView::translatesAutoresizingMaskIntoConstraints() const         { return object->object->translatesAutoresizingMaskIntoConstraints(); }
void NSView::setTranslatesAutoresizingMaskIntoConstraints (bool value) { object->object->setTranslatesAutoresizingMaskIntoConstraints (value); }
void NSView::setNeedsDisplay (bool needed)                             { object->object->setNeedsDisplay (needed); }
bool NSView::wantsLayer() const                                        { return object->object->wantsLayer(); }
void NSView::setWantsLayer (bool wants)                                { object->object->setWantsLayer (wants); }
void* NSView::nativeHandle() const noexcept                            { return object->object.get(); }

std::shared_ptr<NSView> NSView::viewForHandle (void* handle)
{
    return handle != nullptr ? platform::wrap (static_cast<::NSView*> (handle)->shared_from_this()) : nullptr;
}

//==============================================================================
NSViewController::NSViewController (std::unique_ptr<Native> native) : object (std::move (native)) {}
NSViewController::~NSViewController() = default;

std::shared_ptr<NSView> NSViewController::view() const
{
    return platform::wrap (object->object->view());
}
}

std::shared_ptr<apple::NSView> platform::wrap (std::shared_ptr<::NSView> view)
{
    if (view == nullptr)
        return nullptr;
    return std::make_shared<apple::NSView> (std::make_unique<apple::NSView::Native> (apple::NSView::Native { std::move (view) }));
}

std::shared_ptr<apple::NSViewController> platform::wrap (std::shared_ptr<::NSViewController> controller)
{
    if (controller == nullptr)
        return nullptr;
    return std::make_shared<apple::NSViewController> (
        std::make_unique<apple::NSViewController::Native> (apple::NSViewController::Native { std::move (controller) }));
}
