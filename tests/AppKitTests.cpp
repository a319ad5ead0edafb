// The platform's views and drawing, as an instrument's view uses them: a CoreGraphics context on a
// bitmap (where things land, colours, paths, state), views drawn into it in AppKit's coordinates,
// points converted and hit-tested through a tree of flipped and unflipped views, the responder
// chain and first responder, and the windows kept by native handle.
#include "AppKit.h"
#include "NativeWindows.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

namespace
{
// Checks the drawing and view behaviour an instrument's view relies on, each test building what it
// needs and comparing the outcome with what AppKit and CoreGraphics do. Bitmap gives each test its
// own 32-bit premultiplied ARGB context and reads it back by pixel, top row first, so a drawing's
// result is counted or probed at exact spots. Swatch fills its bounds and records the rects it was
// asked to draw, its clicks in its own coordinates and each window it entered or left. Tree fixes
// one flipped-in-unflipped nesting for the coordinate, hit-test and responder tests. The last
// tests cover the native window table and a view controller's size observers.
struct Pixel
{
    // Each channel as the context stores it, 0 to 255, premultiplied by alpha.
    int a, r, g, b;
    bool operator== (const Pixel& o) const { return a == o.a && r == o.r && g == o.g && b == o.b; }
};

// Lets gtest print both pixels when an EXPECT_EQ on them fails.
std::ostream& operator<< (std::ostream& os, const Pixel& p)
{
    return os << "argb(" << p.a << "," << p.r << "," << p.g << "," << p.b << ")";
}

// All opaque, so premultiplied and plain values agree; the tests expect every pixel nothing drew
// on to read as clear.
const Pixel clear { 0, 0, 0, 0 }, red { 255, 255, 0, 0 }, green { 255, 0, 255, 0 }, blue { 255, 0, 0, 255 }, white { 255, 255, 255, 255 };

// A bitmap context of its own, read from the top-left as people read pictures.
class Bitmap
{
public:
    // Null data lets the context own its memory and bytes per row 0 lets it pick the stride;
    // alpha-first with 32-bit little-endian order puts each pixel in memory as B, G, R, A.
    Bitmap (int w, int h)
        : width (w), height (h),
          context (CGBitmapContextCreate (nullptr, (size_t) w, (size_t) h, 8, 0, CGColorSpaceCreateDeviceRGB(),
                                          kCGImageAlphaPremultipliedFirst | kCGBitmapByteOrder32Little))
    {
    }

    ~Bitmap() { CGContextRelease (context); }

    // Rows count from the top: the context's memory begins with its top row, the one CoreGraphics
    // calls y = height - 1.
    Pixel at (int x, int row) const
    {
        // The stride comes from the context, which may pad rows beyond 4 * width.
        const auto* p = static_cast<const std::uint8_t*> (CGBitmapContextGetData (context)) + (size_t) row * CGBitmapContextGetBytesPerRow (context) + 4 * (size_t) x;
        // Reversing the little-endian bytes gives back alpha, red, green, blue.
        return { p[3], p[2], p[1], p[0] };
    }

    // Exact matches only, so an edge pixel blended by antialiasing does not count; a 10 x 5 fill
    // counts 50.
    long count (const Pixel& wanted) const
    {
        long n = 0;
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x)
                n += at (x, y) == wanted ? 1 : 0;
        return n;
    }

    // The graphics context is made unflipped, so a root view draws in the bitmap's own bottom-left
    // coordinates; only the part of the view (and its subviews) inside rect is drawn.
    void draw (NSView& view, NSRect rect) { view.displayRectIgnoringOpacity (rect, NSGraphicsContext::graphicsContextWithCGContext (context, false)); }

    const int width, height;
    CGContextRef context;
};

// A view that fills itself with one colour and remembers what it was asked to draw.
class Swatch : public NSView
{
public:
    // The colour is shared, so many swatches can hold one system colour.
    Swatch (NSRect frame, std::shared_ptr<NSColor> c, bool flippedView = false) : NSView (frame), colour (std::move (c)), flipped (flippedView) {}

    bool isFlipped() const override { return flipped; }

    // Fills all its bounds on purpose: what lands in the bitmap then shows how the drawing was
    // clipped to the dirty rect.
    void drawRect (NSRect dirtyRect) override
    {
        drawnRects.push_back (dirtyRect);
        flippedWhileDrawing = NSGraphicsContext::currentContext()->isFlipped();
        colour->setFill();
        NSRectFill (bounds());
    }

    // Clicks are converted from window coordinates (a null view); an unhandled press goes to
    // NSView's own handling, which the tests show passing it up to the superview.
    void mouseDown (NSEvent* event) override
    {
        if (handlesMouse)
            clicks.push_back (convertPointFromView (event->locationInWindow(), nullptr));
        else
            NSView::mouseDown (event);
    }

