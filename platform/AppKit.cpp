#include "AppKit.h"

#include <algorithm>
#include <map>
#include <mutex>

std::shared_ptr<NSView> NSView::initWithFrame (NSRect frame)
{
    auto view = std::make_shared<NSView>();
    view->viewFrame = frame;
    return view;
}

NSView::~NSView()
{
    for (auto& child : children)
        child->parent = nullptr;
}

void NSView::setFrame (NSRect newFrame)
{
    const auto dw = newFrame.size.width - viewFrame.size.width;
    const auto dh = newFrame.size.height - viewFrame.size.height;
    viewFrame = newFrame;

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
    if (view == nullptr || view.get() == this)
        return;

    auto keep = view;   // leaving the old superview may drop its last reference
    keep->removeFromSuperview();
    keep->parent = this;
    children.push_back (std::move (keep));
}

void NSView::removeFromSuperview()
{
    if (parent == nullptr)
        return;

    auto& siblings = parent->children;
    auto self = shared_from_this();
    siblings.erase (std::remove (siblings.begin(), siblings.end(), self), siblings.end());
    parent = nullptr;
}

NSView* platform::viewForNativeHandle (void* nativeHandle)
{
    if (nativeHandle == nullptr)
        return nullptr;

    static std::mutex lock;
    static std::map<void*, std::shared_ptr<NSView>> contentViews;

    std::lock_guard<std::mutex> guard (lock);
    auto& view = contentViews[nativeHandle];
    if (view == nullptr)
        view = NSView::initWithFrame (NSMakeRect (0, 0, 0, 0));
    return view.get();
}
