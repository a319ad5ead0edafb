// AppKit, as far as Lyrebend and its instruments use it: views that draw into the current graphics
// context and take mouse and key events, windows with a first responder, view controllers, and the
// drawing objects a view's drawRect uses (colours, fonts, Bezier paths, string drawing). Views and
// windows are main-thread objects, as on the real platform.
//
// Coordinates follow AppKit: a view's frame is in its superview's coordinates, its bounds in its
// own; a view is not flipped unless it says so (origin at the bottom-left, y up), and a window's
// base coordinates have their origin at the bottom-left of its content.
//
// Two selectors that share a first keyword get the second one in the C++ name:
// convertPoint:fromView: is convertPointFromView, convertPoint:toView: is convertPointToView.
#pragma once

#include "CoreGraphics.h"
#include "Foundation.h"

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <vector>

using NSPoint = CGPoint;
using NSSize = CGSize;
using NSRect = CGRect;
using NSTimeInterval = double;

inline NSPoint NSMakePoint (CGFloat x, CGFloat y) { return { x, y }; }
inline NSSize NSMakeSize (CGFloat w, CGFloat h) { return { w, h }; }
inline NSRect NSMakeRect (CGFloat x, CGFloat y, CGFloat w, CGFloat h) { return { { x, y }, { w, h } }; }
extern const NSRect NSZeroRect;

inline bool operator== (const NSRect& a, const NSRect& b)
{
    return a.origin.x == b.origin.x && a.origin.y == b.origin.y && a.size.width == b.size.width && a.size.height == b.size.height;
}
inline bool operator== (const NSPoint& a, const NSPoint& b) { return a.x == b.x && a.y == b.y; }

inline bool NSIsEmptyRect (NSRect r) { return ! (r.size.width > 0 && r.size.height > 0); }
NSRect NSIntersectionRect (NSRect a, NSRect b);   // NSZeroRect when they do not meet
NSRect NSUnionRect (NSRect a, NSRect b);          // an empty rectangle adds nothing
NSRect NSInsetRect (NSRect rect, CGFloat dx, CGFloat dy);
bool NSPointInRect (NSPoint point, NSRect rect);
// As AppKit tests a mouse location: the edge on the side the view's y grows towards is out.
bool NSMouseInRect (NSPoint point, NSRect rect, bool flipped);
bool NSContainsRect (NSRect outer, NSRect inner);

using NSAutoresizingMaskOptions = NSUInteger;
constexpr NSAutoresizingMaskOptions NSViewNotSizable    = 0;
constexpr NSAutoresizingMaskOptions NSViewWidthSizable  = 2;
constexpr NSAutoresizingMaskOptions NSViewHeightSizable = 16;

class NSEvent;
class NSView;
class NSWindow;

//==============================================================================
// Drawing: the current context, colours, fonts, paths, strings.
class NSGraphicsContext : public NSObject
{
public:
    // Retains the CoreGraphics context for as long as this object lives.
    static std::shared_ptr<NSGraphicsContext> graphicsContextWithCGContext (CGContextRef graphicsPort, bool initialFlippedState);
    ~NSGraphicsContext() override;

    // The context drawing goes to on this thread (set while a view draws); nullptr when none.
    static std::shared_ptr<NSGraphicsContext> currentContext();
    static void setCurrentContext (std::shared_ptr<NSGraphicsContext> context);


    CGContextRef CGContext() const noexcept { return port; }
    // While a view draws, whether that view is flipped.
    bool isFlipped() const noexcept { return flipped; }

private:
    friend class NSView;
    CGContextRef port = nullptr;
    bool flipped = false;
};

class NSColor : public NSObject
{
public:
    static std::shared_ptr<NSColor> colorWithRed (CGFloat red, CGFloat green, CGFloat blue, CGFloat alpha);
    static std::shared_ptr<NSColor> colorWithWhite (CGFloat white, CGFloat alpha);
    static std::shared_ptr<NSColor> blackColor();
    static std::shared_ptr<NSColor> whiteColor();
    static std::shared_ptr<NSColor> redColor();
    static std::shared_ptr<NSColor> greenColor();
    static std::shared_ptr<NSColor> blueColor();

    CGFloat redComponent() const noexcept   { return red; }
    CGFloat greenComponent() const noexcept { return green; }
    CGFloat blueComponent() const noexcept  { return blue; }
    CGFloat alphaComponent() const noexcept { return alpha; }


