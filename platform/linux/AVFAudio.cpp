// The seam's AVFAudio over the stand-in.
#include "Native.h"

namespace apple
{
AVAudioFormat::AVAudioFormat (std::unique_ptr<Native> native) : object (std::move (native)) {}
AVAudioFormat::~AVAudioFormat() = default;

std::shared_ptr<AVAudioFormat> AVAudioFormat::initWithStreamDescription (const AudioStreamBasicDescription* description)
{
    auto format = ::AVAudioFormat::initWithStreamDescription (description);
    if (format == nullptr)
        return nullptr;
    return std::make_shared<AVAudioFormat> (std::make_unique<Native> (Native { std::move (format) }));
}

//==============================================================================
AVAudioUnit::AVAudioUnit (std::unique_ptr<Native> native) : object (std::move (native)) {}
AVAudioUnit::~AVAudioUnit() = default;

std::shared_ptr<AUAudioUnit> AVAudioUnit::auAudioUnit() const
{
    return object->auAudioUnit;
}

void AVAudioUnit::instantiateWithComponentDescription (const AudioComponentDescription& description,
                                                      AudioComponentInstantiationOptions options,
                                                      CompletionHandler completionHandler)
{
    ::AVAudioUnit::instantiateWithComponentDescription (description, options,
        [handler = std::move (completionHandler)] (std::shared_ptr<::AVAudioUnit> unit, std::shared_ptr<::NSError> error) mutable
        {
            std::shared_ptr<AVAudioUnit> wrapped;
            if (unit != nullptr)
            {
                auto native = std::make_unique<Native>();
                native->auAudioUnit = platform::wrap (unit->auAudioUnit());
                native->object = std::move (unit);
                wrapped = std::make_shared<AVAudioUnit> (std::move (native));
            }

            auto wrappedError = platform::wrap (std::move (error));

            if (handler)
                handler (std::move (wrapped), std::move (wrappedError));

            handler = nullptr;   // what it holds goes on this thread, before the worker reports done
        });
}
}
