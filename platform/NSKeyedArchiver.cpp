// Placeholder until the keyed-archive codec lands: every call fails cleanly.
#include "Foundation.h"

std::shared_ptr<NSData> NSKeyedArchiver::archivedDataWithRootObject (const std::shared_ptr<NSObject>&, bool, std::shared_ptr<NSError>* error)
{
    if (error != nullptr)
        *error = NSError::errorWithDomain (NSCocoaErrorDomain, 4866, { { NSLocalizedDescriptionKey, "archiving unavailable" } });
    return nullptr;
}

template <>
std::shared_ptr<NSDictionary> NSKeyedUnarchiver::unarchivedObjectOfClass<NSDictionary> (const std::shared_ptr<NSData>&, std::shared_ptr<NSError>* error)
{
    if (error != nullptr)
        *error = NSError::errorWithDomain (NSCocoaErrorDomain, 4864, { { NSLocalizedDescriptionKey, "unarchiving unavailable" } });
    return nullptr;
}
