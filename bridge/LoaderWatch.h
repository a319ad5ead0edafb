// The watch: one thread per process ("Lyrebend watch") that looks after every loader a few times
// a second, off the audio thread. It reports what the audio thread could only flag (a failed
// render, an export that began before the instrument was ready) and loads an instrument again
// that failed several renders in a row or whose instance was invalidated, so that hosts which
// never prepare again mid-session still get their instrument back.
#pragma once

#include <memory>

class LyrebendAULoader;

namespace lyrebend
{
class LoaderWatch
{
public:
    // Control threads. The watch holds loaders weakly; the thread runs while any is registered.
    static void add (const std::shared_ptr<LyrebendAULoader>& loader);
    static void remove (const LyrebendAULoader* loader);

    // Look now rather than at the next tick. Any thread but the audio thread.
    static void poke();

    static constexpr int periodMs = 100;
};
}
