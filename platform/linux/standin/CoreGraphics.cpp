/*
 * Implements CoreGraphics rectangle geometry and a bitmap drawing context on top of cairo.
 * Rectangles use CGRectNull, with an infinite origin, as the "no rectangle" value, and the set
 * operations standardize sizes before comparing edges. CGBitmapContextCreate wraps a cairo image
 * surface and flips its axes to CoreGraphics' bottom-left origin. The state cairo lacks, the fill
 * and stroke colours and the global alpha, lives in the context's state and is saved and restored
 * together with cairo's own. Rectangle fill, stroke and clip draw through withOwnPath, so a path
 * being built with the path calls survives them.
 */
#include "CoreGraphics.h"

#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <limits>

const CGRect CGRectZero {};
// An infinite origin marks the null rectangle; CGRectIsNull tests the origin only, so the size
// here plays no part.
const CGRect CGRectNull { { std::numeric_limits<CGFloat>::infinity(), std::numeric_limits<CGFloat>::infinity() }, { 0, 0 } };

//==============================================================================
bool CGRectIsNull (CGRect rect)
{
    return std::isinf (rect.origin.x) || std::isinf (rect.origin.y);
}

bool CGRectIsEmpty (CGRect rect)
{
    // Only a zero side makes a rectangle empty; a negative width such as -5 still has area.
    return CGRectIsNull (rect) || rect.size.width == 0 || rect.size.height == 0;
}

bool CGRectEqualToRect (CGRect a, CGRect b)
{
    // Two null rectangles compare equal whatever their sizes; a null and a non-null one never do.
    if (CGRectIsNull (a) || CGRectIsNull (b))
        return CGRectIsNull (a) && CGRectIsNull (b);

    // Standardizing first makes (10, 10, -5, 5) equal to (5, 10, 5, 5).
    a = CGRectStandardize (a);
    b = CGRectStandardize (b);
    return a.origin.x == b.origin.x && a.origin.y == b.origin.y && a.size.width == b.size.width && a.size.height == b.size.height;
}

bool CGRectContainsPoint (CGRect rect, CGPoint point)
{
    // The rectangle is half-open: (0, 0, 10, 10) contains (0, 0) but not (10, 5).
    return ! CGRectIsEmpty (rect)
        && point.x >= CGRectGetMinX (rect) && point.x < CGRectGetMaxX (rect)
        && point.y >= CGRectGetMinY (rect) && point.y < CGRectGetMaxY (rect);
}

bool CGRectContainsRect (CGRect outer, CGRect inner)
{
    // An empty inner rectangle counts as contained in any non-null outer one, even an empty one.
    if (CGRectIsEmpty (inner))
        return ! CGRectIsNull (outer);

    return ! CGRectIsEmpty (outer)
        && CGRectGetMinX (inner) >= CGRectGetMinX (outer) && CGRectGetMaxX (inner) <= CGRectGetMaxX (outer)
        && CGRectGetMinY (inner) >= CGRectGetMinY (outer) && CGRectGetMaxY (inner) <= CGRectGetMaxY (outer);
}

CGRect CGRectStandardize (CGRect rect)
{
    // A null rectangle is passed back unchanged so it stays recognisable as null.
    if (CGRectIsNull (rect))
        return rect;
    return CGRectMake (CGRectGetMinX (rect), CGRectGetMinY (rect), CGRectGetWidth (rect), CGRectGetHeight (rect));
}

CGRect CGRectIntersection (CGRect a, CGRect b)
{
    if (CGRectIsNull (a) || CGRectIsNull (b))
        return CGRectNull;

    const auto x0 = std::max (CGRectGetMinX (a), CGRectGetMinX (b));
    const auto y0 = std::max (CGRectGetMinY (a), CGRectGetMinY (b));
    const auto x1 = std::min (CGRectGetMaxX (a), CGRectGetMaxX (b));
    const auto y1 = std::min (CGRectGetMaxY (a), CGRectGetMaxY (b));

    // Rectangles that only touch yield a zero-width, non-null result: (0, 0, 10, 10) and (10, 0,
    // 5, 5) give x0 = x1 = 10.
    if (x1 < x0 || y1 < y0)
        return CGRectNull;
    return CGRectMake (x0, y0, x1 - x0, y1 - y0);
}

