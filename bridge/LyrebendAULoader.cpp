#include "LyrebendAULoader.h"
#include "Dispatch.h"

#include <vector>

namespace
{
    AudioStreamBasicDescription stereoFloatFormat (double sampleRate)
    {
        AudioStreamBasicDescription format {};
        format.mSampleRate = sampleRate;
        format.mFormatID = kAudioFormatLinearPCM;
        format.mFormatFlags = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked | kAudioFormatFlagIsNonInterleaved;
        format.mBytesPerPacket = 4;
        format.mFramesPerPacket = 1;
        format.mBytesPerFrame = 4;
        format.mChannelsPerFrame = 2;
        format.mBitsPerChannel = 32;
        format.mReserved = 0;
        return format;
    }

    // An instance identifier becomes part of a file name: nothing in it may lead elsewhere.
    bool isSafeFileNamePart (const NSString& text)
    {
        return text.find ('/') == NSString::npos
            && text.find ('\0') == NSString::npos
            && text.find ("..") == NSString::npos;
    }
}

//==============================================================================
std::shared_ptr<LyrebendAULoader> LyrebendAULoader::alloc()
{
    return std::shared_ptr<LyrebendAULoader> (new LyrebendAULoader());
}

std::shared_ptr<LyrebendAULoader> LyrebendAULoader::initWithSampleRate (double rate, UInt32 samplesPerBlock)
{
    std::lock_guard<std::recursive_mutex> guard (loadLock);
    _isInitialized = false;
    _sampleRate = rate;
    _maxFramesPerSlice = samplesPerBlock;
    _pendingStateData = nullptr;
    _renderBlock = nullptr;
    _scheduleMIDIEventBlock = nullptr;
    _strongAudioUnit = nullptr;
    accumulatedSamples = 0;
    return shared_from_this();
}

LyrebendAULoader::~LyrebendAULoader()
{
    cleanup();
}

//==============================================================================
float LyrebendAULoader::initializationProgress() const
{
    if (isInitialized())
        return 1.0f;

    switch (loadStage.load (std::memory_order_acquire))
    {
        case 2:  return 0.7f;
        case 1:  return 0.3f;
        default: return 0.0f;
    }
}

std::shared_ptr<NSError> LyrebendAULoader::loadError (const char* message)
{
    return NSError::errorWithDomain (NSOSStatusErrorDomain, -1, { { NSLocalizedDescriptionKey, message } });
}

bool LyrebendAULoader::loadAudioUnitWithError (std::shared_ptr<NSError>* error)
{
    std::lock_guard<std::recursive_mutex> guard (loadLock);

    if (! (_sampleRate > 0.0) || _maxFramesPerSlice == 0)
    {
        if (error != nullptr)
            *error = loadError ("Sample rate not set by host");
        return false;
    }

    const auto description = lyrebend::instrumentComponentDescription();

    if (AudioComponentFindNext (nullptr, &description) == nullptr)
    {
        if (error != nullptr)
            *error = loadError ("AudioUnit component not found");
        return false;
    }

    // A ready instrument may be rendering on the audio thread: a new load must never replace
    // it underneath. (The bridge only loads when not ready; this closes the window between its
    // check and a completion that lands meanwhile.)
    if (isInitialized())
        return true;

    const auto generation = ++loadGeneration;
    auto self = shared_from_this();   // the handler keeps the loader alive until it has run

    AVAudioUnit::instantiateWithComponentDescription (description, 0,
        [self, generation] (std::shared_ptr<AVAudioUnit> unit, std::shared_ptr<NSError> loadFailure)
        {
            self->completeLoad (std::move (unit), std::move (loadFailure), generation);
        });

    return true;
}

void LyrebendAULoader::completeLoad (std::shared_ptr<AVAudioUnit> unit, std::shared_ptr<NSError> error, UInt64 generation)
{
    std::unique_lock<std::recursive_mutex> guard (loadLock);

    if (error != nullptr || unit == nullptr)
        return;

    // Only the most recently started load configures the loader; an older one that finishes
    // late lets its unit go (after the lock, so its teardown runs outside it).
    if (generation != loadGeneration || isInitialized())
    {
        guard.unlock();
        unit = nullptr;
        return;
    }

    _strongAudioUnit = unit;
    setAudioUnit (unit);
    loadStage.store (1, std::memory_order_release);
    setAuAudioUnit (unit->auAudioUnit());

    if (_auAudioUnit == nullptr)
        return;

    loadStage.store (2, std::memory_order_release);

    _renderBlock = _auAudioUnit->renderBlock();
    _scheduleMIDIEventBlock = _auAudioUnit->scheduleMIDIEventBlock();

    if (_auAudioUnit->respondsToSetMaximumFramesToRender())
        _auAudioUnit->setMaximumFramesToRender (_maxFramesPerSlice);

    const auto streamDescription = stereoFloatFormat (_sampleRate);
    auto format = AVAudioFormat::initWithStreamDescription (&streamDescription);

    if (_auAudioUnit->inputBusses().count() != 0)
        _auAudioUnit->inputBusses()[0]->setFormat (format, nullptr);

    if (_auAudioUnit->outputBusses().count() != 0)
        _auAudioUnit->outputBusses()[0]->setFormat (format, nullptr);

    if (! _auAudioUnit->allocateRenderResourcesAndReturnError (nullptr))
        return;

    // Everything the audio thread touches is in place: publish.
    _isInitialized.store (true, std::memory_order_release);

    if (auto pending = std::move (_pendingStateData))
    {
        _pendingStateData = nullptr;
        setStateData (std::move (pending));   // applied once; a record that fails is dropped
    }
}

