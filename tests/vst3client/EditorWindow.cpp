#include "EditorWindow.h"
#include "HostObject.h"

#include "pluginterfaces/base/smartpointer.h"
#include "pluginterfaces/gui/iplugview.h"
#include "pluginterfaces/vst/ivsteditcontroller.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace Steinberg
{
DEF_CLASS_IID (IPlugView)
DEF_CLASS_IID (IPlugFrame)
namespace Linux
{
DEF_CLASS_IID (IEventHandler)
DEF_CLASS_IID (ITimerHandler)
DEF_CLASS_IID (IRunLoop)
}
}

namespace lyrebend::vst3
{
using namespace Steinberg;

namespace
{
// A bare X server reports harmless errors (no window manager); Xlib's default handler would end
// the process.
int ignoreXErrors (Display*, XErrorEvent*) { return 0; }

// The frame the view is given: the host's side of resizing, and its run loop.
class Frame final : public HostObject<IPlugFrame, Linux::IRunLoop>
{
public:
    using Size = EditorWindow::Size;

    explicit Frame (std::function<void (Size&)> resize) : resizeWindow (std::move (resize)) {}

    // IPlugFrame: the window takes the size, then the view is told, as hosts do.
    tresult PLUGIN_API resizeView (IPlugView* view, ViewRect* newSize) override
    {
        if (view == nullptr || newSize == nullptr)
            return kInvalidArgument;

        requests.push_back ({ newSize->getWidth(), newSize->getHeight() });
        EditorWindow::Size size { newSize->getWidth(), newSize->getHeight() };
        resizeWindow (size);
        ViewRect rect (0, 0, size.width, size.height);
        view->onSize (&rect);
        return kResultTrue;
    }

    // IRunLoop
    tresult PLUGIN_API registerEventHandler (Linux::IEventHandler* handler, Linux::FileDescriptor fd) override
    {
        if (handler == nullptr)
            return kInvalidArgument;
        handlers.push_back ({ handler, fd });
        return kResultTrue;
    }

    tresult PLUGIN_API unregisterEventHandler (Linux::IEventHandler* handler) override
    {
        handlers.erase (std::remove_if (handlers.begin(), handlers.end(), [handler] (const auto& h) { return h.handler == handler; }),
                        handlers.end());
        return kResultTrue;
    }

    tresult PLUGIN_API registerTimer (Linux::ITimerHandler* handler, Linux::TimerInterval milliseconds) override
    {
        if (handler == nullptr || milliseconds == 0)
            return kInvalidArgument;
        timers.push_back ({ handler, std::chrono::milliseconds (milliseconds), std::chrono::steady_clock::now() + std::chrono::milliseconds (milliseconds) });
        return kResultTrue;
    }

    tresult PLUGIN_API unregisterTimer (Linux::ITimerHandler* handler) override
    {
        timers.erase (std::remove_if (timers.begin(), timers.end(), [handler] (const auto& t) { return t.handler == handler; }), timers.end());
        return kResultTrue;
    }

    // One turn of the loop: waits up to `timeoutMs` for a descriptor, then serves what is ready
    // and the timers that are due. What a handler unregisters meanwhile is not called.
    void runOnce (int timeoutMs)
    {
        const auto now = std::chrono::steady_clock::now();
        for (const auto& t : timers)
            timeoutMs = std::min (timeoutMs, int (std::max<long long> (0, std::chrono::duration_cast<std::chrono::milliseconds> (t.due - now).count())));

        auto ready = handlers;
        std::vector<pollfd> fds;
        for (const auto& h : ready)
            fds.push_back ({ h.fd, POLLIN, 0 });

        if (fds.empty())
            std::this_thread::sleep_for (std::chrono::milliseconds (timeoutMs));
        else
            ::poll (fds.data(), fds.size(), timeoutMs);

        for (std::size_t i = 0; i < fds.size(); ++i)
        {
            if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0)
                continue;
            const auto still = std::any_of (handlers.begin(), handlers.end(), [&] (const auto& h) { return h.handler == ready[i].handler && h.fd == ready[i].fd; });
            if (still)
                ready[i].handler->onFDIsSet (ready[i].fd);
        }

        const auto later = std::chrono::steady_clock::now();
        auto due = timers;
        for (auto& t : due)
        {
            if (t.due > later)
                continue;
            const auto still = std::any_of (timers.begin(), timers.end(), [&] (const auto& x) { return x.handler == t.handler; });
            if (! still)
                continue;
            for (auto& x : timers)
                if (x.handler == t.handler)
                    x.due = later + x.interval;
            t.handler->onTimer();
        }
    }

    std::vector<Size> requests;

private:
    struct Handler
    {
        Linux::IEventHandler* handler;
        int fd;
    };
    struct Timer
    {
        Linux::ITimerHandler* handler;
        std::chrono::milliseconds interval;
        std::chrono::steady_clock::time_point due;
    };

    std::function<void (Size&)> resizeWindow;
    std::vector<Handler> handlers;
    std::vector<Timer> timers;
};
}

//==============================================================================
struct EditorWindow::Host
{
    Display* display = nullptr;
    ::Window window = 0;
    IPtr<IPlugView> view;
    IPtr<Frame> frame;
    bool attached = false;

    void resizeWindow (const Size& size)
    {
        XResizeWindow (display, window, (unsigned) std::max (1, size.width), (unsigned) std::max (1, size.height));
        XSync (display, False);
    }

    void drainOwnEvents()
    {
        while (XPending (display) > 0)
        {
            XEvent event;
            XNextEvent (display, &event);
        }
    }

    ~Host()
    {
        if (view != nullptr)
        {
            if (attached)
                view->removed();
            view->setFrame (nullptr);
            view = nullptr;
        }
        frame = nullptr;

        if (display != nullptr)
        {
            if (window != 0)
                XDestroyWindow (display, window);
            XCloseDisplay (display);
        }
    }
};

