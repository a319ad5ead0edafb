// Used only by the Apple compile check (platform/apple/check), never on Apple (Debian has no
// libdispatch): what the backend uses of libdispatch, declared from Apple's public documentation.
// As on Apple, the time constants are macros, and in Objective-C the queues and semaphores are
// objects (ARC manages them there).
#pragma once

#include <stdint.h>

typedef uint64_t dispatch_time_t;

#define DISPATCH_TIME_NOW     (0ull)
#define DISPATCH_TIME_FOREVER (~0ull)
#define NSEC_PER_SEC          1000000000ull

#ifdef __OBJC__
 #import <Foundation/NSObject.h>
 @protocol OS_dispatch_object <NSObject>
 @end
 @protocol OS_dispatch_queue <OS_dispatch_object>
 @end
 @protocol OS_dispatch_semaphore <OS_dispatch_object>
 @end
 typedef NSObject<OS_dispatch_queue>* dispatch_queue_t;
 typedef NSObject<OS_dispatch_semaphore>* dispatch_semaphore_t;
#else
 typedef struct dispatch_queue_s* dispatch_queue_t;
 typedef struct dispatch_semaphore_s* dispatch_semaphore_t;
#endif

#ifdef __BLOCKS__
 typedef void (^dispatch_block_t) (void);
#endif

typedef enum : unsigned int
{
    QOS_CLASS_USER_INTERACTIVE = 0x21,
    QOS_CLASS_USER_INITIATED   = 0x19,
    QOS_CLASS_DEFAULT          = 0x15,
    QOS_CLASS_UTILITY          = 0x11,
    QOS_CLASS_BACKGROUND       = 0x09
} qos_class_t;

#ifdef __cplusplus
extern "C" {
#endif

dispatch_queue_t dispatch_get_main_queue (void);
dispatch_queue_t dispatch_get_global_queue (intptr_t identifier, uintptr_t flags);

#ifdef __BLOCKS__
void dispatch_async (dispatch_queue_t queue, dispatch_block_t block);
void dispatch_sync (dispatch_queue_t queue, dispatch_block_t block);
#endif

dispatch_time_t dispatch_time (dispatch_time_t when, int64_t delta);

dispatch_semaphore_t dispatch_semaphore_create (intptr_t value);
intptr_t dispatch_semaphore_wait (dispatch_semaphore_t dsema, dispatch_time_t timeout);
intptr_t dispatch_semaphore_signal (dispatch_semaphore_t dsema);

#ifdef __cplusplus
}
#endif
