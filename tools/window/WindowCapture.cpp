// lyrebend_window_capture: opens the built Lyrebend.vst3's editor in a window on the X server, the
// way a DAW would with JUCE's VST3 hosting, and photographs the screen as the instrument loads:
// the loading screen at 0%, the bar moving on (70% while the instrument allocates), then, in the
// same window, the instrument's own view with its name; then once more in a window opened again.
//
//   lyrebend_window_capture --plugin <Lyrebend.vst3> --artefacts <folder> [--timeout 120]
//
// Writes loading.png, loading-70.png, ready.png and reopened.png into <folder>, checks their
// pixels, and exits 0 when all look right, 1 with the reasons when they do not, 2 when it cannot
// run at all.
#include "../CommandLine.h"
#include <juce_audio_processors/juce_audio_processors.h>

#include <X11/Xlib.h>
#include <cairo.h>
#include <execinfo.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <chrono>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <thread>
#include <vector>

namespace
{
struct Options
{
    juce::String plugin, artefacts;
    double timeoutSeconds = 120.0;
};

constexpr const char* usage =
    "usage: lyrebend_window_capture --plugin <Lyrebend.vst3> --artefacts <folder> [--timeout 120]\n";

constexpr double sampleRate = 48000.0;
constexpr int blockSize = 512;
constexpr int probeNote = 60;

// The loading screen's geometry in an 800x600 editor.
const juce::Rectangle<int> bar { 200, 350, 400, 20 };
constexpr int textTop = 100, textBottom = 130;

// Where the reference instrument's view writes its name: a bold 26-point title at (24, 18) of
// its flipped view, drawn by cairo in the system's sans-serif face, in near-white.
constexpr const char* instrumentName = "Lyrebend Reference Instrument";
constexpr double nameX = 24.0, nameY = 18.0, nameSize = 26.0;
constexpr int nameTop = 18, nameBottom = 54, nameRight = 620;

std::optional<Options> parseOptions (int argc, char* argv[])
{
    Options options;
    const auto values = lyrebend::tools::readKeyValueArguments (argc, argv);
    if (! values)
        return std::nullopt;

    for (const auto& [key, value] : *values)
    {
        if (key == "plugin")          options.plugin = value;
        else if (key == "artefacts")  options.artefacts = value;
        else if (key == "timeout")    options.timeoutSeconds = value.getDoubleValue();
        else return std::nullopt;
    }

    if (options.plugin.isEmpty() || options.artefacts.isEmpty() || ! (options.timeoutSeconds > 0.0))
        return std::nullopt;
    return options;
}

// Grey, neither white nor black: a black window on it is the window, not an empty screen.
constexpr unsigned long backgroundPixel = 0x808080;
bool isBackground (juce::Colour c) { return std::abs (c.getRed() - 0x80) < 8 && std::abs (c.getGreen() - 0x80) < 8 && std::abs (c.getBlue() - 0x80) < 8; }

// The connection stays open for the run: a bare X server resets the screen when its last
// client leaves, and JUCE connects only with its first window.
Display* paintScreenBackground()
{
    auto* display = XOpenDisplay (nullptr);
    if (display == nullptr)
        return nullptr;
    const auto root = DefaultRootWindow (display);
    XSetWindowBackground (display, root, backgroundPixel);
    XClearWindow (display, root);
    XSync (display, False);
    return display;
}

// Without a JUCEApplication nobody installs an X error handler, and Xlib's default one ends the
// process on harmless errors a bare X server (no window manager) reports.
int ignoreXErrors (Display*, XErrorEvent*) { return 0; }

bool isWhite (juce::Colour c) { return c.getRed() > 200 && c.getGreen() > 200 && c.getBlue() > 200; }
bool isBlack (juce::Colour c) { return c.getRed() < 30 && c.getGreen() < 30 && c.getBlue() < 30; }

juce::String describe (juce::Colour c)
{
    return "rgb(" + juce::String (c.getRed()) + "," + juce::String (c.getGreen()) + "," + juce::String (c.getBlue()) + ")";
}

// The columns [first, last] holding any white pixel in the rows [top, bottom) of the area; last
// is -1 when there is none.
std::pair<int, int> whiteColumns (const juce::Image& image, juce::Rectangle<int> area, int top, int bottom)
{
    int first = area.getRight(), last = -1;
    for (int y = area.getY() + top; y < area.getY() + bottom; ++y)
        for (int x = area.getX(); x < area.getRight(); ++x)
            if (isWhite (image.getPixelAt (x, y)))
            {
                first = std::min (first, x - area.getX());
                last = std::max (last, x - area.getX());
            }
    return { first, last };
}

// The loading text as it must read at 0%, drawn alone the same way, for its extent.
std::pair<int, int> expectedTextColumns (int width, int height)
{
    juce::Image image (juce::Image::RGB, width, height, true);
    {
        juce::Graphics g (image);
        g.fillAll (juce::Colours::black);
        g.setColour (juce::Colours::white);
        g.setFont (24.0f);
        g.drawText ("Loading Lyrebend... 0%", juce::Rectangle<int> (0, textTop, width, height - textTop),
                    juce::Justification::centredTop, true);
    }
    return whiteColumns (image, image.getBounds(), textTop, textBottom);
}

// The instrument's name as its view draws it, drawn alone the same way with cairo, for its extent.
std::pair<int, int> expectedNameColumns (int width)
{
    auto* surface = cairo_image_surface_create (CAIRO_FORMAT_RGB24, width, nameBottom + 10);
    auto* cr = cairo_create (surface);
    cairo_set_source_rgb (cr, 0, 0, 0);
    cairo_paint (cr);
    cairo_select_font_face (cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_BOLD);
    cairo_set_font_size (cr, nameSize);
    cairo_font_extents_t extents;
    cairo_font_extents (cr, &extents);
    cairo_set_source_rgb (cr, 0.93, 0.93, 0.95);
    cairo_move_to (cr, nameX, nameY + extents.ascent);
    cairo_show_text (cr, instrumentName);
    cairo_surface_flush (surface);

    juce::Image image (juce::Image::RGB, width, nameBottom + 10, true);
    const auto* data = cairo_image_surface_get_data (surface);
    const auto stride = cairo_image_surface_get_stride (surface);
    for (int y = 0; y < image.getHeight(); ++y)
        for (int x = 0; x < width; ++x)
            image.setPixelAt (x, y, juce::Colour (reinterpret_cast<const juce::uint32*> (data + y * stride)[x] | 0xff000000u));

    cairo_destroy (cr);
    cairo_surface_destroy (surface);
    return whiteColumns (image, image.getBounds().withWidth (nameRight), nameTop, nameBottom);
}

class Capture
{
public:
    Capture (const Options& optionsToUse) : options (optionsToUse) {}

