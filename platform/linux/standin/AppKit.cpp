/*
 * Implements a small AppKit-like layer on top of cairo: rectangle helpers, colours, fonts and
 * one-line text, Bezier paths recorded as element lists and replayed into a CGContext, synthetic
 * events, responders, and a tree of views owned by a window. Drawing starts in
 * NSView::displayRectIgnoringOpacity, which makes the given context current for the calling
 * thread, sets up the view's transform and clip, calls drawRect and then recurses into visible
 * children. NSColor, NSBezierPath and the text and rect functions draw into whatever context is
 * current on the thread. Views record dirty areas, which reach NSWindow::setViewsNeedDisplay; that
 * merges them into a single main-queue call of the window's display handler. Events not handled by
 * a view travel up through parent views to the owning window.
 */
#include "AppKit.h"
#include "Dispatch.h"

#include <cairo.h>

#include <algorithm>
#include <cmath>

// All-zero origin and size; the rectangle functions below return this for every empty result, so
// callers can test it with NSIsEmptyRect.
const NSRect NSZeroRect {};
// styleOf looks up the font and the colour in an attribute map under these keys.
const NSAttributedStringKey NSFontAttributeName = "NSFont";
const NSAttributedStringKey NSForegroundColorAttributeName = "NSColor";

//==============================================================================
NSRect NSIntersectionRect (NSRect a, NSRect b)
{
    // An empty operand, or an empty CGRectIntersection result, always collapses to NSZeroRect
    // rather than an empty rectangle with some leftover origin.
    if (NSIsEmptyRect (a) || NSIsEmptyRect (b))
        return NSZeroRect;

    const auto r = CGRectIntersection (a, b);
    return CGRectIsEmpty (r) ? NSZeroRect : r;
}

// Empty rectangles are ignored instead of stretching the union towards their origin. For example,
// (0,0,0,0) united with (5,5,2,2) gives (5,5,2,2), not (0,0,7,7).
NSRect NSUnionRect (NSRect a, NSRect b)
{
    if (NSIsEmptyRect (a))
        return NSIsEmptyRect (b) ? NSZeroRect : b;
    if (NSIsEmptyRect (b))
        return a;
    return CGRectUnion (a, b);
}

// Positive dx and dy shrink the rectangle evenly on both sides, and negative values grow it.
// Nothing is clamped, so an inset larger than half the size leaves a negative width. Example:
// (0,0,10,10) inset by 2 and 3 gives (2,3,6,4).
NSRect NSInsetRect (NSRect rect, CGFloat dx, CGFloat dy)
{
    return NSMakeRect (rect.origin.x + dx, rect.origin.y + dy, rect.size.width - 2 * dx, rect.size.height - 2 * dy);
}

// Containment is half-open. The left edge is inside and the right edge is outside. When flipped,
// the low-y edge is inside and the high-y edge is outside; unflipped, it is the other way round.
// Example with r = (0,0,10,10): y = 0 hits when flipped but misses when not, and y = 10 does the
// reverse.
bool NSMouseInRect (NSPoint p, NSRect r, bool flipped)
{
    if (NSIsEmptyRect (r) || p.x < r.origin.x || p.x >= r.origin.x + r.size.width)
        return false;

    return flipped ? (p.y >= r.origin.y && p.y < r.origin.y + r.size.height)
                   : (p.y > r.origin.y && p.y <= r.origin.y + r.size.height);
}

// Uses the flipped rule, so y is tested against the range [origin.y, origin.y + height).
bool NSPointInRect (NSPoint point, NSRect rect)   { return NSMouseInRect (point, rect, true); }
// An empty inner rectangle is never contained, even in a large outer one.
bool NSContainsRect (NSRect outer, NSRect inner)  { return ! NSIsEmptyRect (inner) && CGRectContainsRect (outer, inner); }

//==============================================================================
namespace
{
// Per thread, as in AppKit. A component module has its own copy of these: a view always draws
// through its own module's code (displayRectIgnoringOpacity is virtual), so it finds the context.
thread_local std::shared_ptr<NSGraphicsContext> currentGraphicsContext;

// Whether y grows downwards in the user space of a context (cairo's device space does).
bool yGrowsDownwards (CGContextRef c)
{
    // The sign of the determinant of the user-to-device matrix tells whether the user space is
    // mirrored. A positive value means user y runs the same way as cairo device y. For example,
    // after scale(1,-1) we have xx = 1 and yy = -1, so the determinant is -1 and the function
    // returns false.
    cairo_matrix_t m;
    cairo_get_matrix (c->cairo, &m);
    return m.xx * m.yy - m.xy * m.yx > 0;
}

CGContextRef currentPort()
{
    // Null when no context is current on this thread. fill, stroke, drawAtPoint and
    // NSFrameRectWithWidth return early in that case.
    return currentGraphicsContext != nullptr ? currentGraphicsContext->CGContext() : nullptr;
}

// The rectangle spanned by two converted corners.
template <typename Convert>
NSRect convertRect (NSRect rect, Convert&& convert)
{
    // Converts two opposite corners and rebuilds a rectangle from them with positive size, so a
    // conversion that mirrors y still gives a usable rectangle. Example: (0,0,10,4) converted by y
    // → 20 − y gives the corners (0,20) and (10,16), so the result is (0,16,10,4).
    const auto a = convert (rect.origin);
    const auto b = convert (NSMakePoint (rect.origin.x + rect.size.width, rect.origin.y + rect.size.height));
    return NSMakeRect (std::min (a.x, b.x), std::min (a.y, b.y), std::abs (b.x - a.x), std::abs (b.y - a.y));
}
}

