#include "AUBridgeImpl.h"
#include "Dispatch.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

//==============================================================================
// The facade
AUBridge::AUBridge() : impl (std::make_unique<AUBridgeImpl>()) {}
AUBridge::~AUBridge() = default;

bool AUBridge::initialize (double sampleRate, int blockSize)   { return impl->initialize (sampleRate, blockSize); }
void AUBridge::cleanup()                                       { impl->cleanup(); }
void AUBridge::setDefeatMidiSendToAU (bool defeat)             { impl->setDefeatMidiSendToAU (defeat); }
float AUBridge::getInitializationProgress() const              { return impl->getInitializationProgress(); }

bool AUBridge::processBlock (juce::AudioBuffer<float>& buffer, const juce::MidiBuffer& midiIn, juce::MidiBuffer& midiOut)
{
    return impl->processBlock (buffer, midiIn, midiOut);
}

float AUBridge::getParameterValue (int index)
{
    return impl != nullptr ? impl->getParameterValue (index) : 0.0f;
}

void AUBridge::setParameterValue (int index, float value)
{
    if (impl != nullptr)
        impl->setParameterValue (index, value);
}

void* AUBridge::createAUView()                                 { return impl->createAUView(); }
void AUBridge::resizeAUView (void* view, int width, int height) { impl->resizeAUView (view, width, height); }
bool AUBridge::isViewLoaded() const                             { return impl->isViewLoaded(); }
void AUBridge::destroyAUView (void* view)                       { impl->destroyAUView (view); }

bool AUBridge::attachViewToJuceComponent (void* view, juce::Component* component)
{
    if (view == nullptr || component == nullptr || ! component->isShowing())
        return false;

    auto* peer = component->getPeer();
    if (peer == nullptr)
        return false;

    auto* windowView = platform::viewForNativeHandle (peer->getNativeHandle());
    if (windowView == nullptr)
        return false;

    auto* container = static_cast<NSView*> (view);
    if (container->superview() == windowView)
        return true;

    // At the window's origin: the component that asks covers the whole editor.
    container->setFrame (NSMakeRect (0, 0, component->getWidth(), component->getHeight()));
    container->setAutoresizingMask (NSViewWidthSizable | NSViewHeightSizable);
    windowView->addSubview (container->shared_from_this());
    return true;
}

void AUBridge::getStateInformation (juce::MemoryBlock& destData)        { impl->getStateInformation (destData); }
void AUBridge::setStateInformation (const void* data, int sizeInBytes)  { impl->setStateInformation (data, sizeInBytes); }

//==============================================================================
AUBridgeImpl::AUBridgeImpl()
    : loader (LyrebendAULoader::alloc()->initWithSampleRate (44100.0, 512))
{
}

AUBridgeImpl::~AUBridgeImpl()
{
    cleanup();
    // The loader goes with its last reference: an instantiation still pending holds one until
    // its completion handler has run.
    loader = nullptr;
}

bool AUBridgeImpl::initialize (double newSampleRate, int newBlockSize)
{
    sampleRate = newSampleRate;
    blockSize = newBlockSize;

    loader->setSampleRate (newSampleRate);
    loader->setMaxFramesPerSlice (static_cast<UInt32> (std::max (0, newBlockSize)));

    setupAudioBufferLists (2, newBlockSize);

    // A loaded instrument keeps the format and frame maximum it was loaded with.
    if (loader->isInitialized())
        return true;

    return loader->loadAudioUnitWithError (nullptr);
}

void AUBridgeImpl::cleanup()
{
    containerView = nullptr;
    viewController = nullptr;
    handedOutEmptyContainers.clear();

    if (loader != nullptr)
        loader->cleanup();

    cleanupAudioBufferLists();
}

float AUBridgeImpl::getInitializationProgress() const
{
    return loader != nullptr ? loader->initializationProgress() : 0.0f;
}

