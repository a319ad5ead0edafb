// The views over the stand-in's.
#include "Native.h"

#include "standin/NativeWindows.h"

namespace platform
{
namespace
{
    constexpr ::NSAutoresizingMaskOptions followsSize = ::NSViewWidthSizable | ::NSViewHeightSizable;

    std::shared_ptr<View> viewOf (::NSView* view)
    {
        return view != nullptr ? wrap (view->shared_from_this()) : nullptr;
    }
}

View::View (std::unique_ptr<Native> native) : object (std::move (native)) {}
View::~View() = default;

std::shared_ptr<View> View::makeContainer (int width, int height)
{
    auto view = ::NSView::initWithFrame (::NSMakeRect (0, 0, width, height));
    view->setWantsLayer (true);
    return wrap (std::move (view));
}

std::shared_ptr<View> View::forHandle (void* handle)               { return viewOf (static_cast<::NSView*> (handle)); }
std::shared_ptr<View> View::forWindowHandle (void* handle)         { return viewOf (viewForNativeHandle (handle)); }
void* View::nativeHandle() const noexcept                          { return object->object.get(); }
bool View::isInside (const View& other) const                      { return object->object->superview() == other.object->object.get(); }
void View::remove()                                                { object->object->removeFromSuperview(); }

void View::addFilling (View& content)
{
    auto& view = *content.object->object;
    object->object->addSubview (content.object->object);
    view.setFrame (object->object->bounds());
    view.setAutoresizingMask (followsSize);
    view.setTranslatesAutoresizingMaskIntoConstraints (true);
}

void View::placeIn (View& window, int width, int height)
{
    object->object->setFrame (::NSMakeRect (0, 0, width, height));
    object->object->setAutoresizingMask (followsSize);
    window.object->object->addSubview (object->object);
}

void View::resize (int width, int height)
{
    auto& view = *object->object;
    view.setFrame (::NSMakeRect (0, 0, width, height));

    for (const auto& subview : view.subviews())
    {
        subview->setFrame (view.bounds());
        subview->setNeedsDisplay (true);
    }

    view.setNeedsDisplay (true);
}

//==============================================================================
ViewController::ViewController (std::unique_ptr<Native> native) : object (std::move (native)) {}
ViewController::~ViewController() = default;

std::shared_ptr<View> ViewController::view() const
{
    return wrap (object->object->view());
}

//==============================================================================
std::shared_ptr<View> wrap (std::shared_ptr<::NSView> view)
{
    if (view == nullptr)
        return nullptr;
    return std::make_shared<View> (std::make_unique<View::Native> (View::Native { std::move (view) }));
}

std::shared_ptr<ViewController> wrap (std::shared_ptr<::NSViewController> controller)
{
    if (controller == nullptr)
        return nullptr;
    return std::make_shared<ViewController> (std::make_unique<ViewController::Native> (ViewController::Native { std::move (controller) }));
}
}
