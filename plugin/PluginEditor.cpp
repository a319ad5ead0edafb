#include "PluginEditor.h"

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

    paintLoadingScreen (g, getWidth(), getHeight(), auBridge.getInitializationProgress(), placeholderImage);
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

        if (loaded)
            stopTimer();
    }

    if (retryCount++ >= maxTicks - 1)
        stopTimer();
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

    if (auBridge.isViewLoaded())
    {
        auView = auBridge.createAUView();

        if (auView != nullptr)
        {
            if (! isShowing())
                return;   // keep polling; this tick is not counted

            attachToJuceComponent();
            hasAttached = true;
            stopTimer();
            return;
        }
    }

    if (attachRetryCount++ >= maxUnsuccessfulTicks - 1)
        stopTimer();
}
