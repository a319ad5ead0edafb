// Used only by the Apple compile check (platform/apple/check), never on Apple: what the backend
// uses of CoreAudioKit (the view controller request, a category on AUAudioUnit), declared from
// Apple's public documentation.
#pragma once

#include <AudioToolbox/AudioToolbox.h>

#ifdef __OBJC__
#import <AppKit/AppKit.h>

#pragma clang assume_nonnull begin

typedef NSViewController AUViewControllerBase;

@interface AUViewController : NSViewController
@end

@interface AUAudioUnit (AUAudioUnitViewControllerRequest)
- (void) requestViewControllerWithCompletionHandler: (void (^) (AUViewControllerBase* _Nullable viewController)) completionHandler;
@end

#pragma clang assume_nonnull end
#endif
