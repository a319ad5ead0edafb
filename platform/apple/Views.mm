// The views over AppKit's. Main thread only, as AppKit is; a wrapper may go on any thread, and
// lets its AppKit object go on the main thread.
#include "Natives.h"

#include <cmath>

// Told by key-value observing when the instrument's view controller sets its preferredContentSize,
// on the thread that set it (a view controller's is the main thread). Hands the news on to the
// main queue: the product's handler never runs inside the instrument's own setter. It keeps its own
// reference to the handler, so that it reads nothing its owner may change meanwhile.
@interface LYREBEND_OBJC_CLASS (PreferredSizeWatch) : NSObject
{
@private
    std::weak_ptr<platform::ViewController::Native::SizeHandler> handler;
}
- (instancetype) initWithHandler: (std::weak_ptr<platform::ViewController::Native::SizeHandler>) sizeHandler;
@end

namespace
{
int preferredSizeContext = 0;   // its address marks our registration
}

@implementation LYREBEND_OBJC_CLASS (PreferredSizeWatch)

- (instancetype) initWithHandler: (std::weak_ptr<platform::ViewController::Native::SizeHandler>) sizeHandler
{
    self = [super init];
    if (self != nil)
        handler = std::move (sizeHandler);
    return self;
}

- (void) observeValueForKeyPath: (NSString*) keyPath ofObject: (id) object change: (NSDictionary*) change context: (void*) context
{
    if (context != &preferredSizeContext)
    {
        [super observeValueForKeyPath: keyPath ofObject: object change: change context: context];
        return;
    }

    // Told on whichever thread set the size: a pool of its own, and the news handed to the main queue.
    @autoreleasepool
    {
        std::weak_ptr<platform::ViewController::Native::SizeHandler> told = handler;
        dispatch_async (dispatch_get_main_queue(), ^
        {
            if (auto h = told.lock(); h != nullptr && ! h->removed.load())
                h->call();
        });
    }
}

@end
namespace
{
constexpr NSAutoresizingMaskOptions followsSize = NSViewWidthSizable | NSViewHeightSizable;

// Takes the caller's reference and lets it go on the main thread: at once there, else later there.
// AppKit's objects are the main thread's; a wrapper may go on any thread.
template <typename Object>
void releaseOnMainThread (Object* __strong& object)
{
    if (object == nil)
        return;

    @autoreleasepool
    {
        if ([NSThread isMainThread])
        {
            object = nil;
            return;
        }

        // Only the block holds it, and the block drops it on the main queue, whoever lets the
        // block itself go.
        __block Object* held = object;
        object = nil;
        dispatch_async (dispatch_get_main_queue(), ^
        {
            @autoreleasepool
            {
                held = nil;
            }
        });
    }
}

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
        new platform::ViewController::Native (controller)));
}

//==============================================================================
platform::View::View (std::unique_ptr<Native> native) : object (std::move (native)) {}
platform::View::~View()
{
    releaseOnMainThread (object->view);
}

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

namespace
{
NSString* const preferredContentSizeKey = @"preferredContentSize";

int dimensionOf (CGFloat points)
{
    return std::isfinite (points) && points >= 1.0 && points <= 100000.0 ? int (std::lround (points)) : 0;
}

platform::Size sizeOf (NSSize size)
{
    return { dimensionOf (size.width), dimensionOf (size.height) };
}

void stopObserving (platform::ViewController::Native& native)
{
    if (native.sizeHandler != nullptr)
        native.sizeHandler->removed = true;
    if (native.sizeWatch != nil)
        [native.controller removeObserver: native.sizeWatch forKeyPath: preferredContentSizeKey context: &preferredSizeContext];
    native.sizeHandler = nullptr;
    native.sizeWatch = nil;
}
}

platform::ViewController::SizePreferences platform::ViewController::sizePreferences() const
{
    // The minimum and maximum are an app extension's view controller's (macOS 10.10), as an
    // instrument's is; a large or unbounded maximum counts as none.
    ::NSViewController* controller = object->controller;
    return { sizeOf ([controller preferredContentSize]), sizeOf ([controller preferredMinimumSize]),
             sizeOf ([controller preferredMaximumSize]) };
}

void platform::ViewController::setPreferredSizeHandler (std::function<void()> handler)
{
    stopObserving (*object);
    if (handler == nullptr)
        return;

    object->sizeHandler = std::make_shared<Native::SizeHandler>();
    object->sizeHandler->call = std::move (handler);
    object->sizeWatch = [[LYREBEND_OBJC_CLASS (PreferredSizeWatch) alloc] initWithHandler: object->sizeHandler];
    [object->controller addObserver: object->sizeWatch forKeyPath: preferredContentSizeKey options: 0 context: &preferredSizeContext];
}

platform::ViewController::Native::~Native()
{
    @autoreleasepool
    {
        if ([NSThread isMainThread])
        {
            stopObserving (*this);
            return;
        }

        // The handler hears nothing more from now; the observer is removed on the main thread,
        // before the controller's last reference goes there.
        if (sizeHandler != nullptr)
            sizeHandler->removed = true;
        sizeHandler = nullptr;

        __block ::NSViewController* held = controller;
        __block id watch = sizeWatch;
        controller = nil;
        sizeWatch = nil;
        dispatch_async (dispatch_get_main_queue(), ^
        {
            @autoreleasepool
            {
                if (watch != nil)
                    [held removeObserver: watch forKeyPath: preferredContentSizeKey context: &preferredSizeContext];
                watch = nil;
                held = nil;
            }
        });
    }
}
