// Path strings and the few file-system calls the bridge makes, with Foundation's semantics.
#include "Foundation.h"

#include <pwd.h>
#include <unistd.h>
#include <vector>

#include <cerrno>
#include <system_error>

#include <sys/stat.h>
#include <sys/types.h>

namespace
{
// NSCocoaErrorDomain codes for file writing.
constexpr NSInteger fileNoSuchFileError     = 4;
constexpr NSInteger fileWriteUnknownError   = 512;
constexpr NSInteger fileWriteNoPermission   = 513;
constexpr NSInteger fileWriteInvalidName    = 514;
constexpr NSInteger fileWriteFileExists     = 516;
constexpr NSInteger fileWriteOutOfSpace     = 640;
constexpr NSInteger fileWriteVolumeReadOnly = 642;

constexpr mode_t defaultDirectoryMode = 0755;

// Unlisted errno values fall back to the generic write error (512). ENOTDIR maps to "file exists",
// since it means a component of the path is an existing non-directory.
NSInteger cocoaCodeForErrno (int err) noexcept
{
    switch (err)
    {
        case ENOENT:       return fileNoSuchFileError;
        case EACCES:
        case EPERM:        return fileWriteNoPermission;
        case ENAMETOOLONG: return fileWriteInvalidName;
        case EEXIST:
        case ENOTDIR:      return fileWriteFileExists;
        case ENOSPC:
        case EDQUOT:       return fileWriteOutOfSpace;
        case EROFS:        return fileWriteVolumeReadOnly;
        default:           return fileWriteUnknownError;
    }
}

// A null error pointer means the caller wants no detail. The message always names the full
// requested path, even when it was an intermediate folder that failed.
void setError (std::shared_ptr<NSError>* error, const NSString& path, int err)
{
    if (error == nullptr)
        return;

    *error = NSError::errorWithDomain (NSCocoaErrorDomain, cocoaCodeForErrno (err),
                                       { { NSLocalizedDescriptionKey, "The folder \"" + path + "\" couldn't be created: "
                                                                        + std::generic_category().message (err) + "." },
                                         { "NSFilePath", path } });
}

// stat follows symbolic links, so a link to a directory counts as a directory here.
bool isDirectory (const NSString& path) noexcept
{
    struct stat info;
    return ::stat (path.c_str(), &info) == 0 && S_ISDIR (info.st_mode);
}

// Creates one directory; an existing directory counts as success when allowed. Returns 0 or errno.
int makeDirectory (const NSString& path, bool existingIsFine, const mode_t* permissions) noexcept
{
    // The fixed 0755 is then narrowed by the umask. chmod runs only on folders created here, so
    // existing ones keep their permissions.
    if (::mkdir (path.c_str(), defaultDirectoryMode) == 0)
    {
        // mkdir's mode is masked by the umask; requested permissions are applied exactly.
        if (permissions != nullptr && ::chmod (path.c_str(), *permissions) != 0)
            return errno;
        return 0;
    }

    // errno is saved first because isDirectory's stat call may overwrite it.
    const int err = errno;
    // An existing plain file, or any existing entry when that is not allowed, reports EEXIST,
    // which becomes code 516.
    if (err == EEXIST)
        return existingIsFine && isDirectory (path) ? 0 : EEXIST;

    return err;
}
} // namespace

//==============================================================================
NSString stringByAppendingPathComponent (const NSString& path, const NSString& component)
{
    // The component's runs of '/' collapse, and it never ends with one (unless it is just "/").
    NSString cleaned;
    // For example, the component "a//b/" becomes "a/b", and "//" becomes "/".
    for (auto c : component)
        if (c != '/' || cleaned.empty() || cleaned.back() != '/')
            cleaned += c;

    if (cleaned.size() > 1 && cleaned.back() == '/')
        cleaned.pop_back();

    if (path.empty())
        return cleaned;

    // One leading slash is dropped, so appending "/lib" to "/usr" gives "/usr/lib".
    const auto tail = (! cleaned.empty() && cleaned.front() == '/') ? cleaned.substr (1) : cleaned;
    if (tail.empty())
        return path;

    auto head = path;
    // Trailing slashes are trimmed but a lone "/" is kept. So "a//" plus "b" gives "a/b", and "/"
    // plus "tmp" gives "/tmp".
    while (head.size() > 1 && head.back() == '/')
        head.pop_back();

    return head == "/" ? head + tail : head + "/" + tail;
}

//==============================================================================
NSFileManager& NSFileManager::defaultManager()
{
    static NSFileManager manager;
    return manager;
}

bool NSFileManager::createDirectoryAtPath (const NSString& path, bool withIntermediateDirectories,
                                           const NSDictionary* attributes, std::shared_ptr<NSError>* error)
{
    // An empty path fails as if missing, giving code 4.
    if (path.empty())
    {
        setError (error, path, ENOENT);
        return false;
    }

    // The one attribute that matters here; like Foundation it applies to every folder created.
    mode_t permissionsValue = 0;
    const mode_t* permissions = nullptr;
    if (attributes != nullptr)
    {
        if (auto number = std::dynamic_pointer_cast<NSNumber> (attributes->objectForKey ("NSFilePosixPermissions")))
        {
            // Only permission bits, including setuid, setgid and sticky, are kept from the number.
            permissionsValue = static_cast<mode_t> (number->longLongValue() & 07777);
            permissions = &permissionsValue;
        }
    }

    if (withIntermediateDirectories)
    {
        // The search starts at index 1 so the root of an absolute path is never attempted. For
        // "/a/b/c" this creates "/a" and then "/a/b", and the final call handles "/a/b/c". A
        // trailing slash or doubled slash produces prefixes that already exist, which are
        // accepted.
        for (auto slash = path.find ('/', 1); slash != NSString::npos; slash = path.find ('/', slash + 1))
        {
            if (const int err = makeDirectory (path.substr (0, slash), true, permissions))
            {
                setError (error, path, err);
                return false;
            }
        }
    }

    // Without intermediates an existing folder is a failure, as in Foundation.
    if (const int err = makeDirectory (path, withIntermediateDirectories, permissions))
    {
        setError (error, path, err);
        return false;
    }

    return true;
}

bool NSFileManager::fileExistsAtPath (const NSString& path) const
{
    struct stat info;
    // stat follows links, so a dangling symbolic link reports false.
    return ! path.empty() && ::stat (path.c_str(), &info) == 0;
}

NSString homeDirectoryFromUserDatabase()
{
    // The buffer is a fixed 16 KiB. An entry too large for it makes getpwuid_r fail, and the
    // result is then empty.
    std::vector<char> buffer (16384);
    passwd entry {};
    passwd* found = nullptr;

    // Any lookup error, a missing user entry or a missing home field yields an empty string.
    if (getpwuid_r (getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr
        || found->pw_dir == nullptr)
        return {};

    return found->pw_dir;
}