//==============================================================================
AudioBufferList* AUBridgeImpl::allocateBufferList (int numChannels, int numFrames, std::vector<float*>& samples)
{
    const auto channels = static_cast<UInt32> (std::max (0, numChannels));
    const auto frames = static_cast<std::size_t> (std::max (0, numFrames));

    auto* list = static_cast<AudioBufferList*> (std::calloc (1, audioBufferListSize (channels)));
    if (list == nullptr)
        return nullptr;

    list->mNumberBuffers = channels;
    samples.assign (channels, nullptr);

    for (UInt32 i = 0; i < channels; ++i)
    {
        samples[i] = static_cast<float*> (std::calloc (std::max<std::size_t> (frames, 1), sizeof (float)));
        list->mBuffers[i].mNumberChannels = 1;
        list->mBuffers[i].mDataByteSize = samples[i] != nullptr ? static_cast<UInt32> (frames * sizeof (float)) : 0;
        list->mBuffers[i].mData = samples[i];
    }

    return list;
}

void AUBridgeImpl::freeBufferList (AudioBufferList*& list, std::vector<float*>& samples)
{
    for (auto*& s : samples)
    {
        std::free (s);
        s = nullptr;
    }
    samples.clear();

    if (list != nullptr)
    {
        for (UInt32 i = 0; i < list->mNumberBuffers; ++i)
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

//==============================================================================
void AUBridgeImpl::convertMidiMessage (const juce::MidiMessage& message, unsigned char* destination, unsigned int& length)
{
    length = static_cast<unsigned int> (std::max (0, message.getRawDataSize()));
    std::memcpy (destination, message.getRawData(), length);
}

void AUBridgeImpl::sendMidi (const juce::MidiBuffer& midiIn) noexcept
{
    // Works on the events' raw bytes: building a juce::MidiMessage for a SysEx would allocate
    // on the audio thread. The bytes go unchanged, in buffer order, as immediate events.
    for (const auto metadata : midiIn)
    {
        if (metadata.numBytes <= 0)
            continue;

        const auto length = static_cast<unsigned int> (metadata.numBytes);

        if (length <= sizeof (midiScratch))
        {
            std::memcpy (midiScratch, metadata.data, length);
            loader->sendMIDIData (midiScratch, length);
        }
        else
        {
            // Larger than the scratch (a SysEx dump): sent whole from the buffer's own bytes.
            loader->sendMIDIData (metadata.data, length);
        }
    }
}

bool AUBridgeImpl::processBlock (juce::AudioBuffer<float>& buffer, const juce::MidiBuffer& midiIn, juce::MidiBuffer&)
{
    if (! loader->isInitialized())
        return true;

    const int numChannels = buffer.getNumChannels();
    const int numSamples = buffer.getNumSamples();

    if (inputBufferList == nullptr || outputBufferList == nullptr)
        setupAudioBufferLists (numChannels, numSamples);

    if (inputBufferList == nullptr || outputBufferList == nullptr)
        return true;

    if (! defeatMidiSendToAU)
        sendMidi (midiIn);

    // Channels past the lists' stay as the host gave them (the processor clears them).
    const int listChannels = static_cast<int> (std::min (inputBufferList->mNumberBuffers, outputBufferList->mNumberBuffers));
    const int channels = std::min (numChannels, listChannels);

    if (numSamples > 0 && listFrames == 0)
        return true;

    // A block longer than the lists renders in list-sized chunks, so nothing is copied past their
    // ends and nothing is allocated here.
    int start = 0;

    do
    {
        const int length = std::min (listFrames, numSamples - start);

        for (int ch = 0; ch < channels; ++ch)
        {
            std::memcpy (inputSamples[(size_t) ch], buffer.getReadPointer (ch, start), sizeof (float) * (size_t) length);
            outputBufferList->mBuffers[ch].mData = outputSamples[(size_t) ch];
        }

        if (! loader->processAudioWithInput (inputBufferList, outputBufferList, static_cast<UInt32> (length)))
            break;

        for (int ch = 0; ch < channels; ++ch)
            if (const auto* rendered = static_cast<const float*> (outputBufferList->mBuffers[ch].mData))
                std::memcpy (buffer.getWritePointer (ch, start), rendered, sizeof (float) * (size_t) length);

        start += length;
    }
    while (start < numSamples);

    return true;
}

//==============================================================================
AUParameterAddress AUBridgeImpl::mapVST3IndexToAUAddress (int index) noexcept
{
    if (index >= 0 && index <= 15)
        return static_cast<AUParameterAddress> (index);

    if (index >= 16 && index <= 143)
        return static_cast<AUParameterAddress> (index - 1);

    return noAddress;
}

AUParameter* AUBridgeImpl::parameterForIndex (int index) const noexcept
{
    if (loader == nullptr)
        return nullptr;

    auto* unit = loader->readyAudioUnit();
    if (unit == nullptr)
        return nullptr;

    const auto address = mapVST3IndexToAUAddress (index);
    if (address == noAddress)
        return nullptr;

    auto* tree = unit->parameterTree();
    return tree != nullptr ? tree->parameterWithAddress (address) : nullptr;
}

float AUBridgeImpl::getParameterValue (int index)
{
    auto* parameter = parameterForIndex (index);
    return parameter != nullptr ? parameter->value() : 0.0f;
}

void AUBridgeImpl::setParameterValue (int index, float value)
{
    auto* parameter = parameterForIndex (index);

    if (parameter != nullptr && parameter->value() != value)
        parameter->setValue (value);
}

//==============================================================================
void AUBridgeImpl::getStateInformation (juce::MemoryBlock& destData)
{
    std::shared_ptr<NSData> data;

    if (loader->isInitialized())
    {
        if (! loader->getStateData (&data))
            data = nullptr;
    }
    else
    {
        // A restored record still waiting for the instrument is the session's state: saving it
        // unchanged keeps the program and setlist a re-save would otherwise lose.
        data = loader->pendingStateData();
    }

    if (data == nullptr)
        return;

    destData.setSize (data->length(), false);
    destData.copyFrom (data->bytes(), 0, data->length());
}

void AUBridgeImpl::setStateInformation (const void* data, int sizeInBytes)
{
    if (data == nullptr || sizeInBytes <= 0)
        return;

    loader->setStateData (NSData::dataWithBytes (data, static_cast<NSUInteger> (sizeInBytes)));
}

//==============================================================================
void* AUBridgeImpl::createAUView()
{
    if (! NSThread::isMainThread())
    {
        void* result = nullptr;
        dispatch_sync (dispatch_get_main_queue(), [&] { result = createAUView(); });
        return result;
    }

    if (containerView != nullptr)
    {
        viewLoaded = true;
        return containerView.get();
    }

    auto container = NSView::initWithFrame (NSMakeRect (0, 0, 800, 600));
    container->setWantsLayer (true);

    auto handOutEmpty = [this, &container]
    {
        handedOutEmptyContainers.push_back (container);
        return container.get();
    };

    if (loader == nullptr || ! loader->isInitialized())
        return handOutEmpty();

    if (viewController == nullptr)
    {
        viewController = loader->createViewController();
        if (viewController == nullptr)
            return handOutEmpty();
    }

    auto instrumentView = viewController->view();
    if (instrumentView == nullptr)
        return handOutEmpty();

    container->addSubview (instrumentView);
    instrumentView->setFrame (container->bounds());
    instrumentView->setAutoresizingMask (NSViewWidthSizable | NSViewHeightSizable);
    instrumentView->setTranslatesAutoresizingMaskIntoConstraints (true);

    containerView = container;
    viewLoaded = true;
    return containerView.get();
}

static void layOutContainer (NSView& container, int width, int height)
{
    container.setFrame (NSMakeRect (0, 0, (CGFloat) width, (CGFloat) height));

    for (const auto& subview : container.subviews())
    {
        subview->setFrame (container.bounds());
        subview->setNeedsDisplay (true);
    }

    container.setNeedsDisplay (true);
}

void AUBridgeImpl::resizeAUView (void* view, int width, int height)
{
    if (view == nullptr)
        return;

    if (! NSThread::isMainThread())
    {
        // Holds the container (not the bridge) until the resize has run on the main thread.
        auto container = static_cast<NSView*> (view)->shared_from_this();
        dispatch_async (dispatch_get_main_queue(), [container, width, height] { layOutContainer (*container, width, height); });
        return;
    }

    layOutContainer (*static_cast<NSView*> (view), width, height);
}

bool AUBridgeImpl::isViewLoaded() const
{
    if (viewLoaded)
        return true;

    return loader != nullptr && loader->isInitialized();
}
