// Used only by the Apple compile check (platform/apple/check), never on Apple: the MacTypes the
// backend meets, declared from Apple's public documentation with the types they have on 64-bit
// macOS (64-bit integers are long long there).
#pragma once

// Nullability is clang's; the product's C++ is also checked against these headers by gcc.
#if ! defined (__clang__)
 #define _Nonnull
 #define _Nullable
 #define _Null_unspecified
#endif

typedef unsigned char      UInt8;
typedef signed short       SInt16;
typedef unsigned short     UInt16;
typedef signed int         SInt32;
typedef unsigned int       UInt32;
typedef signed long long   SInt64;
typedef unsigned long long UInt64;
typedef double             Float64;
typedef SInt32             OSStatus;
typedef UInt32             FourCharCode;
typedef FourCharCode       OSType;

enum
{
    noErr = 0
};
