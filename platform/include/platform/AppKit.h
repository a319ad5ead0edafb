// The seam: AppKit views and view controllers, as far as the product uses them (see Foundation.h
// for the conventions). Views are main-thread objects, as on the real platform. The geometry
// records are the platform's own (CoreGraphics) on Apple and the stand-in's elsewhere.
#pragma once

#include "Basics.h"
#include "Platform.h"

#if LYREBEND_PLATFORM_APPLE
 #include <CoreGraphics/CGGeometry.h>
#else
 #include "../../linux/standin/CoreGraphics.h"
#endif

#include <memory>
#include <vector>

namespace apple
{
using ::CGFloat;
using ::CGPoint;
using ::CGSize;
using ::CGRect;
using NSRect = CGRect;
using NSPoint = CGPoint;
using NSSize = CGSize;

inline NSRect NSMakeRect (CGFloat x, CGFloat y, CGFloat w, CGFloat h)
{
    NSRect r;
    r.origin.x = x;
    r.origin.y = y;
    r.size.width = w;
    r.size.height = h;
    return r;
}

using NSAutoresizingMaskOptions = unsigned long;
constexpr NSAutoresizingMaskOptions NSViewNotSizable    = 0;
constexpr NSAutoresizingMaskOptions NSViewWidthSizable  = 2;
constexpr NSAutoresizingMaskOptions NSViewHeightSizable = 16;

class NSView
{
public:
    // "[[NSView alloc] initWithFrame:]"
    static std::shared_ptr<NSView> initWithFrame (NSRect frame);

    // The view of a host window's content: what a JUCE peer's native handle stands for (on Apple
    // the handle is that NSView). nullptr for a null handle.
    static std::shared_ptr<NSView> viewForWindowHandle (void* handle);

    NSRect frame() const;
    void setFrame (NSRect frame);   // resizes autoresizing subviews
    NSRect bounds() const;

    // Adds on top of the existing subviews; a view that has a superview leaves it first.
    void addSubview (const std::shared_ptr<NSView>& view);
    void removeFromSuperview();
    std::vector<std::shared_ptr<NSView>> subviews() const;
    std::shared_ptr<NSView> superview() const;

    NSAutoresizingMaskOptions autoresizingMask() const;
    void setAutoresizingMask (NSAutoresizingMaskOptions mask);
    bool translatesAutoresizingMaskIntoConstraints() const;
    void setTranslatesAutoresizingMaskIntoConstraints (bool translates);
    void setNeedsDisplay (bool needed);
    bool wantsLayer() const;
    void setWantsLayer (bool wants);

    // The platform's own view, as the opaque handle the editor holds, and the view behind such a
    // handle again.
    void* nativeHandle() const noexcept;
    static std::shared_ptr<NSView> viewForHandle (void* handle);
    // The same view: two objects here may stand for one of the platform's.
    bool isSameView (const NSView& other) const noexcept { return nativeHandle() == other.nativeHandle(); }

    struct Native;
    explicit NSView (std::unique_ptr<Native> native);
    ~NSView();
    Native& native() const noexcept { return *object; }

private:
    std::unique_ptr<Native> object;
};

class NSViewController
{
public:
    std::shared_ptr<NSView> view() const;

    struct Native;
    explicit NSViewController (std::unique_ptr<Native> native);
    ~NSViewController();
    Native& native() const noexcept { return *object; }

private:
    std::unique_ptr<Native> object;
};
}