    int run()
    {
        const auto folder = juce::File::getCurrentWorkingDirectory().getChildFile (options.artefacts);
        if (! folder.createDirectory())
            return fatal ("cannot create " + folder.getFullPathName());

        if (! onMessageThread ([&] { return open(); }))
            return 2;

        if (! waitUntil ( [&] { return onMessageThread ([&] { return editor != nullptr && editor->isShowing(); }); }))
            return fatal ("the editor's window never showed");

        juce::Rectangle<int> window;
        onMessageThread ([&] { window = editor->getScreenBounds(); return true; });
        std::cout << "  window       " << window.toString() << "\n";

        // The loading screen: captured once the plug-in has painted into its window.
        const auto loadingFile = folder.getChildFile ("loading.png");
        juce::Image loading;
        waitUntil ( [&]
        {
            loading = captureScreen (loadingFile);
            return loading.isValid() && isWhite (loading.getPixelAt (window.getX() + bar.getX(), window.getY() + bar.getY()));
        });
        if (! loading.isValid())
            return fatal ("could not capture the X server into " + loadingFile.getFullPathName());
        std::cout << "  loading      " << loadingFile.getFullPathName() << "\n";

        // Only a picture of the loading screen when the instrument was still loading after it.
        const bool loadedBeforeCapture = playsProbeNote();
        if (loadedBeforeCapture)
            fail ("the instrument was already playing when the loading screen was captured (set LYREBEND_REFERENCE_LOAD_MS longer)");

        checkLoadingScreen (loading, window);

        // The bar moves on in the open window: 70% (280 of 400 pixels) while the instrument
        // allocates its render resources.
        const auto movingFile = folder.getChildFile ("loading-70.png");
        juce::Image moving;
        const bool moved = waitUntil ( [&]
        {
            moving = captureScreen (movingFile);
            return moving.isValid() && barFill (moving, window) == 280;
        });
        std::cout << "  loading      " << movingFile.getFullPathName() << "\n";
        if (! moved)
            fail ("the open window's bar never showed 70% (it shows " + juce::String (moving.isValid() ? barFill (moving, window) : -1)
                  + " pixels): the loading screen does not follow the progress");

        // The instrument: it plays, and the same window shows its view, with no reopening.
        if (! waitUntil ( [&] { return playsProbeNote(); }))
        {
            fail ("the instrument never played a note within " + juce::String (options.timeoutSeconds) + " s");
        }
        else
        {
            captureInstrumentView ("ready", folder.getChildFile ("ready.png"), window);

            // Closed and opened again: the same instrument view in the new window, nothing stale.
            if (! onMessageThread ([&] { closeEditor(); return showEditor(); }))
                return 2;
            if (! waitUntil ( [&] { return onMessageThread ([&] { return editor != nullptr && editor->isShowing(); }); }))
                return fatal ("the editor's second window never showed");
            onMessageThread ([&] { window = editor->getScreenBounds(); return true; });
            captureInstrumentView ("reopened", folder.getChildFile ("reopened.png"), window);
        }

        onMessageThread ([&] { closeEditor(); return true; });

        for (const auto& failure : failures)
            std::cout << "error: " << failure << "\n";
        std::cout << (failures.empty() ? "  result       loading screen, the bar moving, then the instrument's view, again in a new window\n"
                                       : "  result       FAILED\n");
        return failures.empty() ? 0 : 1;
    }

