#include "PluginEditor.h"

#include "platform/MainThread.h"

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

    // Resizable from the start: a host may size the window before the instrument has loaded. The
    // instrument's size is asked for on the main thread, or with it held still (a VST3 wrapper on
    // Linux makes its editor on the host's thread under the message manager's lock); otherwise it
    // is taken when the instrument's view shows.
    setResizable (true, false);
    const auto* messageManager = juce::MessageManager::getInstanceWithoutCreating();
    if (platform::MainThread::isCurrent() || (messageManager != nullptr && messageManager->currentThreadHasLockedMessageManager()))
    {
        followInstrumentSize (false);
        const auto sizing = sizingFor (auBridge.getViewSizePreferences());
        setSize (sizing.width > 0 ? sizing.width : defaultWidth, sizing.height > 0 ? sizing.height : defaultHeight);
    }
    else
    {
        setResizeLimits (smallestWidth, smallestHeight, largestWidth, largestHeight);
        setSize (defaultWidth, defaultHeight);
    }

    if (! bridgeViewLoaded)
        startTimer (timerPeriodMs);
}

LyrebendVST3AudioProcessorEditor::~LyrebendVST3AudioProcessorEditor()
{
    stopTimer();
    auBridge.clearViewSizeHandler (this);
    auViewComponent.reset();
}

LyrebendVST3AudioProcessorEditor::Sizing LyrebendVST3AudioProcessorEditor::sizingFor (const AUBridge::ViewSizePreferences& p)
{
    Sizing s;
    s.minWidth = std::clamp (p.minWidth, smallestWidth, largestWidth);
    s.minHeight = std::clamp (p.minHeight, smallestHeight, largestHeight);
    s.maxWidth = p.maxWidth > 0 ? std::clamp (p.maxWidth, s.minWidth, largestWidth) : largestWidth;
    s.maxHeight = p.maxHeight > 0 ? std::clamp (p.maxHeight, s.minHeight, largestHeight) : largestHeight;

    if (p.width > 0 && p.height > 0)
    {
        s.width = std::clamp (p.width, s.minWidth, s.maxWidth);
        s.height = std::clamp (p.height, s.minHeight, s.maxHeight);
    }
    return s;
}

void LyrebendVST3AudioProcessorEditor::followInstrumentSize (bool takePreferredSize)
{
    // Heard from now on: a change of the instrument's mind while this window shows its view.
    juce::Component::SafePointer<LyrebendVST3AudioProcessorEditor> self (this);
    auBridge.setViewSizeHandler (this, [self]
    {
        if (self != nullptr && self->auViewComponent != nullptr && self->auViewComponent->showsInstrumentView())
            self->followInstrumentSize (true);
    });

    const auto sizing = sizingFor (auBridge.getViewSizePreferences());
    setResizeLimits (sizing.minWidth, sizing.minHeight, sizing.maxWidth, sizing.maxHeight);

    // JUCE asks the host to follow (a VST3 frame's resizeView).
    if (takePreferredSize && sizing.width > 0)
        setSize (sizing.width, sizing.height);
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
                juce::Rectangle<int> (0, loadingTextTop (height), width, height), juce::Justification (12), true);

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
    g.drawText (headline, juce::Rectangle<int> (0, loadingTextTop (height), width, height), juce::Justification (12), true);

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

    // Shown: the view component has the window now. Still watched, slowly: an instrument that
    // fails or whose extension crashes is loaded again, and the loading screen comes back.
    if (loaded)
    {
        if (getTimerInterval() != failedTimerPeriodMs)
            startTimer (failedTimerPeriodMs);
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
    hosted.reset();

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

    // The window takes the size the instrument's view prefers when that view first goes into it
    // (which lays this component out again, and the view with it).
    if (! sizedForView)
    {
        sizedForView = true;
        if (auto* editor = findParentComponentOfClass<LyrebendVST3AudioProcessorEditor>())
            editor->followInstrumentSize (true);
    }

    // The window tells us when its views want drawing (where we draw them).
    if (hosted != nullptr)
    {
        juce::Component::SafePointer<AUViewComponent> self (this);
        hosted->setDisplayHandler ([self] { if (self != nullptr) self->viewsNeedDisplay(); });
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
        // The instrument was loaded again (a crash, failed renders): its old view goes, and the
        // new one is asked for once it is there.
        if (! auBridge.holdsInstrumentView (auView))
        {
            dropView();
            return;
        }

        if (isShowing())
        {
            if (! hasAttached)
            {
                attachToJuceComponent();
                hasAttached = true;
            }
        }
        else if (! hasAttached && attachRetryCount < maxUnsuccessfulTicks)
        {
            ++attachRetryCount;
        }

        // Attached, or given up on attaching from here (a resize while showing still attaches):
        // kept watching for a reload.
        if (getTimerInterval() != timerPeriodMs)
            startTimer (timerPeriodMs);
        return;
    }

    // Not loadable yet: a load may take as long as it takes, and one that failed may be tried
    // again by the host's next prepare; watching costs nothing.
    if (! auBridge.isViewLoaded())
        return;

    tryToGetTheView();
}

