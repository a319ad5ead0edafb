#include "PluginEditor.h"

#include "AppKit.h"

//==============================================================================
juce::Image LyrebendVST3AudioProcessorEditor::createPlaceholderImage()
{
    juce::Image image (juce::Image::RGB, 400, 300, true);
    juce::Graphics g (image);
    g.fillAll (juce::Colour (0xff000000));
    g.setColour (juce::Colour (0xffffffff));
    g.drawText ("Lyrebend", image.getBounds(), juce::Justification (36), true);
    return image;
}

LyrebendVST3AudioProcessorEditor::LyrebendVST3AudioProcessorEditor (LyrebendVST3AudioProcessor& p, AUBridge& bridge)
    : AudioProcessorEditor (p), audioProcessor (p), auBridge (bridge)
{
    try
    {
        placeholderImage = createPlaceholderImage();
    }
    catch (...)
    {
        placeholderImage = createPlaceholderImage();   // one more try; a second failure ends construction
    }

    auViewComponent = std::make_unique<AUViewComponent> (auBridge);
    addAndMakeVisible (*auViewComponent, -1);

    bridgeViewLoaded = auBridge.isViewLoaded();
    setSize (800, 600);

    if (! bridgeViewLoaded)
        startTimer (timerPeriodMs);
}

LyrebendVST3AudioProcessorEditor::~LyrebendVST3AudioProcessorEditor()
{
    stopTimer();
    auViewComponent.reset();
}

void LyrebendVST3AudioProcessorEditor::paint (juce::Graphics& g)
{
    g.fillAll (juce::Colours::black);

    if (bridgeViewLoaded)
        return;

    shownFailure = loadFailure();

    if (shownFailure.isNotEmpty())
    {
        paintFailureScreen (g, getWidth(), getHeight(), loadFailureHeadline, shownFailure, placeholderImage);
        return;
    }

    const auto progress = auBridge.getInitializationProgress();
    paintedPercent = static_cast<int> (progress * 100.0f);
    paintLoadingScreen (g, getWidth(), getHeight(), progress, placeholderImage);
}

juce::String LyrebendVST3AudioProcessorEditor::loadFailure() const
{
    if (auBridge.isLoading() || auBridge.isInstrumentReady())
        return {};

    return auBridge.getLoadErrorMessage();
}

void LyrebendVST3AudioProcessorEditor::paintLoadingScreen (juce::Graphics& g, int width, int height, float progress,
                                                           const juce::Image& placeholder)
{
    g.drawImageWithin (placeholder, 0, 0, width, height, juce::RectanglePlacement (36), false);

    g.setColour (juce::Colours::white);
    g.setFont (24.0f);

    const int percent = static_cast<int> (progress * 100.0f);
    g.drawText ("Loading Lyrebend... " + juce::String (percent) + "%",
                juce::Rectangle<int> (0, 100, width, height), juce::Justification (12), true);

    const int x = width / 4, y = height / 2 + 50, barWidth = width / 2;
    g.drawRect (x, y, barWidth, 20, 2);

    const int fill = std::max (0, static_cast<int> (progress * static_cast<float> (barWidth)));
    g.fillRect (x, y, fill, 20);
}

void LyrebendVST3AudioProcessorEditor::paintFailureScreen (juce::Graphics& g, int width, int height, const juce::String& headline,
                                                           const juce::String& reason, const juce::Image& placeholder)
{
    g.drawImageWithin (placeholder, 0, 0, width, height, juce::RectanglePlacement (36), false);

    g.setColour (juce::Colours::white);
    g.setFont (24.0f);
    g.drawText (headline, juce::Rectangle<int> (0, 100, width, height), juce::Justification (12), true);

    // The reason where the bar would be: what the user and a support mailbox need to know.
    g.setFont (16.0f);
    g.drawFittedText (reason, juce::Rectangle<int> (width / 8, height / 2 + 50, width * 3 / 4, 60), juce::Justification::centredTop, 3);
}

void LyrebendVST3AudioProcessorEditor::resized()
{
    if (auViewComponent != nullptr)
        auViewComponent->setBounds (getLocalBounds());
}