EditorWindow::EditorWindow() = default;
EditorWindow::~EditorWindow() { close(); }

bool EditorWindow::isOpen() const noexcept { return host != nullptr; }

bool EditorWindow::open (Vst::IEditController& controller)
{
    close();
    auto h = std::make_unique<Host>();

    XSetErrorHandler (ignoreXErrors);
    h->display = XOpenDisplay (nullptr);
    if (h->display == nullptr)
        return lastError = "no X display (run under xvfb-run)", false;

    h->view = owned (controller.createView (Vst::ViewType::kEditor));
    if (h->view == nullptr)
        return lastError = "the controller made no editor view", false;
    if (h->view->isPlatformTypeSupported (kPlatformTypeX11EmbedWindowID) != kResultTrue)
        return lastError = "the view does not take an X11 window", false;

    ViewRect rect;
    if (h->view->getSize (&rect) != kResultTrue)
        return lastError = "the view tells no size", false;

    const auto root = DefaultRootWindow (h->display);
    h->window = XCreateSimpleWindow (h->display, root, 0, 0, (unsigned) std::max (1, rect.getWidth()), (unsigned) std::max (1, rect.getHeight()),
                                     0, BlackPixel (h->display, DefaultScreen (h->display)), BlackPixel (h->display, DefaultScreen (h->display)));
    XStoreName (h->display, h->window, "Lyrebend editor window");
    XMapWindow (h->display, h->window);
    XSync (h->display, False);

    auto* raw = h.get();
    h->frame = owned (new Frame ([raw] (Size& size) { raw->resizeWindow (size); }));
    if (h->view->setFrame (h->frame) != kResultTrue)
        return lastError = "the view refused the frame", false;

    if (h->view->attached (reinterpret_cast<void*> (h->window), kPlatformTypeX11EmbedWindowID) != kResultTrue)
        return lastError = "the view refused the window", false;

    h->attached = true;
    host = std::move (h);
    return true;
}

void EditorWindow::close()
{
    host.reset();
}

bool EditorWindow::runUntil (const std::function<bool()>& condition, double seconds)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration> (std::chrono::duration<double> (seconds));
    while (! condition())
    {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        if (host != nullptr)
        {
            host->frame->runOnce (10);
            host->drainOwnEvents();
        }
        else
        {
            std::this_thread::sleep_for (std::chrono::milliseconds (10));
        }
    }
    return true;
}

void EditorWindow::runFor (int milliseconds)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds (milliseconds);
    runUntil ([end] { return std::chrono::steady_clock::now() >= end; }, milliseconds / 1000.0 + 1.0);
}

EditorWindow::Size EditorWindow::viewSize() const
{
    ViewRect rect;
    if (host == nullptr || host->view->getSize (&rect) != kResultTrue)
        return {};
    return { rect.getWidth(), rect.getHeight() };
}

bool EditorWindow::canResize() const
{
    return host != nullptr && host->view->canResize() == kResultTrue;
}

EditorWindow::Size EditorWindow::constrain (Size wanted) const
{
    ViewRect rect (0, 0, wanted.width, wanted.height);
    if (host == nullptr || host->view->checkSizeConstraint (&rect) != kResultTrue)
        return {};
    return { rect.getWidth(), rect.getHeight() };
}

EditorWindow::Size EditorWindow::resizeByHost (Size wanted)
{
    if (host == nullptr)
        return {};

    const auto size = constrain (wanted);
    host->resizeWindow (size);
    ViewRect rect (0, 0, size.width, size.height);
    host->view->onSize (&rect);
    return size;
}

std::vector<EditorWindow::Size> EditorWindow::resizeRequests() const
{
    return host != nullptr ? host->frame->requests : std::vector<Size> {};
}

EditorWindow::Size EditorWindow::windowSize() const
{
    if (host == nullptr)
        return {};

    XWindowAttributes attributes;
    if (XGetWindowAttributes (host->display, host->window, &attributes) == 0)
        return {};
    return { attributes.width, attributes.height };
}

EditorWindow::Image EditorWindow::capture() const
{
    const auto size = windowSize();
    if (size.width <= 0 || size.height <= 0)
        return {};

    // From the root window: what the screen shows there, the plug-in's own windows included.
    XSync (host->display, False);
    auto* image = XGetImage (host->display, DefaultRootWindow (host->display), 0, 0, (unsigned) size.width, (unsigned) size.height, AllPlanes, ZPixmap);
    if (image == nullptr)
        return {};

    Image out;
    out.width = size.width;
    out.height = size.height;
    out.pixels.resize (std::size_t (size.width) * std::size_t (size.height));
    for (int y = 0; y < size.height; ++y)
        for (int x = 0; x < size.width; ++x)
            out.pixels[std::size_t (y) * std::size_t (size.width) + std::size_t (x)] = std::uint32_t (XGetPixel (image, x, y) & 0xffffff);
    XDestroyImage (image);
    return out;
}

bool EditorWindow::savePng (const std::string& path) const
{
    const auto size = windowSize();
    if (size.width <= 0)
        return false;

    std::remove (path.c_str());
    const auto command = "import -window root -crop " + std::to_string (size.width) + "x" + std::to_string (size.height)
                       + "+0+0 +repage '" + path + "'";
    return std::system (command.c_str()) == 0;
}

void EditorWindow::click (int x, int y)
{
    if (host == nullptr)
        return;

    XTestFakeMotionEvent (host->display, -1, x, y, CurrentTime);
    XTestFakeButtonEvent (host->display, 1, True, CurrentTime);
    XTestFakeButtonEvent (host->display, 1, False, CurrentTime);
    XFlush (host->display);
}
}
