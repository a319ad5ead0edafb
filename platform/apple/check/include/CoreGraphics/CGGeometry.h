// Used only by the Apple compile check (platform/apple/check), never on Apple: CoreGraphics'
// geometry records, declared from Apple's public documentation (CGFloat is double on 64-bit
// systems, as GNUstep also has it).
#pragma once

typedef double CGFloat;

struct CGPoint
{
    CGFloat x;
    CGFloat y;
};
typedef struct CGPoint CGPoint;

struct CGSize
{
    CGFloat width;
    CGFloat height;
};
typedef struct CGSize CGSize;

struct CGRect
{
    CGPoint origin;
    CGSize size;
};
typedef struct CGRect CGRect;
