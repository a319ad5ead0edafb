#include "ReferenceView.h"
#include "ReferenceInstrument.h"

#include "Dispatch.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>

namespace lyrebend::reference
{
namespace
{
using namespace view;

std::shared_ptr<NSColor> rgb (CGFloat r, CGFloat g, CGFloat b) { return NSColor::colorWithRed (r, g, b, 1.0); }

// Made once: drawing asks for them every frame.
struct Palette
{
    std::shared_ptr<NSColor> background = rgb (0.11, 0.115, 0.14);
    std::shared_ptr<NSColor> panel = rgb (0.16, 0.17, 0.21);
    std::shared_ptr<NSColor> text = rgb (0.93, 0.93, 0.95);
    std::shared_ptr<NSColor> dimText = rgb (0.62, 0.64, 0.70);
    std::shared_ptr<NSColor> label = rgb (0.96, 0.62, 0.20);
    std::shared_ptr<NSColor> accent = rgb (0.31, 0.70, 1.00);
    std::shared_ptr<NSColor> track = rgb (0.08, 0.085, 0.10);
    std::shared_ptr<NSColor> whiteKey = rgb (0.96, 0.96, 0.94);
    std::shared_ptr<NSColor> blackKey = rgb (0.08, 0.08, 0.09);
    std::shared_ptr<NSColor> litWhiteKey = rgb (0.31, 0.70, 1.00);
    std::shared_ptr<NSColor> litBlackKey = rgb (0.16, 0.52, 0.85);
    std::shared_ptr<NSColor> keyEdge = rgb (0.35, 0.35, 0.38);
    std::shared_ptr<NSColor> meterLow = rgb (0.30, 0.85, 0.40);
    std::shared_ptr<NSColor> meterHigh = rgb (0.98, 0.80, 0.20);
    std::shared_ptr<NSColor> meterClip = rgb (0.95, 0.25, 0.20);

    std::shared_ptr<NSFont> titleFont = NSFont::boldSystemFontOfSize (ReferenceView::titleFontSize);
    std::shared_ptr<NSFont> textFont = NSFont::systemFontOfSize (ReferenceView::textFontSize);
    std::shared_ptr<NSFont> labelFont = NSFont::boldSystemFontOfSize (ReferenceView::labelFontSize);