void LyrebendVST3AudioProcessorEditor::timerCallback()
{
    const bool loaded = auBridge.isViewLoaded();

    if (loaded != bridgeViewLoaded)
    {
        bridgeViewLoaded = loaded;
        repaint();
    }

    // Shown: the view component has the window now.
    if (loaded)
    {
        stopTimer();
        return;
    }

    // Repainted when what it shows changes: the percentage, or a failure (and its reason).
    const auto failure = loadFailure();
    const int percent = static_cast<int> (auBridge.getInitializationProgress() * 100.0f);

    if (failure != shownFailure || (failure.isEmpty() && percent != paintedPercent))
        repaint();

    // A failed load stays on screen until the host prepares again, which tries again; watched
    // more slowly meanwhile.
    const int period = failure.isNotEmpty() ? failedTimerPeriodMs : timerPeriodMs;
    if (getTimerInterval() != period)
        startTimer (period);
}

//==============================================================================
LyrebendVST3AudioProcessorEditor::AUViewComponent::AUViewComponent (AUBridge& bridge)
    : auBridge (bridge)
{
    setSize (800, 600);
    resized();
    startTimer (timerPeriodMs);
}

LyrebendVST3AudioProcessorEditor::AUViewComponent::~AUViewComponent()
{
    if (auto window = displayWindow.lock())
        window->setDisplayHandler (nullptr);

    if (auView != nullptr)
    {
        auBridge.destroyAUView (auView);
        auView = nullptr;
    }
}

void LyrebendVST3AudioProcessorEditor::AUViewComponent::resized()
{
    if (auView == nullptr)
        return;

    auBridge.resizeAUView (auView, getWidth(), getHeight());
    attachToJuceComponent();
}

void LyrebendVST3AudioProcessorEditor::AUViewComponent::attachToJuceComponent()
{
    if (auView == nullptr || ! isShowing())
        return;

    auBridge.resizeAUView (auView, getWidth(), getHeight());
    auBridge.attachViewToJuceComponent (auView, this);

    // The window tells us when its views want drawing.
    if (auto* window = container()->window())
    {
        juce::Component::SafePointer<AUViewComponent> self (this);
        window->setDisplayHandler ([self] { if (self != nullptr) self->viewsNeedDisplay(); });
        displayWindow = window->weak_from_this();
    }
    repaint();

    // Once more when the window has settled; never after this component is gone.
    juce::Component::SafePointer<AUViewComponent> self (this);
    juce::Timer::callAfterDelay (100, [self]
    {
        if (self != nullptr && self->auView != nullptr)
            self->auBridge.resizeAUView (self->auView, self->getWidth(), self->getHeight());
    });
}

void LyrebendVST3AudioProcessorEditor::AUViewComponent::timerCallback()
{
    if (auView != nullptr)
    {
        if (isShowing())
        {
            if (! hasAttached)
            {
                attachToJuceComponent();
                hasAttached = true;
            }
            stopTimer();
        }
        else if (hasAttached || attachRetryCount > maxUnsuccessfulTicks - 1)
        {
            stopTimer();
        }
        else
        {
            ++attachRetryCount;
        }
        return;
    }

    // Not loadable yet: a load may take as long as it takes, and one that failed may be tried
    // again by the host's next prepare; watching costs nothing.
    if (! auBridge.isViewLoaded())
        return;

    tryToGetTheView();
}

void LyrebendVST3AudioProcessorEditor::AUViewComponent::tryToGetTheView()
{
    auto* view = auBridge.createAUView();

    if (! auBridge.holdsInstrumentView (view))
    {
        // No view this time (none offered, none in time, none in the controller). Said in the
        // window, and tried again: a controller that came late is there for the next attempt,
        // and one delivered on the main queue arrives right after this call, so the first retry
        // comes at once.
        const bool firstFailure = ! viewFailed;
        emptyContainer = view;
        viewFailed = true;
        repaint();

        if (++failedAttempts >= maxUnsuccessfulTicks)
        {
            stopTimer();
            return;
        }

        if (firstFailure)
        {
            juce::Component::SafePointer<AUViewComponent> self (this);
            juce::MessageManager::callAsync ([self] { if (self != nullptr && self->auView == nullptr) self->tryToGetTheView(); });
        }
        return;
    }

    auView = view;
    emptyContainer = nullptr;
    viewFailed = false;
    showViews();

    if (! isShowing())
        return;   // keep polling; this tick is not counted

    attachToJuceComponent();
    hasAttached = true;
    stopTimer();
}