    // Decides whether makeFirstResponder may pick this view.
    bool acceptsFirstResponder() const override { return acceptsFirst; }
    // Entering a window records it, leaving records null, so the tests count both moves.
    void viewDidMoveToWindow() override { windowsSeen.push_back (window()); }

    std::shared_ptr<NSColor> colour;
    bool flipped, handlesMouse = false, acceptsFirst = false, flippedWhileDrawing = false;
    std::vector<NSRect> drawnRects;
    std::vector<NSPoint> clicks;
    std::vector<NSWindow*> windowsSeen;
};

// Shared pointers, the form addSubview takes here.
std::shared_ptr<Swatch> swatch (NSRect frame, std::shared_ptr<NSColor> colour, bool flipped = false)
{
    return std::make_shared<Swatch> (frame, std::move (colour), flipped);
}
}

//==============================================================================
TEST (CoreGraphics, ABitmapContextsOriginIsItsBottomLeftCorner)
{
    // The fill covers x 0..10 and y 0..5 from the bottom, so rows 25 to 29 from the top: (0, 29)
    // is the bottom-left pixel, (9, 25) the area's top-right one, and (10, 29) and (0, 24) lie
    // just outside.
    Bitmap bitmap (40, 30);
    CGContextSetRGBFillColor (bitmap.context, 1, 0, 0, 1);
    CGContextFillRect (bitmap.context, CGRectMake (0, 0, 10, 5));

    EXPECT_EQ (bitmap.at (0, 29), red);
    EXPECT_EQ (bitmap.at (9, 25), red);
    EXPECT_EQ (bitmap.at (10, 29), clear);
    EXPECT_EQ (bitmap.at (0, 24), clear);
    EXPECT_EQ (bitmap.count (red), 50);
}

TEST (CoreGraphics, FillAndStrokeHaveTheirOwnColoursAndTheLineItsWidth)
{
    Bitmap bitmap (40, 40);
    auto* c = bitmap.context;
    CGContextSetRGBFillColor (c, 0, 1, 0, 1);
    CGContextSetRGBStrokeColor (c, 0, 0, 1, 1);
    CGContextSetLineWidth (c, 4);

    // A path being built survives the rectangle calls in between.
    CGContextBeginPath (c);
    // The path is begun, then two immediate rectangle calls draw while it waits; neither uses nor
    // clears it.
    CGContextAddRect (c, CGRectMake (20, 20, 10, 10));
    CGContextFillRect (c, CGRectMake (0, 0, 10, 10));
    CGContextStrokeRect (c, CGRectMake (2, 28, 8, 8));
    EXPECT_FALSE (CGContextIsPathEmpty (c));
    // Filling the path consumes it, as the next check shows.
    CGContextFillPath (c);
    EXPECT_TRUE (CGContextIsPathEmpty (c));

    // Row 35 from the top is y 4 from the bottom, in the fill's 0..10; row 15 is y 24, in the
    // path's 20..30.
    EXPECT_EQ (bitmap.at (5, 35), green);    // the filled rectangle
    EXPECT_EQ (bitmap.at (25, 15), green);   // the path
    // Row 8 is y 31.5 from the bottom; the stroke on x = 2, 4 wide, covers x 0..4, so x 1 and 2
    // are blue and x 6 lies in the hollow 4..8.
    EXPECT_EQ (bitmap.at (2, 8), blue);      // the stroke, 4 wide around its edge at y = 28..36
    EXPECT_EQ (bitmap.at (1, 8), blue);
    EXPECT_EQ (bitmap.at (6, 8), clear) << "inside the stroked rectangle";
}

TEST (CoreGraphics, ArcsRunCounterClockwiseUnlessToldOtherwise)
{
    // The arc runs from angle 0 (right) to 90 degrees (up, in bottom-left coordinates) either way
    // round.
    for (int clockwise : { 0, 1 })
    {
        SCOPED_TRACE (clockwise);
        Bitmap bitmap (40, 40);
        auto* c = bitmap.context;
        CGContextSetRGBFillColor (c, 1, 0, 0, 1);
        CGContextMoveToPoint (c, 20, 20);
        // Counter-clockwise sweeps one quarter; clockwise goes the long way through down and left,
        // 270 degrees.
        CGContextAddArc (c, 20, 20, 15, 0, M_PI / 2, clockwise);
        CGContextClosePath (c);
        CGContextFillPath (c);

        // From 0 to 90 degrees: the quarter up and to the right, or the three other quarters.
        EXPECT_EQ (bitmap.at (27, 13) == red, clockwise == 0) << "up and to the right";
        EXPECT_EQ (bitmap.at (13, 27) == red, clockwise == 1) << "down and to the left";
        EXPECT_EQ (bitmap.at (27, 27) == red, clockwise == 1) << "down and to the right";
    }
}

