// The version 3 Audio Unit object model. Component modules compile this file into themselves, so
// it reaches nothing beyond Foundation and AVAudioFormat: no registry, no JUCE.
#include "AudioToolbox.h"
#include "AVFAudio.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>

//==============================================================================
std::string platform::fourCharCodeString (FourCharCode code)
{
    std::string text;
    for (int shift = 24; shift >= 0; shift -= 8)
        text += char ((code >> shift) & 0xff);
    return text;
}

//==============================================================================
AUParameter::AUParameter (NSString identifierToUse, NSString nameToUse, AUParameterAddress addressToUse,
                          AUValue minValueToUse, AUValue maxValueToUse, AUValue initialValue)
    : paramIdentifier (std::move (identifierToUse)),
      paramName (std::move (nameToUse)),
      paramAddress (addressToUse),
      minimum (minValueToUse),
      maximum (maxValueToUse),
      current (initialValue)
{
}

void AUParameter::setValue (AUValue newValue, const void* originator)
{
    // The plain form is a Value event at host time 0, so both value observers and automation
    // observers hear it.
    setValue (newValue, originator, 0, AUParameterAutomationEventTypeValue);
}

void AUParameter::setValue (AUValue newValue, const void* originator, UInt64, AUParameterAutomationEventType eventType)
{
    // The range is enforced before anyone hears of the change. With a range of 0 to 1, setting 1.5
    // stores 1, and the observers are told 1.
    newValue = store (newValue);

    // A parameter that no tree has taken yet only stores the value and tells its unit's side.
    if (tree != nullptr)
        tree->notifyObservers (paramAddress, newValue, originator, eventType);
}

NSString AUParameter::stringFromValue (const AUValue* value) const
{
    // The implementor's callback receives the pointer as given, null included, and resolves it
    // itself.
    if (implementorStringFromValue)
        return implementorStringFromValue (this, value);

    char text[32];
    // %g gives up to six significant digits, so a third prints as "0.333333". A null pointer
    // prints value(), which is the value provider's answer when one is set, not the raw stored
    // number.
    std::snprintf (text, sizeof (text), "%g", double (value != nullptr ? *value : this->value()));
    return text;
}

AUValue AUParameter::store (AUValue newValue)
{
    // A comparison with NaN is always false, so NaN passes both tests and is stored unchanged.
    if (newValue < minimum)   // NaN stays NaN
        newValue = minimum;
    else if (newValue > maximum)
        newValue = maximum;
    // Release pairs with the acquire load in value(), so a reader on another thread sees the
    // clamped value.
    current.store (newValue, std::memory_order_release);

    // Runs on the caller's thread with the clamped value. For changes scheduled through the unit,
    // that is the render thread.
    if (implementorValueObserver)
        implementorValueObserver (this, newValue);

    return newValue;
}

std::shared_ptr<AUParameterTree> AUParameterTree::createTreeWithChildren (std::vector<std::shared_ptr<AUParameter>> children)
{
    auto tree = std::make_shared<AUParameterTree>();
    // Null entries are dropped first, because the sort and the index below call address() on every
    // child.
    children.erase (std::remove (children.begin(), children.end(), nullptr), children.end());
    // A stable sort keeps parameters that share an address in the order given. Both lookup paths
    // then find the first one given: lower_bound returns the first match, and the reverse fill
    // below writes the first one last.
    std::stable_sort (children.begin(), children.end(),
                      [] (const auto& a, const auto& b) { return a->address() < b->address(); });
    tree->sorted = std::move (children);
    // Each parameter keeps a raw pointer to this tree. It is the tree its setValue notifies.
    for (auto& child : tree->sorted)
        child->tree = tree.get();

    // The direct table is built only when the largest address is 4095 or less. Addresses 0 to 140
    // give a table of 141 slots. A single address of 5000 leaves the table empty, so lookups use
    // binary search. An empty tree builds no table.
    constexpr AUParameterAddress largestIndexedAddress = 4095;
    if (! tree->sorted.empty() && tree->sorted.back()->address() <= largestIndexedAddress)
    {
        // Addresses with no parameter stay null in the table, so looking them up finds nothing.
        tree->byAddress.assign ((size_t) tree->sorted.back()->address() + 1, nullptr);
        for (auto it = tree->sorted.rbegin(); it != tree->sorted.rend(); ++it)   // the first of equal addresses wins
            tree->byAddress[(size_t) (*it)->address()] = it->get();
    }

    return tree;
}

