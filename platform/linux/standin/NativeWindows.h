// Host side only: the windows behind platform::windowForNativeHandle, kept by native handle. The
// bookkeeping is here, free of JUCE; NativeWindows.cpp ties it to JUCE's peers. Message thread.
#pragma once

#include "AppKit.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>

namespace platform
{
class NativeWindowTable
{
public:
    // Tells apart the windows that held the same native handle one after the other (a JUCE peer's
    // unique ID).
    using Identity = std::uint64_t;

    ~NativeWindowTable();

    // The window for a handle held by the window with that identity, made on first use, its
    // content sized contentSize (what is in it keeps its size). A handle held before by another window (a recycled handle) first
    // closes that window: the new one starts with an empty content view.
    NSWindow* windowFor (void* handle, Identity identity, NSSize contentSize);
    NSWindow* find (void* handle) const;

    // Closes and forgets every window for which isGone answers true.
    void closeWindowsWhere (const std::function<bool (void* handle, Identity identity)>& isGone);
    void closeAll();

    std::size_t size() const noexcept { return entries.size(); }

private:
    struct Entry
    {
        Identity identity;
        std::shared_ptr<NSWindow> window;
    };

    static void close (std::shared_ptr<NSWindow> window);

    std::map<void*, Entry> entries;
};

// How many windows the process's table holds now (tests: a window that went must not linger).
std::size_t openNativeWindowCount();
}