TEST (CoreGraphics, RestoringTheStateBringsBackColourTransformAndClip)
{
    Bitmap bitmap (40, 40);
    auto* c = bitmap.context;
    CGContextSetRGBFillColor (c, 0, 0, 1, 1);
    CGContextSaveGState (c);
    CGContextSetRGBFillColor (c, 1, 0, 0, 1);
    // Translate then clip: the 5 x 5 clip sits at device 20..25, so the 10 x 10 fill leaves 25 red
    // pixels.
    CGContextTranslateCTM (c, 20, 20);
    CGContextClipToRect (c, CGRectMake (0, 0, 5, 5));
    CGContextFillRect (c, CGRectMake (0, 0, 10, 10));
    // The clip box is reported in the translated user space, hence at the origin.
    EXPECT_TRUE (CGRectEqualToRect (CGContextGetClipBoundingBox (c), CGRectMake (0, 0, 5, 5)));
    CGContextRestoreGState (c);
    // After the restore: blue again, no translation, the whole bitmap clipped, so this 10 x 10
    // fill lands at the bottom-left and is never clipped.
    CGContextFillRect (c, CGRectMake (0, 0, 10, 10));

    EXPECT_EQ (bitmap.count (red), 25);
    EXPECT_EQ (bitmap.count (blue), 100);
    EXPECT_EQ (bitmap.at (0, 39), blue);
    EXPECT_TRUE (CGRectEqualToRect (CGContextGetClipBoundingBox (c), CGRectMake (0, 0, 40, 40)));
}

TEST (CoreGraphics, OnlyThirtyTwoBitPremultipliedArgbContextsAreMade)
{
    struct Case { const char* name; std::size_t w, h, bits, bytesPerRow; bool space; CGBitmapInfo info; bool made; };
    const auto argb = kCGImageAlphaPremultipliedFirst | kCGBitmapByteOrder32Little;
    // Only the case with its own bytes per row draws in this memory; 8 pixels need 32 bytes a row,
    // so 16 is refused.
    std::vector<std::uint8_t> memory (64 * 64 * 4);

    for (const auto& c : { Case { "argb", 8, 8, 8, 0, true, argb, true },
                           Case { "rgb, no alpha", 8, 8, 8, 0, true, kCGImageAlphaNoneSkipFirst | kCGBitmapByteOrder32Little, true },
                           Case { "alpha last", 8, 8, 8, 0, true, kCGImageAlphaPremultipliedLast | kCGBitmapByteOrder32Little, false },
                           Case { "big-endian", 8, 8, 8, 0, true, kCGImageAlphaPremultipliedFirst | kCGBitmapByteOrder32Big, false },
                           Case { "16 bits", 8, 8, 16, 0, true, argb, false },
                           Case { "no width", 0, 8, 8, 0, true, argb, false },
                           Case { "no colour space", 8, 8, 8, 0, false, argb, false },
                           Case { "rows too short", 8, 8, 8, 16, true, argb, false } })
    {
        SCOPED_TRACE (c.name);
        // A stride of 0 passes null memory, so the context allocates; otherwise it must draw in
        // the memory given.
        auto* context = CGBitmapContextCreate (c.bytesPerRow != 0 ? memory.data() : nullptr, c.w, c.h, c.bits, c.bytesPerRow,
                                               c.space ? CGColorSpaceCreateDeviceRGB() : nullptr, c.info);
        EXPECT_EQ (context != nullptr, c.made);
        CGContextRelease (context);
    }

    // Given memory, it draws there, rows as far apart as asked.
    auto* context = CGBitmapContextCreate (memory.data(), 4, 4, 8, 64, CGColorSpaceCreateDeviceRGB(), argb);
    ASSERT_NE (context, nullptr);
    EXPECT_EQ (CGBitmapContextGetData (context), memory.data());
    CGContextSetRGBFillColor (context, 1, 1, 1, 1);
    CGContextFillRect (context, CGRectMake (0, 0, 1, 1));
    CGContextRelease (context);
    // The bottom-left pixel is in row 3, at byte 3 * 64; its bytes are B, G, R, A and white sets
    // each to 255.
    EXPECT_EQ (memory[3 * 64 + 3], 255) << "the bottom row is the last";
}