    // On the message thread, with no message being dispatched (see main).
    void close()
    {
        closeEditor();
        if (plugin != nullptr)
            plugin->releaseResources();
        plugin.reset();
    }

private:
    // On the message thread: the plug-in, prepared, and its editor in a window at (0,0).
    bool open()
    {
        formats.addFormat (new juce::VST3PluginFormat());
        const auto bundle = juce::File::getCurrentWorkingDirectory().getChildFile (options.plugin);

        juce::OwnedArray<juce::PluginDescription> found;
        formats.getFormat (0)->findAllTypesForFile (found, bundle.getFullPathName());
        if (found.isEmpty())
            return fatal ("no VST3 plug-in in " + bundle.getFullPathName()), false;

        juce::String error;
        plugin = formats.createPluginInstance (*found.getFirst(), sampleRate, blockSize, error);
        if (plugin == nullptr)
            return fatal ("cannot instantiate " + found.getFirst()->name + ": " + error), false;

        std::cout << "Lyrebend window capture\n  plug-in      " << found.getFirst()->name << " (" << bundle.getFullPathName() << ")\n";

        plugin->enableAllBuses();
        plugin->setRateAndBufferSizeDetails (sampleRate, blockSize);
        plugin->prepareToPlay (sampleRate, blockSize);
        io.setSize (std::max (2, std::max (plugin->getTotalNumInputChannels(), plugin->getTotalNumOutputChannels())), blockSize);

        return showEditor();
    }

    // The plug-in's editor in a window of its own at the top left of the screen.
    bool showEditor()
    {
        editor.reset (plugin->createEditorIfNeeded());
        if (editor == nullptr)
            return fatal ("the plug-in made no editor"), false;

        std::cout << "  editor       " << editor->getWidth() << "x" << editor->getHeight() << "\n";
        editor->setTopLeftPosition (0, 0);
        editor->addToDesktop (juce::ComponentPeer::windowAppearsOnTaskbar);
        editor->setVisible (true);
        return true;
    }

    void closeEditor()
    {
        if (editor != nullptr)
            plugin->editorBeingDeleted (editor.get());
        editor.reset();
    }

    void checkBackground (const juce::String& which, const juce::Image& image, juce::Rectangle<int> window)
    {
        const juce::Point<int> outside { window.getRight() + 50, window.getBottom() + 50 };
        if (! isBackground (image.getPixelAt (outside.x, outside.y)))
            fail (which + ": the screen outside the window is not the grey background at " + outside.toString()
                  + ": " + describe (image.getPixelAt (outside.x, outside.y)));
    }