//==============================================================================
// Painting and input: the container's coordinates are AppKit's (unflipped unless the view says
// otherwise, y up), its frame at this component's top-left corner.
namespace
{
NSPoint pointInView (const NSView& view, juce::Point<float> p)
{
    const auto height = view.frame().size.height;
    return view.isFlipped() ? NSMakePoint (p.x, p.y) : NSMakePoint (p.x, height - p.y);
}

juce::Rectangle<float> areaInComponent (const NSView& view, NSRect r)
{
    const auto height = view.frame().size.height;
    const auto top = view.isFlipped() ? r.origin.y : height - (r.origin.y + r.size.height);
    return { (float) r.origin.x, (float) top, (float) r.size.width, (float) r.size.height };
}

NSEventModifierFlags modifierFlags (const juce::ModifierKeys& mods)
{
    NSEventModifierFlags flags = 0;
    if (mods.isShiftDown()) flags |= NSEventModifierFlagShift;
    if (mods.isCtrlDown())  flags |= NSEventModifierFlagControl;
    if (mods.isAltDown())   flags |= NSEventModifierFlagOption;
    return flags;
}

NSTimeInterval secondsOf (juce::Time time)
{
    return (double) time.toMilliseconds() / 1000.0;
}

void unionOfMarkedAreas (const NSView& container, const NSView& view, juce::Rectangle<float>& area)
{
    if (view.needsDisplay() && ! NSIsEmptyRect (view.needsDisplayRect()))
        area = area.getUnion (areaInComponent (container, container.convertRectFromView (view.needsDisplayRect(), &view)));

    for (const auto& child : view.subviews())
        if (! child->isHidden())
            unionOfMarkedAreas (container, *child, area);
}
}

NSView* LyrebendVST3AudioProcessorEditor::AUViewComponent::container() const noexcept
{
    return static_cast<NSView*> (auView);
}

void LyrebendVST3AudioProcessorEditor::AUViewComponent::showViews()
{
    setWantsKeyboardFocus (true);
    repaint();
}

juce::Rectangle<int> LyrebendVST3AudioProcessorEditor::AUViewComponent::getAreaNeedingDisplay() const
{
    auto* view = container();
    if (view == nullptr)
        return {};

    juce::Rectangle<float> area;
    unionOfMarkedAreas (*view, *view, area);
    return area.getSmallestIntegerContainer().getIntersection (getLocalBounds());
}

void LyrebendVST3AudioProcessorEditor::AUViewComponent::viewsNeedDisplay()
{
    const auto area = getAreaNeedingDisplay();
    if (! area.isEmpty())
        repaint (area);
}

void LyrebendVST3AudioProcessorEditor::AUViewComponent::paint (juce::Graphics& g)
{
    auto* view = container();

    if (view == nullptr)
    {
        // Without a view the editor's own painting shows through, unless getting it failed.
        if (viewFailed)
        {
            g.fillAll (juce::Colours::black);
            paintFailureScreen (g, getWidth(), getHeight(), viewFailureHeadline,
                                "The instrument gave no view in time. Trying again...", createPlaceholderImage());
        }
        return;
    }

    const auto clip = g.getClipBounds().getIntersection (getLocalBounds());
    if (clip.isEmpty())
        return;

    // The views draw straight into the pixels of an image of the clip's size: JUCE's ARGB is
    // premultiplied, 32 bits in the machine's byte order, as the bitmap context's.
    juce::Image image (juce::Image::ARGB, clip.getWidth(), clip.getHeight(), true, juce::SoftwareImageType());

    {
        juce::Image::BitmapData pixels (image, juce::Image::BitmapData::readWrite);
        auto* space = CGColorSpaceCreateDeviceRGB();
        auto* context = CGBitmapContextCreate (pixels.data, (size_t) clip.getWidth(), (size_t) clip.getHeight(), 8,
                                               (size_t) pixels.lineStride, space,
                                               kCGImageAlphaPremultipliedFirst | kCGBitmapByteOrder32Little);
        CGColorSpaceRelease (space);
        if (context == nullptr)
            return;

        // The bitmap's base space has y up from the clip's bottom edge; the container's unflipped
        // space has it up from the container's bottom edge.
        const auto height = view->frame().size.height;
        CGContextTranslateCTM (context, -clip.getX(), clip.getBottom() - height);

        const auto dirty = view->isFlipped()
                             ? NSMakeRect (clip.getX(), clip.getY(), clip.getWidth(), clip.getHeight())
                             : NSMakeRect (clip.getX(), height - clip.getBottom(), clip.getWidth(), clip.getHeight());
        view->displayRectIgnoringOpacity (dirty, NSGraphicsContext::graphicsContextWithCGContext (context, false));

        CGContextFlush (context);
        CGContextRelease (context);
    }

    g.drawImageAt (image, clip.getX(), clip.getY());
}

