#include "Foundation.h"

#include <juce_events/juce_events.h>

// The platform's main thread is JUCE's message thread.
bool NSThread::isMainThread()
{
    return juce::MessageManager::existsAndIsCurrentThread();
}
