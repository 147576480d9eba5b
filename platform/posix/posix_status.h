// Private to the POSIX implementation files: a Status from an errno value or a file type.

#ifndef VVR_PLATFORM_POSIX_POSIX_STATUS_H_
#define VVR_PLATFORM_POSIX_POSIX_STATUS_H_

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/status.h"

namespace vvr::platform {

inline ErrorKind KindFromErrno(int error, ErrorKind fallback = ErrorKind::kIoError) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
      return ErrorKind::kNotFound;
    case EACCES:
    case EPERM:
    case EROFS:
      return ErrorKind::kAccessDenied;
    case EEXIST:
      return ErrorKind::kAlreadyExists;
    case EWOULDBLOCK:
      return ErrorKind::kBusy;
    case ETIMEDOUT:
      return ErrorKind::kTimedOut;
    case EFBIG:
    case EMSGSIZE:
      return ErrorKind::kTooLarge;
    case EINVAL:
      return ErrorKind::kInvalidInput;
    default:
      return fallback;
  }
}

// "what: <system text>", carrying the errno value for log lines.
inline Status ErrnoStatus(const std::string& what, int error = errno) {
  return Status::Error(KindFromErrno(error), what + ": " + strerror(error), error);
}

// Refuses what a path names when it is no regular file: "<what> is a FIFO, not a regular file".
inline Status NotARegularFile(const std::string& what, unsigned mode) {
  const char* type = "something else";
  switch (mode & S_IFMT) {
    case S_IFDIR:
      type = "a folder";
      break;
    case S_IFIFO:
      type = "a FIFO";
      break;
    case S_IFSOCK:
      type = "a socket";
      break;
    case S_IFCHR:
      type = "a character device";
      break;
    case S_IFBLK:
      type = "a block device";
      break;
    default:
      break;
  }
  return Status::Error(ErrorKind::kInvalidInput, what + " is " + type + ", not a regular file");
}

// The descriptor back to blocking reads and writes, once it is known to be a regular file that
// was opened with O_NONBLOCK only so that the open could not wait.
inline bool ClearNonBlocking(int fd) {
  int flags = fcntl(fd, F_GETFL);
  return flags >= 0 && fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

}  // namespace vvr::platform

#endif  // VVR_PLATFORM_POSIX_POSIX_STATUS_H_