CGRect CGRectUnion (CGRect a, CGRect b)
{
    // A null rectangle is the identity of union: the other one comes back standardized.
    if (CGRectIsNull (a))
        return CGRectStandardize (b);
    if (CGRectIsNull (b))
        return CGRectStandardize (a);

    const auto x0 = std::min (CGRectGetMinX (a), CGRectGetMinX (b));
    const auto y0 = std::min (CGRectGetMinY (a), CGRectGetMinY (b));
    const auto x1 = std::max (CGRectGetMaxX (a), CGRectGetMaxX (b));
    const auto y1 = std::max (CGRectGetMaxY (a), CGRectGetMaxY (b));
    return CGRectMake (x0, y0, x1 - x0, y1 - y0);
}

//==============================================================================
struct CGColorSpace
{
    int components = 3;
};

CGColorSpaceRef CGColorSpaceCreateDeviceRGB()
{
    // The same static instance is handed to every caller, which is why CGColorSpaceRelease has
    // nothing to free.
    static CGColorSpace deviceRGB;   // immutable: one is enough for everyone
    return &deviceRGB;
}

void CGColorSpaceRelease (CGColorSpaceRef) {}

//==============================================================================
namespace
{
CGFloat clamp01 (CGFloat value)
{
    // NaN is mapped to 0 explicitly, because std::clamp passes NaN through unchanged.
    return std::isnan (value) ? 0 : std::clamp (value, CGFloat (0), CGFloat (1));
}

void setSource (CGContextRef c, const CGContext::Colour& colour)
{
    // The colour's own alpha is multiplied by the context's global alpha from the graphics state.
    cairo_set_source_rgba (c->cairo, colour.red, colour.green, colour.blue, colour.alpha * c->state.alpha);
}

// Draws with a path of its own, leaving the context's current path as it was: in CoreGraphics the
// rectangle calls do not touch the path being built.
template <typename Draw>
void withOwnPath (CGContextRef c, Draw&& draw)
{
    // Without a current point there is no path to keep, and nothing is copied.
    cairo_path_t* kept = cairo_has_current_point (c->cairo) ? cairo_copy_path (c->cairo) : nullptr;

    cairo_new_path (c->cairo);
    draw();
    // Clearing again afterwards removes whatever the drawing left behind before the kept path is
    // put back.
    cairo_new_path (c->cairo);

    if (kept != nullptr)
    {
        // A copy that failed is not appended, so the context is left with an empty path.
        if (kept->status == CAIRO_STATUS_SUCCESS)
            cairo_append_path (c->cairo, kept);
        cairo_path_destroy (kept);
    }
}

void addRect (cairo_t* cr, CGRect rect)
{
    rect = CGRectStandardize (rect);
    cairo_rectangle (cr, rect.origin.x, rect.origin.y, rect.size.width, rect.size.height);
}

void addEllipse (cairo_t* cr, CGRect rect)
{
    rect = CGRectStandardize (rect);
    if (CGRectIsEmpty (rect))
        return;

    cairo_save (cr);   // the transform only: cairo keeps the path outside its saved state
    cairo_translate (cr, CGRectGetMidX (rect), CGRectGetMidY (rect));
    // A unit circle scaled by half the sides becomes the ellipse: a 20 by 10 rectangle scales by
    // 10 and 5. Standardizing first keeps both factors positive.
    cairo_scale (cr, rect.size.width / 2, rect.size.height / 2);
    // A new sub-path keeps the ellipse from being joined to the previous current point by a line.
    cairo_new_sub_path (cr);
    cairo_arc (cr, 0, 0, 1, 0, 2 * M_PI);
    cairo_close_path (cr);
    // The arc is already in the path, fixed in device space, so restoring the transform does not
    // move it.
    cairo_restore (cr);
}
}