//==============================================================================
bool LyrebendAULoader::processAudioWithInput (AudioBufferList*, AudioBufferList* output, UInt32 frameCount)
{
    if (! isInitialized() || ! _renderBlock)
        return false;

    AudioTimeStamp timestamp {};
    timestamp.mSampleTime = static_cast<Float64> (accumulatedSamples);
    timestamp.mFlags = kAudioTimeStampSampleTimeValid;
    accumulatedSamples += frameCount;

    AudioUnitRenderActionFlags actionFlags = 0;
    const auto status = _renderBlock (&actionFlags, &timestamp, frameCount, 0, output, nullptr);

    if (status != noErr)
        _isInitialized.store (false, std::memory_order_release);

    return status == noErr;
}

void LyrebendAULoader::sendMIDIData (const UInt8* data, UInt32 length)
{
    if (! isInitialized() || _auAudioUnit == nullptr || ! _scheduleMIDIEventBlock)
        return;

    _scheduleMIDIEventBlock (AUEventSampleTimeImmediate, 0, static_cast<NSInteger> (length), data);
}

AUAudioUnit* LyrebendAULoader::readyAudioUnit() const noexcept
{
    return isInitialized() ? _auAudioUnit.get() : nullptr;
}

//==============================================================================
void LyrebendAULoader::cleanup()
{
    std::unique_lock<std::recursive_mutex> guard (loadLock);

    // Loads started before a cleanup are stale from now on.
    ++loadGeneration;

    if (isInitialized() && _auAudioUnit != nullptr)
        _auAudioUnit->deallocateRenderResources();

    _isInitialized.store (false, std::memory_order_release);
    loadStage.store (0, std::memory_order_release);

    // Move the references out and let them go after the lock: a unit's teardown is its own.
    auto renderBlock = std::move (_renderBlock);
    auto midiBlock = std::move (_scheduleMIDIEventBlock);
    auto strongUnit = std::move (_strongAudioUnit);
    _renderBlock = nullptr;
    _scheduleMIDIEventBlock = nullptr;
    _strongAudioUnit = nullptr;

    auto pending = std::move (_pendingStateData);
    auto au = std::move (_auAudioUnit);
    auto unit = std::move (_audioUnit);
    _pendingStateData = nullptr;
    _auAudioUnit = nullptr;
    _audioUnit = nullptr;

    guard.unlock();
}

//==============================================================================
std::shared_ptr<AVAudioUnit> LyrebendAULoader::audioUnit() const
{
    std::lock_guard<std::recursive_mutex> guard (loadLock);
    return _audioUnit;
}

void LyrebendAULoader::setAudioUnit (std::shared_ptr<AVAudioUnit> unit)
{
    std::lock_guard<std::recursive_mutex> guard (loadLock);
    _audioUnit = std::move (unit);
}

std::shared_ptr<AUAudioUnit> LyrebendAULoader::auAudioUnit() const
{
    std::lock_guard<std::recursive_mutex> guard (loadLock);
    return _auAudioUnit;
}

void LyrebendAULoader::setAuAudioUnit (std::shared_ptr<AUAudioUnit> unit)
{
    std::lock_guard<std::recursive_mutex> guard (loadLock);
    _auAudioUnit = std::move (unit);
}

std::shared_ptr<NSData> LyrebendAULoader::pendingStateData() const
{
    std::lock_guard<std::recursive_mutex> guard (loadLock);
    return _pendingStateData;
}

void LyrebendAULoader::setPendingStateData (std::shared_ptr<NSData> data)
{
    std::lock_guard<std::recursive_mutex> guard (loadLock);
    _pendingStateData = std::move (data);
}

