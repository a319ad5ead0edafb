#include "AUBridgeImpl.h"
#include "platform/MainThread.h"
#include "platform/Views.h"
#include "diagnostics/Threads.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

//==============================================================================
// The facade
AUBridge::AUBridge() : impl (std::make_unique<AUBridgeImpl>()) {}
AUBridge::~AUBridge() = default;

bool AUBridge::initialize (double sampleRate, int blockSize)   { return impl->initialize (sampleRate, blockSize); }
double AUBridge::getSampleRate() const                         { return impl->getSampleRate(); }
int AUBridge::getBlockSize() const                             { return impl->getBlockSize(); }
void AUBridge::cleanup()                                       { impl->cleanup(); }
void AUBridge::setDefeatMidiSendToAU (bool defeat)             { impl->setDefeatMidiSendToAU (defeat); }
float AUBridge::getInitializationProgress() const              { return impl->getInitializationProgress(); }
bool AUBridge::isInstrumentReady() const noexcept              { return impl->isInstrumentReady(); }
bool AUBridge::isLoading() const noexcept                      { return impl->isLoading(); }
const lyrebend::InstrumentPublication& AUBridge::instrumentPublication() const noexcept { return impl->instrumentPublication(); }
bool AUBridge::waitForLoad (int timeoutMs)                     { return impl->waitForLoad (timeoutMs); }
bool AUBridge::waitForLoadBeforeExport (int timeoutMs)         { return impl->waitForLoadBeforeExport (timeoutMs); }
juce::String AUBridge::getLoadErrorMessage() const             { return impl->getLoadErrorMessage(); }
void AUBridge::setReadinessHandler (std::function<void()> handler) { impl->setReadinessHandler (std::move (handler)); }

double AUBridge::getInstrumentLatencySeconds() const noexcept   { return impl->getInstrumentLatencySeconds(); }
double AUBridge::getInstrumentTailSeconds() const noexcept      { return impl->getInstrumentTailSeconds(); }
void AUBridge::setRenderingOffline (bool offline) noexcept      { impl->setRenderingOffline (offline); }
void AUBridge::applyRenderingOffline()                          { impl->applyRenderingOffline(); }
void AUBridge::resetInstrument()                                { impl->resetInstrument(); }

void AUBridge::setHostTimeline (const HostTimeline& timeline) noexcept   { impl->setHostTimeline (timeline); }

bool AUBridge::processBlock (juce::AudioBuffer<float>& buffer, const juce::MidiBuffer& midiIn, juce::MidiBuffer& midiOut)
{
    return impl->processBlock (buffer, midiIn, midiOut);
}

bool AUBridge::getInstrumentParameterName (int index, std::string& name, std::string& unit) const { return impl->getInstrumentParameterName (index, name, unit); }
bool AUBridge::getInstrumentParameterText (int index, float value, std::string& text) const  { return impl->getInstrumentParameterText (index, value, text); }
bool AUBridge::getInstrumentProgramName (std::string& name) const                            { return impl->getInstrumentProgramName (name); }

unsigned long long AUBridge::getInstrumentSerial() const noexcept { return impl->getInstrumentSerial(); }

float AUBridge::getParameterValue (int index)
{
    return impl != nullptr ? impl->getParameterValue (index) : 0.0f;
}

void AUBridge::setParameterValue (int index, float value)
{
    if (impl != nullptr)
        impl->setParameterValue (index, value);
}

void AUBridge::hostParameterMoved (int index, float value) noexcept { impl->hostParameterMoved (index, value); }
void AUBridge::setInitialHostParameterValue (int index, float value) noexcept { impl->setInitialHostParameterValue (index, value); }
void AUBridge::hostParameterRestored (int index, float value) noexcept { impl->hostParameterRestored (index, value); }
float AUBridge::hostParameterValue (int index) const noexcept    { return impl->hostParameterValue (index); }
void AUBridge::sweepParameters() noexcept                        { impl->sweepParameters(); }
bool AUBridge::parameterSweepWanted() const noexcept             { return impl->parameterSweepWanted(); }
void AUBridge::setInstrumentChangeHandler (std::function<void()> handler) { impl->setInstrumentChangeHandler (std::move (handler)); }
void AUBridge::takeInstrumentChanges (const ChangeTaker& take)   { impl->takeInstrumentChanges (take); }
bool AUBridge::followingInstrumentChange (int index, float hostValue) noexcept { return impl->followingInstrumentChange (index, hostValue); }
bool AUBridge::followedInstrumentChange (int index) noexcept { return impl->followedInstrumentChange (index); }
void AUBridge::setHostParameterBack (int index, const std::function<void (float)>& set) { impl->setHostParameterBack (index, set); }