CGContextRef CGBitmapContextCreate (void* data, std::size_t width, std::size_t height, std::size_t bitsPerComponent,
                                    std::size_t bytesPerRow, CGColorSpaceRef space, CGBitmapInfo bitmapInfo)
{
    constexpr std::size_t maxSide = 32767;   // cairo's limit

    if (space == nullptr || bitsPerComponent != 8 || width == 0 || height == 0 || width > maxSide || height > maxSide)
        return nullptr;

    // cairo stores each pixel as one native-endian 32-bit word; only the 32-bit little-endian byte
    // order is accepted here.
    if ((bitmapInfo & kCGBitmapByteOrderMask) != kCGBitmapByteOrder32Little)
        return nullptr;

    cairo_format_t format;
    switch (bitmapInfo & kCGBitmapAlphaInfoMask)
    {
        // Premultiplied alpha first maps to ARGB32; skipping the first byte maps to RGB24, whose
        // top byte cairo ignores.
        case kCGImageAlphaPremultipliedFirst: format = CAIRO_FORMAT_ARGB32; break;
        case kCGImageAlphaNoneSkipFirst:      format = CAIRO_FORMAT_RGB24; break;
        default:                              return nullptr;
    }

    cairo_surface_t* surface = nullptr;

    if (data != nullptr)
    {
        // Zero means tightly packed rows: a width of 100 gives 400 bytes per row.
        if (bytesPerRow == 0)
            bytesPerRow = 4 * width;
        // The stride must hold a whole row, keep four-byte alignment and fit cairo's int
        // parameter.
        if (bytesPerRow < 4 * width || bytesPerRow % 4 != 0 || bytesPerRow > std::size_t (std::numeric_limits<int>::max()))
            return nullptr;

        // cairo draws straight into the caller's buffer, which therefore has to outlive the
        // context.
        surface = cairo_image_surface_create_for_data (static_cast<unsigned char*> (data), format, int (width), int (height), int (bytesPerRow));
    }
    else
    {
        surface = cairo_image_surface_create (format, int (width), int (height));
    }

    // cairo reports failure through an error surface rather than nullptr, and that surface still
    // has to be destroyed.
    if (cairo_surface_status (surface) != CAIRO_STATUS_SUCCESS)
    {
        cairo_surface_destroy (surface);
        return nullptr;
    }

    auto* context = new CGContext();
    context->surface = surface;
    context->cairo = cairo_create (surface);

    // CoreGraphics' base space: origin at the bottom-left, y up, lines one unit wide.
    cairo_translate (context->cairo, 0, double (height));
    // After the translate, the flip maps user y to height - y: with a height of 100, y = 0 lands
    // on the bottom edge.
    cairo_scale (context->cairo, 1, -1);
    cairo_set_line_width (context->cairo, 1.0);
    return context;
}

void* CGBitmapContextGetData (CGContextRef c)
{
    if (c == nullptr)
        return nullptr;
    // Flushing first makes sure pending drawing has reached the bytes handed back.
    cairo_surface_flush (c->surface);
    return cairo_image_surface_get_data (c->surface);
}

std::size_t CGBitmapContextGetBytesPerRow (CGContextRef c) { return c != nullptr ? std::size_t (cairo_image_surface_get_stride (c->surface)) : 0; }

CGContextRef CGContextRetain (CGContextRef c)
{
    if (c != nullptr)
        ++c->retainCount;
    return c;
}

void CGContextRelease (CGContextRef c)
{
    // A null context or one still referenced elsewhere is left alone; the last release frees it.
    if (c == nullptr || --c->retainCount > 0)
        return;

    // cairo_destroy releases the context's reference to the surface before the surface's own
    // reference is dropped.
    cairo_destroy (c->cairo);
    cairo_surface_flush (c->surface);
    cairo_surface_destroy (c->surface);
    delete c;
}

void CGContextFlush (CGContextRef c)
{
    if (c != nullptr)
        cairo_surface_flush (c->surface);
}

//==============================================================================
void CGContextSaveGState (CGContextRef c)
{
    if (c == nullptr)
        return;
    // Both stacks grow and shrink together, so colours, alpha and cairo's transform and clip are
    // restored as one state.
    c->savedStates.push_back (c->state);
    cairo_save (c->cairo);
}

void CGContextRestoreGState (CGContextRef c)
{
    // A restore with nothing saved is ignored, which keeps cairo's save depth matched to
    // savedStates.
    if (c == nullptr || c->savedStates.empty())
        return;
    c->state = c->savedStates.back();
    c->savedStates.pop_back();
    cairo_restore (c->cairo);
}

void CGContextTranslateCTM (CGContextRef c, CGFloat tx, CGFloat ty) { if (c != nullptr) cairo_translate (c->cairo, tx, ty); }

void CGContextScaleCTM (CGContextRef c, CGFloat sx, CGFloat sy)
{
    // A scale by zero cannot be undone; cairo would put the context into an error state for good.
    if (c != nullptr && sx != 0 && sy != 0)
        cairo_scale (c->cairo, sx, sy);
}

void CGContextClipToRect (CGContextRef c, CGRect rect)
{
    if (c == nullptr)
        return;

    withOwnPath (c, [&]
    {
        // A null rectangle becomes the zero rectangle, so clipping to it excludes everything.
        if (CGRectIsNull (rect))
            rect = CGRectZero;
        addRect (c->cairo, rect);
        cairo_clip (c->cairo);
    });
}

CGRect CGContextGetClipBoundingBox (CGContextRef c)
{
    if (c == nullptr)
        return CGRectNull;

    double x0, y0, x1, y1;
    // cairo gives the clip's bounding box in user space as two corners, which are turned back into
    // origin and size.
    cairo_clip_extents (c->cairo, &x0, &y0, &x1, &y1);
    return CGRectStandardize (CGRectMake (x0, y0, x1 - x0, y1 - y0));
}