void LyrebendVST3AudioProcessorEditor::AUViewComponent::dropView()
{
    hosted.reset();
    auBridge.detachAUView (auView);
    auView = nullptr;
    emptyContainer = nullptr;
    hasAttached = false;
    attachRetryCount = 0;
    sizedForView = false;
    failedAttempts = 0;
    viewFailed = false;
    keysHeld.clear();
    setWantsKeyboardFocus (false);
    startTimer (timerPeriodMs);
    repaint();
}

void LyrebendVST3AudioProcessorEditor::AUViewComponent::tryToGetTheView()
{
    auto* view = auBridge.createAUView();

    if (! auBridge.holdsInstrumentView (view))
    {
        emptyContainer = view;

        // Asked, and the answer may still come (an extension answers on this very thread's
        // queue): looked for again shortly, and nothing said meanwhile.
        if (auBridge.isViewRequestPending())
        {
            if (getTimerInterval() != pendingPeriodMs)
                startTimer (pendingPeriodMs);
            return;
        }

        // No view this time (none offered, none in time, none in the controller). Said in the
        // window, and tried again.
        viewFailed = true;
        repaint();

        if (++failedAttempts >= maxUnsuccessfulTicks)
        {
            stopTimer();
            return;
        }

        if (getTimerInterval() != timerPeriodMs)
            startTimer (timerPeriodMs);
        return;
    }

    auView = view;
    emptyContainer = nullptr;
    viewFailed = false;
    showViews();

    if (getTimerInterval() != timerPeriodMs)
        startTimer (timerPeriodMs);

    if (! isShowing())
        return;   // keep polling; this tick is not counted

    attachToJuceComponent();
    hasAttached = true;
}

//==============================================================================
// Painting and input, where the views are ours to host (the platform's HostedViews): they speak in
// this component's top-down coordinates, the container's frame at its top-left corner.
namespace
{
platform::HostedViews::Modifiers modifiersOf (const juce::ModifierKeys& mods)
{
    platform::HostedViews::Modifiers m;
    m.shift = mods.isShiftDown();
    m.control = mods.isCtrlDown();
    m.option = mods.isAltDown();
    return m;
}

double secondsOf (juce::Time time)
{
    return (double) time.toMilliseconds() / 1000.0;
}

platform::HostedViews::Key keyOf (const juce::KeyPress& key)
{
    using Key = platform::HostedViews::Key;
    const auto code = key.getKeyCode();
    if (code == juce::KeyPress::leftKey)      return Key::left;
    if (code == juce::KeyPress::rightKey)     return Key::right;
    if (code == juce::KeyPress::upKey)        return Key::up;
    if (code == juce::KeyPress::downKey)      return Key::down;
    if (code == juce::KeyPress::returnKey)    return Key::enter;
    if (code == juce::KeyPress::escapeKey)    return Key::escape;
    if (code == juce::KeyPress::backspaceKey) return Key::backspace;
    if (code == juce::KeyPress::tabKey)       return Key::tab;
    if (code == juce::KeyPress::spaceKey)     return Key::space;
    return Key::character;
}
}

void LyrebendVST3AudioProcessorEditor::AUViewComponent::showViews()
{
    if (platform::HostedViews::drawsHostedViews() && hosted == nullptr)
        hosted = std::make_unique<platform::HostedViews> (auView);

    setWantsKeyboardFocus (hosted != nullptr);
    repaint();
}

juce::Rectangle<int> LyrebendVST3AudioProcessorEditor::AUViewComponent::getAreaNeedingDisplay() const
{
    if (hosted == nullptr)
        return {};

    const auto area = hosted->areaNeedingDisplay();
    return juce::Rectangle<int> (area.x, area.y, area.width, area.height).getIntersection (getLocalBounds());
}