    void checkLoadingScreen (const juce::Image& image, juce::Rectangle<int> window)
    {
        const auto at = [&] (int x, int y) { return image.getPixelAt (window.getX() + x, window.getY() + y); };
        checkBackground ("loading", image, window);

        if (! isWhite (at (bar.getX(), bar.getY())))
            fail ("loading: no white bar outline at (200,350): " + describe (at (bar.getX(), bar.getY())));
        if (! isWhite (at (bar.getRight() - 1, bar.getCentreY())))
            fail ("loading: no white bar outline at (599,360): " + describe (at (bar.getRight() - 1, bar.getCentreY())));
        if (! isBlack (at (bar.getCentreX(), bar.getCentreY())))
            fail ("loading: the bar is not black inside at (400,360): " + describe (at (bar.getCentreX(), bar.getCentreY())));

        // Nothing played yet when the editor last painted: 0%, an empty bar.
        for (int x = bar.getX() + 2; x < bar.getRight() - 2; ++x)
            if (isWhite (at (x, bar.getCentreY())))
            {
                fail ("loading: the bar is filled at x " + juce::String (x) + " although the editor shows 0%");
                break;
            }

        const auto text = whiteColumns (image, window, textTop, textBottom);
        if (text.second < 0)
        {
            fail ("loading: no white text in rows 100..130");
        }
        else
        {
            const auto expected = expectedTextColumns (window.getWidth(), window.getHeight());
            std::cout << "  text         columns " << text.first << ".." << text.second << " (\"Loading Lyrebend... 0%\" spans "
                      << expected.first << ".." << expected.second << ")\n";
            if (std::abs (text.first - expected.first) > 4 || std::abs (text.second - expected.second) > 4)
                fail ("loading: the text in rows 100..130 spans columns " + juce::String (text.first) + ".." + juce::String (text.second)
                      + ", not those of \"Loading Lyrebend... 0%\" (" + juce::String (expected.first) + ".." + juce::String (expected.second) + ")");
        }

        if (whiteColumns (image, window, 0, textTop).second >= 0)
            fail ("loading: white above the text");
        if (whiteColumns (image, window, textBottom + 10, bar.getY() - 2).second < 0)
            fail ("loading: no placeholder picture between the text and the bar");
    }

    // The window once the instrument plays: the loading screen gone, the instrument's view with
    // its name in place (the view attaches on the view component's next tick).
    void captureInstrumentView (const juce::String& which, const juce::File& file, juce::Rectangle<int> window)
    {
        juce::Image image;
        const bool shown = waitUntil ( [&]
        {
            image = captureScreen (file);
            return image.isValid() && showsInstrumentName (image, window);
        });
        if (! image.isValid())
        {
            fail ("could not capture the X server into " + file.getFullPathName());
            return;
        }
        std::cout << "  " << which.paddedRight (' ', 12) << " " << file.getFullPathName() << "\n";
        if (! shown)
            fail (which + ": the window does not show the instrument's name where its view writes it");
        checkReadyScreen (which, image, window);
    }

    bool showsInstrumentName (const juce::Image& image, juce::Rectangle<int> window) const
    {
        const auto name = whiteColumns (image, window.withWidth (nameRight), nameTop, nameBottom);
        return name.second >= 0 && std::abs (name.first - expectedName.first) <= 4 && std::abs (name.second - expectedName.second) <= 4;
    }

    void checkReadyScreen (const juce::String& which, const juce::Image& image, juce::Rectangle<int> window)
    {
        const auto at = [&] (int x, int y) { return image.getPixelAt (window.getX() + x, window.getY() + y); };
        checkBackground (which, image, window);

        // The loading screen has gone: no bar outline where it was.
        const std::pair<int, int> places[] = { { bar.getX(), bar.getY() }, { bar.getRight() - 1, bar.getCentreY() } };
        for (const auto& [x, y] : places)
            if (isWhite (at (x, y)))
                fail (which + ": the loading bar's outline is still there at (" + juce::String (x) + "," + juce::String (y) + ")");

        // The instrument's view shows: the window is not black all over, and its name is there.
        if (blackAllOver (image, window))
            fail (which + ": the window is black all over: no instrument view");

        const auto name = whiteColumns (image, window.withWidth (nameRight), nameTop, nameBottom);
        std::cout << "  name         columns " << name.first << ".." << name.second << " (\"" << instrumentName << "\" spans "
                  << expectedName.first << ".." << expectedName.second << ")\n";
    }

    // How many pixels of the bar are filled, along its middle row inside the outline.
    static int barFill (const juce::Image& image, juce::Rectangle<int> window)
    {
        int filled = 2;   // the outline's own width
        for (int x = bar.getX() + 2; x < bar.getRight() - 2; ++x)
            if (isWhite (image.getPixelAt (window.getX() + x, window.getY() + bar.getCentreY())))
                filled = x - bar.getX() + 1;
        return filled;
    }

    static bool blackAllOver (const juce::Image& image, juce::Rectangle<int> window)
    {
        for (int y = 0; y < window.getHeight(); y += 3)
            for (int x = 0; x < window.getWidth(); x += 3)
                if (! isBlack (image.getPixelAt (window.getX() + x, window.getY() + y)))
                    return false;
        return true;
    }

    // A block with a note in it, off the message thread as a host's audio thread would; true when
    // sound comes back. Every note gets its note off so the voices do not pile up.
    bool playsProbeNote()
    {
        juce::MidiBuffer midi;
        midi.addEvent (juce::MidiMessage::noteOn (1, probeNote, (juce::uint8) 100), 0);
        io.clear();
        plugin->processBlock (io, midi);
        const bool sounded = io.getMagnitude (0, io.getNumSamples()) > 0.0f;

        juce::MidiBuffer off;
        off.addEvent (juce::MidiMessage::noteOff (1, probeNote), 0);
        io.clear();
        plugin->processBlock (io, off);
        return sounded;
    }

