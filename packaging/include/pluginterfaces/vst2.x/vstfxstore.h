// The VST2 bank layout that JUCE's VST3 wrapper writes in front of the processor's state when
// the build may replace a VST2 version. Only the public chunk-bank fields it touches are
// declared; JUCE includes this file inside its own namespace, so it stays include-free.
#pragma once

struct fxBank
{
    int chunkMagic;      // 'CcnK'
    int byteSize;        // size of this bank, excluding chunkMagic and byteSize
    int fxMagic;         // 'FBCh' for an opaque chunk
    int version;
    int fxID;            // the plug-in's unique ID
    int fxVersion;
    int numPrograms;
    char future[128];

    union
    {
        struct
        {
            int size;     // size of the opaque chunk that follows
            char chunk[8];
        } data;
    } content;
};
