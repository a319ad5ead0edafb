// The two buffer lists every block passes through: allocated at prepare, never on the audio thread.
#include "AUBridgeImpl.h"

#include <algorithm>
#include <cstdlib>

apple::AudioBufferList* AUBridgeImpl::allocateBufferList (int numChannels, int numFrames, std::vector<float*>& samples)
{
    const auto channels = static_cast<apple::UInt32> (std::max (0, numChannels));
    const auto frames = static_cast<std::size_t> (std::max (0, numFrames));

    auto* list = static_cast<apple::AudioBufferList*> (std::calloc (1, apple::audioBufferListSize (channels)));
    if (list == nullptr)
        return nullptr;

    list->mNumberBuffers = channels;
    samples.assign (channels, nullptr);

    for (apple::UInt32 i = 0; i < channels; ++i)
    {
        samples[i] = static_cast<float*> (std::calloc (std::max<std::size_t> (frames, 1), sizeof (float)));
        list->mBuffers[i].mNumberChannels = 1;
        list->mBuffers[i].mDataByteSize = samples[i] != nullptr ? static_cast<apple::UInt32> (frames * sizeof (float)) : 0;
        list->mBuffers[i].mData = samples[i];
    }

    return list;
}

void AUBridgeImpl::freeBufferList (apple::AudioBufferList*& list, std::vector<float*>& samples)
{
    for (auto*& s : samples)
    {
        std::free (s);
        s = nullptr;
    }
    samples.clear();

    if (list != nullptr)
    {
        for (apple::UInt32 i = 0; i < list->mNumberBuffers; ++i)
            list->mBuffers[i].mData = nullptr;

        std::free (list);
        list = nullptr;
    }
}

void AUBridgeImpl::setupAudioBufferLists (int numChannels, int numFrames)
{
    cleanupAudioBufferLists();

    inputBufferList = allocateBufferList (numChannels, numFrames, inputSamples);
    outputBufferList = allocateBufferList (numChannels, numFrames, outputSamples);
    listFrames = std::max (0, numFrames);
}

void AUBridgeImpl::cleanupAudioBufferLists()
{
    freeBufferList (inputBufferList, inputSamples);
    freeBufferList (outputBufferList, outputSamples);
    listFrames = 0;
}