AUParameter* AUParameterTree::parameterWithAddress (AUParameterAddress address) const noexcept
{
    // A non-empty table covers every address in the tree. An address beyond its end returns null
    // without a search.
    if (! byAddress.empty())
        return address < byAddress.size() ? byAddress[(size_t) address] : nullptr;

    // A binary search over the sorted list. The equality test is needed because lower_bound
    // returns the first address not below the one asked for, which may be a larger one.
    auto it = std::lower_bound (sorted.begin(), sorted.end(), address,
                                [] (const std::shared_ptr<AUParameter>& p, AUParameterAddress a) { return p->address() < a; });
    // Returns null both when the search ran off the end and when it stopped at a larger address.
    return (it != sorted.end() && (*it)->address() == address) ? it->get() : nullptr;
}

const void* AUParameterTree::tokenByAddingParameterObserver (ParameterObserver observer)
{
    std::lock_guard<std::mutex> guard (observerLock);
    // The token is the address of a heap int. The int does not move when the vector grows, so the
    // token stays valid until its observer is removed.
    observers.push_back ({ std::make_unique<int> (0), std::move (observer), nullptr });
    return observers.back().token.get();
}

const void* AUParameterTree::tokenByAddingParameterAutomationObserver (AUParameterAutomationObserver observer)
{
    std::lock_guard<std::mutex> guard (observerLock);
    observers.push_back ({ std::make_unique<int> (0), nullptr, std::move (observer) });
    return observers.back().token.get();
}

void AUParameterTree::removeParameterObserver (const void* token)
{
    std::lock_guard<std::mutex> guard (observerLock);
    // Removes every entry with this token. An unknown token removes nothing.
    observers.erase (std::remove_if (observers.begin(), observers.end(), [token] (const auto& o) { return o.token.get() == token; }),
                     observers.end());
}

void AUParameterTree::notifyObservers (AUParameterAddress address, AUValue value, const void* originator,
                                       AUParameterAutomationEventType eventType) const
{
    // The event is built once and passed to each automation observer as a one-element array.
    const AUParameterAutomationEvent event { 0, address, value, eventType, 0 };

    // Observers are called while the lock is held, on the setter's thread.
    std::lock_guard<std::mutex> guard (observerLock);
    for (const auto& observer : observers)
    {
        // The observer whose token is the originator is skipped. A null originator matches no
        // token, so everyone hears the change.
        if (observer.token.get() == originator)
            continue;
        // Value observers hear only Value events. Touch and release events reach automation
        // observers alone.
        if (observer.values && eventType == AUParameterAutomationEventTypeValue)
            observer.values (address, value);
        if (observer.automation)
            observer.automation (1, &event);
    }
}

//==============================================================================
AUAudioUnitBus::AUAudioUnitBus (std::shared_ptr<AVAudioFormat> initialFormat)
    : busFormat (std::move (initialFormat))
{
}

bool AUAudioUnitBus::setFormat (const std::shared_ptr<AVAudioFormat>& format, std::shared_ptr<NSError>* outError)
{
    // A null format is refused as well as one the filter rejects. On refusal the bus keeps its
    // previous format.
    if (format == nullptr || (formatFilter && ! formatFilter (*format)))
    {
        if (outError != nullptr)
            *outError = NSError::errorWithDomain (NSOSStatusErrorDomain, -10868 /* kAudioUnitErr_FormatNotSupported */,
                                                  { { NSLocalizedDescriptionKey, "Format not supported" } });
        return false;
    }

    busFormat = format;
    return true;
}

