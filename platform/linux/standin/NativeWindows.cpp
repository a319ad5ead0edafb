#include "NativeWindows.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <vector>

namespace platform
{
NativeWindowTable::~NativeWindowTable()
{
    closeAll();
}

NSWindow* NativeWindowTable::windowFor (void* handle, Identity identity, NSSize contentSize)
{
    if (handle == nullptr)
        return nullptr;

    auto it = entries.find (handle);

    if (it != entries.end() && it->second.identity != identity)
    {
        auto stale = std::move (it->second.window);
        entries.erase (it);
        close (std::move (stale));
        it = entries.end();
    }

    if (it == entries.end())
        it = entries.emplace (handle, Entry { identity, NSWindow::initWithContentRect (NSMakeRect (0, 0, contentSize.width, contentSize.height)) }).first;

    // The content view follows the peer's size, but its subviews stay as they are: on this side
    // the peer's components size what they put there themselves (the editor sizes its container
    // through resizeAUView), and they do so before anyone asks here again.
    auto* window = it->second.window.get();
    auto* contentView = window->contentView();
    const auto content = NSMakeRect (0, 0, contentSize.width, contentSize.height);

    if (! (contentView->frame() == content))
    {
        std::vector<NSRect> frames;
        for (const auto& view : contentView->subviews())
            frames.push_back (view->frame());

        contentView->setFrame (content);

        for (std::size_t i = 0; i < frames.size(); ++i)
            contentView->subviews()[i]->setFrame (frames[i]);
    }
    return window;
}

NSWindow* NativeWindowTable::find (void* handle) const
{
    auto it = entries.find (handle);
    return it != entries.end() ? it->second.window.get() : nullptr;
}

void NativeWindowTable::closeWindowsWhere (const std::function<bool (void*, Identity)>& isGone)
{
    // Out of the table first: what the closed windows' views do when told may come back here.
    std::vector<std::shared_ptr<NSWindow>> gone;

    for (auto it = entries.begin(); it != entries.end();)
    {
        if (isGone (it->first, it->second.identity))
        {
            gone.push_back (std::move (it->second.window));
            it = entries.erase (it);
        }
        else
        {
            ++it;
        }
    }

    for (auto& window : gone)
        close (std::move (window));
}

void NativeWindowTable::closeAll()
{
    closeWindowsWhere ([] (void*, Identity) { return true; });
}

void NativeWindowTable::close (std::shared_ptr<NSWindow> window)
{
    if (window != nullptr)
        window->close();
}

//==============================================================================
namespace
{
juce::ComponentPeer* livePeerWithHandle (void* handle)
{
    for (int i = juce::ComponentPeer::getNumPeers(); --i >= 0;)
        if (auto* peer = juce::ComponentPeer::getPeer (i); peer != nullptr && peer->getNativeHandle() == handle)
            return peer;
    return nullptr;
}

// The process's windows, one per live JUCE peer that was asked about. JUCE says nothing when a
// peer goes, except that the desktop's focus listeners are called back soon after (a peer's
// destructor triggers that); so this listens to focus changes while it holds windows, and also
// checks its table on every lookup.
class NativeWindows : private juce::FocusChangeListener,
                      public juce::DeletedAtShutdown
{
public:
    ~NativeWindows() override
    {
        stopListening();
        table.closeAll();
        clearSingletonInstance();
    }

    NSWindow* windowFor (void* handle)
    {
        closeWindowsOfGonePeers();

        auto* peer = livePeerWithHandle (handle);
        if (peer == nullptr)
            return nullptr;

        const auto& component = peer->getComponent();
        auto* window = table.windowFor (handle, peer->getUniqueID(),
                                        NSMakeSize (component.getWidth(), component.getHeight()));
        startListening();
        return window;
    }

    std::size_t size() const noexcept { return table.size(); }

    JUCE_DECLARE_SINGLETON_SINGLETHREADED (NativeWindows, false)

private:
    void closeWindowsOfGonePeers()
    {
        table.closeWindowsWhere ([] (void* handle, NativeWindowTable::Identity identity)
        {
            auto* peer = livePeerWithHandle (handle);
            return peer == nullptr || peer->getUniqueID() != identity;
        });

        if (table.size() == 0)
            stopListening();
    }

    void globalFocusChanged (juce::Component*) override
    {
        closeWindowsOfGonePeers();
    }

    void startListening()
    {
        if (! listening)
            juce::Desktop::getInstance().addFocusChangeListener (this);
        listening = true;
    }

    void stopListening()
    {
        if (listening)
            juce::Desktop::getInstance().removeFocusChangeListener (this);
        listening = false;
    }

    NativeWindowTable table;
    bool listening = false;
};

JUCE_IMPLEMENT_SINGLETON (NativeWindows)
}

NSWindow* windowForNativeHandle (void* nativeHandle)
{
    if (nativeHandle == nullptr)
        return nullptr;

    JUCE_ASSERT_MESSAGE_THREAD
    juce::Desktop::getInstance();   // older than the table, so it is still there when the table goes
    return NativeWindows::getInstance()->windowFor (nativeHandle);
}

NSView* viewForNativeHandle (void* nativeHandle)
{
    auto* window = windowForNativeHandle (nativeHandle);
    return window != nullptr ? window->contentView() : nullptr;
}

std::size_t openNativeWindowCount()
{
    auto* windows = NativeWindows::getInstanceWithoutCreating();
    return windows != nullptr ? windows->size() : 0;
}
}