TEST (CoreGraphics, RectanglesMeetAndJoinAsCoreGraphicsSays)
{
    const auto a = CGRectMake (0, 0, 10, 10), b = CGRectMake (5, 5, 10, 10), far = CGRectMake (20, 20, 1, 1);
    // a spans 0..10 and b 5..15, so they share 5..10 both ways and join as 0..15.
    EXPECT_TRUE (CGRectEqualToRect (CGRectIntersection (a, b), CGRectMake (5, 5, 5, 5)));
    EXPECT_TRUE (CGRectIsNull (CGRectIntersection (a, far)));
    EXPECT_TRUE (CGRectEqualToRect (CGRectUnion (a, b), CGRectMake (0, 0, 15, 15)));
    // The null rect is the identity for a union.
    EXPECT_TRUE (CGRectEqualToRect (CGRectUnion (CGRectNull, b), b));
    // Origin 10 with size -5 covers 5..10.
    EXPECT_TRUE (CGRectEqualToRect (CGRectStandardize (CGRectMake (10, 10, -5, -5)), CGRectMake (5, 5, 5, 5)));
    // A rect holds its minimum edge but not its maximum: (10, 5) is out.
    EXPECT_TRUE (CGRectContainsPoint (a, CGPointMake (0, 0)));
    EXPECT_FALSE (CGRectContainsPoint (a, CGPointMake (10, 5)));
    // The NS form gives a zero rect for two rects that do not meet.
    EXPECT_TRUE (NSIntersectionRect (a, far) == NSZeroRect);
    EXPECT_TRUE (NSUnionRect (NSZeroRect, b) == b);
}

//==============================================================================
TEST (ViewDrawing, FlippedAndUnflippedViewsLandWhereAppKitPutsThem)
{
    // An unflipped root 100 x 100; in it an unflipped view low on the left and a flipped one high
    // on the right; in that a small view at its origin, which for a flipped view is its top-left.
    auto root = swatch (NSMakeRect (0, 0, 100, 100), NSColor::whiteColor());
    // low covers x 10..40 and y 10..30 from the bottom, so rows 70 to 89 from the top.
    auto low = swatch (NSMakeRect (10, 10, 30, 20), NSColor::redColor());
    // high covers x 50..90 and y 60..90 from the bottom, rows 10 to 39 from the top.
    auto high = swatch (NSMakeRect (50, 60, 40, 30), NSColor::greenColor(), true);
    // In the flipped high its origin is high's top-left, so x 50..60, rows 10 to 19.
    auto corner = swatch (NSMakeRect (0, 0, 10, 10), NSColor::blueColor());
    root->addSubview (low);
    root->addSubview (high);
    high->addSubview (corner);

    Bitmap bitmap (100, 100);
    bitmap.draw (*root, root->bounds());

    EXPECT_EQ (bitmap.count (red), 30 * 20);
    EXPECT_EQ (bitmap.at (10, 89), red);
    EXPECT_EQ (bitmap.at (39, 70), red);
    EXPECT_EQ (bitmap.at (50, 10), blue) << "the top-left of the flipped view";
    EXPECT_EQ (bitmap.at (59, 19), blue);
    EXPECT_EQ (bitmap.at (60, 10), green);
    EXPECT_EQ (bitmap.at (89, 39), green);
    EXPECT_EQ (bitmap.count (blue), 100);
    EXPECT_EQ (bitmap.count (green), 40 * 30 - 100);
    // The context is flipped while a flipped view draws and unflipped for an unflipped one.
    EXPECT_TRUE (high->flippedWhileDrawing);
    EXPECT_FALSE (low->flippedWhileDrawing);
}

TEST (ViewDrawing, OnlyWhatWasAskedForIsDrawnAndHiddenViewsNotAtAll)
{
    // All flipped, so y runs down in the bitmap's rows too.
    auto root = swatch (NSMakeRect (0, 0, 100, 100), NSColor::whiteColor(), true);
    auto left = swatch (NSMakeRect (0, 0, 50, 100), NSColor::redColor(), true);
    auto right = swatch (NSMakeRect (50, 0, 50, 100), NSColor::greenColor(), true);
    auto hidden = swatch (NSMakeRect (0, 0, 100, 100), NSColor::blueColor(), true);
    hidden->setHidden (true);
    for (auto& v : { left, right, hidden })
        root->addSubview (v);

    Bitmap bitmap (100, 100);
    // Spans x 40..60 and y 10..40: left's part is x 40..50, right's x 50..60, which it sees as
    // 0..10.
    bitmap.draw (*root, NSMakeRect (40, 10, 20, 30));

    ASSERT_EQ (left->drawnRects.size(), 1u);
    EXPECT_TRUE (left->drawnRects[0] == NSMakeRect (40, 10, 10, 30));
    ASSERT_EQ (right->drawnRects.size(), 1u);
    EXPECT_TRUE (right->drawnRects[0] == NSMakeRect (0, 10, 10, 30)) << "in its own coordinates";
    EXPECT_TRUE (hidden->drawnRects.empty());
    // The white root is drawn first and painted over wholly; nothing outside the asked rect is
    // drawn, so row 5 stays clear.
    EXPECT_EQ (bitmap.count (red) + bitmap.count (green), 20 * 30);
    EXPECT_EQ (bitmap.at (45, 5), clear);
}

