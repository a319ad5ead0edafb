// CoreGraphics, as far as Lyrebend's views use it: geometry, and a drawing context on an ARGB
// bitmap with rectangles, paths, arcs, colours and line width. Drawing is done by cairo; this is
// the C API's shape over it. As in CoreGraphics, a bitmap context's base space has its origin at
// the bottom-left corner and y growing upwards.
//
// Contexts are not thread-safe (nor are the real ones): one thread draws into a context at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

using CGFloat = double;

struct CGPoint { CGFloat x = 0, y = 0; };
struct CGSize  { CGFloat width = 0, height = 0; };
struct CGRect  { CGPoint origin; CGSize size; };

inline CGPoint CGPointMake (CGFloat x, CGFloat y) { return { x, y }; }
inline CGRect CGRectMake (CGFloat x, CGFloat y, CGFloat width, CGFloat height) { return { { x, y }, { width, height } }; }

extern const CGRect CGRectZero;
extern const CGRect CGRectNull;   // what an empty intersection answers

inline CGFloat CGRectGetMinX (CGRect r) { return r.size.width < 0 ? r.origin.x + r.size.width : r.origin.x; }
inline CGFloat CGRectGetMinY (CGRect r) { return r.size.height < 0 ? r.origin.y + r.size.height : r.origin.y; }
inline CGFloat CGRectGetWidth (CGRect r) { return r.size.width < 0 ? -r.size.width : r.size.width; }
inline CGFloat CGRectGetHeight (CGRect r) { return r.size.height < 0 ? -r.size.height : r.size.height; }
inline CGFloat CGRectGetMaxX (CGRect r) { return CGRectGetMinX (r) + CGRectGetWidth (r); }
inline CGFloat CGRectGetMaxY (CGRect r) { return CGRectGetMinY (r) + CGRectGetHeight (r); }
inline CGFloat CGRectGetMidX (CGRect r) { return CGRectGetMinX (r) + CGRectGetWidth (r) / 2; }
inline CGFloat CGRectGetMidY (CGRect r) { return CGRectGetMinY (r) + CGRectGetHeight (r) / 2; }

bool CGRectIsNull (CGRect rect);
bool CGRectIsEmpty (CGRect rect);    // null, or no area
bool CGRectEqualToRect (CGRect a, CGRect b);
bool CGRectContainsPoint (CGRect rect, CGPoint point);   // min edges in, max edges out
bool CGRectContainsRect (CGRect outer, CGRect inner);
CGRect CGRectStandardize (CGRect rect);
CGRect CGRectIntersection (CGRect a, CGRect b);          // CGRectNull when they do not meet
CGRect CGRectUnion (CGRect a, CGRect b);                 // a null rectangle adds nothing

//==============================================================================
// Colour spaces: device RGB only.
struct CGColorSpace;
using CGColorSpaceRef = CGColorSpace*;

CGColorSpaceRef CGColorSpaceCreateDeviceRGB();
void CGColorSpaceRelease (CGColorSpaceRef space);

using CGBitmapInfo = std::uint32_t;
enum CGImageAlphaInfo : std::uint32_t
{
    kCGImageAlphaNone = 0,
    kCGImageAlphaPremultipliedLast = 1,
    kCGImageAlphaPremultipliedFirst = 2,
    kCGImageAlphaLast = 3,
    kCGImageAlphaFirst = 4,
    kCGImageAlphaNoneSkipLast = 5,
    kCGImageAlphaNoneSkipFirst = 6,
};
constexpr CGBitmapInfo kCGBitmapAlphaInfoMask = 0x1f;
constexpr CGBitmapInfo kCGBitmapByteOrderMask = 0x7000;
constexpr CGBitmapInfo kCGBitmapByteOrderDefault = 0 << 12;
constexpr CGBitmapInfo kCGBitmapByteOrder32Little = 2 << 12;
constexpr CGBitmapInfo kCGBitmapByteOrder32Big = 4 << 12;

//==============================================================================
// Contexts. The struct's fields are the stand-in's own; they are visible only so that a host and a
// component module, which each compile this code, can check that they agree on its layout.
struct _cairo;
struct _cairo_surface;

struct CGContext
{
    struct Colour { CGFloat red = 0, green = 0, blue = 0, alpha = 1; };

    // What CGContextSaveGState keeps besides cairo's own state (transform, clip, line width).
    struct State
    {
        Colour fill, stroke;
        CGFloat alpha = 1;
    };

    _cairo* cairo = nullptr;
    _cairo_surface* surface = nullptr;
    State state;
    std::vector<State> savedStates;
    long retainCount = 1;
};

using CGContextRef = CGContext*;

// A context drawing into width x height pixels of 32 bits: premultiplied ARGB in the host's byte
// order, that is kCGImageAlphaPremultipliedFirst (or NoneSkipFirst) | kCGBitmapByteOrder32Little.
// With data, it draws into that memory (bytesPerRow apart, at least 4 * width, a multiple of 4);
// without, into its own, cleared. Any other format, or a size of 0, answers nullptr.
CGContextRef CGBitmapContextCreate (void* data, std::size_t width, std::size_t height, std::size_t bitsPerComponent,
                                    std::size_t bytesPerRow, CGColorSpaceRef space, CGBitmapInfo bitmapInfo);
void* CGBitmapContextGetData (CGContextRef context);   // the pixels, with all drawing done
std::size_t CGBitmapContextGetBytesPerRow (CGContextRef context);

CGContextRef CGContextRetain (CGContextRef context);
void CGContextRelease (CGContextRef context);
void CGContextFlush (CGContextRef context);

void CGContextSaveGState (CGContextRef context);
void CGContextRestoreGState (CGContextRef context);

// The current transformation.
void CGContextTranslateCTM (CGContextRef context, CGFloat tx, CGFloat ty);
void CGContextScaleCTM (CGContextRef context, CGFloat sx, CGFloat sy);

void CGContextClipToRect (CGContextRef context, CGRect rect);
CGRect CGContextGetClipBoundingBox (CGContextRef context);   // in user space

// Paint.
void CGContextSetRGBFillColor (CGContextRef context, CGFloat red, CGFloat green, CGFloat blue, CGFloat alpha);
void CGContextSetRGBStrokeColor (CGContextRef context, CGFloat red, CGFloat green, CGFloat blue, CGFloat alpha);
void CGContextSetLineWidth (CGContextRef context, CGFloat width);

// Rectangles and ellipses, drawn at once; the current path stays as it was.
void CGContextFillRect (CGContextRef context, CGRect rect);
void CGContextStrokeRect (CGContextRef context, CGRect rect);

// The current path. Filling or stroking it uses it up.
void CGContextBeginPath (CGContextRef context);
void CGContextMoveToPoint (CGContextRef context, CGFloat x, CGFloat y);
void CGContextAddLineToPoint (CGContextRef context, CGFloat x, CGFloat y);
void CGContextAddCurveToPoint (CGContextRef context, CGFloat cp1x, CGFloat cp1y, CGFloat cp2x, CGFloat cp2y, CGFloat x, CGFloat y);
// Angles in radians; clockwise (non-zero) runs towards smaller angles in user space.
void CGContextAddArc (CGContextRef context, CGFloat x, CGFloat y, CGFloat radius, CGFloat startAngle, CGFloat endAngle, int clockwise);
void CGContextAddRect (CGContextRef context, CGRect rect);
void CGContextAddEllipseInRect (CGContextRef context, CGRect rect);
void CGContextClosePath (CGContextRef context);
bool CGContextIsPathEmpty (CGContextRef context);
void CGContextFillPath (CGContextRef context);
void CGContextStrokePath (CGContextRef context);