std::shared_ptr<NSGraphicsContext> NSGraphicsContext::graphicsContextWithCGContext (CGContextRef graphicsPort, bool initialFlippedState)
{
    // A null port gives no context at all, rather than a context with nothing to draw into.
    if (graphicsPort == nullptr)
        return nullptr;

    auto context = std::make_shared<NSGraphicsContext>();
    // The context holds its own retain on the port, which the destructor releases, so the caller's
    // reference and the context's are independent.
    context->port = CGContextRetain (graphicsPort);
    // displayRectIgnoringOpacity overwrites flipped with each view's own setting while that view
    // draws, and puts the previous value back afterwards.
    context->flipped = initialFlippedState;
    return context;
}

NSGraphicsContext::~NSGraphicsContext()
{
    CGContextRelease (port);
}

std::shared_ptr<NSGraphicsContext> NSGraphicsContext::currentContext()           { return currentGraphicsContext; }
// Changes only the calling thread's current context.
void NSGraphicsContext::setCurrentContext (std::shared_ptr<NSGraphicsContext> c)  { currentGraphicsContext = std::move (c); }

//==============================================================================
std::shared_ptr<NSColor> NSColor::colorWithRed (CGFloat red, CGFloat green, CGFloat blue, CGFloat alpha)
{
    // NaN components become 0 and all others are clamped to [0,1]. For example, colorWithRed(1.5,
    // -0.2, NaN, 0.5) stores (1, 0, 0, 0.5).
    auto clamp = [] (CGFloat v) { return std::isnan (v) ? 0.0 : std::clamp (v, 0.0, 1.0); };
    auto colour = std::make_shared<NSColor>();
    colour->red = clamp (red);
    colour->green = clamp (green);
    colour->blue = clamp (blue);
    colour->alpha = clamp (alpha);
    return colour;
}

std::shared_ptr<NSColor> NSColor::colorWithWhite (CGFloat white, CGFloat alpha) { return colorWithRed (white, white, white, alpha); }
std::shared_ptr<NSColor> NSColor::blackColor()     { return colorWithWhite (0.0, 1.0); }
std::shared_ptr<NSColor> NSColor::whiteColor()     { return colorWithWhite (1.0, 1.0); }
std::shared_ptr<NSColor> NSColor::redColor()       { return colorWithRed (1, 0, 0, 1); }
std::shared_ptr<NSColor> NSColor::greenColor()     { return colorWithRed (0, 1, 0, 1); }
std::shared_ptr<NSColor> NSColor::blueColor()      { return colorWithRed (0, 0, 1, 1); }

void NSColor::set() const
{
    // set applies the same colour to both fill and stroke.
    setFill();
    setStroke();
}

// The colour is written into the current context's state; the NSColor object keeps no link to that
// context, so later fills and strokes there use this colour until another is set.
void NSColor::setFill() const   { CGContextSetRGBFillColor (currentPort(), red, green, blue, alpha); }
void NSColor::setStroke() const { CGContextSetRGBStrokeColor (currentPort(), red, green, blue, alpha); }

//==============================================================================
namespace
{
// A context to measure text with, when nothing is being drawn.
struct MeasuringContext
{
    // A 1×1 alpha-only surface gives cairo a font context for measuring, and nothing is ever drawn
    // onto it. The destructor frees the objects in the reverse order of their creation.
    MeasuringContext() : surface (cairo_image_surface_create (CAIRO_FORMAT_A8, 1, 1)), cairo (cairo_create (surface)) {}
    ~MeasuringContext()
    {
        cairo_destroy (cairo);
        cairo_surface_destroy (surface);
    }