void* AUBridge::createAUView()                                 { return impl->createAUView(); }
void AUBridge::resizeAUView (void* view, int width, int height) { impl->resizeAUView (view, width, height); }
bool AUBridge::isViewLoaded() const                             { return impl->isViewLoaded(); }
void AUBridge::destroyAUView (void* view)                       { impl->destroyAUView (view); }

bool AUBridge::holdsInstrumentView (void* view) const           { return impl->holdsInstrumentView (view); }
bool AUBridge::isViewRequestPending() const                     { return impl->isViewRequestPending(); }
AUBridge::ViewSizePreferences AUBridge::getViewSizePreferences() const { return impl->getViewSizePreferences(); }
void AUBridge::setViewSizeHandler (const void* owner, std::function<void()> handler) { impl->setViewSizeHandler (owner, std::move (handler)); }
void AUBridge::clearViewSizeHandler (const void* owner)         { impl->clearViewSizeHandler (owner); }

void AUBridge::getStateInformation (juce::MemoryBlock& destData, const HostParameterValues& hostParameters)
{
    impl->getStateInformation (destData, hostParameters);
}

void AUBridge::setStateInformation (const void* data, int sizeInBytes)  { impl->setStateInformation (data, sizeInBytes); }

AUBridge::HostParameterValues AUBridge::readHostParameterValues (const void* data, int sizeInBytes)
{
    HostParameterValues values;

    if (data == nullptr || sizeInBytes <= 0)
        return values;

    const auto record = lyrebend::StateRecord::decode (platform::copyBytes (data, static_cast<std::size_t> (sizeInBytes)));

    if (record)
        for (const auto& [id, value] : record->hostParameters)
            values.emplace_back (juce::String::fromUTF8 (id.c_str()), value);

    return values;
}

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
    LYREBEND_EXPECT_NOT_AUDIO_THREAD ("AUBridgeImpl::initialize");

    loader->reportDeferredFailures();
    loader->setSampleRate (newSampleRate);
    loader->setMaxFramesPerSlice (static_cast<apple::UInt32> (std::max (0, newBlockSize)));

    setupAudioBufferLists (2, newBlockSize);

    // A loaded instrument is brought to the new values in place (hosts do not process during
    // prepare); one that refuses them is replaced by a fresh load. Errors are kept and logged by
    // the loader.
    if (loader->isInitialized() && loader->reconfigureAudioUnitWithError (nullptr))
        return true;

    return loader->loadAudioUnitWithError (nullptr);
}

void AUBridgeImpl::resetInstrument()
{
    LYREBEND_EXPECT_NOT_AUDIO_THREAD ("AUBridgeImpl::resetInstrument");
    loader->resetInstrument();
}

void AUBridgeImpl::cleanup()
{
    LYREBEND_EXPECT_NOT_AUDIO_THREAD ("AUBridgeImpl::cleanup");

    releaseViews();

    if (loader != nullptr)
        loader->cleanup();

    cleanupAudioBufferLists();
}

float AUBridgeImpl::getInitializationProgress() const
{
    return loader != nullptr ? loader->initializationProgress() : 0.0f;
}

juce::String AUBridgeImpl::getLoadErrorMessage() const
{
    if (loader == nullptr)
        return {};

    auto error = loader->lastLoadError();
    return error != nullptr ? juce::String::fromUTF8 (error->description.c_str()) : juce::String();
}

