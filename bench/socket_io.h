// Whole reads and writes on a socket for the benchmarks' bare baselines: a short read or write
// is continued until all bytes are through.

#ifndef VVR_BENCH_SOCKET_IO_H_
#define VVR_BENCH_SOCKET_IO_H_

#include <sys/uio.h>
#include <unistd.h>

#include <cstddef>

namespace vvr::bench {

inline bool ReadFully(int fd, void* buffer, size_t size) {
  size_t filled = 0;
  while (filled < size) {
    ssize_t got = read(fd, static_cast<char*>(buffer) + filled, size - filled);
    if (got <= 0) {
      return false;
    }
    filled += static_cast<size_t>(got);
  }
  return true;
}

inline bool WriteFully(int fd, const void* buffer, size_t size) {
  size_t done = 0;
  while (done < size) {
    ssize_t sent = write(fd, static_cast<const char*>(buffer) + done, size - done);
    if (sent <= 0) {
      return false;
    }
    done += static_cast<size_t>(sent);
  }
  return true;
}

// Writes both pieces with as few calls as the kernel allows (one, normally), so that the peer
// wakes once per message, as it does for the code the baseline is compared with.
inline bool WriteVectorFully(int fd, iovec (&pieces)[2]) {
  size_t first = 0;
  while (first < 2) {
    ssize_t sent = writev(fd, &pieces[first], static_cast<int>(2 - first));
    if (sent <= 0) {
      return false;
    }
    size_t done = static_cast<size_t>(sent);
    while (first < 2 && done >= pieces[first].iov_len) {
      done -= pieces[first].iov_len;
      ++first;
    }
    if (first < 2) {
      pieces[first].iov_base = static_cast<char*>(pieces[first].iov_base) + done;
      pieces[first].iov_len -= done;
    }
  }
  return true;
}

}  // namespace vvr::bench

#endif  // VVR_BENCH_SOCKET_IO_H_
