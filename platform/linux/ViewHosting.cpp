// Views in memory, hosted by the editor: it paints them through these calls and hands them its
// mouse and keys. The container's coordinates are AppKit's (unflipped unless the view says
// otherwise, y up), its frame at the editor component's top-left corner; the calls speak in the
// component's top-down coordinates.
#include "Native.h"

#include "standin/AppKit.h"
#include "standin/CoreGraphics.h"

#include <algorithm>
#include <cmath>

// The backend's state behind HostedViews. The container is shared with the host's view tree, while
// the window and the mouse target are held weakly, so a closed window or a removed view is simply
// found gone on the next call.
struct platform::HostedViews::Native
{
    // Null when the editor gave no handle, and then every call below does nothing or answers
    // empty.
    std::shared_ptr<::NSView> container;
    std::weak_ptr<::NSWindow> displayWindow;   // the window whose display handler is ours
    std::weak_ptr<::NSView> mouseTarget;       // the view a press went to gets the drags and release
};

namespace platform
{
namespace
{
// Turns a point in the component's top-down coordinates into the view's own. A flipped view takes
// it as is, and an unflipped one measures y from its bottom, so with a height of 300 the point
// (10, 40) becomes (10, 260).
NSPoint pointInView (const ::NSView& view, float x, float y)
{
    const auto height = view.frame().size.height;
    return view.isFlipped() ? NSMakePoint (x, y) : NSMakePoint (x, height - y);
}

// Turns a rectangle already in the container's space into top-down coordinates, with its top edge
// measured from the container's top. For an unflipped container 300 high, a rectangle at y 200 and
// 50 high gets top 50 (300 − 250).
NSRect areaInContainer (const ::NSView& container, NSRect r)
{
    const auto height = container.frame().size.height;
    const auto top = container.isFlipped() ? r.origin.y : height - (r.origin.y + r.size.height);
    return NSMakeRect (r.origin.x, top, r.size.width, r.size.height);
}

// Only shift, control and option are carried over; no other flag is ever set.
NSEventModifierFlags modifierFlags (HostedViews::Modifiers mods)
{
    NSEventModifierFlags flags = 0;
    if (mods.shift)   flags |= NSEventModifierFlagShift;
    if (mods.control) flags |= NSEventModifierFlagControl;
    if (mods.option)  flags |= NSEventModifierFlagOption;
    return flags;
}

// Walks the tree depth first and grows area by each marked rectangle, converted into the
// container's space and then made top-down. The first one found replaces area rather than joining
// it, which is what any tells. A hidden child is skipped with its whole subtree.
void unionOfMarkedAreas (const ::NSView& container, const ::NSView& view, NSRect& area, bool& any)
{
    if (view.needsDisplay() && ! NSIsEmptyRect (view.needsDisplayRect()))
    {
        const auto marked = areaInContainer (container, container.convertRectFromView (view.needsDisplayRect(), &view));
        area = any ? NSUnionRect (area, marked) : marked;
        any = true;
    }

    for (const auto& child : view.subviews())
        if (! child->isHidden())
            unionOfMarkedAreas (container, *child, area, any);
}

// The window's first responder, when it is one of its views.
::NSResponder* keyTarget (::NSView* container)
{
    auto* window = container != nullptr ? container->window() : nullptr;
    if (window == nullptr)
        return nullptr;

    auto* responder = window->firstResponder();
    // When the window itself holds first responder, null comes back, and key then reports the key
    // as not taken.
    return responder != static_cast<::NSResponder*> (window) ? responder : nullptr;
}

// Named keys get fixed codes, and any other key gets the code for the first byte of characters.
// Empty text asks for the code of 0.
unsigned short appleKeyCode (HostedViews::Key key, const std::string& characters)
{
    switch (key)
    {
        case HostedViews::Key::left:      return kVK_LeftArrow;
        case HostedViews::Key::right:     return kVK_RightArrow;
        case HostedViews::Key::up:        return kVK_UpArrow;
        case HostedViews::Key::down:      return kVK_DownArrow;
        case HostedViews::Key::enter:     return platform::keyCodeForCharacter ('\r');
        case HostedViews::Key::escape:    return platform::keyCodeForCharacter (0x1b);
        case HostedViews::Key::backspace: return platform::keyCodeForCharacter (0x7f);
        case HostedViews::Key::tab:       return platform::keyCodeForCharacter ('\t');
        case HostedViews::Key::space:     return platform::keyCodeForCharacter (' ');
        case HostedViews::Key::character: break;
    }
    // Only the first byte counts, so a multi-byte UTF-8 character yields the code of its lead
    // byte.
    return platform::keyCodeForCharacter (characters.empty() ? 0 : (char32_t) (unsigned char) characters[0]);
}

// Lower-cases byte by byte with std::tolower, so bytes of multi-byte characters are passed through
// as the locale leaves them; this is the second text the key event gets.
std::string lowerCase (std::string text)
{
    std::transform (text.begin(), text.end(), text.begin(), [] (unsigned char c) { return (char) std::tolower (c); });
    return text;
}
}

// The editor paints the views itself through areaNeedingDisplay and draw, so this backend answers
// true.
bool HostedViews::drawsHostedViews() { return true; }

HostedViews::HostedViews (void* containerHandle) : object (std::make_unique<Native>())
{
    if (containerHandle != nullptr)
        object->container = static_cast<::NSView*> (containerHandle)->shared_from_this();
}

// Clears the handler only on a window that still exists and got ours, so it no longer holds a
// handler that may refer to this object.
HostedViews::~HostedViews()
{
    if (auto window = object->displayWindow.lock())
        window->setDisplayHandler (nullptr);
}

// The earlier window's handler is cleared first, even when the container has no window yet; in
// that case nothing is installed and displayWindow stays empty.
void HostedViews::setDisplayHandler (std::function<void()> handler)
{
    if (auto previous = object->displayWindow.lock())
        previous->setDisplayHandler (nullptr);
    object->displayWindow.reset();

    auto* window = object->container != nullptr ? object->container->window() : nullptr;
    if (window == nullptr)
        return;

    window->setDisplayHandler (std::move (handler));
    object->displayWindow = window->weak_from_this();
}

// Returns the marked union in whole pixels, rounded outward. An area at x 2.5 and 3.2 wide gives x
// 2 and width 4 (ceil 5.7 is 6, less 2). An empty Area means nothing is marked or there is no
// container.
HostedViews::Area HostedViews::areaNeedingDisplay() const
{
    if (object->container == nullptr)
        return {};

    NSRect area {};
    bool any = false;
    unionOfMarkedAreas (*object->container, *object->container, area, any);
    if (! any)
        return {};

    const int x = (int) std::floor (area.origin.x), y = (int) std::floor (area.origin.y);
    return { x, y, (int) std::ceil (area.origin.x + area.size.width) - x, (int) std::ceil (area.origin.y + area.size.height) - y };
}

// Renders the clip into a caller-owned buffer of clip.width by clip.height 32-bit premultiplied
// pixels, alpha first in a little-endian word (B, G, R, A in memory), with rows lineStride bytes
// apart.
void HostedViews::draw (Area clip, void* pixels, int lineStride) const
{
    auto* view = object->container.get();
    if (view == nullptr || clip.isEmpty() || pixels == nullptr)
        return;

    auto* space = CGColorSpaceCreateDeviceRGB();
    auto* context = CGBitmapContextCreate (pixels, (size_t) clip.width, (size_t) clip.height, 8, (size_t) lineStride, space,
                                           kCGImageAlphaPremultipliedFirst | kCGBitmapByteOrder32Little);
    CGColorSpaceRelease (space);
    // When no bitmap context can be made, the buffer is left untouched.
    if (context == nullptr)
        return;

    // The bitmap's base space has y up from the clip's bottom edge; the container's unflipped
    // space has it up from the container's bottom edge.
    const auto height = view->frame().size.height;
    const auto bottom = clip.y + clip.height;
    // Example: a container 300 high and a clip at y 100, 50 high, give a bottom of 150. The shift
    // is then 150 − 300 = −150 in y, which puts the clip's lower edge (unflipped y 150) at the
    // bitmap's y 0, and −clip.x in x.
    CGContextTranslateCTM (context, -clip.x, bottom - height);

    // The area to redraw in the container's own coordinates. In the example, an unflipped
    // container redraws y 150 to 200.
    const auto dirty = view->isFlipped() ? NSMakeRect (clip.x, clip.y, clip.width, clip.height)
                                         : NSMakeRect (clip.x, height - bottom, clip.width, clip.height);
    // The false tells the graphics context that the bitmap is not flipped.
    view->displayRectIgnoringOpacity (dirty, NSGraphicsContext::graphicsContextWithCGContext (context, false));

    // Flushing before release means the pixels are complete when draw returns, and the context
    // does not outlive the caller's buffer.
    CGContextFlush (context);
    CGContextRelease (context);
}

void HostedViews::mouse (MouseAction action, float x, float y, bool rightButton, Modifiers modifiers,
                         double seconds, int clickCount, float pressure)
{
    auto* view = object->container.get();
    if (view == nullptr)
        return;

    const auto local = pointInView (*view, x, y);

    if (action == MouseAction::down)
    {
        // hitTest takes a point in the superview's space, hence the conversion from the
        // container's local point.
        auto* target = view->hitTest (view->convertPointToView (local, view->superview()));
        // A press on nothing clears the target, so the drags and release that follow are dropped.
        object->mouseTarget = target != nullptr ? target->weak_from_this() : std::weak_ptr<::NSView>();

        // Only a press moves focus: a view that accepts it becomes first responder, and keyTarget
        // then sends it the keys.
        if (target != nullptr && target->acceptsFirstResponder())
            if (auto* window = target->window())
                window->makeFirstResponder (target);
    }

    auto target = object->mouseTarget.lock();   // the view may go while it handles the event
    if (target == nullptr)
        return;

    const auto type = action == MouseAction::down ? (rightButton ? NSEventTypeRightMouseDown : NSEventTypeLeftMouseDown)
                    : action == MouseAction::up   ? (rightButton ? NSEventTypeRightMouseUp : NSEventTypeLeftMouseUp)
                                                  : (rightButton ? NSEventTypeRightMouseDragged : NSEventTypeLeftMouseDragged);

    // The event carries its location in window coordinates, converted with a null view.
    auto event = NSEvent::mouseEventWithType (type, view->convertPointToView (local, nullptr), modifierFlags (modifiers),
                                              seconds, 0, nullptr, 0, clickCount, pressure);

    switch (action)
    {
        case MouseAction::down:    rightButton ? target->rightMouseDown (event.get()) : target->mouseDown (event.get()); break;
        case MouseAction::up:      rightButton ? target->rightMouseUp (event.get()) : target->mouseUp (event.get()); break;
        case MouseAction::dragged: rightButton ? target->rightMouseDragged (event.get()) : target->mouseDragged (event.get()); break;
    }

    // A release ends the gesture, so a drag with no new press finds no target.
    if (action == MouseAction::up)
        object->mouseTarget.reset();
}

// Unlike mouse, each scroll is hit-tested on its own, with no capture and no change of first
// responder.
void HostedViews::scrollWheel (float x, float y, double deltaX, double deltaY, bool precise, Modifiers modifiers, double seconds)
{
    auto* view = object->container.get();
    if (view == nullptr)
        return;

    const auto local = pointInView (*view, x, y);
    auto* target = view->hitTest (view->convertPointToView (local, view->superview()));
    if (target == nullptr)
        return;

    // Keeps the target alive while it handles the event, in case handling takes it out of the
    // tree.
    auto keep = target->shared_from_this();
    auto event = NSEvent::scrollWheelEventWithLocation (view->convertPointToView (local, nullptr), modifierFlags (modifiers),
                                                        seconds, 0, deltaX, deltaY, precise);
    target->scrollWheel (event.get());
}

// Returns true when a view took the key. It returns false when no view of the window is first
// responder, or when the key came back to the window unhandled.
bool HostedViews::key (bool down, Key key, const std::string& characters, Modifiers modifiers, bool isRepeat, double seconds)
{
    auto* container = object->container.get();
    auto* responder = keyTarget (container);
    if (responder == nullptr)
        return false;

    // container is not null here, since keyTarget returns a responder only for a container that
    // has a window.
    auto* window = container->window();
    auto event = NSEvent::keyEventWithType (down ? NSEventTypeKeyDown : NSEventTypeKeyUp, NSMakePoint (0, 0), modifierFlags (modifiers),
                                            seconds, 0, nullptr, characters, lowerCase (characters), isRepeat,
                                            appleKeyCode (key, characters));

    // Down the responder chain; no view took it when the window saw it come back.
    window->clearUnhandledKey();
    // The unhandled flag was cleared just before this, so only what happens to this key decides
    // the answer.
    down ? responder->keyDown (event.get()) : responder->keyUp (event.get());
    return ! window->keyWentUnhandled();
}
}