    // Make this the fill and stroke colour (or one of them) of the current context.
    void set() const;
    void setFill() const;
    void setStroke() const;

private:
    CGFloat red = 0, green = 0, blue = 0, alpha = 1;
};

using NSFontWeight = CGFloat;
constexpr NSFontWeight NSFontWeightRegular = 0.0;
constexpr NSFontWeight NSFontWeightMedium = 0.23;
constexpr NSFontWeight NSFontWeightSemibold = 0.3;
constexpr NSFontWeight NSFontWeightBold = 0.4;

// The system font is the machine's sans-serif face (DejaVu Sans on Debian), found by fontconfig.
class NSFont : public NSObject
{
public:
    static std::shared_ptr<NSFont> systemFontOfSize (CGFloat fontSize);
    static std::shared_ptr<NSFont> systemFontOfSize (CGFloat fontSize, NSFontWeight weight);
    static std::shared_ptr<NSFont> boldSystemFontOfSize (CGFloat fontSize);

    CGFloat pointSize() const noexcept { return size; }
    NSFontWeight weight() const noexcept { return fontWeight; }

private:
    CGFloat size = 12;
    NSFontWeight fontWeight = NSFontWeightRegular;
};

// String drawing attributes: "NSDictionary<NSAttributedStringKey, id>".
using NSAttributedStringKey = NSString;
extern const NSAttributedStringKey NSFontAttributeName;              // an NSFont; the system font of 12 points if absent
extern const NSAttributedStringKey NSForegroundColorAttributeName;   // an NSColor; black if absent
using NSStringAttributes = std::map<NSAttributedStringKey, std::shared_ptr<NSObject>>;

// NSString's drawing methods. NSString is std::string here, so they take the string first. One
// line of text, no wrapping. The point is the corner of the text's box nearest the origin of the
// current coordinates: its top-left in a flipped view, its bottom-left otherwise.
NSSize sizeWithAttributes (const NSString& string, const NSStringAttributes& attributes);
void drawAtPoint (const NSString& string, NSPoint point, const NSStringAttributes& attributes);

class NSBezierPath : public NSObject
{
public:
    static std::shared_ptr<NSBezierPath> bezierPath();
    static std::shared_ptr<NSBezierPath> bezierPathWithOvalInRect (NSRect rect);
    static std::shared_ptr<NSBezierPath> bezierPathWithRoundedRect (NSRect rect, CGFloat xRadius, CGFloat yRadius);

    // Drawn at once in the current context's fill or stroke colour.
    static void fillRect (NSRect rect);

    void moveToPoint (NSPoint point);
    void lineToPoint (NSPoint point);
    void curveToPoint (NSPoint endPoint, NSPoint controlPoint1, NSPoint controlPoint2);
    void appendBezierPathWithRect (NSRect rect);
    void appendBezierPathWithOvalInRect (NSRect rect);
    void closePath();
    bool isEmpty() const noexcept { return elements.empty(); }

    void setLineWidth (CGFloat lineWidth) { width = lineWidth; }

    void fill() const;
    void stroke() const;

private:
    struct Element
    {
        enum class Kind { move, line, curve, close, rect, oval } kind;
        CGFloat v[6];
    };

    void addTo (CGContextRef context) const;

    std::vector<Element> elements;
    CGFloat width = 1.0;
};

// Fill and frame in the current fill colour; the frame lies inside the rectangle.
void NSRectFill (NSRect rect);
void NSFrameRect (NSRect rect);
void NSFrameRectWithWidth (NSRect rect, CGFloat frameWidth);

//==============================================================================
// Events.
enum NSEventType : NSUInteger
{
    NSEventTypeLeftMouseDown = 1,
    NSEventTypeLeftMouseUp = 2,
    NSEventTypeRightMouseDown = 3,
    NSEventTypeRightMouseUp = 4,
    NSEventTypeMouseMoved = 5,
    NSEventTypeLeftMouseDragged = 6,
    NSEventTypeRightMouseDragged = 7,
    NSEventTypeMouseEntered = 8,
    NSEventTypeMouseExited = 9,
    NSEventTypeKeyDown = 10,
    NSEventTypeKeyUp = 11,
    NSEventTypeFlagsChanged = 12,
    NSEventTypeScrollWheel = 22,
    NSEventTypeOtherMouseDown = 25,
    NSEventTypeOtherMouseUp = 26,
    NSEventTypeOtherMouseDragged = 27,
};