//==============================================================================
void AUBridgeImpl::convertMidiMessage (const juce::MidiMessage& message, unsigned char* destination, unsigned int& length)
{
    length = static_cast<unsigned int> (std::max (0, message.getRawDataSize()));
    std::memcpy (destination, message.getRawData(), length);
}

juce::MidiBufferIterator AUBridgeImpl::sendMidiBefore (const lyrebend::PublishedInstrument& instrument, juce::MidiBufferIterator next,
                                                        juce::MidiBufferIterator end, int limit, int chunkStart, int chunkLength) noexcept
{
    if (! instrument.midi)
        return end;

    // Each event at its own sample: an offset from the start of the render that covers it. In
    // buffer order, so events at the same sample keep theirs. The buffer's own bytes go, unchanged
    // and uncopied (a SysEx dump too).
    for (; next != end; ++next)
    {
        const auto metadata = *next;
        if (metadata.samplePosition >= limit)
            break;

        if (metadata.numBytes <= 0)
            continue;

        const int offset = std::clamp (metadata.samplePosition - chunkStart, 0, std::max (0, chunkLength - 1));
        instrument.midi (lyrebend::port::immediately + offset, 0, metadata.numBytes, metadata.data);
    }

    return next;
}

bool AUBridgeImpl::processBlock (juce::AudioBuffer<float>& buffer, const juce::MidiBuffer& midiIn, juce::MidiBuffer&)
{
    const lyrebend::threads::ScopedAudioThread audioThread;
    const lyrebend::InstrumentUse use (loader->publication());   // what it saw stays for the whole block
    const auto* instrument = use.instrument();

    if (instrument == nullptr)
        return true;

    const int numChannels = buffer.getNumChannels();
    const int numSamples = buffer.getNumSamples();

    if (inputBufferList == nullptr || outputBufferList == nullptr)
        setupAudioBufferLists (numChannels, numSamples);

    if (inputBufferList == nullptr || outputBufferList == nullptr)
        return true;

    // The events still to send (none when MIDI is defeated).
    auto nextEvent = midiIn.cbegin();
    const auto lastEvent = defeatMidiSendToAU ? nextEvent : midiIn.cend();
    constexpr int everything = std::numeric_limits<int>::max();

    // A block longer than the lists or than the unit's frame maximum renders in chunks that fit
    // both (below 4096 frames too, see PublishedInstrument::renderFrames), so nothing is copied
    // past the lists, the unit is never asked for too many frames, and nothing is allocated here.
    const int unitLimit = static_cast<int> (instrument->renderFrames);
    const int chunkFrames = std::min (listFrames, unitLimit > 0 ? unitLimit : listFrames);

    // Hosts send empty blocks to flush parameters: the events take effect at the start of the next
    // render, and there is nothing to render or copy.
    if (numSamples <= 0 || chunkFrames <= 0)
    {
        sendMidiBefore (*instrument, nextEvent, lastEvent, everything, 0, 0);
        return true;
    }

    // Channels past the lists' stay as the host gave them (the processor clears them).
    const int listChannels = static_cast<int> (std::min (inputBufferList->mNumberBuffers, outputBufferList->mNumberBuffers));
    const int channels = std::min (numChannels, listChannels);

    // A transport that started, stopped or jumped says so at the block's first render.
    bool transportChanged = false;
    if (hostTimeline.hasTransport)
    {
        const bool jumped = hostTimeline.playing && hostTimeline.hasTimeInSamples && hostTimeline.timeInSamples != expectedNextSample;
        transportChanged = ! transportSeen || hostTimeline.playing != lastTransportMoving || jumped;
        transportSeen = true;
        lastTransportMoving = hostTimeline.playing;
        expectedNextSample = (hostTimeline.hasTimeInSamples ? hostTimeline.timeInSamples : 0) + (hostTimeline.playing ? numSamples : 0);
    }

    for (int start = 0; start < numSamples;)
    {
        const int length = std::min (chunkFrames, numSamples - start);
        const auto bytes = static_cast<apple::UInt32> (sizeof (float) * (size_t) length);

        // The host's tempo and position, answered as they stand at this render's first frame.
        auto& timeline = *instrument->timeline;
        timeline = hostTimeline;
        timeline.sampleRate = instrument->sampleRate;
        timeline.renderOffset = start;
        timeline.transportChanged = transportChanged && start == 0;

        // This render's events, relative to its start; the last render takes any the host put
        // past the block's end, at its last sample.
        const bool lastChunk = start + length >= numSamples;
        nextEvent = sendMidiBefore (*instrument, nextEvent, lastEvent, lastChunk ? everything : start + length, start, length);

        for (int ch = 0; ch < channels; ++ch)
            std::memcpy (inputSamples[(size_t) ch], buffer.getReadPointer (ch, start), bytes);

        // A unit may repoint or shrink the buffers it was handed; each render gets them whole.
        for (apple::UInt32 b = 0; b < outputBufferList->mNumberBuffers; ++b)
        {
            outputBufferList->mBuffers[b].mData = outputSamples[b];
            outputBufferList->mBuffers[b].mDataByteSize = bytes;
        }

        if (! loader->render (*instrument, outputBufferList, static_cast<apple::UInt32> (length)))
        {
            // The rest of the block's events go for the next render: a note off is never lost.
            sendMidiBefore (*instrument, nextEvent, lastEvent, everything, 0, 0);
            break;
        }

        for (int ch = 0; ch < channels; ++ch)
            if (const auto* rendered = static_cast<const float*> (outputBufferList->mBuffers[ch].mData))
                std::memcpy (buffer.getWritePointer (ch, start), rendered, bytes);

        start += length;
    }

    return true;
}

