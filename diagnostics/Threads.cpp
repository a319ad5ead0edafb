#include "Threads.h"
#include "Log.h"

#include "platform/Basics.h"

#include <cassert>
#include <mutex>
#include <string>

namespace lyrebend::threads
{
namespace
{
thread_local const char* threadName = nullptr;
thread_local bool audioThread = false;

std::mutex handlerLock;
ViolationHandler handler;
}

void setCurrentThreadName (const char* name)
{
    threadName = name;

    if (name == nullptr)
        return;

    // What debuggers and sanitizer reports show.
    platform::nameCurrentThread (name);
}

const char* currentThreadName() noexcept
{
    if (threadName != nullptr)
        return threadName;
    return audioThread ? "audio" : "unnamed";
}

ScopedAudioThread::ScopedAudioThread() noexcept : wasAudioThread (audioThread)
{
    audioThread = true;
}

ScopedAudioThread::~ScopedAudioThread()
{
    audioThread = wasAudioThread;
}

bool isAudioThread() noexcept
{
    return audioThread;
}

void setViolationHandler (ViolationHandler newHandler)
{
    std::lock_guard<std::mutex> guard (handlerLock);
    handler = std::move (newHandler);
}

void ruleBroken (const char* rule, const char* where)
{
    {
        std::lock_guard<std::mutex> guard (handlerLock);
        if (handler)
        {
            handler (rule, where);
            return;
        }
    }

    LYREBEND_LOG_LINE_ABOUT (log::Level::error, log::Event::threadRule, log::subjectOf (where),
                             std::string ("thread rule broken: ") + where + " runs " + rule + ", called on thread \""
                                 + currentThreadName() + "\"");
    assert (false && "thread rule broken");
}
}