//==============================================================================
// The changes waiting for the next render: a bounded queue that neither allocates nor blocks for
// long (a spin over a handful of copies; a real unit's queue is lock-free).
struct AUAudioUnit::ScheduledChanges
{
    struct Change
    {
        AUParameterAddress address;
        AUValue value;
    };

    // Changes beyond 2048 between two renders are dropped silently by add.
    static constexpr std::size_t capacity = 2048;

    void add (AUParameterAddress address, AUValue value) noexcept
    {
        // A spin on the flag. Acquire and release make the count and the entries written by one
        // holder visible to the next holder.
        while (busy.test_and_set (std::memory_order_acquire)) {}
        if (count < capacity)
            changes[count++] = { address, value };
        busy.clear (std::memory_order_release);
    }

    template <typename Apply>
    void takeAll (Apply&& apply) noexcept
    {
        while (busy.test_and_set (std::memory_order_acquire)) {}
        // Changes are copied out under the spin and applied after it is released. Schedulers then
        // wait only for the copy, not for each store and its implementor observer.
        const auto taken = count;
        std::copy (changes, changes + taken, pending);
        count = 0;
        busy.clear (std::memory_order_release);

        for (std::size_t i = 0; i < taken; ++i)
            apply (pending[i]);
    }

    std::atomic_flag busy = ATOMIC_FLAG_INIT;
    std::size_t count = 0;
    Change changes[capacity];
    // Only takeAll touches this array, so applying from it needs no lock.
    Change pending[capacity];   // the render's own copy, applied outside the spin
};

// What a unit with an enabled input bus pulls before it renders: a list of one buffer per channel
// with no memory of its own (mData null), which the host's pull block points at its samples.
struct AUAudioUnit::PulledInput
{
    void allocate (UInt32 channels, AUAudioFrameCount frames)
    {
        // The storage is zero-filled and sized for a buffer list with this many buffers. It has no
        // sample memory of its own.
        storage.assign (audioBufferListSize (channels), std::byte {});
        list()->mNumberBuffers = channels;
        maximumFrames = frames;
    }

    AudioBufferList* list() noexcept { return reinterpret_cast<AudioBufferList*> (storage.data()); }

    // The render thread: no allocation.
    AUAudioUnitStatus pull (const AURenderPullInputBlock& pullInputBlock, const AudioTimeStamp* timestamp, AUAudioFrameCount frames) noexcept
    {
        if (! pullInputBlock)
        {
            // The exchange makes this message print once for the lifetime of this input, however
            // many renders fail.
            if (! toldNoPullBlock.exchange (true))
                std::fprintf (stderr, "AUAudioUnit: render without a pull-input block while input bus 0 is enabled\n");
            return kAudioUnitErr_NoConnection;
        }

        // Empty storage means allocation never ran. A request above the allocated maximum is
        // refused: with 1156 frames allocated, a request for 2048 fails.
        if (storage.empty() || frames > maximumFrames)
            return kAudioUnitErr_TooManyFramesToProcess;

        auto* input = list();
        // Each buffer is reset on every render because the host overwrote the previous pointers.
        // One channel per buffer, with a byte size of frames times sizeof (float): 512 frames with
        // 4-byte floats asks for 2048 bytes.
        for (UInt32 i = 0; i < input->mNumberBuffers; ++i)
            input->mBuffers[i] = { 1, UInt32 (frames * sizeof (float)), nullptr };

        AudioUnitRenderActionFlags flags = 0;
        // A failure from the host's pull block is returned unchanged.
        if (const auto status = pullInputBlock (&flags, timestamp, frames, 0, input); status != noErr)
            return status;

        // The host must have given every channel the frames asked for.
        for (UInt32 i = 0; i < input->mNumberBuffers; ++i)
            if (input->mBuffers[i].mData == nullptr || input->mBuffers[i].mDataByteSize < frames * sizeof (float))
                return kAudioUnitErr_NoConnection;

        return noErr;
    }

    std::vector<std::byte> storage;
    AUAudioFrameCount maximumFrames = 0;
    std::atomic<bool> toldNoPullBlock { false };
};

