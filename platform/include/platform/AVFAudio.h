// The seam: AVFAudio, as far as the product uses it (see Foundation.h for the conventions).
#pragma once

#include "AudioToolbox.h"

#include <functional>
#include <memory>

namespace apple
{
class AVAudioFormat
{
public:
    // "[[AVAudioFormat alloc] initWithStreamDescription:]": nullptr for a description that is not
    // a usable linear PCM format.
    static std::shared_ptr<AVAudioFormat> initWithStreamDescription (const AudioStreamBasicDescription* description);

    struct Native;
    explicit AVAudioFormat (std::unique_ptr<Native> native);
    ~AVAudioFormat();
    Native& native() const noexcept { return *object; }

private:
    std::unique_ptr<Native> object;
};

class AVAudioUnit
{
public:
    using CompletionHandler = std::function<void (std::shared_ptr<AVAudioUnit>, std::shared_ptr<NSError>)>;

    // Instantiates the component matching the description. The handler runs exactly once, later,
    // on a thread of the platform's choosing (never the caller's), with the unit or an error.
    static void instantiateWithComponentDescription (const AudioComponentDescription& description,
                                                     AudioComponentInstantiationOptions options,
                                                     CompletionHandler completionHandler);

    std::shared_ptr<AUAudioUnit> auAudioUnit() const;

    struct Native;
    explicit AVAudioUnit (std::unique_ptr<Native> native);
    ~AVAudioUnit();
    Native& native() const noexcept { return *object; }

private:
    std::unique_ptr<Native> object;
};
}
