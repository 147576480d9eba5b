// Private to the POSIX implementation files: a file descriptor owned by one object.

#ifndef VVR_PLATFORM_POSIX_SCOPED_FD_H_
#define VVR_PLATFORM_POSIX_SCOPED_FD_H_

#include <unistd.h>

#include "platform/posix/system_calls.h"

namespace vvr::platform {

class ScopedFd {
 public:
  explicit ScopedFd(int fd = -1) : fd_(fd) {}
  ~ScopedFd() { Close(); }
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;
  ScopedFd(ScopedFd&& other) noexcept : fd_(other.Release()) {}
  ScopedFd& operator=(ScopedFd&& other) noexcept {
    if (this != &other) {
      Close();
      fd_ = other.Release();
    }
    return *this;
  }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes now and reports whether the close succeeded: for a written file, a failed close
  // can be the first sign that the data did not reach the disk.
  bool Close() {
    if (fd_ < 0) {
      return true;
    }
    int fd = fd_;
    fd_ = -1;
    return Sys().close(fd) == 0;
  }

 private:
  int fd_;
};

}  // namespace vvr::platform

#endif  // VVR_PLATFORM_POSIX_SCOPED_FD_H_
