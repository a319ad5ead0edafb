// The reference instrument's load waits while the gate's file is missing: a test holds a load
// where it wants it, and lets it go. The file lives in a folder of this process's own; the built
// instrument's folder is the component path when the test runs by hand.
#pragma once

#include "ReferenceInstrument.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>

namespace lyrebend::vst3
{
class InstrumentLoadGate : public ::testing::Environment
{
public:
    InstrumentLoadGate (std::string folderPrefix, bool openAtStart, std::string componentsFolder)
        : prefix (std::move (folderPrefix)), startsOpen (openAtStart), components (std::move (componentsFolder)) {}

    void SetUp() override
    {
        std::string folder = "/tmp/" + prefix + "-XXXXXX";
        ASSERT_NE (::mkdtemp (folder.data()), nullptr);
        path() = folder + "/open";
        if (startsOpen)
            open();
        ::setenv (lyrebend::reference::loadGateVariable, path().c_str(), 1);
        ::setenv (lyrebend::reference::loadTimeVariable, "0", 1);
        ::setenv ("AUDIO_COMPONENT_PATH", components.c_str(), 0);
    }

    // A load still held must be able to finish before the instances go.
    void TearDown() override
    {
        open();
        std::remove (path().c_str());
        ::rmdir (path().substr (0, path().rfind ('/')).c_str());
    }

    static std::string& path()
    {
        static std::string gatePath;
        return gatePath;
    }

    static void close() { std::remove (path().c_str()); }
    static void open() { std::ofstream (path()) << "open\n"; }

private:
    std::string prefix;
    bool startsOpen;
    std::string components;
};
}
