// Used only by the Apple compile check (platform/apple/check), never on Apple: what the backend
// uses of AVFAudio, declared from Apple's public documentation.
#pragma once

#include <AudioToolbox/AudioToolbox.h>

#ifdef __OBJC__
#import <Foundation/Foundation.h>

#pragma clang assume_nonnull begin

typedef uint32_t AVAudioChannelCount;

@interface AVAudioChannelLayout : NSObject
@end

@interface AVAudioFormat : NSObject
- (nullable instancetype) initWithStreamDescription: (const AudioStreamBasicDescription*) asbd;
- (nullable instancetype) initWithStreamDescription: (const AudioStreamBasicDescription*) asbd
                                      channelLayout: (nullable AVAudioChannelLayout*) layout;
@property (readonly) const AudioStreamBasicDescription* streamDescription;
@property (readonly, nullable) AVAudioChannelLayout* channelLayout;
- (nullable instancetype) initStandardFormatWithSampleRate: (double) sampleRate channels: (AVAudioChannelCount) channels;
@property (readonly) double sampleRate;
@property (readonly) AVAudioChannelCount channelCount;
@end

@interface AVAudioNode : NSObject
@end

@interface AVAudioUnit : AVAudioNode
+ (void) instantiateWithComponentDescription: (AudioComponentDescription) audioComponentDescription
                                     options: (AudioComponentInstantiationOptions) options
                           completionHandler: (void (^) (__kindof AVAudioUnit* _Nullable audioUnit,
                                                         NSError* _Nullable error)) completionHandler;
@property (readonly) AUAudioUnit* AUAudioUnit;
@property (readonly) AudioUnit audioUnit;
@end

#pragma clang assume_nonnull end
#endif