void LyrebendVST3AudioProcessorEditor::AUViewComponent::viewsNeedDisplay()
{
    const auto area = getAreaNeedingDisplay();
    if (! area.isEmpty())
        repaint (area);
}

void LyrebendVST3AudioProcessorEditor::AUViewComponent::paint (juce::Graphics& g)
{
    if (auView == nullptr)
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

    if (hosted == nullptr)
        return;   // a real view in the window draws itself

    const auto clip = g.getClipBounds().getIntersection (getLocalBounds());
    if (clip.isEmpty())
        return;

    // The views draw straight into the pixels of an image of the clip's size: JUCE's ARGB is
    // premultiplied, 32 bits in the machine's byte order, as the platform draws them.
    juce::Image image (juce::Image::ARGB, clip.getWidth(), clip.getHeight(), true, juce::SoftwareImageType());

    {
        juce::Image::BitmapData pixels (image, juce::Image::BitmapData::readWrite);
        hosted->draw ({ clip.getX(), clip.getY(), clip.getWidth(), clip.getHeight() }, pixels.data, pixels.lineStride);
    }

    g.drawImageAt (image, clip.getX(), clip.getY());
}

void LyrebendVST3AudioProcessorEditor::AUViewComponent::sendMouseEvent (const juce::MouseEvent& e, bool down, bool up)
{
    if (hosted == nullptr)
        return;

    using Action = platform::HostedViews::MouseAction;
    hosted->mouse (down ? Action::down : up ? Action::up : Action::dragged, e.position.x, e.position.y,
                   e.mods.isRightButtonDown(), modifiersOf (e.mods), secondsOf (e.eventTime), e.getNumberOfClicks(), e.pressure);
}

void LyrebendVST3AudioProcessorEditor::AUViewComponent::mouseDown (const juce::MouseEvent& e) { sendMouseEvent (e, true, false); }
void LyrebendVST3AudioProcessorEditor::AUViewComponent::mouseDrag (const juce::MouseEvent& e) { sendMouseEvent (e, false, false); }
void LyrebendVST3AudioProcessorEditor::AUViewComponent::mouseUp (const juce::MouseEvent& e)   { sendMouseEvent (e, false, true); }

void LyrebendVST3AudioProcessorEditor::AUViewComponent::mouseWheelMove (const juce::MouseEvent& e, const juce::MouseWheelDetails& wheel)
{
    if (hosted == nullptr)
        return;

    // JUCE gives a notch of the wheel as about 0.2; AppKit counts lines, or points when precise.
    const auto scale = (wheel.isSmooth ? 100.0 : 5.0) * (wheel.isReversed ? -1.0 : 1.0);
    hosted->scrollWheel (e.position.x, e.position.y, wheel.deltaX * scale, wheel.deltaY * scale, wheel.isSmooth,
                         modifiersOf (e.mods), secondsOf (e.eventTime));
}

bool LyrebendVST3AudioProcessorEditor::AUViewComponent::keyPressed (const juce::KeyPress& key)
{
    if (hosted == nullptr)
        return false;

    const auto typed = key.getTextCharacter();
    const auto characters = typed != 0 ? juce::String::charToString (typed)
                                       : (keyOf (key) == platform::HostedViews::Key::character ? juce::String::charToString ((juce::juce_wchar) key.getKeyCode())
                                                                                            : juce::String());

    const bool repeat = std::any_of (keysHeld.begin(), keysHeld.end(), [&key] (const HeldKey& k) { return k.juceKeyCode == key.getKeyCode(); });
    if (! repeat)
        keysHeld.push_back ({ key.getKeyCode(), characters, keyOf (key) });

    return hosted->key (true, keyOf (key), characters.toStdString(), modifiersOf (key.getModifiers()), repeat,
                        secondsOf (juce::Time::getCurrentTime()));
}

bool LyrebendVST3AudioProcessorEditor::AUViewComponent::keyStateChanged (bool isKeyDown)
{
    if (isKeyDown || keysHeld.empty() || hosted == nullptr)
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
        taken = hosted->key (false, k.key, k.characters.toStdString(), {}, false, secondsOf (juce::Time::getCurrentTime())) || taken;
    return taken;
}