void LyrebendVST3AudioProcessorEditor::AUViewComponent::sendMouseEvent (const juce::MouseEvent& e, bool down, bool up)
{
    auto* view = container();
    if (view == nullptr)
        return;

    const auto local = pointInView (*view, e.position);
    NSView* target = nullptr;

    if (down)
    {
        target = view->hitTest (view->convertPointToView (local, view->superview()));
        mouseTarget = target != nullptr ? target->weak_from_this() : std::weak_ptr<NSView>();

        if (target != nullptr && target->acceptsFirstResponder())
            if (auto* window = target->window())
                window->makeFirstResponder (target);
    }

    auto keep = mouseTarget.lock();   // the view may go while it handles the event
    target = keep.get();
    if (target == nullptr)
        return;

    const bool right = e.mods.isRightButtonDown();
    const auto type = down ? (right ? NSEventTypeRightMouseDown : NSEventTypeLeftMouseDown)
                    : up   ? (right ? NSEventTypeRightMouseUp : NSEventTypeLeftMouseUp)
                           : (right ? NSEventTypeRightMouseDragged : NSEventTypeLeftMouseDragged);

    auto event = NSEvent::mouseEventWithType (type, view->convertPointToView (local, nullptr), modifierFlags (e.mods),
                                              secondsOf (e.eventTime), 0, nullptr, 0, e.getNumberOfClicks(), e.pressure);

    if (down)
        right ? target->rightMouseDown (event.get()) : target->mouseDown (event.get());
    else if (up)
        right ? target->rightMouseUp (event.get()) : target->mouseUp (event.get());
    else
        right ? target->rightMouseDragged (event.get()) : target->mouseDragged (event.get());

    if (up)
        mouseTarget.reset();
}

void LyrebendVST3AudioProcessorEditor::AUViewComponent::mouseDown (const juce::MouseEvent& e) { sendMouseEvent (e, true, false); }
void LyrebendVST3AudioProcessorEditor::AUViewComponent::mouseDrag (const juce::MouseEvent& e) { sendMouseEvent (e, false, false); }
void LyrebendVST3AudioProcessorEditor::AUViewComponent::mouseUp (const juce::MouseEvent& e)   { sendMouseEvent (e, false, true); }

void LyrebendVST3AudioProcessorEditor::AUViewComponent::mouseWheelMove (const juce::MouseEvent& e, const juce::MouseWheelDetails& wheel)
{
    auto* view = container();
    if (view == nullptr)
        return;

    const auto local = pointInView (*view, e.position);
    auto* target = view->hitTest (view->convertPointToView (local, view->superview()));
    if (target == nullptr)
        return;

    // JUCE gives a notch of the wheel as about 0.2; AppKit counts lines, or points when precise.
    const auto scale = wheel.isSmooth ? 100.0 : 5.0;
    auto keep = target->shared_from_this();
    auto event = NSEvent::scrollWheelEventWithLocation (view->convertPointToView (local, nullptr), modifierFlags (e.mods),
                                                        secondsOf (e.eventTime), 0,
                                                        (wheel.isReversed ? -1.0 : 1.0) * wheel.deltaX * scale,
                                                        (wheel.isReversed ? -1.0 : 1.0) * wheel.deltaY * scale, wheel.isSmooth);
    target->scrollWheel (event.get());
}