    static const Palette& get()
    {
        static const Palette palette;
        return palette;
    }
};

NSStringAttributes attributes (const std::shared_ptr<NSFont>& font, const std::shared_ptr<NSColor>& colour)
{
    return { { NSFontAttributeName, font }, { NSForegroundColorAttributeName, colour } };
}

bool intersects (NSRect a, NSRect b) { return ! NSIsEmptyRect (NSIntersectionRect (a, b)); }

// Typing keys, one octave from middle C, laid out like a piano on a QWERTY keyboard.
int noteForTypedCharacter (char c)
{
    static constexpr char keys[] = "awsedftgyhujk";
    const auto* at = std::char_traits<char>::find (keys, sizeof (keys) - 1, (char) std::tolower ((unsigned char) c));
    return at != nullptr ? 60 + int (at - keys) : -1;
}

float waveformSample (Waveform waveform, double phase)
{
    switch (waveform)
    {
        case Waveform::sine:     return float (std::sin (2.0 * M_PI * phase));
        case Waveform::triangle: return float (1.0 - 4.0 * std::abs (phase - 0.5));
        case Waveform::saw:      return float (2.0 * phase - 1.0);
        case Waveform::square:   return phase < 0.5 ? 1.0f : -1.0f;
    }
    return 0.0f;
}
}

//==============================================================================
NSString ReferenceView::programText (int program)
{
    return "Program " + std::to_string (program) + ": " + ReferenceInstrument::programName (program);
}

NSString ReferenceView::hostTimeText (const HostTime& t)
{
    if (! t.known)
        return "No tempo from the host";

    // Bars and beats counted from 1, beats in the metre's unit.
    const double bar = t.numerator * 4.0 / double (std::max (1L, t.denominator));
    const double beatUnit = 4.0 / double (std::max (1L, t.denominator));
    const long barNumber = bar > 0.0 ? long (std::floor (t.downbeat / bar + 1.0e-6)) + 1 : 1;
    const long beatInBar = long (std::floor ((t.beat - t.downbeat) / beatUnit + 1.0e-6)) + 1;

    char text[96];
    std::snprintf (text, sizeof (text), "%.1f BPM  %g/%ld  %ld:%ld", t.tempo, t.numerator, t.denominator, barNumber, beatInBar);
    return text;
}

NSString ReferenceView::setlistText (int setlist)
{
    return "Setlist " + std::to_string (setlist);
}

NSString ReferenceView::volumeText (float gain)
{
    if (! (gain > 0.0f))
        return "Volume: off";

    char text[64];
    std::snprintf (text, sizeof (text), "Volume %.2f (%+.1f dB)", double (gain), 20.0 * std::log10 (double (gain)));
    return text;
}

//==============================================================================
ReferenceView::ReferenceView (NSRect frame, std::weak_ptr<ReferenceInstrument> instrumentToShow)
    : NSView (frame), instrument (std::move (instrumentToShow))
{
}

ReferenceView::~ReferenceView() = default;

ReferenceView::Shown ReferenceView::read() const
{
    Shown s;
    auto unit = instrument.lock();

    if (unit == nullptr || unit->parameterTree() == nullptr)
    {
        s.instrumentGone = true;
        return s;
    }

    auto value = [&unit] (AUParameterAddress address)
    {
        auto* parameter = unit->parameterTree()->parameterWithAddress (address);
        return parameter != nullptr ? parameter->value() : 0.0f;
    };

    s.program = int (std::clamp (value (programAddress), 0.0f, 127.0f));
    s.setlist = int (std::clamp (value (setlistAddress), 0.0f, 127.0f));
    s.volume = value (volumeAddress);
    s.notes = unit->soundingNotes();
    s.hostTime = hostTimeText (unit->hostTime());

    const auto meterInside = std::max (0.0, layout().meter.size.height - 4);
    s.meterHeight = int (std::lround (meterFractionForLevel (unit->outputLevel()) * meterInside));
    return s;
}

void ReferenceView::refresh()
{
    markChanges (read());
}

void ReferenceView::markChanges (const Shown& now)
{
    if (! hasLooked || now.instrumentGone != marked.instrumentGone)
    {
        setNeedsDisplay (true);
    }
    else
    {
        const Layout l = layout();

        if (now.program != marked.program || now.setlist != marked.setlist)
            setNeedsDisplayInRect (l.programPanel);
        if (now.volume != marked.volume || now.hostTime != marked.hostTime)
            setNeedsDisplayInRect (l.volumePanel);
        if (now.meterHeight != marked.meterHeight)
            setNeedsDisplayInRect (l.meter);

        for (int note = lowestNote; note <= highestNote; ++note)
            if (now.sounding (note) != marked.sounding (note))
                setNeedsDisplayInRect (l.keyRect (note));
    }

    marked = now;
    hasLooked = true;
}

void ReferenceView::viewDidMoveToWindow()
{
    if (window() == nullptr || refreshing)
        return;

    refreshing = true;
    scheduleRefresh();
}

void ReferenceView::scheduleRefresh()
{
    const auto interval = std::int64_t (1.0e9 / refreshesPerSecond);

    dispatch_after (dispatch_time (DISPATCH_TIME_NOW, interval), dispatch_get_main_queue(), [weakSelf = weak_from_this()]
    {
        auto self = std::static_pointer_cast<ReferenceView> (weakSelf.lock());
        if (self == nullptr)
            return;

        if (self->window() == nullptr)
        {
            self->refreshing = false;   // out of sight: nothing to look at until it is back
            return;
        }

        ++self->refreshes;
        self->refresh();
        self->scheduleRefresh();
    });
}

//==============================================================================
void ReferenceView::drawRect (NSRect dirtyRect)
{
    const auto& p = Palette::get();
    const Layout l = layout();
    const Shown s = read();

    p.background->setFill();
    NSRectFill (dirtyRect);

    if (intersects (dirtyRect, NSUnionRect (l.title, NSUnionRect (l.sizeButton, l.label))))
        drawHeader (l);

    if (s.instrumentGone)
    {
        drawAtPoint ("The instrument has gone.", NSMakePoint (margin, 80), attributes (p.textFont, p.dimText));
        return;
    }

    if (intersects (dirtyRect, l.programPanel)) drawProgram (l, s);
    if (intersects (dirtyRect, l.volumePanel))  drawVolume (l, s);
    if (intersects (dirtyRect, l.meter))        drawMeter (l, s);
    if (intersects (dirtyRect, l.keyboard))     drawKeyboard (l, s, dirtyRect);
}

void ReferenceView::drawHeader (const Layout& l) const
{
    const auto& p = Palette::get();
    drawAtPoint (title, l.title.origin, attributes (p.titleFont, p.text));

    // A text in a rounded outline of its colour, centred.
    auto drawPill = [&] (NSRect box, const auto& colour, const auto& text)
    {
        auto pill = NSBezierPath::bezierPathWithRoundedRect (NSInsetRect (box, 0.5, 0.5), 12, 12);
        pill->setLineWidth (1.5);
        colour->setStroke();
        pill->stroke();

        const auto textAttributes = attributes (p.labelFont, colour);
        const auto size = sizeWithAttributes (text, textAttributes);
        drawAtPoint (text, NSMakePoint (CGRectGetMidX (box) - size.width / 2, CGRectGetMidY (box) - size.height / 2), textAttributes);
    };

    // The label, so nobody takes this for the real instrument; the size button, in the accent colour.
    drawPill (l.label, p.label, label);
    drawPill (l.sizeButton, p.accent, sizeButtonText);
}

void ReferenceView::drawProgram (const Layout& l, const Shown& s) const
{
    const auto& p = Palette::get();
    p.panel->setFill();
    NSBezierPath::bezierPathWithRoundedRect (l.programPanel, 8, 8)->fill();

    drawAtPoint (programText (s.program), l.programText.origin, attributes (p.textFont, p.text));
    drawAtPoint (setlistText (s.setlist), l.setlistText.origin, attributes (p.textFont, p.dimText));

    // Two cycles of the waveform the program picks.
    const auto& r = l.waveform;
    if (NSIsEmptyRect (r))
        return;

    p.track->setFill();
    NSRectFill (r);

    const auto waveform = ReferenceInstrument::waveformForProgram (AUValue (s.program));
    const auto middle = CGRectGetMidY (r), amplitude = r.size.height * 0.4;
    auto path = NSBezierPath::bezierPath();
    constexpr int points = 200;

    for (int i = 0; i <= points; ++i)
    {
        const double t = double (i) / points;
        const auto y = middle - amplitude * waveformSample (waveform, std::fmod (2.0 * t, 1.0));
        const NSPoint point = NSMakePoint (r.origin.x + t * r.size.width, y);
        if (i == 0)
            path->moveToPoint (point);
        else
            path->lineToPoint (point);
    }

    path->setLineWidth (2.0);
    p.accent->setStroke();
    path->stroke();
}

void ReferenceView::drawVolume (const Layout& l, const Shown& s) const
{
    const auto& p = Palette::get();
    p.panel->setFill();
    NSBezierPath::bezierPathWithRoundedRect (l.volumePanel, 8, 8)->fill();

    drawAtPoint (volumeText (s.volume), l.volumeText.origin, attributes (p.textFont, p.text));
    drawAtPoint (s.hostTime, l.hostTimeText.origin, attributes (p.textFont, p.dimText));

    const auto& track = l.volumeTrack;
    p.track->setFill();
    NSBezierPath::bezierPathWithRoundedRect (track, 6, 6)->fill();

    const auto position = sliderPositionForGain (s.volume);
    auto filled = track;
    filled.size.width = track.size.width * position;
    p.accent->setFill();
    if (filled.size.width > 0)
        NSBezierPath::bezierPathWithRoundedRect (filled, 6, 6)->fill();

    const auto knobX = track.origin.x + track.size.width * position;
    p.text->setFill();
    NSBezierPath::bezierPathWithOvalInRect (NSMakeRect (knobX - 10, CGRectGetMidY (track) - 10, 20, 20))->fill();
}

void ReferenceView::drawMeter (const Layout& l, const Shown& s) const
{
    const auto& p = Palette::get();
    p.track->setFill();
    NSRectFill (l.meter);

    if (s.meterHeight <= 0)
        return;

    const auto inside = NSInsetRect (l.meter, 2, 2);
    const auto fraction = inside.size.height > 0 ? s.meterHeight / inside.size.height : 0.0;
    const auto& colour = fraction > 59.0 / 60.0 ? p.meterClip : fraction > 0.9 ? p.meterHigh : p.meterLow;
    colour->setFill();
    NSRectFill (NSMakeRect (inside.origin.x, inside.origin.y + inside.size.height - s.meterHeight, inside.size.width, s.meterHeight));
}

void ReferenceView::drawKeyboard (const Layout& l, const Shown& s, NSRect dirtyRect) const
{
    const auto& p = Palette::get();

    for (int pass = 0; pass < 2; ++pass)   // white keys, then the black ones over them
    {
        for (int note = lowestNote; note <= highestNote; ++note)
        {
            if (isBlackKey (note) != (pass == 1))
                continue;

            const auto key = l.keyRect (note);
            if (! intersects (dirtyRect, key))
                continue;

            const bool lit = s.sounding (note);
            (pass == 0 ? (lit ? p.litWhiteKey : p.whiteKey) : (lit ? p.litBlackKey : p.blackKey))->setFill();
            NSRectFill (key);
            p.keyEdge->setFill();
            NSFrameRect (key);
        }
    }
}

//==============================================================================
void ReferenceView::play (int note)
{
    if (note < 0)
        return;

    if (auto unit = instrument.lock(); unit != nullptr && unit->playNoteFromView (note, clickVelocity))
        heldNote = note;
}

void ReferenceView::release()
{
    if (heldNote < 0)
        return;

    if (auto unit = instrument.lock())
        unit->releaseNoteFromView (heldNote);
    heldNote = -1;
}

void ReferenceView::setVolumeAt (CGFloat x)
{
    const auto& track = layout().volumeTrack;
    if (track.size.width <= 0)
        return;

    const auto position = std::clamp ((x - track.origin.x) / track.size.width, 0.0, 1.0);
    auto unit = instrument.lock();
    if (unit == nullptr)
        return;

    if (auto* volume = unit->parameterTree()->parameterWithAddress (volumeAddress))
        volume->setValue (gainForSliderPosition (position));
    refresh();
}

void ReferenceView::mouseDown (NSEvent* event)
{
    const auto point = locationOf (event);
    const Layout l = layout();

    if (NSPointInRect (point, l.sizeButton))
    {
        if (auto unit = instrument.lock())
            unit->stepPreferredViewSize();
        return;
    }

    if (NSPointInRect (point, l.keyboard))
    {
        drag = Drag::keys;
        play (l.noteAt (point));
        return;
    }

    if (NSPointInRect (point, l.volumePanel))
    {
        // The host records the drag as one gesture: touched now, released on mouse up.
        drag = Drag::volume;
        gestureOnVolume (AUParameterAutomationEventTypeTouch);
        setVolumeAt (point.x);
        return;
    }

    if (NSPointInRect (point, l.programPanel))
    {
        auto unit = instrument.lock();
        if (unit == nullptr)
            return;
        if (auto* program = unit->parameterTree()->parameterWithAddress (programAddress))
            program->setValue (AUValue ((int (program->value()) + 1) % 128));
        refresh();
    }
}

void ReferenceView::mouseDragged (NSEvent* event)
{
    const auto point = locationOf (event);

    if (drag == Drag::volume)
    {
        setVolumeAt (point.x);
        return;
    }

    if (drag != Drag::keys)
        return;

    const int note = layout().noteAt (point);
    if (note == heldNote)
        return;

    release();   // a glissando: one key at a time
    play (note);
}

void ReferenceView::mouseUp (NSEvent*)
{
    release();
    if (drag == Drag::volume)
        gestureOnVolume (AUParameterAutomationEventTypeRelease);
    drag = Drag::none;
}

void ReferenceView::gestureOnVolume (AUParameterAutomationEventType eventType)
{
    auto unit = instrument.lock();
    if (unit == nullptr)
        return;

    if (auto* volume = unit->parameterTree()->parameterWithAddress (volumeAddress))
        volume->setValue (volume->value(), nullptr, 0, eventType);
}

void ReferenceView::scrollWheel (NSEvent* event)
{
    auto unit = instrument.lock();
    auto* volume = unit != nullptr ? unit->parameterTree()->parameterWithAddress (volumeAddress) : nullptr;
    if (volume == nullptr)
        return;

    const auto step = event->hasPreciseScrollingDeltas() ? 0.002 : 0.02;
    const auto position = sliderPositionForGain (volume->value()) + event->scrollingDeltaY() * step;
    volume->setValue (gainForSliderPosition (std::clamp (position, 0.0, 1.0)));
    refresh();
}

void ReferenceView::keyDown (NSEvent* event)
{
    const auto& typed = event->charactersIgnoringModifiers();
    const int note = typed.size() == 1 ? noteForTypedCharacter (typed[0]) : -1;

    if (note < 0)
    {
        NSView::keyDown (event);
        return;
    }

    if (event->isARepeat() || typedNotes.count (event->keyCode()) != 0)
        return;

    auto unit = instrument.lock();
    if (unit != nullptr && unit->playNoteFromView (note, clickVelocity))
        typedNotes[event->keyCode()] = note;
}

void ReferenceView::keyUp (NSEvent* event)
{
    auto it = typedNotes.find (event->keyCode());

    if (it == typedNotes.end())
    {
        NSView::keyUp (event);
        return;
    }

    if (auto unit = instrument.lock())
        unit->releaseNoteFromView (it->second);
    typedNotes.erase (it);
}
}
