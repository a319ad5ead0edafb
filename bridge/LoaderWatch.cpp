#include "LoaderWatch.h"
#include "ClientThread.h"
#include "LyrebendAULoader.h"

#include <chrono>

namespace lyrebend
{
namespace
{
ClientThread<LyrebendAULoader>& watch()
{
    static ClientThread<LyrebendAULoader> thread ("Lyrebend watch", std::chrono::milliseconds (LoaderWatch::periodMs),
                                                  [] (LyrebendAULoader& loader) { loader.serviceDeferredWork(); });
    return thread;
}
}

void LoaderWatch::add (const std::shared_ptr<LyrebendAULoader>& loader)   { watch().add (loader); }
void LoaderWatch::remove (const LyrebendAULoader* loader)                   { watch().remove (loader); }
void LoaderWatch::poke()                                                    { watch().poke(); }
}
