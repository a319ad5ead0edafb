// The class-name check's own test: what it must refuse.
@interface LyrebendUnprefixedWatch : NSObject
@end

@implementation LyrebendUnprefixedWatch
@end

@interface LYREBEND_OBJC_CLASS (PrefixedWatch) : NSObject
@end

@protocol LyrebendUnprefixedProtocol
@end