using NSEventModifierFlags = NSUInteger;
constexpr NSEventModifierFlags NSEventModifierFlagCapsLock = 1ul << 16;
constexpr NSEventModifierFlags NSEventModifierFlagShift    = 1ul << 17;
constexpr NSEventModifierFlags NSEventModifierFlagControl  = 1ul << 18;
constexpr NSEventModifierFlags NSEventModifierFlagOption   = 1ul << 19;
constexpr NSEventModifierFlags NSEventModifierFlagCommand  = 1ul << 20;

class NSEvent : public NSObject
{
public:
    // A mouse event (down, up, moved or dragged, any button); nullptr for another type. The
    // location is in the window's base coordinates. The context is unused, as in AppKit.
    static std::shared_ptr<NSEvent> mouseEventWithType (NSEventType type, NSPoint location, NSEventModifierFlags flags,
                                                        NSTimeInterval time, NSInteger windowNumber, NSGraphicsContext* context,
                                                        NSInteger eventNumber, NSInteger clickCount, float pressure);
    // A key down or up; nullptr for another type.
    static std::shared_ptr<NSEvent> keyEventWithType (NSEventType type, NSPoint location, NSEventModifierFlags flags,
                                                      NSTimeInterval time, NSInteger windowNumber, NSGraphicsContext* context,
                                                      const NSString& characters, const NSString& charactersIgnoringModifiers,
                                                      bool isARepeat, unsigned short keyCode);
    // Stand-in only: AppKit makes scroll-wheel events from Quartz events, which are not here.
    // Deltas in lines, or in points when precise; positive is up and left.
    static std::shared_ptr<NSEvent> scrollWheelEventWithLocation (NSPoint location, NSEventModifierFlags flags, NSTimeInterval time,
                                                                  NSInteger windowNumber, CGFloat scrollingDeltaX,
                                                                  CGFloat scrollingDeltaY, bool hasPreciseScrollingDeltas);

    NSEventType type() const noexcept { return eventType; }
    NSPoint locationInWindow() const noexcept { return location; }
    NSEventModifierFlags modifierFlags() const noexcept { return flags; }
    NSTimeInterval timestamp() const noexcept { return time; }
    NSInteger windowNumber() const noexcept { return window; }
    NSInteger eventNumber() const noexcept { return number; }

    NSInteger clickCount() const noexcept { return clicks; }
    NSInteger buttonNumber() const noexcept;   // 0 left, 1 right, 2 other
    float pressure() const noexcept { return force; }

    CGFloat scrollingDeltaX() const noexcept { return scrollX; }
    CGFloat scrollingDeltaY() const noexcept { return scrollY; }
    CGFloat deltaX() const noexcept { return scrollX; }
    CGFloat deltaY() const noexcept { return scrollY; }
    bool hasPreciseScrollingDeltas() const noexcept { return precise; }

    const NSString& characters() const noexcept { return text; }
    const NSString& charactersIgnoringModifiers() const noexcept { return plainText; }
    bool isARepeat() const noexcept { return repeat; }
    unsigned short keyCode() const noexcept { return key; }

private:
    // What every event says: its kind, where, with which modifiers, when, in which window.
    static std::shared_ptr<NSEvent> eventOf (NSEventType, NSPoint, NSEventModifierFlags, NSTimeInterval, NSInteger windowNumber);

    NSEventType eventType = NSEventTypeMouseMoved;
    NSPoint location;
    NSEventModifierFlags flags = 0;
    NSTimeInterval time = 0;
    NSInteger window = 0, number = 0, clicks = 0;
    float force = 0;
    CGFloat scrollX = 0, scrollY = 0;
    bool precise = false, repeat = false;
    NSString text, plainText;
    unsigned short key = 0;
};

// Virtual key codes of a few keys (kVK_ANSI_A is 0, and so on: positions on an ANSI keyboard).
namespace platform
{
    constexpr unsigned short keyCodeUnknown = 0xffff;
    // The key code for a character typed without modifiers (letters, digits, space, return, tab,
    // escape, delete), or keyCodeUnknown.
    unsigned short keyCodeForCharacter (char32_t character) noexcept;
}
constexpr unsigned short kVK_LeftArrow = 0x7b, kVK_RightArrow = 0x7c, kVK_DownArrow = 0x7d, kVK_UpArrow = 0x7e;

//==============================================================================
// Responders: what is not handled goes on to the next responder (a view's superview, then its window).
class NSResponder : public NSObject
{
public:
    virtual NSResponder* nextResponder() const { return nullptr; }

    virtual bool acceptsFirstResponder() const { return false; }
    virtual bool becomeFirstResponder() { return true; }
    virtual bool resignFirstResponder() { return true; }