TEST (ViewDrawing, AViewIsCleanOnlyOnceAllItsMarkedAreaIsDrawn)
{
    auto view = swatch (NSMakeRect (0, 0, 100, 100), NSColor::redColor(), true);
    // Two marks join into their union: 10..20 and 60..70 make 10..70, origin 10 size 60.
    view->setNeedsDisplayInRect (NSMakeRect (10, 10, 10, 10));
    view->setNeedsDisplayInRect (NSMakeRect (60, 60, 10, 10));
    EXPECT_TRUE (view->needsDisplayRect() == NSMakeRect (10, 10, 60, 60));
    // This mark reaches 140, but the rect is cut to the 100 bounds: 10..100.
    view->setNeedsDisplayInRect (NSMakeRect (90, 90, 50, 50));
    EXPECT_TRUE (view->needsDisplayRect() == NSMakeRect (10, 10, 90, 90)) << "cut to the bounds";

    Bitmap bitmap (100, 100);
    // 0..50 covers only part of the marked 10..100, so the view still needs drawing.
    bitmap.draw (*view, NSMakeRect (0, 0, 50, 50));
    EXPECT_TRUE (view->needsDisplay());
    bitmap.draw (*view, view->bounds());
    EXPECT_FALSE (view->needsDisplay());
    EXPECT_TRUE (view->needsDisplayRect() == NSZeroRect);
}

TEST (ViewDrawing, AViewThatShrankAfterItWasMarkedIsCleanOnceItsNewBoundsAreDrawn)
{
    auto view = swatch (NSMakeRect (0, 0, 100, 100), NSColor::redColor(), true);
    view->setNeedsDisplay (true);
    // The mark made on the old 100 x 100 bounds is cut to the new ones, and the new mark covers
    // them all.
    view->setFrame (NSMakeRect (0, 0, 120, 60));
    view->setNeedsDisplay (true);
    EXPECT_TRUE (view->needsDisplayRect() == NSMakeRect (0, 0, 120, 60)) << "the mark stays within the new bounds";

    Bitmap bitmap (120, 60);
    bitmap.draw (*view, view->bounds());
    EXPECT_FALSE (view->needsDisplay());
}

namespace
{
// A view that writes a word at a point, in a view flipped or not.
class Writer : public NSView
{
public:
    // The word is moved in; the point is in the view's own coordinates.
    Writer (NSRect frame, bool flippedView, NSPoint at, NSString text) : NSView (frame), flipped (flippedView), point (at), word (std::move (text)) {}
    bool isFlipped() const override { return flipped; }
    // Bold 30 point white, so only alpha is compared below.
    void drawRect (NSRect) override
    {
        drawAtPoint (word, point, { { NSFontAttributeName, NSFont::boldSystemFontOfSize (30) },
                                    { NSForegroundColorAttributeName, NSColor::whiteColor() } });
    }

    bool flipped;
    NSPoint point;
    NSString word;
};
}

TEST (ViewDrawing, TextStandsUprightInFlippedAndUnflippedViews)
{
    const NSStringAttributes attributes { { NSFontAttributeName, NSFont::boldSystemFontOfSize (30) } };
    // The size of a one-letter box at that font: the unflipped writer's point is placed from it.
    const auto size = sizeWithAttributes ("T", attributes);
    ASSERT_GT (size.width, 5);
    ASSERT_GT (size.height, 20);
    // Widths grow with letters and heights with the font size, each nearly twofold.
    EXPECT_GT (sizeWithAttributes ("TT", attributes).width, size.width * 1.8);
    EXPECT_GT (sizeWithAttributes ("T", { { NSFontAttributeName, NSFont::systemFontOfSize (60) } }).height, size.height * 1.8);

    // The same box, 10 from the top-left, said in each view's own coordinates.
    Writer flipped (NSMakeRect (0, 0, 80, 80), true, NSMakePoint (10, 10), "T");
    // Unflipped, the point is the box's bottom-left: 80 - 10 - height puts its top 10 below the
    // view's top, where the flipped writer's (10, 10) puts it.
    Writer unflipped (NSMakeRect (0, 0, 80, 80), false, NSMakePoint (10, 80 - 10 - size.height), "T");
    Bitmap a (80, 80), b (80, 80);
    a.draw (flipped, flipped.bounds());
    b.draw (unflipped, unflipped.bounds());

    // Scans rows from the top for the first inked one and the one with most ink.
    int inkTop = -1, busiestRow = -1, busiest = 0;
    for (int y = 0; y < 80; ++y)
    {
        int ink = 0;
        for (int x = 0; x < 80; ++x)
        {
            // A tolerance of 8 in alpha allows the two drawings to round differently.
            ASSERT_NEAR (a.at (x, y).a, b.at (x, y).a, 8) << x << "," << y;   // the same, but for rounding
            // Ink is alpha above half.
            ink += a.at (x, y).a > 128 ? 1 : 0;
        }
        if (ink > 0 && inkTop < 0)
            inkTop = y;
        if (ink > busiest)
            busiest = ink, busiestRow = y;
    }

    ASSERT_GE (inkTop, 10) << "nothing above the box";
    // A T's bar is its widest row; upside down the busiest row would be near the bottom of the
    // ink.
    EXPECT_LE (busiestRow, inkTop + 5) << "a T's bar is at its top: the letter stands upright";
}

