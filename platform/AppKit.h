// AppKit, as far as Lyrebend uses it: an in-memory model of views and view controllers. Views are
// main-thread objects, as on the real platform.
#pragma once

#include "Foundation.h"

#include <memory>
#include <vector>

using CGFloat = double;
struct CGPoint { CGFloat x = 0, y = 0; };
struct CGSize  { CGFloat width = 0, height = 0; };
struct CGRect  { CGPoint origin; CGSize size; };
using NSRect = CGRect;

inline NSRect NSMakeRect (CGFloat x, CGFloat y, CGFloat w, CGFloat h) { return { { x, y }, { w, h } }; }
inline bool operator== (const NSRect& a, const NSRect& b)
{
    return a.origin.x == b.origin.x && a.origin.y == b.origin.y && a.size.width == b.size.width && a.size.height == b.size.height;
}

using NSAutoresizingMaskOptions = NSUInteger;
constexpr NSAutoresizingMaskOptions NSViewNotSizable    = 0;
constexpr NSAutoresizingMaskOptions NSViewWidthSizable  = 2;
constexpr NSAutoresizingMaskOptions NSViewHeightSizable = 16;

class NSView : public NSObject, public std::enable_shared_from_this<NSView>
{
public:
    // "[[NSView alloc] initWithFrame:]"
    static std::shared_ptr<NSView> initWithFrame (NSRect frame);

    NSRect frame() const noexcept { return viewFrame; }
    void setFrame (NSRect newFrame);   // resizes autoresizing subviews, as the real view does
    NSRect bounds() const noexcept { return NSMakeRect (0, 0, viewFrame.size.width, viewFrame.size.height); }

    // Adds on top of the existing subviews; a view that has a superview leaves it first.
    void addSubview (const std::shared_ptr<NSView>& view);
    void removeFromSuperview();
    const std::vector<std::shared_ptr<NSView>>& subviews() const noexcept { return children; }
    NSView* superview() const noexcept { return parent; }

    NSAutoresizingMaskOptions autoresizingMask() const noexcept { return mask; }
    void setAutoresizingMask (NSAutoresizingMaskOptions newMask) { mask = newMask; }
    bool translatesAutoresizingMaskIntoConstraints() const noexcept { return translatesMask; }
    void setTranslatesAutoresizingMaskIntoConstraints (bool shouldTranslate) { translatesMask = shouldTranslate; }
    bool needsDisplay() const noexcept { return displayNeeded; }
    void setNeedsDisplay (bool needed) { displayNeeded = needed; }
    bool wantsLayer() const noexcept { return layerBacked; }
    void setWantsLayer (bool wants) { layerBacked = wants; }

    ~NSView() override;

private:
    NSRect viewFrame;
    std::vector<std::shared_ptr<NSView>> children;
    NSView* parent = nullptr;
    NSAutoresizingMaskOptions mask = NSViewNotSizable;
    bool translatesMask = true, displayNeeded = false, layerBacked = false;
};

class NSViewController : public NSObject
{
public:
    const std::shared_ptr<NSView>& view() const noexcept { return rootView; }
    void setView (std::shared_ptr<NSView> newView) { rootView = std::move (newView); }

private:
    std::shared_ptr<NSView> rootView;
};

namespace platform
{
    // The view that stands for a window's content, given a JUCE peer's native handle (on the
    // real platform the handle is that NSView). The same handle always gives the same view.
    NSView* viewForNativeHandle (void* nativeHandle);
}
