// Placeholder until the path helpers land.
#include "Foundation.h"

NSString stringByAppendingPathComponent (const NSString& path, const NSString& component)
{
    return path + "/" + component;
}

NSFileManager& NSFileManager::defaultManager()
{
    static NSFileManager manager;
    return manager;
}

bool NSFileManager::createDirectoryAtPath (const NSString&, bool, const NSDictionary*, std::shared_ptr<NSError>*)
{
    return false;
}

bool NSFileManager::fileExistsAtPath (const NSString&) const
{
    return false;
}