    // What the X server shows, from the root window.
    static juce::Image captureScreen (const juce::File& file)
    {
        file.deleteFile();
        juce::ChildProcess import;
        if (! import.start (juce::StringArray { "import", "-window", "root", file.getFullPathName() })
            || ! import.waitForProcessToFinish (30000) || import.getExitCode() != 0)
            return {};
        return juce::ImageFileFormat::loadFrom (file);
    }

    // Each wait gets the whole time-out of its own.
    bool waitUntil (const std::function<bool()>& condition) const
    {
        const auto deadline = std::chrono::steady_clock::now()
                            + std::chrono::duration_cast<std::chrono::steady_clock::duration> (std::chrono::duration<double> (options.timeoutSeconds));
        while (! condition())
        {
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
            std::this_thread::sleep_for (std::chrono::milliseconds (50));
        }
        return true;
    }

    static bool onMessageThread (const std::function<bool()>& function)
    {
        bool result = false;
        auto call = [&] { result = function(); };
        juce::MessageManager::getInstance()->callFunctionOnMessageThread ([] (void* f) -> void*
        {
            (*static_cast<decltype (call)*> (f))();
            return nullptr;
        }, &call);
        return result;
    }

    int fatal (const juce::String& message)
    {
        std::cerr << "error: " << message << "\n";
        onMessageThread ([&] { closeEditor(); return true; });
        return 2;
    }

    void fail (const juce::String& message) { failures.push_back (message); }

    const Options& options;
    const std::pair<int, int> expectedName = expectedNameColumns (800);
    juce::AudioPluginFormatManager formats;
    std::unique_ptr<juce::AudioPluginInstance> plugin;
    std::unique_ptr<juce::AudioProcessorEditor> editor;
    juce::AudioBuffer<float> io;
    std::vector<juce::String> failures;
};
}

namespace
{
// It runs unattended under ctest: a crash says where, on standard error, before the process dies.
// Offsets into a shared library (Lyrebend.so(+0x...)) resolve with addr2line.
void reportFatalSignal (int signal)
{
    static const char header[] = "lyrebend_window_capture: fatal signal, backtrace:\n";
    [[maybe_unused]] const auto written = ::write (STDERR_FILENO, header, sizeof (header) - 1);
    void* frames[64];
    ::backtrace_symbols_fd (frames, ::backtrace (frames, 64), STDERR_FILENO);
    std::signal (signal, SIG_DFL);
    std::raise (signal);
}

void reportFatalSignals()
{
    void* warmUp[1];
    ::backtrace (warmUp, 1);   // loads the unwinder now, not inside the handler
    for (const int signal : { SIGSEGV, SIGBUS, SIGILL, SIGFPE })
        std::signal (signal, reportFatalSignal);
}
}

int main (int argc, char* argv[])
{
    reportFatalSignals();
    std::cout << std::unitbuf;   // every line out before anything can go wrong

    const auto options = parseOptions (argc, argv);
    if (! options)
    {
        std::cerr << usage;
        return 2;
    }

    if (juce::SystemStats::getEnvironmentVariable ("DISPLAY", {}).isEmpty())
    {
        std::cerr << "error: needs an X server (DISPLAY is not set; run it under xvfb-run)\n";
        return 2;
    }

    // The main thread is the message thread; the steps run on a thread of their own and call
    // into it, so the windows and the plug-in's run loop keep going while they wait.
    juce::ScopedJuceInitialiser_GUI juce;
    XSetErrorHandler (ignoreXErrors);

    auto* background = paintScreenBackground();
    if (background == nullptr)
    {
        std::cerr << "error: cannot open the X display " << juce::SystemStats::getEnvironmentVariable ("DISPLAY", {}) << "\n";
        return 2;
    }

    std::atomic<int> result { 2 };
    Capture capture (*options);
    std::thread steps ([&]
    {
        result = capture.run();
        juce::MessageManager::getInstance()->stopDispatchLoop();
    });

    juce::MessageManager::getInstance()->runDispatchLoop();
    steps.join();

    // The plug-in goes on this (the message) thread once the loop has stopped, not from inside a
    // message: JUCE 8's VST3 hosting dispatches every ready descriptor of one poll in turn, from
    // copies of their callbacks, so a plug-in destroyed by the first could still be called by a
    // later one of the same round, through its run loop, already freed (seen as a rare crash).
    capture.close();
    XCloseDisplay (background);
    return result;
}
