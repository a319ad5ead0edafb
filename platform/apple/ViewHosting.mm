// Hosting views on Apple: the instrument's views are AppKit views inside the host's window, which
// draws them and gives them the mouse and the keys. The editor has nothing to do, and is told so.
#include "Natives.h"

struct platform::HostedViews::Native
{
};

bool platform::HostedViews::drawsHostedViews()
{
    return false;
}

platform::HostedViews::HostedViews (void*) : object (std::make_unique<Native>()) {}
platform::HostedViews::~HostedViews() = default;

void platform::HostedViews::setDisplayHandler (std::function<void()>)
{
    // AppKit redraws marked views itself.
}

platform::HostedViews::Area platform::HostedViews::areaNeedingDisplay() const
{
    return {};
}

void platform::HostedViews::draw (Area, void*, int) const
{
}

void platform::HostedViews::mouse (MouseAction, float, float, bool, Modifiers, double, int, float)
{
}

void platform::HostedViews::scrollWheel (float, float, double, double, bool, Modifiers, double)
{
}

bool platform::HostedViews::key (bool, Key, const std::string&, Modifiers, bool, double)
{
    // Keys reach the views through the window's responder chain, not through here.
    return false;
}
