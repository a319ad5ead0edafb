// Who runs where, checked. Every entry that the architecture document gives to a thread says so
// with one of the macros below; a call from the wrong thread is reported (a log line, and an
// assertion in debug builds), or handed to a test's handler. The checks cost a thread-local read.
//
// Threads we start get names, so debuggers and sanitizer reports say which is which.
#pragma once

#include <functional>

namespace lyrebend::threads
{
// Names the calling thread (the system's name is cut to 15 characters).
void setCurrentThreadName (const char* name);
// The name given with setCurrentThreadName, "audio" on a marked audio thread, else "unnamed".
const char* currentThreadName() noexcept;

// Marks the calling thread as the audio thread for the scope (the processor's and the bridge's
// block paths). Nests.
class ScopedAudioThread
{
public:
    ScopedAudioThread() noexcept;
    ~ScopedAudioThread();

    ScopedAudioThread (const ScopedAudioThread&) = delete;
    ScopedAudioThread& operator= (const ScopedAudioThread&) = delete;

private:
    bool wasAudioThread;
};

bool isAudioThread() noexcept;

// A broken rule: the handler gets it when one is set; otherwise it is logged (and asserted in
// debug builds).
using ViolationHandler = std::function<void (const char* rule, const char* where)>;
void setViolationHandler (ViolationHandler handler);
void ruleBroken (const char* rule, const char* where);
}

#define LYREBEND_EXPECT_NOT_AUDIO_THREAD(where) \
    do { \
        if (::lyrebend::threads::isAudioThread()) \
            ::lyrebend::threads::ruleBroken ("never on the audio thread", (where)); \
    } while (false)

// Needs the seam's MainThread.h where it is used.
#define LYREBEND_EXPECT_MAIN_THREAD(where) \
    do { \
        if (! ::platform::MainThread::isCurrent()) \
            ::lyrebend::threads::ruleBroken ("on the main thread only", (where)); \
    } while (false)