// Both helpers are shared pointers so that the render and schedule blocks can hold them by copy.
AUAudioUnit::AUAudioUnit (const AudioComponentDescription& desc)
    : description (desc),
      pulledInput (std::make_shared<PulledInput>()),
      scheduledChanges (std::make_shared<ScheduledChanges>())
{
}

// A unit with no internal render block gets an empty block.
AURenderBlock AUAudioUnit::renderBlock()
{
    auto internal = internalRenderBlock();
    if (! internal)
        return {};

    // The block captures this, so the unit must outlive every copy of it. The change queue and the
    // pulled input are kept alive by the block's own shared pointers.
    return [this, changes = scheduledChanges, input = pulledInput, render = std::move (internal)] (AudioUnitRenderActionFlags* actionFlags,
                                                                                                  const AudioTimeStamp* timestamp,
                                                                                                  AUAudioFrameCount frameCount, NSInteger outputBusNumber,
                                                                                                  AudioBufferList* outputData,
                                                                                                  const AURenderPullInputBlock& pullInputBlock) -> AUAudioUnitStatus
    {
        // Input is pulled only when input bus 0 exists and is enabled, and it is pulled before the
        // scheduled changes are applied.
        if (inputs.count() != 0 && inputs[0]->isEnabled())
            if (const auto status = input->pull (pullInputBlock, timestamp, frameCount); status != noErr)
                return status;

        // The tree is read at each render, so a tree set by setParameterTree is used from the next
        // render on. Changes whose address the tree lacks are dropped.
        changes->takeAll ([tree = parameterTree()] (const ScheduledChanges::Change& change)
        {
            if (auto* parameter = tree != nullptr ? tree->parameterWithAddress (change.address) : nullptr)
                parameter->store (change.value);   // the unit's side only, as a render event
        });

        // The host's pull block is passed on to the unit's own render as well.
        return render (actionFlags, timestamp, frameCount, outputBusNumber, outputData, pullInputBlock);
    };
}

AUScheduleMIDIEventBlock AUAudioUnit::scheduleMIDIEventBlock()
{
    auto block = internalScheduleMIDIEventBlock();
    if (! block)
        return {};

    // A block fetched for the first time after allocation is a no-op. A block fetched before
    // allocation set midiTaken, so later fetches still return the real block. When resources are
    // not allocated, the real block is always returned.
    if (resourcesAllocated.load() && ! midiTaken.load())
    {
        std::fprintf (stderr, "AUAudioUnit: scheduleMIDIEventBlock fetched after allocateRenderResources; its events are not scheduled\n");
        return [] (AUEventSampleTime, UInt8, NSInteger, const UInt8*) {};
    }

    midiBlockFetched = true;
    return block;
}

AUScheduleParameterBlock AUAudioUnit::scheduleParameterBlock()
{
    // Only the queue is captured. The sample time and ramp arguments are ignored.
    return [changes = scheduledChanges] (AUEventSampleTime, AUAudioFrameCount, AUParameterAddress address, AUValue value)
    {
        changes->add (address, value);
    };
}

AUAudioUnit::~AUAudioUnit() = default;

bool AUAudioUnit::allocateRenderResourcesAndReturnError (std::shared_ptr<NSError>*)
{
    if (inputs.count() != 0)
    {
        const auto& format = inputs[0]->format();
        // The pulled input is sized from bus 0's channel count at this moment and from maxFrames,
        // so the maximum frames must be set before allocation. A null format gives zero buffers.
        pulledInput->allocate (format != nullptr ? format->channelCount() : 0, maxFrames);
    }

    // Records whether a MIDI block was fetched before this allocation. scheduleMIDIEventBlock
    // reads this to decide what to hand out.
    midiTaken = midiBlockFetched.load();
    resourcesAllocated = true;
    return true;
}

void AUAudioUnit::deallocateRenderResources()
{
    // Only the flag is cleared. The input storage and the MIDI state stay as they were.
    resourcesAllocated = false;
}

