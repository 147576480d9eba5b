// Private to the POSIX implementation files: one folder made with exactly the mode asked for.

#ifndef VVR_PLATFORM_POSIX_FOLDER_POSIX_H_
#define VVR_PLATFORM_POSIX_FOLDER_POSIX_H_

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace vvr::platform {

// Makes the folder `path` with `mode` whatever the umask: mkdir applies the umask, which only
// takes bits away, so the folder is never more open than `mode`; chmod then gives back what it
// took (a umask of 077 or 0777 would leave the owner's own folder unusable). False, with errno
// set (EEXIST when something is there already), when it made nothing.
inline bool MakeFolder(const std::string& path, mode_t mode) {
  if (mkdir(path.c_str(), mode) != 0) {
    return false;
  }
  if (chmod(path.c_str(), mode) != 0) {
    int error = errno;
    rmdir(path.c_str());
    errno = error;
    return false;
  }
  return true;
}

}  // namespace vvr::platform

#endif  // VVR_PLATFORM_POSIX_FOLDER_POSIX_H_