//==============================================================================
bool LyrebendAULoader::getStateData (std::shared_ptr<NSData>* outData)
{
    std::lock_guard<std::recursive_mutex> guard (loadLock);

    if (! isInitialized() || _auAudioUnit == nullptr)
        return false;

    auto record = NSMutableDictionary::dictionary();
    auto* program = _auAudioUnit->parameterTree() != nullptr ? _auAudioUnit->parameterTree()->parameterWithAddress (lyrebend::programAddress) : nullptr;
    auto* setlist = _auAudioUnit->parameterTree() != nullptr ? _auAudioUnit->parameterTree()->parameterWithAddress (lyrebend::setlistAddress) : nullptr;

    if (program == nullptr || setlist == nullptr)
        return true;

    record->setObject (NSNumber::numberWithFloat (program->value()), "ID1");
    record->setObject (NSNumber::numberWithFloat (setlist->value()), "ID2");

    std::shared_ptr<NSError> error;
    auto archive = NSKeyedArchiver::archivedDataWithRootObject (record, false, &error);

    if (outData != nullptr)
        *outData = archive;

    return error == nullptr && archive != nullptr;
}

bool LyrebendAULoader::setStateData (std::shared_ptr<NSData> data)
{
    if (data == nullptr)
        return false;

    std::lock_guard<std::recursive_mutex> guard (loadLock);

    // Checked and stored under the same lock the completion handler holds while it hands the
    // pending record over, so a record is either applied now or picked up by that hand-off.
    if (! isInitialized() || _auAudioUnit == nullptr)
    {
        _pendingStateData = std::move (data);
        return true;
    }

    std::shared_ptr<NSError> error;
    auto record = NSKeyedUnarchiver::unarchivedObjectOfClass<NSDictionary> (data, &error);

    if (error != nullptr || record == nullptr)
        return false;

    auto setlistValue = std::dynamic_pointer_cast<NSNumber> (record->objectForKey ("ID2"));
    auto programValue = std::dynamic_pointer_cast<NSNumber> (record->objectForKey ("ID1"));

    if (setlistValue == nullptr || programValue == nullptr)
        return false;

    auto* tree = _auAudioUnit->parameterTree();
    auto* marker  = tree != nullptr ? tree->parameterWithAddress (lyrebend::restoreMarkerAddress) : nullptr;
    auto* setlist = tree != nullptr ? tree->parameterWithAddress (lyrebend::setlistAddress) : nullptr;
    auto* program = tree != nullptr ? tree->parameterWithAddress (lyrebend::programAddress) : nullptr;

    if (marker == nullptr || setlist == nullptr || program == nullptr)
        return false;

    marker->setValue (lyrebend::restoreMarker);
    setlist->setValue (setlistValue->floatValue());
    program->setValue (programValue->floatValue());
    return true;
}

NSString LyrebendAULoader::getStateFilePathForInstance (const NSString* instanceIdentifier)
{
    if (instanceIdentifier == nullptr || ! isSafeFileNamePart (*instanceIdentifier))
        return {};

    auto directory = homeDirectoryFromUserDatabase();

    if (directory.empty())
        return {};

    for (const char* component : { "Library", "Containers", lyrebend::instrumentBundleIdentifier, "Data",
                                   "Library", "Application Support", "Lyrebend", "SharedState" })
        directory = stringByAppendingPathComponent (directory, component);

    NSFileManager::defaultManager().createDirectoryAtPath (directory, true, nullptr, nullptr);

    return stringByAppendingPathComponent (directory, "instance_" + *instanceIdentifier + ".plist");
}

//==============================================================================
std::shared_ptr<NSViewController> LyrebendAULoader::createViewController()
{
    auto unit = isInitialized() ? auAudioUnit() : nullptr;
    if (unit == nullptr)
        return nullptr;

    if (! NSThread::isMainThread())
    {
        std::shared_ptr<NSViewController> result;
        dispatch_sync (dispatch_get_main_queue(), [&] { result = createViewController(); });
        return result;
    }

    if (! unit->respondsToRequestViewController())
        return nullptr;

    // The handler may run on any thread, and after the wait has given up: it writes into a slot
    // it shares, which is closed once the wait is over so a late controller goes unused.
    struct ResultSlot
    {
        std::mutex lock;
        std::shared_ptr<NSViewController> controller;
        bool closed = false;
    };

    auto slot = std::make_shared<ResultSlot>();
    auto semaphore = dispatch_semaphore_create (0);

    unit->requestViewControllerWithCompletionHandler ([slot, semaphore] (std::shared_ptr<NSViewController> controller)
    {
        {
            std::lock_guard<std::mutex> guard (slot->lock);
            if (! slot->closed)
                slot->controller = std::move (controller);
        }
        dispatch_semaphore_signal (semaphore);
    });

    dispatch_semaphore_wait (semaphore, dispatch_time (DISPATCH_TIME_NOW, 3 * NSEC_PER_SEC));

    std::lock_guard<std::mutex> guard (slot->lock);
    slot->closed = true;
    return std::move (slot->controller);
}