    cairo_surface_t* surface;
    cairo_t* cairo;
};

void selectFont (cairo_t* cr, const NSFont& font)
{
    // Every NSFont maps to the generic sans-serif face; only the size and a bold-or-normal choice
    // carry over. Weights from semibold upwards render bold, and anything lighter renders normal.
    cairo_select_font_face (cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL,
                            font.weight() >= NSFontWeightSemibold ? CAIRO_FONT_WEIGHT_BOLD : CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size (cr, font.pointSize());
}

}

std::shared_ptr<NSFont> NSFont::systemFontOfSize (CGFloat fontSize) { return systemFontOfSize (fontSize, NSFontWeightRegular); }
// The bold weight is above the semibold threshold, so selectFont renders it with cairo's bold
// face.
std::shared_ptr<NSFont> NSFont::boldSystemFontOfSize (CGFloat fontSize) { return systemFontOfSize (fontSize, NSFontWeightBold); }

std::shared_ptr<NSFont> NSFont::systemFontOfSize (CGFloat fontSize, NSFontWeight weight)
{
    auto font = std::make_shared<NSFont>();
    font->size = fontSize > 0 ? fontSize : 12.0;   // 0 or less: the default size, as in AppKit
    font->fontWeight = weight;
    return font;
}

//==============================================================================
namespace
{
struct TextStyle
{
    std::shared_ptr<NSFont> font;
    std::shared_ptr<NSColor> colour;
};

// An entry whose object is not of the expected class counts as missing, because
// dynamic_pointer_cast gives null. Both the font and the colour then fall back, to the 12-point
// regular system font and to opaque black.
TextStyle styleOf (const NSStringAttributes& attributes)
{
    TextStyle style;

    if (auto it = attributes.find (NSFontAttributeName); it != attributes.end())
        style.font = std::dynamic_pointer_cast<NSFont> (it->second);
    if (auto it = attributes.find (NSForegroundColorAttributeName); it != attributes.end())
        style.colour = std::dynamic_pointer_cast<NSColor> (it->second);

    if (style.font == nullptr)
        style.font = NSFont::systemFontOfSize (12.0);
    if (style.colour == nullptr)
        style.colour = NSColor::blackColor();
    return style;
}

// One line of text with its box's corner nearest the origin at point, optionally cut off at
// clip. The context's path stays as it was.
void drawText (CGContextRef c, const NSString& string, NSPoint point, const TextStyle& style, const NSRect* clip)
{
    auto* cr = c->cairo;
    // cairo_save and cairo_restore do not keep the current path, so the caller's path is copied
    // here when it has a current point and re-appended at the end.
    cairo_path_t* keptPath = cairo_has_current_point (cr) ? cairo_copy_path (cr) : nullptr;

    cairo_save (cr);
    cairo_new_path (cr);

    // The clip is set in the caller's user space, before the text transform, and cairo_restore
    // removes it.
    if (clip != nullptr)
    {
        cairo_rectangle (cr, clip->origin.x, clip->origin.y, clip->size.width, clip->size.height);
        cairo_clip (cr);
    }

    selectFont (cr, *style.font);
    cairo_font_extents_t extents;
    cairo_font_extents (cr, &extents);

    // Glyphs are drawn upright in a space whose y grows downwards, from the top of the box.
    if (yGrowsDownwards (c))
    {
        // In a y-down space the box's top-left corner is the one nearest the origin, so the text
        // origin is simply point.
        cairo_translate (cr, point.x, point.y);
    }
    else
    {
        // In a y-up space the corner nearest the origin is the box's bottom-left, so the origin
        // moves up by the line height and y is then mirrored. Example: point (10,20), ascent 9,
        // descent 3: the origin goes to y 32, and the baseline ends up at y 23, which is 3 above
        // the bottom.
        cairo_translate (cr, point.x, point.y + extents.ascent + extents.descent);
        cairo_scale (cr, 1, -1);
    }

    // The colour's alpha is multiplied by the context state's alpha, so text fades together with
    // the rest of the drawing.
    cairo_set_source_rgba (cr, style.colour->redComponent(), style.colour->greenComponent(), style.colour->blueComponent(),
                           style.colour->alphaComponent() * c->state.alpha);
    // Moving to y = ascent puts the baseline one ascent below the top of the box.
    cairo_move_to (cr, 0, extents.ascent);
    cairo_show_text (cr, string.c_str());
    cairo_restore (cr);

    // The path is cleared after the restore, and the saved copy is put back only if copying it
    // succeeded. The copy is freed either way.
    cairo_new_path (cr);
    if (keptPath != nullptr)
    {
        if (keptPath->status == CAIRO_STATUS_SUCCESS)
            cairo_append_path (cr, keptPath);
        cairo_path_destroy (keptPath);
    }
}
}

NSSize sizeWithAttributes (const NSString& string, const NSStringAttributes& attributes)
{
    // A new measuring surface is built for each call. The width is the string's advance, and the
    // height is the font's ascent plus descent whatever the string is, so an empty string measures
    // (0, line height). This matches the box that drawText uses.
    const auto style = styleOf (attributes);
    MeasuringContext m;
    selectFont (m.cairo, *style.font);

    cairo_font_extents_t font;
    cairo_text_extents_t text;
    cairo_font_extents (m.cairo, &font);
    cairo_text_extents (m.cairo, string.c_str(), &text);
    return NSMakeSize (text.x_advance, font.ascent + font.descent);
}

void drawAtPoint (const NSString& string, NSPoint point, const NSStringAttributes& attributes)
{
    // Nothing is drawn when this thread has no current context; no clip is applied.
    if (auto* c = currentPort())
        drawText (c, string, point, styleOf (attributes), nullptr);
}

//==============================================================================
std::shared_ptr<NSBezierPath> NSBezierPath::bezierPath() { return std::make_shared<NSBezierPath>(); }

std::shared_ptr<NSBezierPath> NSBezierPath::bezierPathWithOvalInRect (NSRect rect)
{
    auto path = bezierPath();
    path->appendBezierPathWithOvalInRect (rect);
    return path;
}

std::shared_ptr<NSBezierPath> NSBezierPath::bezierPathWithRoundedRect (NSRect r, CGFloat xRadius, CGFloat yRadius)
{
    auto path = bezierPath();
    // Negative sizes are normalised first, so the radius limits below are computed from a positive
    // width and height.
    r = CGRectStandardize (r);
    // Each radius is limited to half of its side. Example: radii of 10 on a 12×30 rectangle become
    // rx 6 and ry 10.
    const auto rx = std::clamp (xRadius, 0.0, r.size.width / 2), ry = std::clamp (yRadius, 0.0, r.size.height / 2);

    // A zero radius in either direction gives a plain rectangle element instead of curves.
    if (rx <= 0 || ry <= 0)
    {
        path->appendBezierPathWithRect (r);
        return path;
    }

    // Quarter ellipses as cubic curves, control points at this fraction of the radius.
    constexpr CGFloat k = 0.5522847498;
    const auto x0 = r.origin.x, y0 = r.origin.y, x1 = x0 + r.size.width, y1 = y0 + r.size.height;

    // The outline starts just after the (x0,y0) corner, runs along the y0 edge, and turns through
    // the corners in this order: (x1,y0), (x1,y1), (x0,y1), (x0,y0). Each curve's control points
    // lie k times the radius along the tangents at its two ends.
    path->moveToPoint ({ x0 + rx, y0 });
    path->lineToPoint ({ x1 - rx, y0 });
    path->curveToPoint ({ x1, y0 + ry }, { x1 - rx + k * rx, y0 }, { x1, y0 + ry - k * ry });
    path->lineToPoint ({ x1, y1 - ry });
    path->curveToPoint ({ x1 - rx, y1 }, { x1, y1 - ry + k * ry }, { x1 - rx + k * rx, y1 });
    path->lineToPoint ({ x0 + rx, y1 });
    path->curveToPoint ({ x0, y1 - ry }, { x0 + rx - k * rx, y1 }, { x0, y1 - ry + k * ry });
    path->lineToPoint ({ x0, y0 + ry });
    path->curveToPoint ({ x0 + rx, y0 }, { x0, y0 + ry - k * ry }, { x0 + rx - k * rx, y0 });
    path->closePath();
    return path;
}

void NSBezierPath::fillRect (NSRect rect)   { CGContextFillRect (currentPort(), rect); }

// These methods only record elements; a context is touched only when fill or stroke replays them
// through addTo. Each element's v array holds its numbers in the order addTo reads them.
void NSBezierPath::moveToPoint (NSPoint p)  { elements.push_back ({ Element::Kind::move, { p.x, p.y } }); }
void NSBezierPath::lineToPoint (NSPoint p)  { elements.push_back ({ Element::Kind::line, { p.x, p.y } }); }
void NSBezierPath::closePath()              { elements.push_back ({ Element::Kind::close, {} }); }

void NSBezierPath::curveToPoint (NSPoint end, NSPoint c1, NSPoint c2)
{
    // The points are stored as c1, c2, end, which is the order CGContextAddCurveToPoint takes them
    // in addTo. This differs from this method's argument order.
    elements.push_back ({ Element::Kind::curve, { c1.x, c1.y, c2.x, c2.y, end.x, end.y } });
}

// Rectangles and ovals stay as single elements and are expanded only in addTo, by the context's
// own rectangle and ellipse calls.
void NSBezierPath::appendBezierPathWithRect (NSRect r)
{
    elements.push_back ({ Element::Kind::rect, { r.origin.x, r.origin.y, r.size.width, r.size.height } });
}

void NSBezierPath::appendBezierPathWithOvalInRect (NSRect r)
{
    elements.push_back ({ Element::Kind::oval, { r.origin.x, r.origin.y, r.size.width, r.size.height } });
}

void NSBezierPath::addTo (CGContextRef c) const
{
    // Replays the elements in insertion order onto c's current path. It never begins or paints a
    // path; fill and stroke do that around the call.
    for (const auto& e : elements)
    {
        switch (e.kind)
        {
            case Element::Kind::move:  CGContextMoveToPoint (c, e.v[0], e.v[1]); break;
            case Element::Kind::line:  CGContextAddLineToPoint (c, e.v[0], e.v[1]); break;
            case Element::Kind::curve: CGContextAddCurveToPoint (c, e.v[0], e.v[1], e.v[2], e.v[3], e.v[4], e.v[5]); break;
            case Element::Kind::close: CGContextClosePath (c); break;
            case Element::Kind::rect:  CGContextAddRect (c, CGRectMake (e.v[0], e.v[1], e.v[2], e.v[3])); break;
            case Element::Kind::oval:  CGContextAddEllipseInRect (c, CGRectMake (e.v[0], e.v[1], e.v[2], e.v[3])); break;
        }
    }
}

void NSBezierPath::fill() const
{
    auto* c = currentPort();
    if (c == nullptr)
        return;

    // Starting a new path keeps whatever path was left in the context from being filled together
    // with this one.
    CGContextBeginPath (c);
    addTo (c);
    CGContextFillPath (c);
}

void NSBezierPath::stroke() const
{
    auto* c = currentPort();
    if (c == nullptr)
        return;

    // The line width is set inside a save/restore pair so it does not carry over to later stroking
    // in the same context.
    CGContextSaveGState (c);
    CGContextSetLineWidth (c, width);
    CGContextBeginPath (c);
    addTo (c);
    CGContextStrokePath (c);
    CGContextRestoreGState (c);
}

// Fills with whatever fill colour was last set in the current context.
void NSRectFill (NSRect rect)  { CGContextFillRect (currentPort(), rect); }
void NSFrameRect (NSRect rect) { NSFrameRectWithWidth (rect, 1.0); }

void NSFrameRectWithWidth (NSRect r, CGFloat w)
{
    auto* c = currentPort();
    if (c == nullptr || NSIsEmptyRect (r) || w <= 0)
        return;

    // The frame is drawn as four filled strips, so it lies wholly inside r, and its width is
    // capped at half the smaller side. Example: a 6×4 rectangle with w = 5 uses w = 2; the top and
    // bottom strips then cover it completely and the side strips have zero height.
    w = std::min ({ w, r.size.width / 2, r.size.height / 2 });
    const auto x = r.origin.x, y = r.origin.y, width = r.size.width, height = r.size.height;
    CGContextFillRect (c, CGRectMake (x, y, width, w));
    CGContextFillRect (c, CGRectMake (x, y + height - w, width, w));
    CGContextFillRect (c, CGRectMake (x, y + w, w, height - 2 * w));
    CGContextFillRect (c, CGRectMake (x + width - w, y + w, w, height - 2 * w));
}

//==============================================================================
namespace
{
bool isMouseEvent (NSEventType type)
{
    // These are the only types mouseEventWithType accepts; scroll-wheel and key types are
    // excluded.
    switch (type)
    {
        case NSEventTypeLeftMouseDown: case NSEventTypeLeftMouseUp: case NSEventTypeLeftMouseDragged:
        case NSEventTypeRightMouseDown: case NSEventTypeRightMouseUp: case NSEventTypeRightMouseDragged:
        case NSEventTypeOtherMouseDown: case NSEventTypeOtherMouseUp: case NSEventTypeOtherMouseDragged:
        case NSEventTypeMouseMoved: case NSEventTypeMouseEntered: case NSEventTypeMouseExited:
            return true;
        default:
            return false;
    }
}
}

std::shared_ptr<NSEvent> NSEvent::eventOf (NSEventType type, NSPoint location, NSEventModifierFlags flags, NSTimeInterval time,
                                           NSInteger windowNumber)
{
    // Sets the fields every event carries. Each of the three factories below builds on this.
    auto event = std::make_shared<NSEvent>();
    event->eventType = type;
    event->location = location;
    event->flags = flags;
    event->time = time;
    event->window = windowNumber;
    return event;
}

std::shared_ptr<NSEvent> NSEvent::mouseEventWithType (NSEventType type, NSPoint location, NSEventModifierFlags flags,
                                                      NSTimeInterval time, NSInteger windowNumber, NSGraphicsContext*,
                                                      NSInteger eventNumber, NSInteger clickCount, float pressure)
{
    // A type that is not a mouse type gives null rather than an event. The graphics-context
    // argument is ignored.
    if (! isMouseEvent (type))
        return nullptr;

    auto event = eventOf (type, location, flags, time, windowNumber);
    event->number = eventNumber;
    event->clicks = clickCount;
    event->force = pressure;
    return event;
}

std::shared_ptr<NSEvent> NSEvent::keyEventWithType (NSEventType type, NSPoint location, NSEventModifierFlags flags,
                                                    NSTimeInterval time, NSInteger windowNumber, NSGraphicsContext*,
                                                    const NSString& characters, const NSString& charactersIgnoringModifiers,
                                                    bool isARepeat, unsigned short keyCode)
{
    // Only key-down and key-up types are accepted; anything else gives null.
    if (type != NSEventTypeKeyDown && type != NSEventTypeKeyUp)
        return nullptr;

    auto event = eventOf (type, location, flags, time, windowNumber);
    event->text = characters;
    event->plainText = charactersIgnoringModifiers;
    event->repeat = isARepeat;
    event->key = keyCode;
    return event;
}

std::shared_ptr<NSEvent> NSEvent::scrollWheelEventWithLocation (NSPoint location, NSEventModifierFlags flags, NSTimeInterval time,
                                                                NSInteger windowNumber, CGFloat scrollingDeltaX,
                                                                CGFloat scrollingDeltaY, bool hasPreciseScrollingDeltas)
{
    // The type is always scroll-wheel, so no check is needed.
    auto event = eventOf (NSEventTypeScrollWheel, location, flags, time, windowNumber);
    event->scrollX = scrollingDeltaX;
    event->scrollY = scrollingDeltaY;
    event->precise = hasPreciseScrollingDeltas;
    return event;
}

NSInteger NSEvent::buttonNumber() const noexcept
{
    // Left-button events and all events that involve no button return 0.
    switch (eventType)
    {
        case NSEventTypeRightMouseDown: case NSEventTypeRightMouseUp: case NSEventTypeRightMouseDragged: return 1;
        case NSEventTypeOtherMouseDown: case NSEventTypeOtherMouseUp: case NSEventTypeOtherMouseDragged: return 2;
        default: return 0;
    }
}

unsigned short platform::keyCodeForCharacter (char32_t character) noexcept
{
    // Uppercase ASCII letters fold to lowercase so that 'A' and 'a' share a key. Other characters,
    // such as shifted symbols, are looked up exactly as given.
    if (character >= 'A' && character <= 'Z')
        character += 'a' - 'A';

    // Positions on an ANSI keyboard, as the kVK_ANSI_ constants number them.
    static constexpr struct { char32_t character; unsigned short code; } keys[] = {
        { 'a', 0x00 }, { 's', 0x01 }, { 'd', 0x02 }, { 'f', 0x03 }, { 'h', 0x04 }, { 'g', 0x05 }, { 'z', 0x06 },
        { 'x', 0x07 }, { 'c', 0x08 }, { 'v', 0x09 }, { 'b', 0x0b }, { 'q', 0x0c }, { 'w', 0x0d }, { 'e', 0x0e },
        { 'r', 0x0f }, { 'y', 0x10 }, { 't', 0x11 }, { '1', 0x12 }, { '2', 0x13 }, { '3', 0x14 }, { '4', 0x15 },
        { '6', 0x16 }, { '5', 0x17 }, { '=', 0x18 }, { '9', 0x19 }, { '7', 0x1a }, { '-', 0x1b }, { '8', 0x1c },
        { '0', 0x1d }, { ']', 0x1e }, { 'o', 0x1f }, { 'u', 0x20 }, { '[', 0x21 }, { 'i', 0x22 }, { 'p', 0x23 },
        { '\r', 0x24 }, { 'l', 0x25 }, { 'j', 0x26 }, { '\'', 0x27 }, { 'k', 0x28 }, { ';', 0x29 }, { '\\', 0x2a },
        { ',', 0x2b }, { '/', 0x2c }, { 'n', 0x2d }, { 'm', 0x2e }, { '.', 0x2f }, { '\t', 0x30 }, { ' ', 0x31 },
        { '`', 0x32 }, { 0x7f, 0x33 }, { 0x1b, 0x35 },
    };

    // A linear search where the first match wins; any character not in the table gives
    // keyCodeUnknown.
    for (const auto& k : keys)
        if (k.character == character)
            return k.code;
    return keyCodeUnknown;
}

//==============================================================================
void NSResponder::mouseDown (NSEvent* e)         { if (auto* n = nextResponder()) n->mouseDown (e); }
// Each default handler passes the event to nextResponder, which is the superview or, for a root
// view, the owning window. It does nothing when there is no next responder.
void NSResponder::mouseDragged (NSEvent* e)      { if (auto* n = nextResponder()) n->mouseDragged (e); }
void NSResponder::mouseUp (NSEvent* e)           { if (auto* n = nextResponder()) n->mouseUp (e); }
void NSResponder::rightMouseDown (NSEvent* e)    { if (auto* n = nextResponder()) n->rightMouseDown (e); }
void NSResponder::rightMouseDragged (NSEvent* e) { if (auto* n = nextResponder()) n->rightMouseDragged (e); }
void NSResponder::rightMouseUp (NSEvent* e)      { if (auto* n = nextResponder()) n->rightMouseUp (e); }
void NSResponder::scrollWheel (NSEvent* e)       { if (auto* n = nextResponder()) n->scrollWheel (e); }
void NSResponder::keyDown (NSEvent* e)           { if (auto* n = nextResponder()) n->keyDown (e); }
void NSResponder::keyUp (NSEvent* e)             { if (auto* n = nextResponder()) n->keyUp (e); }

//==============================================================================
std::shared_ptr<NSView> NSView::initWithFrame (NSRect frame)
{
    return std::make_shared<NSView> (frame);
}

NSView::~NSView()
{
    // Children are only detached here. Any child still held elsewhere is left with a null parent
    // rather than a dangling one.
    for (auto& child : children)
        child->parent = nullptr;
}

void NSView::setFrame (NSRect newFrame)
{
    // The size changes are measured before the frame is replaced; they drive the autoresizing of
    // the children below.
    const auto dw = newFrame.size.width - viewFrame.size.width;
    const auto dh = newFrame.size.height - viewFrame.size.height;
    viewFrame = newFrame;

    // What is marked stays within the bounds: a view that shrank is clean once they are drawn.
    if (displayNeeded)
        dirtyArea = NSIntersectionRect (dirtyArea, bounds());

    // Only a child's width and height follow, by the same amount the parent changed, and origins
    // never move. Example: a parent that grows from 100 to 140 wide turns an 80-wide width-sizable
    // child into a 120-wide one. The change goes on down through that child's own setFrame.
    for (auto& child : children)
    {
        auto f = child->viewFrame;
        if ((child->mask & NSViewWidthSizable) != 0)  f.size.width += dw;
        if ((child->mask & NSViewHeightSizable) != 0) f.size.height += dh;
        if (! (f == child->viewFrame))
            child->setFrame (f);
    }
}

void NSView::addSubview (const std::shared_ptr<NSView>& view)
{
    if (view == nullptr)
        return;

    for (const auto* ancestor = this; ancestor != nullptr; ancestor = ancestor->parent)
        if (ancestor == view.get())
            return;   // a view cannot hold itself or an ancestor

    auto keep = view;   // leaving the old superview may drop its last reference
    // The window is read before the move so that a change of window can be detected afterwards.
    auto* previousWindow = keep->window();

    // The view is taken out of its old parent's list first, so it sits in exactly one list. Adding
    // it again to the same parent moves it to the end of the list, which makes it drawn last and
    // hit-tested first.
    if (auto* oldParent = keep->parent)
    {
        auto& siblings = oldParent->children;
        siblings.erase (std::remove (siblings.begin(), siblings.end(), keep), siblings.end());
    }

    keep->parent = this;
    children.push_back (keep);

    // Only a change of window notifies the subtree and marks the whole view for display. A move
    // within the same window does neither.
    if (keep->window() != previousWindow)
    {
        keep->windowDidChange (previousWindow);
        if (keep->window() != nullptr)
            keep->setNeedsDisplay (true);
    }
}

void NSView::removeFromSuperview()
{
    if (parent == nullptr)
        return;

    // Holds the view alive while it leaves its parent's list, which may hold the last reference to
    // it.
    auto self = shared_from_this();
    auto* previousWindow = window();
    auto& siblings = parent->children;
    siblings.erase (std::remove (siblings.begin(), siblings.end(), self), siblings.end());
    parent = nullptr;

    // Only views that were in a window are told. That call also clears the old window's first
    // responder if it lay in this subtree.
    if (previousWindow != nullptr)
        windowDidChange (previousWindow);
}

NSWindow* NSView::window() const noexcept
{
    // The window is found through the root view's owningWindow, which only a window's content view
    // has set, so a detached subtree gives null.
    const auto* root = this;
    while (root->parent != nullptr)
        root = root->parent;
    return root->owningWindow;
}

bool NSView::contains (const NSResponder* responder) const
{
    // A depth-first search of the subtree that includes this view itself.
    if (responder == static_cast<const NSResponder*> (this))
        return true;

    return std::any_of (children.begin(), children.end(), [responder] (const auto& c) { return c->contains (responder); });
}

void NSView::windowDidChange (NSWindow* previous)
{
    // A first responder that leaves its window leaves that post too; nothing is asked.
    if (previous != nullptr && previous->responder != nullptr && contains (previous->responder))
        previous->responder = nullptr;

    // Every view in the subtree gets viewDidMoveToWindow, each parent before its children.
    tellSubtreeOfNewWindow();
}

void NSView::tellSubtreeOfNewWindow()
{
    auto self = weak_from_this().lock();   // a view told of its window may let go of others
    // The child list is copied before notifying, because viewDidMoveToWindow may add or remove
    // subviews; the children notified are those present before the call.
    const auto kids = children;
    viewDidMoveToWindow();
    for (const auto& child : kids)
        child->tellSubtreeOfNewWindow();
}

void NSView::setHidden (bool shouldHide)
{
    if (hidden == shouldHide)
        return;

    // Both hiding and showing mark the area this view covers in its parent. A root view marks
    // nothing.
    hidden = shouldHide;
    if (parent != nullptr)
        parent->setNeedsDisplayInRect (viewFrame);
}

NSResponder* NSView::nextResponder() const
{
    if (parent != nullptr)
        return parent;
    return owningWindow;
}

//==============================================================================
void NSView::setNeedsDisplay (bool needed)
{
    if (! needed)
    {
        // Clearing the mark does not tell the window; the window's own flag is cleared only when
        // the display handler runs.
        displayNeeded = false;
        dirtyArea = NSZeroRect;
        return;
    }

    setNeedsDisplayInRect (bounds());
}

void NSView::setNeedsDisplayInRect (NSRect invalidRect)
{
    displayNeeded = true;
    // The rectangle is clipped to the bounds and merged into the dirty area. Example: with bounds
    // 100×50, marking (90,40,20,20) adds (90,40,10,10). A rectangle wholly outside the bounds
    // still sets displayNeeded.
    dirtyArea = NSUnionRect (dirtyArea, NSIntersectionRect (invalidRect, bounds()));

    // Only a view inside a window schedules a redraw. A detached view just keeps its marks, and
    // addSubview marks it whole when it joins a window.
    if (auto* w = window())
        w->setViewsNeedDisplay (true);
}

void NSView::displayRectIgnoringOpacity (NSRect rect, const std::shared_ptr<NSGraphicsContext>& context)
{
    // A hidden view skips its whole subtree, because its children are drawn only from here.
    if (context == nullptr || context->CGContext() == nullptr || hidden)
        return;

    // rect is given in this view's own coordinates.
    const auto area = NSIntersectionRect (rect, bounds());
    if (NSIsEmptyRect (area))
        return;

    auto* c = context->CGContext();
    const auto height = viewFrame.size.height;
    // The previous current context and flipped flag are saved and restored at the end, so each
    // nested call leaves its caller's state as it found it.
    auto previousContext = NSGraphicsContext::currentContext();
    const bool previousFlipped = context->flipped;

    NSGraphicsContext::setCurrentContext (context);
    CGContextSaveGState (c);

    // Into this view's own coordinates: unflipped first (bottom-left at the origin, y up), then
    // flipped if the view wants it.
    if (yGrowsDownwards (c))
    {
        // This fires only for the outermost view drawn into a y-down context, because the set-up
        // for each child already leaves y running up. Example: for a view 50 high, view y 0 maps
        // to device y 50, its bottom edge. A flipped view then mirrors once more below.
        CGContextTranslateCTM (c, 0, height);
        CGContextScaleCTM (c, 1, -1);
    }
    if (isFlipped())
    {
        CGContextTranslateCTM (c, 0, height);
        CGContextScaleCTM (c, 1, -1);
    }

    // Code that asks the context how y runs sees this view's own setting while it draws.
    context->flipped = isFlipped();
    CGContextClipToRect (c, area);

    // Clean before drawing, so that a view that marks itself again while it draws stays marked.
    if (displayNeeded && (NSIsEmptyRect (dirtyArea) || NSContainsRect (area, dirtyArea)))
        setNeedsDisplay (false);

    drawRect (area);

    const auto kids = children;   // drawing code may change the tree

    for (const auto& child : kids)
    {
        const auto& f = child->viewFrame;
        const auto childArea = NSIntersectionRect (area, f);
        // Each child gets only the part of its frame that lies inside this call's area.
        if (child->hidden || NSIsEmptyRect (childArea))
            continue;

        CGContextSaveGState (c);

        if (isFlipped())
        {
            // Under a flipped view, a child's frame origin is its top-left corner. Moving to its
            // bottom edge and mirroring gives the child a y-up space to start from. Example: frame
            // (10,20,30,40) gives translate(10,60) and then scale(1,-1).
            CGContextTranslateCTM (c, f.origin.x, f.origin.y + f.size.height);
            CGContextScaleCTM (c, 1, -1);
        }
        else
        {
            CGContextTranslateCTM (c, f.origin.x, f.origin.y);
        }

        // The child's area is converted into the child's own coordinates, and the same context is
        // passed down, so the child draws inside this view's clip and transform.
        child->displayRectIgnoringOpacity (convertRect (childArea, [&] (NSPoint p) { return child->fromSuperview (p); }), context);
        CGContextRestoreGState (c);
    }

    CGContextRestoreGState (c);
    context->flipped = previousFlipped;
    NSGraphicsContext::setCurrentContext (std::move (previousContext));
}

//==============================================================================
NSPoint NSView::toSuperview (NSPoint p) const
{
    const auto& f = viewFrame;
    const auto h = f.size.height;
    // Working through the height above the bottom edge lets one formula cover all four flipped and
    // unflipped pairs. Example: a flipped child with frame (10,20,30,40) in an unflipped parent
    // maps (5,10) to (15,50).
    const auto up = isFlipped() ? h - p.y : p.y;   // height above this view's bottom edge
    const bool superviewFlipped = parent != nullptr && parent->isFlipped();
    return NSMakePoint (f.origin.x + p.x, superviewFlipped ? f.origin.y + (h - up) : f.origin.y + up);
}

NSPoint NSView::fromSuperview (NSPoint q) const
{
    const auto& f = viewFrame;
    const auto h = f.size.height;
    const bool superviewFlipped = parent != nullptr && parent->isFlipped();
    // The exact inverse of toSuperview: (15,50) goes back to (5,10) for the same frame.
    const auto up = superviewFlipped ? h - (q.y - f.origin.y) : q.y - f.origin.y;
    return NSMakePoint (q.x - f.origin.x, isFlipped() ? h - up : up);
}

NSPoint NSView::convertPointToView (NSPoint point, const NSView* view) const
{
    // Converts level by level up to the root's superview space, which a root without a parent
    // treats as unflipped. A non-null target view then converts from that space down into its own
    // coordinates.
    for (const auto* v = this; v != nullptr; v = v->parent)
        point = v->toSuperview (point);

    return view != nullptr ? view->convertPointFromView (point, nullptr) : point;
}

NSPoint NSView::convertPointFromView (NSPoint point, const NSView* view) const
{
    // Converts into root space first and then down again. The chain is collected from this view
    // upwards and walked in reverse, so fromSuperview runs from the root down. Both views are
    // assumed to share a root, and no check is made.
    if (view != nullptr)
        point = view->convertPointToView (point, nullptr);

    std::vector<const NSView*> chain;
    for (const auto* v = this; v != nullptr; v = v->parent)
        chain.push_back (v);

    for (auto it = chain.rbegin(); it != chain.rend(); ++it)
        point = (*it)->fromSuperview (point);
    return point;
}

NSRect NSView::convertRectToView (NSRect rect, const NSView* view) const
{
    // Each corner is converted separately and convertRect then restores a positive size, so a flip
    // along the way is harmless.
    return convertRect (rect, [&] (NSPoint p) { return convertPointToView (p, view); });
}

NSRect NSView::convertRectFromView (NSRect rect, const NSView* view) const
{
    return convertRect (rect, [&] (NSPoint p) { return convertPointFromView (p, view); });
}

NSView* NSView::hitTest (NSPoint point)
{
    if (hidden)
        return nullptr;

    // point is in the superview's coordinates, which for a root view means the space its frame is
    // given in.
    const auto local = fromSuperview (point);
    if (! NSMouseInRect (local, bounds(), isFlipped()))
        return nullptr;

    // Children are tried from the last added, which is the one drawn on top. The first hit wins,
    // and this view answers when no child is hit.
    for (auto it = children.rbegin(); it != children.rend(); ++it)
        if (auto* hit = (*it)->hitTest (local))
            return hit;

    return this;
}

//==============================================================================
NSWindow::NSWindow() : content (std::make_shared<NSView>())
{
    // window() finds this back-pointer at the root of every attached view.
    content->owningWindow = this;
}

std::shared_ptr<NSWindow> NSWindow::initWithContentRect (NSRect contentRect)
{
    auto window = std::make_shared<NSWindow>();
    // Only the size is used; the content view's origin is always (0,0).
    window->content->setFrame (NSMakeRect (0, 0, contentRect.size.width, contentRect.size.height));
    return window;
}

NSWindow::~NSWindow()
{
    // close detaches every subview, and each is told that its window changed, before the
    // back-pointer is cleared, so a content view kept alive elsewhere no longer reports this
    // window.
    close();
    content->owningWindow = nullptr;
}

void NSWindow::close()
{
    // Dropping the handler means a display already queued on the main queue finds none and does
    // nothing.
    responder = nullptr;
    displayHandler = nullptr;

    // A copy is iterated because each removal edits content's child list.
    const auto views = content->children;
    for (const auto& view : views)
        view->removeFromSuperview();
}

bool NSWindow::makeFirstResponder (NSResponder* newResponder)
{
    // Passing the window itself means that no view should be the first responder.
    if (newResponder == this)
        newResponder = nullptr;

    // Asking again for the current responder succeeds without asking it to resign or become first
    // again.
    if (newResponder == responder)
        return true;

    // Only this window's own views: a responder anywhere else could go without it knowing.
    if (newResponder != nullptr && ! content->contains (newResponder))
        return false;

    // If the current responder refuses to resign, nothing changes and false is returned.
    if (responder != nullptr && ! responder->resignFirstResponder())
        return false;

    // The old responder is cleared before the new one is asked, so if the new one refuses, the
    // window is left with no first responder.
    responder = nullptr;

    if (newResponder == nullptr)
        return true;

    if (! newResponder->acceptsFirstResponder() || ! newResponder->becomeFirstResponder())
        return false;

    responder = newResponder;
    return true;
}

// Keys that reach the window are unhandled by any view, since the window ends the chain.
void NSWindow::keyDown (NSEvent*) { unhandledKey = true; }
void NSWindow::keyUp (NSEvent*)   { unhandledKey = true; }

void NSWindow::setViewsNeedDisplay (bool flag)
{
    // The flag is kept even when there is no handler, so setDisplayHandler can schedule the wanted
    // redraw later.
    needsDisplayFlag = flag;

    // displayPending merges repeated calls: any number of marks made before the main queue runs
    // lead to one handler call.
    if (! flag || ! displayHandler || displayPending)
        return;

    // The queued block holds only a weak reference, so a window destroyed before it runs simply
    // drops the redraw.
    auto self = weak_from_this();
    if (self.expired())
        return;   // only windows made by initWithContentRect are displayed

    displayPending = true;
    dispatch_async (dispatch_get_main_queue(), [self]
    {
        auto window = self.lock();
        if (window == nullptr)
            return;

        // Both flags are cleared before the handler runs, so marks made while it draws schedule
        // another pass.
        window->displayPending = false;
        if (! window->needsDisplayFlag || ! window->displayHandler)
            return;

        window->needsDisplayFlag = false;
        auto handler = window->displayHandler;   // it may replace itself
        handler();
    });
}

void NSWindow::setDisplayHandler (std::function<void()> handler)
{
    displayHandler = std::move (handler);
    // Installing a handler while a redraw is already wanted schedules it right away.
    if (needsDisplayFlag)
        setViewsNeedDisplay (true);
}

//==============================================================================
void NSViewController::setPreferredContentSize (NSSize size)
{
    // Every observer is called synchronously on each set, even when the size has not changed.
    preferredSize = size;

    // Copies: an observer may add or remove observers while it is told.
    const auto observers = sizeObservers;
    for (const auto& observer : observers)
        (*observer)();
}

const void* NSViewController::addPreferredContentSizeObserver (std::function<void()> observer)
{
    // Each observer is boxed in its own shared_ptr, and the box's address is the token, unique
    // while the observer is registered. An observer removed during a notification round is still
    // called in that round, because the copied list keeps its box alive.
    sizeObservers.push_back (std::make_shared<std::function<void()>> (std::move (observer)));
    return sizeObservers.back().get();
}

void NSViewController::removePreferredContentSizeObserver (const void* token)
{
    // Removes the entry whose box matches the token; an unknown or already removed token changes
    // nothing.
    sizeObservers.erase (std::remove_if (sizeObservers.begin(), sizeObservers.end(),
                                         [token] (const auto& o) { return o.get() == token; }),
                         sizeObservers.end());
}
