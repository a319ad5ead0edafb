// What the Apple tests share: verdicts and labels in their output, waits that keep the main run
// loop (and the main queue with it) running, and a host's output buffers. One program runs them:
// the backend's tests, or with --bridge the bridge's (each in a process of its own).
#pragma once

#import <Foundation/Foundation.h>

#include "platform/AudioTypes.h"

#include <cstdio>
#include <functional>
#include <vector>

namespace lyrebend_apple_tests
{
inline int failures = 0;

inline void check (bool condition, const char* what)
{
    std::printf ("%s  %s\n", condition ? "ok  " : "FAIL", what);
    failures += condition ? 0 : 1;
}

inline void testCase (const char* name)
{
    std::printf ("-- %s\n", name);
}

// Runs the main run loop (the main queue with it) until the condition holds or the time is up.
inline bool waitFor (const std::function<bool()>& condition, double seconds = 5.0)
{
    NSDate* deadline = [NSDate dateWithTimeIntervalSinceNow: seconds];
    while (! condition())
    {
        if ([deadline timeIntervalSinceNow] <= 0)
            return false;
        @autoreleasepool
        {
            [[NSRunLoop mainRunLoop] runUntilDate: [NSDate dateWithTimeIntervalSinceNow: 0.005]];
        }
    }
    return true;
}

// Runs the main run loop for that long, whatever happens.
inline void runFor (double seconds)
{
    waitFor ([] { return false; }, seconds);
}

// Two channels of float, as a host hands them over; filled with -1 until something is written.
struct OutputList
{
    explicit OutputList (UInt32 frameCount)
        : frames (frameCount), left (frameCount, -1.0f), right (frameCount, -1.0f),
          storage (apple::audioBufferListSize (2))
    {
        list = reinterpret_cast<AudioBufferList*> (storage.data());
        list->mNumberBuffers = 2;
        refill();
    }

    // Whole again, every sample -1.
    void refill()
    {
        left.assign (frames, -1.0f);
        right.assign (frames, -1.0f);
        list->mBuffers[0] = { 1, UInt32 (frames * sizeof (float)), left.data() };
        list->mBuffers[1] = { 1, UInt32 (frames * sizeof (float)), right.data() };
    }

    // Every sample of a channel is that value.
    bool holds (const std::vector<float>& channel, float value) const
    {
        for (float sample : channel)
            if (sample != value)
                return false;
        return ! channel.empty();
    }

    UInt32 frames;
    std::vector<float> left, right;
    std::vector<unsigned char> storage;
    AudioBufferList* list = nullptr;
};

// The bridge over the backend (AppleBridgeTests.mm): the result main returns.
int runBridgeTests();
}