namespace
{
// The window's first responder, when it is one of its views.
NSResponder* keyTarget (NSView* container)
{
    auto* window = container != nullptr ? container->window() : nullptr;
    if (window == nullptr)
        return nullptr;

    auto* responder = window->firstResponder();
    return responder != static_cast<NSResponder*> (window) ? responder : nullptr;
}

// Sends a key down the responder chain; false when no view took it, so JUCE hands it to the host.
bool sendKey (NSResponder& responder, NSWindow& window, NSEvent& event)
{
    window.clearUnhandledKey();
    event.type() == NSEventTypeKeyDown ? responder.keyDown (&event) : responder.keyUp (&event);
    return ! window.keyWentUnhandled();
}

unsigned short appleKeyCode (const juce::KeyPress& key)
{
    const auto code = key.getKeyCode();
    if (code == juce::KeyPress::leftKey)   return kVK_LeftArrow;
    if (code == juce::KeyPress::rightKey)  return kVK_RightArrow;
    if (code == juce::KeyPress::upKey)     return kVK_UpArrow;
    if (code == juce::KeyPress::downKey)   return kVK_DownArrow;
    if (code == juce::KeyPress::returnKey) return platform::keyCodeForCharacter ('\r');
    if (code == juce::KeyPress::escapeKey) return platform::keyCodeForCharacter (0x1b);
    if (code == juce::KeyPress::backspaceKey) return platform::keyCodeForCharacter (0x7f);
    if (code == juce::KeyPress::tabKey)    return platform::keyCodeForCharacter ('\t');
    if (code == juce::KeyPress::spaceKey)  return platform::keyCodeForCharacter (' ');

    const auto typed = key.getTextCharacter();
    return platform::keyCodeForCharacter (typed != 0 ? (char32_t) typed : (char32_t) code);
}
}

bool LyrebendVST3AudioProcessorEditor::AUViewComponent::keyPressed (const juce::KeyPress& key)
{
    auto* responder = keyTarget (container());
    if (responder == nullptr)
        return false;

    const auto typed = key.getTextCharacter();
    const auto characters = typed != 0 ? juce::String::charToString (typed) : juce::String();
    const auto code = appleKeyCode (key);

    const bool repeat = std::any_of (keysHeld.begin(), keysHeld.end(), [&key] (const HeldKey& k) { return k.juceKeyCode == key.getKeyCode(); });
    if (! repeat)
        keysHeld.push_back ({ key.getKeyCode(), characters, code });

    auto event = NSEvent::keyEventWithType (NSEventTypeKeyDown, NSMakePoint (0, 0), modifierFlags (key.getModifiers()),
                                            secondsOf (juce::Time::getCurrentTime()), 0, nullptr,
                                            characters.toStdString(), characters.toLowerCase().toStdString(), repeat, code);
    return sendKey (*responder, *container()->window(), *event);
}

bool LyrebendVST3AudioProcessorEditor::AUViewComponent::keyStateChanged (bool isKeyDown)
{
    if (isKeyDown || keysHeld.empty())
        return false;

    std::vector<HeldKey> released;
    for (auto it = keysHeld.begin(); it != keysHeld.end();)
    {
        if (juce::KeyPress::isKeyCurrentlyDown (it->juceKeyCode))
        {
            ++it;
            continue;
        }
        released.push_back (*it);
        it = keysHeld.erase (it);
    }

    bool taken = false;

    for (const auto& k : released)
    {
        auto* responder = keyTarget (container());   // it may change as keys go up
        if (responder == nullptr)
            break;

        auto event = NSEvent::keyEventWithType (NSEventTypeKeyUp, NSMakePoint (0, 0), 0, secondsOf (juce::Time::getCurrentTime()), 0,
                                                nullptr, k.characters.toStdString(), k.characters.toLowerCase().toStdString(),
                                                false, k.keyCode);
        taken = sendKey (*responder, *container()->window(), *event) || taken;
    }
    return taken;
}