bool AUBridgeImpl::getInstrumentParameterName (int index, std::string& name, std::string& unit) const
{
    LYREBEND_EXPECT_NOT_AUDIO_THREAD ("AUBridgeImpl::getInstrumentParameterName");
    const auto instrument = loader->publication().share();   // the parameter stays while it is asked
    const auto entry = instrument != nullptr ? instrument->parameterNow (index) : lyrebend::PublishedInstrument::Parameter();
    if (entry.parameter == nullptr)
        return false;

    name = entry.parameter->displayName();
    unit = entry.parameter->unitName();
    return ! name.empty();
}

bool AUBridgeImpl::getInstrumentParameterText (int index, float value, std::string& text) const
{
    LYREBEND_EXPECT_NOT_AUDIO_THREAD ("AUBridgeImpl::getInstrumentParameterText");
    const auto instrument = loader->publication().share();
    const auto entry = instrument != nullptr ? instrument->parameterNow (index) : lyrebend::PublishedInstrument::Parameter();
    if (entry.parameter == nullptr)
        return false;

    text = entry.parameter->textForValue (value);
    return ! text.empty();
}

bool AUBridgeImpl::getInstrumentProgramName (std::string& name) const
{
    LYREBEND_EXPECT_NOT_AUDIO_THREAD ("AUBridgeImpl::getInstrumentProgramName");
    const auto instrument = loader->publication().share();
    if (instrument == nullptr || instrument->unit == nullptr)
        return false;

    name = instrument->unit->currentProgramName();
    return ! name.empty();
}

//==============================================================================
bool AUBridgeImpl::isInstrumentReady() const noexcept           { return loader->isInitialized(); }
bool AUBridgeImpl::isLoading() const noexcept                   { return loader->isLoading(); }
const lyrebend::InstrumentPublication& AUBridgeImpl::instrumentPublication() const noexcept { return loader->publication(); }
bool AUBridgeImpl::waitForLoad (int timeoutMs)                  { return loader->waitForLoadToFinish (std::chrono::milliseconds (timeoutMs)); }
bool AUBridgeImpl::waitForLoadBeforeExport (int timeoutMs)      { return loader->waitForLoadBeforeExport (std::chrono::milliseconds (timeoutMs)); }
void AUBridgeImpl::setReadinessHandler (std::function<void()> handler) { loader->setReadinessHandler (std::move (handler)); }
double AUBridgeImpl::getInstrumentLatencySeconds() const noexcept { return loader->latencySeconds(); }
unsigned long long AUBridgeImpl::getInstrumentSerial() const noexcept { return loader->parameterMap().epochCount(); }

