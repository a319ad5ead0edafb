// Hosting views on Apple: the instrument's views are AppKit views inside the host's window, which
// draws them and gives them the mouse and the keys. The editor has nothing to do, and is told so.
#include "Natives.h"

struct apple::HostedViews::Native
{
};

bool apple::HostedViews::drawsHostedViews()
{
    return false;
}

apple::HostedViews::HostedViews (void*) : object (std::make_unique<Native>()) {}
apple::HostedViews::~HostedViews() = default;

void apple::HostedViews::setDisplayHandler (std::function<void()>)
{
    // AppKit redraws marked views itself.
}

apple::HostedViews::Area apple::HostedViews::areaNeedingDisplay() const
{
    return {};
}

void apple::HostedViews::draw (Area, void*, int) const
{
}

void apple::HostedViews::mouse (MouseAction, float, float, bool, Modifiers, double, int, float)
{
}

void apple::HostedViews::scrollWheel (float, float, double, double, bool, Modifiers, double)
{
}

bool apple::HostedViews::key (bool, Key, const std::string&, Modifiers, bool, double)
{
    // Keys reach the views through the window's responder chain, not through here.
    return false;
}