    virtual void mouseDown (NSEvent* event);
    virtual void mouseDragged (NSEvent* event);
    virtual void mouseUp (NSEvent* event);
    virtual void rightMouseDown (NSEvent* event);
    virtual void rightMouseDragged (NSEvent* event);
    virtual void rightMouseUp (NSEvent* event);
    virtual void scrollWheel (NSEvent* event);
    virtual void keyDown (NSEvent* event);
    virtual void keyUp (NSEvent* event);
};

//==============================================================================
class NSView : public NSResponder, public std::enable_shared_from_this<NSView>
{
public:
    // "[[NSView alloc] initWithFrame:]"; subclasses pass the frame to the constructor.
    static std::shared_ptr<NSView> initWithFrame (NSRect frame);
    NSView() = default;
    explicit NSView (NSRect frame) : viewFrame (frame) {}
    ~NSView() override;

    NSRect frame() const noexcept { return viewFrame; }
    void setFrame (NSRect newFrame);   // resizes autoresizing subviews, as the real view does
    NSRect bounds() const noexcept { return NSMakeRect (0, 0, viewFrame.size.width, viewFrame.size.height); }

    // Adds on top of the existing subviews; a view that has a superview leaves it first.
    void addSubview (const std::shared_ptr<NSView>& view);
    void removeFromSuperview();
    const std::vector<std::shared_ptr<NSView>>& subviews() const noexcept { return children; }
    NSView* superview() const noexcept { return parent; }

    // The window whose content holds this view, or nullptr; viewDidMoveToWindow tells of a change.
    NSWindow* window() const noexcept;
    virtual void viewDidMoveToWindow() {}

    NSAutoresizingMaskOptions autoresizingMask() const noexcept { return mask; }
    void setAutoresizingMask (NSAutoresizingMaskOptions newMask) { mask = newMask; }
    bool translatesAutoresizingMaskIntoConstraints() const noexcept { return translatesMask; }
    void setTranslatesAutoresizingMaskIntoConstraints (bool shouldTranslate) { translatesMask = shouldTranslate; }
    bool wantsLayer() const noexcept { return layerBacked; }
    void setWantsLayer (bool wants) { layerBacked = wants; }
    bool isHidden() const noexcept { return hidden; }
    void setHidden (bool shouldHide);

    virtual bool isFlipped() const { return false; }
    virtual bool isOpaque() const { return false; }

    //==========================================================================
    // Drawing. Marking a view for display tells its window, which has it shown later on the main
    // queue: never at once, whatever thread marks it (views are for the main thread only).
    virtual void drawRect (NSRect /* dirtyRect */) {}

    bool needsDisplay() const noexcept { return displayNeeded; }
    void setNeedsDisplay (bool needed);
    void setNeedsDisplayInRect (NSRect invalidRect);
    // Stand-in only: the union of the areas marked since the view was last drawn, in its own
    // coordinates (NSZeroRect when none).
    NSRect needsDisplayRect() const noexcept { return displayNeeded ? dirtyArea : NSZeroRect; }

    // Draws the view and its subviews, as much of them as falls in rect (own coordinates), into
    // the context, which becomes the current one meanwhile. On entry the context's coordinates
    // have the view's origin corner at their origin: the top-left corner when y grows downwards,
    // the bottom-left when it grows upwards. A view drawn over all it needed is marked clean.
    virtual void displayRectIgnoringOpacity (NSRect rect, const std::shared_ptr<NSGraphicsContext>& context);

    //==========================================================================
    // Coordinates. A null view means the window's base coordinates.
    NSPoint convertPointFromView (NSPoint point, const NSView* view) const;
    NSPoint convertPointToView (NSPoint point, const NSView* view) const;
    NSRect convertRectFromView (NSRect rect, const NSView* view) const;
    NSRect convertRectToView (NSRect rect, const NSView* view) const;

    // The deepest visible view at a point given in the superview's coordinates (the window's for
    // a view without one), or nullptr when the point is outside this view.
    virtual NSView* hitTest (NSPoint point);

    NSResponder* nextResponder() const override;

private:
    friend class NSWindow;

    NSPoint toSuperview (NSPoint point) const;
    NSPoint fromSuperview (NSPoint point) const;
    void windowDidChange (NSWindow* previous);
    void tellSubtreeOfNewWindow();
    bool contains (const NSResponder* responder) const;

