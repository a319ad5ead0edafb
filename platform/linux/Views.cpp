// The views over the stand-in's.
#include "Native.h"

#include "platform/MainThread.h"
#include "standin/NativeWindows.h"

#include <cmath>

namespace platform
{
namespace
{
    // Subviews with this mask follow their superview's size both ways.
    constexpr ::NSAutoresizingMaskOptions followsSize = ::NSViewWidthSizable | ::NSViewHeightSizable;

    // A null view gives null; otherwise a new wrapper is made on each call, so two Views may stand
    // for one NSView.
    std::shared_ptr<View> viewOf (::NSView* view)
    {
        return view != nullptr ? wrap (view->shared_from_this()) : nullptr;
    }
}

View::View (std::unique_ptr<Native> native) : object (std::move (native)) {}
View::~View() = default;

std::shared_ptr<View> View::makeContainer (int width, int height)
{
    // Placed at the origin with the given size and with wantsLayer set, before it is wrapped.
    auto view = ::NSView::initWithFrame (::NSMakeRect (0, 0, width, height));
    view->setWantsLayer (true);
    return wrap (std::move (view));
}

std::shared_ptr<View> View::forHandle (void* handle)               { return viewOf (static_cast<::NSView*> (handle)); }
std::shared_ptr<View> View::forWindowHandle (void* handle)         { return viewOf (viewForNativeHandle (handle)); }
void* View::nativeHandle() const noexcept                          { return object->object.get(); }
// Only the direct superview counts, not any further ancestor.
bool View::isInside (const View& other) const                      { return object->object->superview() == other.object->object.get(); }
void View::remove()                                                { object->object->removeFromSuperview(); }

// The content is sized to this view's bounds once. After that, its mask (with
// translatesAutoresizingMaskIntoConstraints on) keeps it filling this view as it resizes.
void View::addFilling (View& content)
{
    auto& view = *content.object->object;
    object->object->addSubview (content.object->object);
    view.setFrame (object->object->bounds());
    view.setAutoresizingMask (followsSize);
    view.setTranslatesAutoresizingMaskIntoConstraints (true);
}

// The frame and mask are set before the view joins the window's view, so it arrives at the origin
// at its final size.
void View::placeIn (View& window, int width, int height)
{
    object->object->setFrame (::NSMakeRect (0, 0, width, height));
    object->object->setAutoresizingMask (followsSize);
    window.object->object->addSubview (object->object);
}

// Each subview is set to the new bounds here rather than left to its mask. Everything is marked
// for redisplay, so the editor's next areaNeedingDisplay covers the whole view.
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

// Wraps anew on each call, and gives null when the controller has no view.
std::shared_ptr<View> ViewController::view() const
{
    return wrap (object->object->view());
}

namespace
{
    // Sizes that are not finite or lie outside 1 to 100000 points count as 0; others are rounded,
    // so 0.4 gives 0 and 250.6 gives 251.
    int dimensionOf (CGFloat points)
    {
        return std::isfinite (points) && points >= 1.0 && points <= 100000.0 ? int (std::lround (points)) : 0;
    }

    Size sizeOf (NSSize size) { return { dimensionOf (size.width), dimensionOf (size.height) }; }

    // The handler is marked removed as well as dropped, so a queued call that still finds it alive
    // does nothing.
    void stopObserving (ViewController::Native& native)
    {
        if (native.sizeHandler != nullptr)
            native.sizeHandler->removed = true;
        if (native.sizeObservation != nullptr)
            native.object->removePreferredContentSizeObserver (native.sizeObservation);
        native.sizeHandler = nullptr;
        native.sizeObservation = nullptr;
    }
}

ViewController::SizePreferences ViewController::sizePreferences() const
{
    const auto& controller = *object->object;
    return { sizeOf (controller.preferredContentSize()), sizeOf (controller.preferredMinimumSize()),
             sizeOf (controller.preferredMaximumSize()) };
}

// Any earlier handler is removed first, so at most one observer is registered; a null handler only
// removes.
void ViewController::setPreferredSizeHandler (std::function<void()> handler)
{
    stopObserving (*object);
    if (handler == nullptr)
        return;

    auto shared = std::make_shared<Native::SizeHandler>();
    shared->call = std::move (handler);
    object->sizeHandler = shared;

    // Told inside the instrument's setter, on its thread: handed on to the main thread, later.
    object->sizeObservation = object->object->addPreferredContentSizeObserver ([weak = std::weak_ptr<Native::SizeHandler> (shared)]
    {
        // The observer captures weakly, so it does not keep the handler alive. Once the handler is
        // replaced or the controller's Native goes, queued calls find nothing.
        MainThread::runLater ([weak]
        {
            if (auto h = weak.lock(); h != nullptr && ! h->removed)
                h->call();
        });
    });
}

// Removing the observer here keeps the controller from queueing calls for a wrapper that is gone.
ViewController::Native::~Native()
{
    stopObserving (*this);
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
    auto native = std::make_unique<ViewController::Native>();
    native->object = std::move (controller);
    return std::make_shared<ViewController> (std::move (native));
}
}