void AUAudioUnit::requestViewControllerWithCompletionHandler (ViewControllerHandler handler)
{
    // The handler is called at once with no view controller.
    if (handler)
        handler (nullptr);
}

std::shared_ptr<AUAudioUnitPreset> AUAudioUnit::currentPreset() const
{
    const std::lock_guard<std::mutex> guard (presetLock);
    return selectedPreset;
}

void AUAudioUnit::setCurrentPreset (std::shared_ptr<AUAudioUnitPreset> preset)
{
    const std::lock_guard<std::mutex> guard (presetLock);
    selectedPreset = std::move (preset);
}

void AUAudioUnit::setParameterTree (std::shared_ptr<AUParameterTree> newTree)
{
    // The tree pointer is published before the tree joins the kept list. The list holds every tree
    // ever set, so pointers from parameterTree() stay valid for the unit's life.
    std::lock_guard<std::mutex> guard (observerLock);
    currentTree.store (newTree.get(), std::memory_order_release);
    trees.push_back (std::move (newTree));

    // Told under the lock, as key-value observing tells: an observer removed has heard its last.
    for (const auto& o : treeObservers)
        if (o.observer)
            o.observer();
}

namespace
{
    // An observer list of (token, observer): the token's address is what the caller holds.
    template <typename List>
    const void* addObserver (List& list, std::function<void()> observer)
    {
        // The token is the address of a heap int, which stays put when the list grows.
        list.push_back ({ std::make_unique<int> (0), std::move (observer) });
        return list.back().token.get();
    }

    template <typename List>
    void removeObserver (List& list, const void* token)
    {
        list.erase (std::remove_if (list.begin(), list.end(), [token] (const auto& o) { return o.token.get() == token; }), list.end());
    }
}

const void* AUAudioUnit::addParameterTreeObserver (std::function<void()> observer)
{
    std::lock_guard<std::mutex> guard (observerLock);
    return addObserver (treeObservers, std::move (observer));
}

void AUAudioUnit::removeParameterTreeObserver (const void* token)
{
    std::lock_guard<std::mutex> guard (observerLock);
    removeObserver (treeObservers, token);
}

const void* AUAudioUnit::addAllParameterValuesObserver (std::function<void()> observer)
{
    std::lock_guard<std::mutex> guard (observerLock);
    return addObserver (allValuesObservers, std::move (observer));
}

void AUAudioUnit::removeAllParameterValuesObserver (const void* token)
{
    std::lock_guard<std::mutex> guard (observerLock);
    removeObserver (allValuesObservers, token);
}

void AUAudioUnit::loadParameterValues (const std::vector<std::pair<AUParameterAddress, AUValue>>& values)
{
    // Values are stored directly, so they are clamped and the unit's side hears each one, but tree
    // observers hear nothing. Unknown addresses are skipped.
    auto* tree = parameterTree();
    for (const auto& [address, value] : values)
        if (auto* parameter = tree != nullptr ? tree->parameterWithAddress (address) : nullptr)
            parameter->store (value);

    // Told under the lock, as key-value observing tells: an observer removed has heard its last.
    std::lock_guard<std::mutex> guard (observerLock);
    // Observers run once even when the list of values is empty.
    for (const auto& o : allValuesObservers)
        if (o.observer)
            o.observer();
}

void AUAudioUnit::addInvalidationObserver (std::function<void()> observer)
{
    // A null observer is ignored, so invalidate() never calls an empty function.
    if (! observer)
        return;
    std::lock_guard<std::mutex> guard (observerLock);
    invalidationObservers.push_back (std::move (observer));
}

void AUAudioUnit::invalidate()
{
    // The exchange lets only the first call notify. Later calls return at once.
    if (invalidated.exchange (true))
        return;

    std::vector<std::function<void()>> observers;
    {
        std::lock_guard<std::mutex> guard (observerLock);
        // Observers are copied under the lock and called outside it. An observer can therefore
        // call addInvalidationObserver, which takes the same non-recursive mutex.
        observers = invalidationObservers;
    }

    for (auto& observer : observers)
        observer();
}