//==============================================================================
namespace
{
// Root (unflipped, 200 x 100) > middle (flipped, at 20,10, 100 x 50) > inner (unflipped, at 10,5, 30 x 20).
struct Tree
{
    // Each view holds the next as a subview, so one Tree gives one nesting.
    Tree()
    {
        root->addSubview (middle);
        middle->addSubview (inner);
    }

    std::shared_ptr<Swatch> root = swatch (NSMakeRect (0, 0, 200, 100), NSColor::whiteColor());
    std::shared_ptr<Swatch> middle = swatch (NSMakeRect (20, 10, 100, 50), NSColor::redColor(), true);
    std::shared_ptr<Swatch> inner = swatch (NSMakeRect (10, 5, 30, 20), NSColor::blueColor());
};
}

TEST (ViewCoordinates, PointsConvertAndHitTheDeepestViewUnderThem)
{
    Tree t;
    struct Case { NSPoint window; NSView* hit; NSPoint inMiddle; NSPoint inInner; };
    // middle spans window y 10..60 (its top at 60); inner spans middle's y 5..25 from its top,
    // so window y 35..55, and x 30..60.
    const Case cases[] = {
        { { 35, 40 }, t.inner.get(), { 15, 20 }, { 5, 5 } },
        { { 59, 54 }, t.inner.get(), { 39, 6 }, { 29, 19 } },
        { { 25, 15 }, t.middle.get(), { 5, 45 }, { -5, -20 } },
        { { 150, 50 }, t.root.get(), { 130, 10 }, { 120, 15 } },
        { { 250, 50 }, nullptr, { 230, 10 }, { 220, 15 } },
    };

    // middle is flipped, so its y is 60 - window y; inner is unflipped in it with its bottom at
    // window y 35, so its y is window y - 35: (35, 40) gives (15, 20) and (5, 5).
    for (const auto& c : cases)
    {
        SCOPED_TRACE (std::to_string (c.window.x) + "," + std::to_string (c.window.y));
        // (25, 15) lies in middle but at inner's (-5, -20), outside it; (250, 50) is beyond the
        // root's 200, so nothing is hit.
        EXPECT_EQ (t.root->hitTest (c.window), c.hit);

        const auto inMiddle = t.middle->convertPointFromView (c.window, nullptr);
        const auto inInner = t.inner->convertPointFromView (c.window, nullptr);
        EXPECT_TRUE (inMiddle == c.inMiddle) << inMiddle.x << "," << inMiddle.y;
        EXPECT_TRUE (inInner == c.inInner) << inInner.x << "," << inInner.y;

        // Each conversion comes back: inner to the window, and inner to middle either way round.
        EXPECT_TRUE (t.inner->convertPointToView (inInner, nullptr) == c.window);
        EXPECT_TRUE (t.inner->convertPointToView (inInner, t.middle.get()) == inMiddle);
        EXPECT_TRUE (t.middle->convertPointFromView (inInner, t.inner.get()) == inMiddle);
    }

    t.inner->setHidden (true);
    // Hidden, inner is passed over and the view under it is hit.
    EXPECT_EQ (t.root->hitTest (NSMakePoint (35, 40)), t.middle.get()) << "a hidden view is not hit";
    // An unflipped view's bounds in its flipped superview come out as its frame, top-left origin
    // included.
    EXPECT_TRUE (t.inner->convertRectToView (t.inner->bounds(), t.middle.get()) == NSMakeRect (10, 5, 30, 20));
}

