// Private to the POSIX implementation files: a Status from an errno value.

#ifndef VVR_PLATFORM_POSIX_POSIX_STATUS_H_
#define VVR_PLATFORM_POSIX_POSIX_STATUS_H_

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

}  // namespace vvr::platform

#endif  // VVR_PLATFORM_POSIX_POSIX_STATUS_H_
