// Used only by the Apple compile check (platform/apple/check), never on Apple: the Foundation and
// AppKit API that Apple's frameworks have and GNUstep's headers lack, declared from Apple's public
// documentation. The check includes this before each file (-include).
#pragma once

#ifdef __OBJC__
#import <Foundation/Foundation.h>
#import <AppKit/AppKit.h>

#pragma clang assume_nonnull begin

enum
{
    NSCoderReadCorruptError  = 4864,
    NSCoderInvalidValueError = 4866
};

@interface NSKeyedUnarchiver (AppleSecureCodingMethods)
+ (nullable id) unarchivedObjectOfClass: (Class) cls fromData: (NSData*) data error: (NSError**) error;
+ (nullable id) unarchivedObjectOfClasses: (NSSet<Class>*) classes fromData: (NSData*) data error: (NSError**) error;
@end

typedef NSUInteger NSAutoresizingMaskOptions;

@interface NSView (AppleLayerAndLayoutProperties)
@property BOOL wantsLayer;
@property BOOL translatesAutoresizingMaskIntoConstraints;
@end

// macOS 10.10: the size a view controller's view would like, and for an app extension's the
// smallest and largest it can take.
@interface NSViewController (AppleContentSizeProperties)
@property NSSize preferredContentSize;
@property (readonly) NSSize preferredMinimumSize;
@property (readonly) NSSize preferredMaximumSize;
@end

// macOS 10.7: removes the one registration made with that context.
@interface NSObject (AppleKeyValueObserverRemovalWithContext)
- (void) removeObserver: (NSObject*) observer forKeyPath: (NSString*) keyPath context: (nullable void*) context;
@end

#pragma clang assume_nonnull end
#endif