TEST (ViewEvents, WhatAViewDoesNotHandleGoesUpTheResponderChain)
{
    Tree t;
    // Only root takes the press; middle and inner send it up.
    t.root->handlesMouse = true;
    auto down = NSEvent::mouseEventWithType (NSEventTypeLeftMouseDown, NSMakePoint (35, 40), 0, 0, 0, nullptr, 0, 1, 1);
    ASSERT_NE (down, nullptr);
    // Sent straight to inner, so it goes inner, middle, root; root sits at the window's origin, so
    // the point is unchanged.
    t.inner->mouseDown (down.get());
    ASSERT_EQ (t.root->clicks.size(), 1u);
    EXPECT_TRUE (t.root->clicks[0] == NSMakePoint (35, 40));

    // An event maker given a type of the other kind makes no event.
    EXPECT_EQ (NSEvent::mouseEventWithType (NSEventTypeKeyDown, {}, 0, 0, 0, nullptr, 0, 1, 1), nullptr);
    EXPECT_EQ (NSEvent::keyEventWithType (NSEventTypeLeftMouseDown, {}, 0, 0, 0, nullptr, "a", "a", false, 0), nullptr);
    // Button numbers count from 0, so the right button is 1.
    EXPECT_EQ (NSEvent::mouseEventWithType (NSEventTypeRightMouseDown, {}, 0, 0, 0, nullptr, 0, 1, 1)->buttonNumber(), 1);
}

TEST (ViewEvents, TheFirstResponderIsAViewOfTheWindowThatAcceptsAndStaysInIt)
{
    auto window = NSWindow::initWithContentRect (NSMakeRect (0, 0, 200, 100));
    Tree t;
    window->contentView()->addSubview (t.root);
    auto stranger = swatch (NSMakeRect (0, 0, 10, 10), NSColor::redColor());
    stranger->acceptsFirst = true;

    // Before any view is chosen the window is its own first responder.
    EXPECT_EQ (window->firstResponder(), window.get());
    auto key = NSEvent::keyEventWithType (NSEventTypeKeyDown, {}, 0, 0, 0, nullptr, "x", "x", false, platform::keyCodeForCharacter ('x'));
    // No view takes the key: it goes up through the tree to the window, which records it.
    t.inner->keyDown (key.get());
    EXPECT_TRUE (window->keyWentUnhandled()) << "no view took it: it reached the window";
    window->clearUnhandledKey();

    // Both fail: inner does not accept, and stranger is in no window.
    EXPECT_FALSE (window->makeFirstResponder (t.inner.get())) << "does not accept";
    EXPECT_FALSE (window->makeFirstResponder (stranger.get())) << "not in this window";

    t.inner->acceptsFirst = true;
    EXPECT_TRUE (window->makeFirstResponder (t.inner.get()));
    EXPECT_EQ (window->firstResponder(), t.inner.get());

    // Removing an ancestor of the first responder hands the role back to the window.
    t.middle->removeFromSuperview();   // takes the first responder with it
    EXPECT_EQ (window->firstResponder(), window.get());
}

TEST (ViewEvents, EveryViewOfATreeIsToldWhenItEntersOrLeavesAWindow)
{
    Tree t;
    {
        // The window lives only inside this block; leaving it ends the window.
        auto window = NSWindow::initWithContentRect (NSMakeRect (0, 0, 200, 100));
        window->contentView()->addSubview (t.root);
        // Adding only the root tells each view of its tree once, with the window.
        for (auto* v : { t.root.get(), t.middle.get(), t.inner.get() })
        {
            ASSERT_EQ (v->windowsSeen.size(), 1u);
            EXPECT_EQ (v->windowsSeen[0], window.get());
            EXPECT_EQ (v->window(), window.get());
        }
        EXPECT_TRUE (t.root->needsDisplay()) << "a view that enters a window is drawn there, with its subviews";
    }

    for (auto* v : { t.root.get(), t.middle.get(), t.inner.get() })
    {
        // Each view is told once more, with null, and none has a window.
        ASSERT_EQ (v->windowsSeen.size(), 2u) << "the window closed when it went";
        EXPECT_EQ (v->windowsSeen[1], nullptr);
        EXPECT_EQ (v->window(), nullptr);
    }
    EXPECT_EQ (t.root->superview(), nullptr);
}

//==============================================================================
TEST (NativeWindows, ARecycledHandleGetsAFreshWindowAndTheOldViewsLeave)
{
    platform::NativeWindowTable table;
    void* handle = reinterpret_cast<void*> (std::uintptr_t (0x4200001));
    auto container = swatch (NSMakeRect (0, 0, 800, 600), NSColor::blackColor());

    // 7 and 8 are the identities of two windows that share one handle; the content view takes the
    // size asked.
    auto* first = table.windowFor (handle, 7, NSMakeSize (800, 600));
    ASSERT_NE (first, nullptr);
    EXPECT_TRUE (first->contentView()->frame() == NSMakeRect (0, 0, 800, 600));
    first->contentView()->addSubview (container);
    container->setAutoresizingMask (NSViewWidthSizable | NSViewHeightSizable);
    // Same handle, same identity: the window is kept and its content view takes the new size.
    EXPECT_EQ (table.windowFor (handle, 7, NSMakeSize (1000, 700)), first) << "the same window, resized";
    EXPECT_TRUE (first->contentView()->frame() == NSMakeRect (0, 0, 1000, 700));
    // The autoresizing mask does not resize the container when the content view grows.
    EXPECT_TRUE (container->frame() == NSMakeRect (0, 0, 800, 600)) << "its owner sizes it, not the window";

    // Another window (another peer) with the same handle: nothing of the old one comes with it.
    auto* second = table.windowFor (handle, 8, NSMakeSize (800, 600));
    ASSERT_NE (second, nullptr);
    EXPECT_TRUE (second->contentView()->subviews().empty());
    EXPECT_EQ (container->superview(), nullptr);
    ASSERT_EQ (container->windowsSeen.size(), 2u);
    EXPECT_EQ (container->windowsSeen.back(), nullptr);
    // One entry per handle: the old window's is gone.
    EXPECT_EQ (table.size(), 1u);
}

