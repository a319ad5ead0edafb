// Used only by the Apple compile check's ARC pass (platform/apple/check), never on Apple. That pass
// reads the backend with ARC's rules, which clang applies only for a modern runtime, while
// Debian's GNUstep headers are gcc's runtime's: gcc's <objc/runtime.h> has one inline function
// that reads an object's class through `id`, which a modern runtime's `id` does not allow. It is
// renamed out of the way (taking the struct it reads) and declared again plainly.
#define object_getClass(unused) lyrebend_gcc_object_getClass (struct objc_object* object)
#include_next <objc/runtime.h>
#undef object_getClass
Class object_getClass (id object);
