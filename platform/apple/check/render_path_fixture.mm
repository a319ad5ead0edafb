// For the render-path check's own test: real-time functions of the backend's names that do what
// the render thread must never do. The check must fail on this file and name each fault.
#import <Foundation/Foundation.h>

#include <mutex>

namespace lyrebend::port
{
struct Parameter
{
    void scheduleValue (float value);
    float* pending;
};

struct Instrument
{
    Parameter* parameter (unsigned long long address) const;
    NSNumber* count;
    Parameter* parameters;
};

Parameter* Instrument::parameter (unsigned long long address) const
{
    return address < [count unsignedLongLongValue] ? parameters + address : nullptr;   // a message
}

static std::mutex scheduleLock;

void Parameter::scheduleValue (float value)
{
    const std::lock_guard<std::mutex> guard (scheduleLock);   // a mutex
    delete pending;
    pending = new float (value);                 // an allocator
}
}