    NSRect viewFrame;
    std::vector<std::shared_ptr<NSView>> children;
    NSView* parent = nullptr;
    NSWindow* owningWindow = nullptr;   // set on a window's content view only
    NSAutoresizingMaskOptions mask = NSViewNotSizable;
    bool translatesMask = true, displayNeeded = false, layerBacked = false, hidden = false;
    NSRect dirtyArea = NSMakeRect (0, 0, 0, 0);
};

//==============================================================================
class NSWindow : public NSResponder, public std::enable_shared_from_this<NSWindow>
{
public:
    // "[[NSWindow alloc] initWithContentRect:styleMask:backing:defer:]", without what has no use
    // here. The content view fills the content rectangle.
    static std::shared_ptr<NSWindow> initWithContentRect (NSRect contentRect);
    NSWindow();
    ~NSWindow() override;

    NSView* contentView() const noexcept { return content.get(); }

    // The window itself when no view is the first responder.
    NSResponder* firstResponder() const noexcept { return responder != nullptr ? responder : const_cast<NSWindow*> (this); }
    // nullptr makes the window the first responder. False when the current one will not resign
    // or the new one will not accept.
    bool makeFirstResponder (NSResponder* newResponder);

    bool viewsNeedDisplay() const noexcept { return needsDisplayFlag; }
    virtual void setViewsNeedDisplay (bool flag);

    // The end of the responder chain: a key that gets here was handled by no view.
    void keyDown (NSEvent* event) override;
    void keyUp (NSEvent* event) override;
    // Stand-in only: whether the last key to arrive here came since the flag was last cleared, so
    // that whoever sent it can hand it back to its own host (AppKit would beep).
    bool keyWentUnhandled() const noexcept { return unhandledKey; }
    void clearUnhandledKey() noexcept { unhandledKey = false; }

    // Stand-in only: who shows this window's views (the JUCE component hosting them) is called
    // here, on the main queue, once after views asked for display; AppKit's windows display
    // themselves from their run loop.
    void setDisplayHandler (std::function<void()> handler);

    // The window goes: its views leave it, each told through viewDidMoveToWindow.
    void close();

private:
    friend class NSView;

    std::shared_ptr<NSView> content;
    NSResponder* responder = nullptr;
    bool needsDisplayFlag = false, displayPending = false, unhandledKey = false;
    std::function<void()> displayHandler;
};

//==============================================================================
// Main-thread objects, as views are.
class NSViewController : public NSObject
{
public:
    const std::shared_ptr<NSView>& view() const noexcept { return rootView; }
    void setView (std::shared_ptr<NSView> newView) { rootView = std::move (newView); }

    // The size the controller would like its view to be, for whoever lays it out; zero (the
    // default) when it states none. Every set tells the observers of the property, as key-value
    // observing does, on the setting thread, after the change.
    NSSize preferredContentSize() const noexcept { return preferredSize; }
    void setPreferredContentSize (NSSize size);

    // For the controller of an app extension's view (an instrument's is one): the smallest and the
    // largest size its view can take. By default a small non-empty size and an unbounded one.
    // Read-only in AppKit, where a subclass answers them; stand-in only: the setters.
    NSSize preferredMinimumSize() const noexcept { return minimumSize; }
    NSSize preferredMaximumSize() const noexcept { return maximumSize; }
    void setPreferredMinimumSize (NSSize size) { minimumSize = size; }
    void setPreferredMaximumSize (NSSize size) { maximumSize = size; }

    // Key-value observing of preferredContentSize ("addObserver:forKeyPath:options:context:" with
    // the key path "preferredContentSize", and "removeObserver:forKeyPath:"), in the stand-in's
    // shape: a token for each observer added.
    const void* addPreferredContentSizeObserver (std::function<void()> observer);
    void removePreferredContentSizeObserver (const void* token);

private:
    std::shared_ptr<NSView> rootView;
    NSSize preferredSize;
    NSSize minimumSize = NSMakeSize (1, 1);
    NSSize maximumSize = NSMakeSize (std::numeric_limits<CGFloat>::max(), std::numeric_limits<CGFloat>::max());
    std::vector<std::shared_ptr<std::function<void()>>> sizeObservers;
};

namespace platform
{
    // Host side only (not in component modules); message thread. The window a JUCE peer's native
    // handle stands for (on the real platform the handle is its content NSView), made on first use
    // and sized like the peer's component. It is closed and forgotten when that peer goes; a later
    // peer given the same handle gets a window of its own. nullptr when no peer has the handle.
    NSWindow* windowForNativeHandle (void* nativeHandle);
    NSView* viewForNativeHandle (void* nativeHandle);
}
