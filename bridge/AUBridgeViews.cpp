// The instrument's view in the host's window: the container the editor holds, the instrument's
// view inside it at the size it prefers, at most one empty container while it cannot be had, and
// every view and controller let go on the main thread.
#include "AUBridgeImpl.h"
#include "platform/MainThread.h"
#include "platform/Views.h"
#include "diagnostics/Threads.h"

#include <chrono>

void AUBridge::detachAUView (void* view)
{
    LYREBEND_EXPECT_MAIN_THREAD ("AUBridge::detachAUView");
    if (view != nullptr)
        if (auto container = platform::View::forHandle (view))
            container->remove();
}
bool AUBridge::attachViewToJuceComponent (void* view, juce::Component* component)
{
    LYREBEND_EXPECT_MAIN_THREAD ("AUBridge::attachViewToJuceComponent");

    if (view == nullptr || component == nullptr || ! component->isShowing())
        return false;

    auto* peer = component->getPeer();
    if (peer == nullptr)
        return false;

    auto windowView = platform::View::forWindowHandle (peer->getNativeHandle());
    if (windowView == nullptr)
        return false;

    auto container = platform::View::forHandle (view);
    if (container->isInside (*windowView))
        return true;

    // At the window's origin: the component that asks covers the whole editor.
    container->placeIn (*windowView, component->getWidth(), component->getHeight());
    return true;
}

void AUBridgeImpl::releaseViews()
{
    struct Views
    {
        std::shared_ptr<platform::View> container;
        std::shared_ptr<platform::ViewController> controller;
        std::shared_ptr<platform::View> empty;
        std::shared_ptr<lyrebend::port::Instrument> unit;

        void letGo()
        {
            if (container != nullptr)
                container->remove();
            if (empty != nullptr)
                empty->remove();

            // The view first, then the unit it shows.
            container = nullptr;
            controller = nullptr;
            empty = nullptr;
            unit = nullptr;
        }
    };

    auto views = std::make_shared<Views>();
    views->container = std::move (containerView);
    views->controller = std::move (viewController);
    views->empty = std::move (emptyContainer);
    containerView = nullptr;
    viewController = nullptr;
    emptyContainer = nullptr;
    viewUnitSerial = 0;

    if (views->container == nullptr && views->controller == nullptr && views->empty == nullptr)
        return;

    if (platform::MainThread::isCurrent())
    {
        views->letGo();
        return;
    }

    // Views are main-thread objects. The instrument's may still be in the host's window: it goes
    // from there, and away, on the main thread, and keeps its unit until then. A little wait lets
    // that happen before the loader's cleanup; a main thread that does not come (it may be waiting
    // for this one) is not waited for, and the views still go there when it runs.
    if (loader != nullptr)
        views->unit = loader->auAudioUnit();

    platform::MainThread::runLaterAndWait ([views] { views->letGo(); }, std::chrono::milliseconds (viewReleaseWaitMs));
}

//==============================================================================
void* AUBridgeImpl::createAUView()
{
    LYREBEND_EXPECT_NOT_AUDIO_THREAD ("AUBridgeImpl::createAUView");

    // The main thread runs the rest, whatever thread that turns out to be, without asking again.
    void* result = nullptr;
    platform::MainThread::run ([&] { result = createAUViewOnMainThread(); });
    return result;
}

