// The plug-in window: a loading screen with the instrument's loading progress, then the
// instrument's own view placed over the whole window by AUViewComponent. Message thread only.
#pragma once

#include "PluginProcessor.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include "platform/ViewHosting.h"

#include <algorithm>
#include <memory>
#include <vector>

class LyrebendVST3AudioProcessorEditor : public juce::AudioProcessorEditor,
                                          public juce::Timer
{
public:
    LyrebendVST3AudioProcessorEditor (LyrebendVST3AudioProcessor&, AUBridge&);
    ~LyrebendVST3AudioProcessorEditor() override;

    void paint (juce::Graphics&) override;
    void resized() override;
    void timerCallback() override;

    // Hosts the bridge's container view: paints the container and the views in it into its own
    // area (what they marked for display, when they ask), and hands them mouse and key events in
    // their own coordinates. With no container yet it paints nothing, and the editor shows through.
    class AUViewComponent : public juce::Component,
                            public juce::Timer
    {
    public:
        explicit AUViewComponent (AUBridge&);
        ~AUViewComponent() override;

        void paint (juce::Graphics&) override;
        void resized() override;
        void timerCallback() override;
        void attachToJuceComponent();

        void mouseDown (const juce::MouseEvent&) override;
        void mouseDrag (const juce::MouseEvent&) override;
        void mouseUp (const juce::MouseEvent&) override;
        void mouseWheelMove (const juce::MouseEvent&, const juce::MouseWheelDetails&) override;
        bool keyPressed (const juce::KeyPress&) override;
        bool keyStateChanged (bool isKeyDown) override;

        // The part of this component the hosted views have marked for display; empty when none.
        juce::Rectangle<int> getAreaNeedingDisplay() const;

        void* getAUView() const noexcept { return auView; }
        // Looking for the instrument's view (not yet shown, or asked for), rather than only
        // watching the one shown.
        bool isPolling() const noexcept { return isTimerRunning() && (auView == nullptr || ! hasAttached); }
        // The instrument's view could not be had (an empty container came back): the component
        // says so in the window while it tries again.
        bool showsViewFailure() const noexcept { return viewFailed; }
        // The instrument's view has been put into this window (and the window sized for it).
        bool showsInstrumentView() const noexcept { return sizedForView; }

        static constexpr int timerPeriodMs = 500;
        // While the instrument's answer to a view request is on its way.
        static constexpr int pendingPeriodMs = 25;
        static constexpr int maxUnsuccessfulTicks = 20;

    private:
        void showViews();
        void viewsNeedDisplay();
        void sendMouseEvent (const juce::MouseEvent&, bool down, bool up);
        void tryToGetTheView();
        // Lets go of a view that is no longer the instrument's (it was loaded again), and looks
        // for the new one.
        void dropView();

        AUBridge& auBridge;
        void* auView = nullptr;

        // An empty container from a failed attempt: held (the bridge keeps it valid) while the
        // component tries again, then let go.
        void* emptyContainer = nullptr;
        bool viewFailed = false;
        int failedAttempts = 0;

        // Per component: a window opened later starts afresh.
        bool hasAttached = false;
        int attachRetryCount = 0;
        // The window took the instrument's size when this view first went into it.
        bool sizedForView = false;

        // Where the platform leaves the views to us (views in memory): how we paint them and give
        // them our input. Nothing where they are real views in the host's window.
        std::unique_ptr<platform::HostedViews> hosted;

        // Keys held, to tell the first responder when each goes up.
        struct HeldKey
        {
            int juceKeyCode;
            juce::String characters;
            platform::HostedViews::Key key;
        };
        std::vector<HeldKey> keysHeld;

        JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (AUViewComponent)
    };

    AUViewComponent* getViewComponent() const noexcept { return auViewComponent.get(); }
    // Following a load (not only watching a shown instrument for a reload).
    bool isPolling() const noexcept { return isTimerRunning() && ! bridgeViewLoaded; }
    bool showsInstrument() const noexcept { return bridgeViewLoaded; }

    static constexpr int timerPeriodMs = 100;
    // While a failed load is shown: slower, watching for the host's next prepare to try again.
    static constexpr int failedTimerPeriodMs = 500;

    // The window's size: the instrument view's preferred size where it states one (taken when its
    // view first goes into the window, and again whenever the instrument changes it), else the
    // default. The host may resize it within the instrument's limits and the window's own, which
    // keep the loading and failure screens readable.
    static constexpr int defaultWidth = 800, defaultHeight = 600;
    static constexpr int smallestWidth = 320, smallestHeight = 240;
    static constexpr int largestWidth = 8192, largestHeight = 8192;

    struct Sizing
    {
        int minWidth = smallestWidth, minHeight = smallestHeight, maxWidth = largestWidth, maxHeight = largestHeight;
        int width = 0, height = 0;   // the instrument's preferred size within the limits; 0 when none
    };
    static Sizing sizingFor (const AUBridge::ViewSizePreferences&);

    // The instrument's limits, and its preferred size when asked and it states one. Message thread.
    void followInstrumentSize (bool takePreferredSize);

    // Where the loading text's top goes: 100 pixels down, less in a low window.
    static int loadingTextTop (int height) noexcept { return std::min (100, height / 6); }

    // The picture shown while loading: "Lyrebend" in white on black, 400 x 300.
    static juce::Image createPlaceholderImage();

    // The loading screen over a black background: the picture fitted to the size, the loading
    // text with the percentage, and the progress bar.
    static void paintLoadingScreen (juce::Graphics&, int width, int height, float progress, const juce::Image& placeholder);

    // A failure in the loading screen's style: the picture, the headline where the loading text
    // goes, the reason below it, no bar.
    static void paintFailureScreen (juce::Graphics&, int width, int height, const juce::String& headline,
                                    const juce::String& reason, const juce::Image& placeholder);
    static constexpr const char* loadFailureHeadline = "Lyrebend could not load the instrument";
    static constexpr const char* viewFailureHeadline = "Lyrebend could not show the instrument's view";

    // Why the instrument is not loading any more: empty while it loads, is ready, or nothing failed.
    juce::String loadFailure() const;
    bool showsLoadFailure() const noexcept { return shownFailure.isNotEmpty(); }
    int shownPercent() const noexcept { return paintedPercent; }

private:
    LyrebendVST3AudioProcessor& audioProcessor;
    AUBridge& auBridge;
    std::unique_ptr<AUViewComponent> auViewComponent;
    juce::Image placeholderImage;
    bool bridgeViewLoaded = false;

    // What the last paint showed, so the timer repaints only when that changes.
    int paintedPercent = -1;
    juce::String shownFailure;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (LyrebendVST3AudioProcessorEditor)
};