void AUBridgeImpl::hostParameterMoved (int index, float value) noexcept           { loader->parameterMap().hostMoved (index, value); }
void AUBridgeImpl::setInitialHostParameterValue (int index, float value) noexcept { loader->parameterMap().setInitialHostValue (index, value); }
void AUBridgeImpl::hostParameterRestored (int index, float value) noexcept       { loader->parameterMap().hostRestored (index, value); }
float AUBridgeImpl::hostParameterValue (int index) const noexcept                { return loader->parameterMap().hostValue (index); }

void AUBridgeImpl::sweepParameters() noexcept
{
    auto& map = loader->parameterMap();
    // A block where nothing moved ends here, having read one atomic.
    if (! map.sweepWanted())
        return;

    // Held across the sweep: the instrument's parameters stay while it writes them. With none
    // published, what moved waits for the next that is.
    const lyrebend::InstrumentUse use (loader->publication());
    if (use.instrument() != nullptr)
        map.sweep (*use.instrument());
}

void AUBridgeImpl::setInstrumentChangeHandler (std::function<void()> handler)
{
    loader->parameterMap().setWakeHandler (std::move (handler));
}

void AUBridgeImpl::takeInstrumentChanges (const AUBridge::ChangeTaker& take)
{
    LYREBEND_EXPECT_NOT_AUDIO_THREAD ("AUBridgeImpl::takeInstrumentChanges");

    loader->parameterMap().drain ([&take] (const lyrebend::ParameterMap::Change& change)
    {
        take (change.index, change.value, static_cast<AUBridge::ChangeKind> (change.kind), change.inGesture);
    });
}

bool AUBridgeImpl::followingInstrumentChange (int index, float hostValue) noexcept { return loader->parameterMap().following (index, hostValue); }
bool AUBridgeImpl::followedInstrumentChange (int index) noexcept { return loader->parameterMap().followed (index); }
void AUBridgeImpl::setHostParameterBack (int index, const std::function<void (float)>& set) { loader->parameterMap().setBack (index, set); }

//==============================================================================
float AUBridgeImpl::getParameterValue (int index)
{
    const auto instrument = loader->publication().share();   // a control thread: no use
    const auto entry = instrument != nullptr ? instrument->parameterNow (index) : lyrebend::PublishedInstrument::Parameter();
    return entry.parameter != nullptr ? entry.parameter->value() : 0.0f;
}

void AUBridgeImpl::setParameterValue (int index, float value)
{
    // Real-time: the host's move, and its write at once where the rule says so. The caller holds a
    // use (updateAUParameter's), which keeps what it reads here.
    auto& map = loader->parameterMap();
    map.hostMoved (index, value);
    if (const auto* instrument = loader->publication().current())
        map.sweepIndex (*instrument, index);
}

//==============================================================================
void AUBridgeImpl::getStateInformation (juce::MemoryBlock& destData, const AUBridge::HostParameterValues& hostParameters)
{
    LYREBEND_EXPECT_NOT_AUDIO_THREAD ("AUBridgeImpl::getStateInformation");

    lyrebend::StateRecord::HostParameters values;
    values.reserve (hostParameters.size());
    for (const auto& [id, value] : hostParameters)
        values.emplace_back (id.toStdString(), value);

    // One answer from the loader, under its lock: a restored record still waiting for the
    // instrument, else the live values of whatever unit exists, else nothing.
    platform::SharedBytes data;
    if (! loader->getStateData (&data, values))
        data = nullptr;

    if (data == nullptr)
        return;

    destData.setSize (data->size(), false);
    destData.copyFrom (data->data(), 0, data->size());
}

void AUBridgeImpl::setStateInformation (const void* data, int sizeInBytes)
{
    LYREBEND_EXPECT_NOT_AUDIO_THREAD ("AUBridgeImpl::setStateInformation");

    if (data == nullptr || sizeInBytes <= 0)
        return;

    loader->setStateData (platform::copyBytes (data, static_cast<std::size_t> (sizeInBytes)));
}
