// The file system calls of platform/posix/ in one replaceable table, so that a test can make
// any of them fail as a full or broken disk would (ENOSPC, EIO, a short write, EINTR) without a
// real mount. The POSIX files call through Sys(); only tests install another table.

#ifndef VVR_PLATFORM_POSIX_SYSTEM_CALLS_H_
#define VVR_PLATFORM_POSIX_SYSTEM_CALLS_H_

#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>

namespace vvr::platform {

struct SystemCalls {
  int (*open)(const char* path, int flags, mode_t mode);
  int (*mkostemp)(char* pattern, int flags);
  ssize_t (*read)(int fd, void* buffer, size_t size);
  ssize_t (*write)(int fd, const void* data, size_t size);
  int (*fstat)(int fd, struct stat* info);
  int (*fchmod)(int fd, mode_t mode);
  int (*fsync)(int fd);
  int (*flock)(int fd, int operation);
  int (*close)(int fd);
  int (*rename)(const char* from, const char* to);
  int (*unlink)(const char* path);
};

// The table in force. Any thread.
const SystemCalls& Sys();
// The system's own calls, for a replacement to pass on to.
const SystemCalls& RealSystemCalls();
// Installs `calls` (nullptr: the system's own) and returns the table it replaces. The table
// must outlive its use; install it while no other thread is inside a call through Sys().
const SystemCalls* SetSystemCallsForTesting(const SystemCalls* calls);

}  // namespace vvr::platform

#endif  // VVR_PLATFORM_POSIX_SYSTEM_CALLS_H_
