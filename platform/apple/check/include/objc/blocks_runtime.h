// Used only by the Apple compile check (platform/apple/check): GNUstep's headers look for the
// blocks runtime here; Debian's libblocksruntime-dev calls it Block.h.
#include <Block.h>