void* AUBridgeImpl::createAUViewOnMainThread()
{
    const auto serial = loader != nullptr ? loader->unitSerial() : 0;

    // A reloaded instrument is a new unit with a view of its own: the old one's goes.
    if ((containerView != nullptr || viewController != nullptr) && viewUnitSerial != serial)
    {
        if (containerView != nullptr)
            containerView->remove();
        containerView = nullptr;
        viewController = nullptr;
        viewLoaded = false;
    }

    if (containerView != nullptr)
    {
        viewLoaded = true;
        return containerView->nativeHandle();
    }

    // One empty container at most, handed out again each time the view cannot be had yet (the
    // window asks every 25 ms while a request is under way).
    auto handOutEmpty = [this]
    {
        if (emptyContainer == nullptr)
            emptyContainer = platform::View::makeContainer (800, 600);
        return emptyContainer->nativeHandle();
    };

    if (loader == nullptr || ! loader->isInitialized())
        return handOutEmpty();

    // Asked for, never waited for: while the request is under way the answer is empty, and the
    // window asks again.
    if (viewController == nullptr)
    {
        viewController = loader->createViewController();
        if (viewController == nullptr)
            return handOutEmpty();
        viewUnitSerial = serial;

        std::weak_ptr<ViewSizeHandler> sizeHandler = viewSizeHandler;
        viewController->setPreferredSizeHandler ([sizeHandler]
        {
            if (auto h = sizeHandler.lock(); h != nullptr && h->call != nullptr)
                h->call();
        });
    }

    auto instrumentView = viewController->view();
    if (instrumentView == nullptr)
        return handOutEmpty();

    auto container = platform::View::makeContainer (800, 600);
    container->addFilling (*instrumentView);

    containerView = container;
    viewLoaded = true;
    return containerView->nativeHandle();
}

bool AUBridgeImpl::holdsInstrumentView (void* view) const noexcept
{
    return view != nullptr && containerView != nullptr && view == containerView->nativeHandle()
        && loader != nullptr && loader->isInitialized() && viewUnitSerial == loader->unitSerial();
}

bool AUBridgeImpl::isViewRequestPending() const
{
    return loader != nullptr && loader->isInitialized() && loader->isViewControllerRequestPending();
}

void AUBridgeImpl::resizeAUView (void* view, int width, int height)
{
    if (view == nullptr)
        return;

    LYREBEND_EXPECT_NOT_AUDIO_THREAD ("AUBridgeImpl::resizeAUView");

    if (! platform::MainThread::isCurrent())
    {
        // Holds the container (not the bridge) until the resize has run on the main thread.
        auto container = platform::View::forHandle (view);
        platform::MainThread::runLater ([container, width, height] { container->resize (width, height); });
        return;
    }

    platform::View::forHandle (view)->resize (width, height);
}

namespace
{
// The main thread, or one that holds it still: a VST3 wrapper on Linux makes and deletes its
// editor on the host's thread under JUCE's message manager lock.
void expectMainThreadHeld (const char* where)
{
    const auto* messageManager = juce::MessageManager::getInstanceWithoutCreating();
    if (! platform::MainThread::isCurrent() && (messageManager == nullptr || ! messageManager->currentThreadHasLockedMessageManager()))
        lyrebend::threads::ruleBroken ("on the main thread only", where);
}
}

AUBridge::ViewSizePreferences AUBridgeImpl::getViewSizePreferences() const
{
    expectMainThreadHeld ("AUBridgeImpl::getViewSizePreferences");

    if (viewController == nullptr || loader == nullptr || viewUnitSerial != loader->unitSerial())
        return {};

    const auto p = viewController->sizePreferences();
    return { p.preferred.width, p.preferred.height, p.minimum.width, p.minimum.height, p.maximum.width, p.maximum.height };
}

void AUBridgeImpl::setViewSizeHandler (const void* owner, std::function<void()> handler)
{
    expectMainThreadHeld ("AUBridgeImpl::setViewSizeHandler");
    viewSizeHandler->owner = owner;
    viewSizeHandler->call = std::move (handler);
}

void AUBridgeImpl::clearViewSizeHandler (const void* owner)
{
    expectMainThreadHeld ("AUBridgeImpl::clearViewSizeHandler");
    if (viewSizeHandler->owner != owner)
        return;
    viewSizeHandler->owner = nullptr;
    viewSizeHandler->call = nullptr;
}

bool AUBridgeImpl::isViewLoaded() const
{
    // The instrument's view can be shown while the instrument is there: not while a reload
    // replaces an instance that failed or was invalidated, whatever view it had.
    return loader != nullptr && loader->isInitialized();
}