TEST (NativeWindows, AWindowThatWentIsForgottenWithItsViews)
{
    platform::NativeWindowTable table;
    void* kept = reinterpret_cast<void*> (std::uintptr_t (0x100));
    void* gone = reinterpret_cast<void*> (std::uintptr_t (0x200));
    auto a = swatch (NSMakeRect (0, 0, 10, 10), NSColor::redColor()), b = swatch (NSMakeRect (0, 0, 10, 10), NSColor::redColor());

    table.windowFor (kept, 1, NSMakeSize (10, 10))->contentView()->addSubview (a);
    table.windowFor (gone, 2, NSMakeSize (10, 10))->contentView()->addSubview (b);
    // The predicate sees each entry's handle and identity; each entry it picks is closed and
    // removed with its views.
    table.closeWindowsWhere ([gone] (void* handle, platform::NativeWindowTable::Identity) { return handle == gone; });

    EXPECT_EQ (table.size(), 1u);
    EXPECT_EQ (table.find (gone), nullptr);
    EXPECT_EQ (b->superview(), nullptr);
    EXPECT_NE (a->window(), nullptr);
    // A null handle gets no window.
    EXPECT_EQ (table.windowFor (nullptr, 3, NSMakeSize (1, 1)), nullptr);
}

//==============================================================================
TEST (ViewControllers, ThePreferredSizeIsObservedAtEverySetAndTheLimitsStartAsAppKitsDo)
{
    NSViewController controller;
    // A controller starts with no preferred size.
    EXPECT_EQ (controller.preferredContentSize().width, 0.0);
    EXPECT_EQ (controller.preferredContentSize().height, 0.0);
    EXPECT_GT (controller.preferredMinimumSize().width, 0.0);   // small but not empty
    EXPECT_GT (controller.preferredMinimumSize().height, 0.0);
    EXPECT_LT (controller.preferredMinimumSize().width, 100.0);
    EXPECT_GT (controller.preferredMaximumSize().width, 1.0e6);  // large or unbounded
    EXPECT_GT (controller.preferredMaximumSize().height, 1.0e6);

    std::vector<NSSize> seenByFirst;
    int secondCalls = 0;
    // Observers are told after the value changes, so they read the new size; each add returns its
    // own token for removal.
    const auto* first = controller.addPreferredContentSizeObserver ([&] { seenByFirst.push_back (controller.preferredContentSize()); });
    const auto* second = controller.addPreferredContentSizeObserver ([&] { ++secondCalls; });
    EXPECT_NE (first, second);

    // Told after the change, at every set, the same value again included.
    controller.setPreferredContentSize (NSMakeSize (960, 560));
    controller.setPreferredContentSize (NSMakeSize (960, 560));
    controller.removePreferredContentSizeObserver (second);
    controller.setPreferredContentSize (NSMakeSize (1200, 700));

    ASSERT_EQ (seenByFirst.size(), 3u);
    EXPECT_EQ (seenByFirst[0].width, 960.0);
    EXPECT_EQ (seenByFirst[2].width, 1200.0);
    EXPECT_EQ (seenByFirst[2].height, 700.0);
    EXPECT_EQ (secondCalls, 2) << "a removed observer is told nothing more";

    // An observer may remove itself while it is told.
    const void* self = nullptr;
    int selfCalls = 0;
    // self is captured by reference, so the lambda reads the token stored after the add; it
    // removes itself at its first call.
    self = controller.addPreferredContentSizeObserver ([&] { ++selfCalls; controller.removePreferredContentSizeObserver (self); });
    controller.setPreferredContentSize (NSMakeSize (720, 420));
    controller.setPreferredContentSize (NSMakeSize (960, 560));
    // Removing itself while being told stops later calls without costing the other observer any:
    // first sees both sets, five sizes in all.
    EXPECT_EQ (selfCalls, 1);
    EXPECT_EQ (seenByFirst.size(), 5u);
}
