// The reference instrument's view: its name and what it is for, the program (and the waveform it
// picks) and setlist, the volume (address 5) as a slider, an output level meter, and a keyboard
// that lights the notes sounding. Clicking a key plays it, dragging across the keyboard slides from
// note to note, dragging the slider (or the scroll wheel) sets the volume, clicking the program
// steps to the next one, clicking "Next size" asks the host for the view's next size; the computer keyboard plays an octave from middle C (A W S E D F T G Y H
// U J K).
//
// It draws what the instrument publishes at the moment it draws. While it is in a window it looks
// at the instrument at most 30 times a second, on the main queue, and marks for display only the
// parts that changed: an idle instrument costs no drawing. Main thread only, as every view.
#pragma once

#include "AppKit.h"
#include "AudioToolbox.h"
#include "HostTime.h"
#include "ReferenceViewLayout.h"

#include <array>
#include <cstdint>
#include <map>
#include <memory>

namespace lyrebend::reference
{
class ReferenceInstrument;

class ReferenceView : public NSView
{
public:
    ReferenceView (NSRect frame, std::weak_ptr<ReferenceInstrument> instrumentToShow);
    ~ReferenceView() override;

    bool isFlipped() const override { return true; }
    bool isOpaque() const override { return true; }
    bool acceptsFirstResponder() const override { return true; }

    void drawRect (NSRect dirtyRect) override;
    void viewDidMoveToWindow() override;

    void mouseDown (NSEvent* event) override;
    void mouseDragged (NSEvent* event) override;
    void mouseUp (NSEvent* event) override;
    void scrollWheel (NSEvent* event) override;
    void keyDown (NSEvent* event) override;
    void keyUp (NSEvent* event) override;

    //==========================================================================
    using Layout = ReferenceViewLayout;
    Layout layout() const { return Layout (bounds()); }

    static constexpr int clickVelocity = 100;
    static constexpr double refreshesPerSecond = 30.0;
    static constexpr CGFloat titleFontSize = 26, textFontSize = 17, labelFontSize = 13;
    static constexpr const char* title = "Lyrebend Reference Instrument";
    static constexpr const char* label = "test and demo";
    static constexpr const char* sizeButtonText = "Next size";

    // The program line, "Program 2: Saw", and the others.
    static NSString programText (int program);
    static NSString setlistText (int setlist);
    static NSString hostTimeText (const HostTime& time);
    static NSString volumeText (float gain);

    //==========================================================================
    // What is shown: the instrument's state as the view reads it.
    struct Shown
    {
        bool instrumentGone = false;
        int program = 0, setlist = 0;
        float volume = 1.0f;
        int meterHeight = 0;   // lit pixels of the meter
        std::array<std::uint64_t, 2> notes {};
        NSString hostTime;   // the host's tempo, metre and bar:beat

        bool sounding (int note) const noexcept { return ((notes[(size_t) (note >> 6) & 1] >> (note & 63)) & 1) != 0; }
    };

    Shown read() const;

    // Looks at the instrument and marks for display the parts that changed since it last looked.
    // Called from the main queue while the view is in a window.
    void refresh();
    bool isRefreshing() const noexcept { return refreshing; }
    long refreshCount() const noexcept { return refreshes; }

private:
    void scheduleRefresh();
    void markChanges (const Shown& now);
    void gestureOnVolume (AUParameterAutomationEventType eventType);
    void setVolumeAt (CGFloat x);
    void play (int note);
    void release();
    NSPoint locationOf (NSEvent* event) const { return convertPointFromView (event->locationInWindow(), nullptr); }

    void drawHeader (const Layout& l) const;
    void drawProgram (const Layout& l, const Shown& s) const;
    void drawVolume (const Layout& l, const Shown& s) const;
    void drawMeter (const Layout& l, const Shown& s) const;
    void drawKeyboard (const Layout& l, const Shown& s, NSRect dirtyRect) const;

    std::weak_ptr<ReferenceInstrument> instrument;

    // What the last look saw (what has been marked for display since).
    Shown marked;
    bool hasLooked = false;
    bool refreshing = false;
    long refreshes = 0;

    // Input.
    enum class Drag { none, keys, volume };
    Drag drag = Drag::none;
    int heldNote = -1;
    std::map<unsigned short, int> typedNotes;   // key code -> note
};
}
