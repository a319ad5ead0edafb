// The seam's AVFAudio over Apple's: audio formats, and the asynchronous instantiation of a unit.
#include "Natives.h"

//==============================================================================
std::shared_ptr<apple::AVAudioFormat> apple::AVAudioFormat::initWithStreamDescription (const AudioStreamBasicDescription* description)
{
    if (description == nullptr)
        return nullptr;

    @autoreleasepool
    {
        ::AVAudioFormat* format = [[::AVAudioFormat alloc] initWithStreamDescription: description];

        if (format == nil)
            return nullptr;

        return std::make_shared<AVAudioFormat> (std::unique_ptr<Native> (new Native { format }));
    }
}

apple::AVAudioFormat::AVAudioFormat (std::unique_ptr<Native> native) : object (std::move (native)) {}
apple::AVAudioFormat::~AVAudioFormat() = default;

//==============================================================================
void apple::AVAudioUnit::instantiateWithComponentDescription (const AudioComponentDescription& description,
                                                              AudioComponentInstantiationOptions options,
                                                              CompletionHandler completionHandler)
{
    // Moved once into shared storage that both blocks keep.
    auto handler = std::make_shared<CompletionHandler> (std::move (completionHandler));

    [::AVAudioUnit instantiateWithComponentDescription: description
                                               options: options
                                     completionHandler: ^(::AVAudioUnit* unit, ::NSError* error)
    {
        std::shared_ptr<AVAudioUnit> wrapped;
        std::shared_ptr<NSError> failure = apple_backend::wrap (error);

        if (unit != nil)
        {
            ::AUAudioUnit* audioUnit = [unit AUAudioUnit];
            auto native = std::unique_ptr<Native> (new Native { unit, nullptr });

            if (audioUnit != nil)
            {
                native->auAudioUnit = std::make_shared<AUAudioUnit> (std::make_unique<AUAudioUnit::Native> (audioUnit));

                // The parameter table is taken here, on the framework's thread, so that whoever
                // asks for the tree first (the audio thread's sweep, say) finds it ready.
                native->auAudioUnit->parameterTree();
            }

            wrapped = std::make_shared<AVAudioUnit> (std::move (native));
            failure = nullptr;
        }
        else if (failure == nullptr)
        {
            apple_backend::setError (&failure, ::NSOSStatusErrorDomain, -1, "The instrument could not be instantiated.");
        }

        // The framework may call back on the caller's own thread, even before this call returns;
        // the seam promises later and elsewhere, so the handler always runs from a queue of ours.
        ::dispatch_async (::dispatch_get_global_queue (QOS_CLASS_USER_INITIATED, 0), ^{
            if (*handler)
                (*handler) (wrapped, failure);
        });
    }];
}

apple::AVAudioUnit::AVAudioUnit (std::unique_ptr<Native> native) : object (std::move (native)) {}
apple::AVAudioUnit::~AVAudioUnit() = default;

std::shared_ptr<apple::AUAudioUnit> apple::AVAudioUnit::auAudioUnit() const
{
    return object->auAudioUnit;
}
