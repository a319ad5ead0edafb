// Not JUCE. The Apple tests build the product's diagnostics/Threads.cpp without JUCE (the backend
// and the bridge need none): this is the one thing that file takes from JUCE's core, naming the
// calling thread, over the system's own call.
#pragma once

#include <pthread.h>

#include <string>

namespace juce
{
class String
{
public:
    String (const char* utf8) : text (utf8 != nullptr ? utf8 : "") {}

    // Bytes, not characters: the product's thread names are ASCII.
    String substring (int start, int end) const
    {
        const auto size = static_cast<int> (text.size());
        start = start < 0 ? 0 : start > size ? size : start;
        end = end < start ? start : end > size ? size : end;
        return String (text.substr ((size_t) start, (size_t) (end - start)).c_str());
    }

    const char* toRawUTF8() const noexcept { return text.c_str(); }

private:
    std::string text;
};

struct Thread
{
    static void setCurrentThreadName (const String& name)
    {
#if defined (__APPLE__)
        pthread_setname_np (name.toRawUTF8());
#else
        pthread_setname_np (pthread_self(), name.toRawUTF8());
#endif
    }
};
}