//==============================================================================
void CGContextSetRGBFillColor (CGContextRef c, CGFloat red, CGFloat green, CGFloat blue, CGFloat alpha)
{
    if (c != nullptr)
        c->state.fill = { clamp01 (red), clamp01 (green), clamp01 (blue), clamp01 (alpha) };
}

void CGContextSetRGBStrokeColor (CGContextRef c, CGFloat red, CGFloat green, CGFloat blue, CGFloat alpha)
{
    if (c != nullptr)
        c->state.stroke = { clamp01 (red), clamp01 (green), clamp01 (blue), clamp01 (alpha) };
}

void CGContextSetLineWidth (CGContextRef c, CGFloat width)
{
    // Negative widths are ignored and the previous width stays in effect.
    if (c != nullptr && width >= 0)
        cairo_set_line_width (c->cairo, width);
}

//==============================================================================
void CGContextFillRect (CGContextRef c, CGRect rect)
{
    // An empty rectangle fills nothing and returns early; stroking below still accepts an empty
    // but non-null one.
    if (c == nullptr || CGRectIsEmpty (rect))
        return;

    withOwnPath (c, [&]
    {
        addRect (c->cairo, rect);
        setSource (c, c->state.fill);
        cairo_fill (c->cairo);
    });
}

void CGContextStrokeRect (CGContextRef c, CGRect rect)
{
    // Only a null rectangle is skipped, so a zero-width rectangle can still be stroked as a line.
    if (c == nullptr || CGRectIsNull (rect))
        return;

    withOwnPath (c, [&]
    {
        addRect (c->cairo, rect);
        setSource (c, c->state.stroke);
        cairo_stroke (c->cairo);
    });
}

//==============================================================================
void CGContextBeginPath (CGContextRef c)                          { if (c != nullptr) cairo_new_path (c->cairo); }
void CGContextMoveToPoint (CGContextRef c, CGFloat x, CGFloat y)   { if (c != nullptr) cairo_move_to (c->cairo, x, y); }
// Closing needs an open sub-path; without a current point the call does nothing.
void CGContextClosePath (CGContextRef c)                           { if (c != nullptr && cairo_has_current_point (c->cairo)) cairo_close_path (c->cairo); }
void CGContextAddRect (CGContextRef c, CGRect rect)                { if (c != nullptr && ! CGRectIsNull (rect)) addRect (c->cairo, rect); }
void CGContextAddEllipseInRect (CGContextRef c, CGRect rect)       { if (c != nullptr) addEllipse (c->cairo, rect); }
bool CGContextIsPathEmpty (CGContextRef c)                         { return c == nullptr || ! cairo_has_current_point (c->cairo); }

void CGContextAddLineToPoint (CGContextRef c, CGFloat x, CGFloat y)
{
    // A line needs somewhere to start from, as in CoreGraphics.
    if (c != nullptr && cairo_has_current_point (c->cairo))
        cairo_line_to (c->cairo, x, y);
}

void CGContextAddCurveToPoint (CGContextRef c, CGFloat cp1x, CGFloat cp1y, CGFloat cp2x, CGFloat cp2y, CGFloat x, CGFloat y)
{
    if (c != nullptr && cairo_has_current_point (c->cairo))
        cairo_curve_to (c->cairo, cp1x, cp1y, cp2x, cp2y, x, y);
}

void CGContextAddArc (CGContextRef c, CGFloat x, CGFloat y, CGFloat radius, CGFloat startAngle, CGFloat endAngle, int clockwise)
{
    // Written as !(radius >= 0) so that a NaN radius is rejected along with negative ones.
    if (c == nullptr || ! (radius >= 0))
        return;

    // Both measure angles in user space, from the x axis towards the y axis; clockwise is the
    // other way round.
    if (clockwise != 0)
        cairo_arc_negative (c->cairo, x, y, radius, startAngle, endAngle);
    else
        cairo_arc (c->cairo, x, y, radius, startAngle, endAngle);
}

void CGContextFillPath (CGContextRef c)
{
    if (c == nullptr)
        return;
    setSource (c, c->state.fill);
    // cairo_fill consumes the current path, as the CoreGraphics call does, so the next path starts
    // empty.
    cairo_fill (c->cairo);
}

void CGContextStrokePath (CGContextRef c)
{
    if (c == nullptr)
        return;
    setSource (c, c->state.stroke);
    // cairo_stroke likewise clears the path once it has been drawn with the stroke colour.
    cairo_stroke (c->cairo);
}
