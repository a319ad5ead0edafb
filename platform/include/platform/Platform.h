// Which backend the seam is built for: the real frameworks (Apple's systems, and the compile check
// that stands in for them elsewhere) or the stand-in.
#pragma once

#if ! defined (LYREBEND_PLATFORM_APPLE)
 #if defined (__APPLE__)
  #define LYREBEND_PLATFORM_APPLE 1
 #else
  #define LYREBEND_PLATFORM_APPLE 0
 #endif
#endif
