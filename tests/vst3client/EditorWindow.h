// A host's window for a VST3 plug-in's editor on Linux: an X11 window of its own that the view
// (IPlugView) is attached to, and the frame (IPlugFrame, with the Linux run loop hosts must offer)
// through which the plug-in asks for another size. It resizes its window and tells the view, as a
// host does, and records every request. Everything runs on the thread that opened it, which the
// plug-in takes for its message thread: run the loop there while waiting for the plug-in.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace Steinberg::Vst { class IEditController; }

namespace lyrebend::vst3
{
class EditorWindow
{
public:
    struct Size
    {
        int width = 0, height = 0;
        bool operator== (const Size& other) const { return width == other.width && height == other.height; }
        bool operator!= (const Size& other) const { return ! operator== (other); }
    };

    // The screen's pixels under the window, 0xRRGGBB, row by row.
    struct Image
    {
        int width = 0, height = 0;
        std::vector<std::uint32_t> pixels;
        std::uint32_t at (int x, int y) const { return pixels[std::size_t (y) * std::size_t (width) + std::size_t (x)]; }
        bool isValid() const noexcept { return width > 0 && height > 0; }
    };

    EditorWindow();
    ~EditorWindow();
    EditorWindow (const EditorWindow&) = delete;
    EditorWindow& operator= (const EditorWindow&) = delete;

    // Asks the controller for its editor, makes a window of the view's size at the screen's top
    // left, gives the view the frame and attaches it (X11EmbedWindowID). False, with error(), when
    // any of that fails (no display, no view, the platform type refused).
    bool open (Steinberg::Vst::IEditController& controller);
    bool isOpen() const noexcept;
    // Removes the view, lets it go and closes the window.
    void close();
    const std::string& error() const noexcept { return lastError; }

    // The host's run loop: the plug-in's file descriptors and timers served until the condition
    // holds, at most `seconds`. True when it held.
    bool runUntil (const std::function<bool()>& condition, double seconds = 30.0);
    void runFor (int milliseconds);

    // The view's own answers.
    Size viewSize() const;                  // getSize
    bool canResize() const;
    Size constrain (Size wanted) const;     // checkSizeConstraint
    // As a host resizes when the user drags its window's edge: the size checked with the view,
    // the window given the answer, and the view told (onSize). Answers that size.
    Size resizeByHost (Size wanted);

    // What the plug-in asked for through IPlugFrame::resizeView, in order.
    std::vector<Size> resizeRequests() const;
    Size windowSize() const;

    // The window as the X server shows it.
    Image capture() const;
    // The same into a PNG file (ImageMagick's import). False when it could not be written.
    bool savePng (const std::string& path) const;

    // A click of the left button at a point of the window, through the X server (XTest), as a
    // user's hand would.
    void click (int x, int y);

private:
    struct Host;
    std::unique_ptr<Host> host;
    std::string lastError;
};
}
