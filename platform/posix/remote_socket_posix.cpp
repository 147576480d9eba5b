// The socket side of windows that other processes reach: the private folder the sockets live in,
// the lock file that guards each name, and blocking exchanges on non-blocking sockets, each
// bounded by a deadline.

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/paths.h"
#include "platform/posix/folder_posix.h"
#include "platform/posix/posix_status.h"
#include "platform/posix/remote_window_posix_internal.h"
#include "platform/text.h"
#include "platform/window_protocol.h"

namespace vvr::platform::ui_detail {

Status WindowsFolder(bool create, std::string* out) {
  std::wstring runtime;
  Status status = RuntimeDir(&runtime);
  if (!status.ok()) {
    return status;
  }
  std::string folder = WideToPath(runtime) + "/windows";
  if (create && !MakeFolder(folder, 0700) && errno != EEXIST) {
    return ErrnoStatus("cannot create " + folder);
  }
  struct stat info;
  if (lstat(folder.c_str(), &info) != 0) {
    return ErrnoStatus("cannot inspect " + folder);
  }
  if (!S_ISDIR(info.st_mode) || info.st_uid != geteuid() || (info.st_mode & 077) != 0) {
    return Status::Error(ErrorKind::kAccessDenied, folder + " is not a private folder of ours");
  }
  *out = folder;
  return Status::Ok();
}

bool FillAddress(const std::string& path, sockaddr_un* address) {
  if (path.size() > kMaxSocketPathLength) {
    return false;
  }
  memset(address, 0, sizeof(*address));
  address->sun_family = AF_UNIX;
  memcpy(address->sun_path, path.data(), path.size());
  return true;
}

bool PeerCredentials(int fd, ucred* out) {
  socklen_t length = sizeof(*out);
  return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, out, &length) == 0 && length == sizeof(*out);
}

// Takes the lock file of a name. A previous owner unlinks its lock file while holding it, so a

// A previous owner unlinks its lock file while holding it, so a lock won on a file that is no
// longer the one at `path` is worth nothing: try again.
Status AcquireNameLock(const std::string& path, ScopedFd* out) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    ScopedFd fd(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd.valid()) {
      return ErrnoStatus("cannot open lock file " + path);
    }
    while (flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno == EINTR) {
        continue;
      }
      if (errno == EWOULDBLOCK) {
        return Status::Error(ErrorKind::kAlreadyExists, path + " is held by a live window");
      }
      return ErrnoStatus("cannot lock " + path);
    }
    struct stat held;
    struct stat current;
    if (fstat(fd.get(), &held) == 0 && stat(path.c_str(), &current) == 0 &&
        held.st_dev == current.st_dev && held.st_ino == current.st_ino) {
      *out = std::move(fd);
      return Status::Ok();
    }
  }
  return Status::Error(ErrorKind::kBusy, path + " keeps changing hands");
}

IoResult AwaitReady(int fd, short events, SteadyClock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now());
    if (left.count() <= 0) {
      return IoResult::kTimedOut;
    }
    pollfd entry{fd, events, 0};
    int ready = poll(&entry, 1, static_cast<int>(std::min<int64_t>(left.count(), 1 << 30)));
    if (ready > 0) {
      return IoResult::kDone;
    }
    if (ready < 0 && errno != EINTR) {
      return IoResult::kError;
    }
  }
}

IoResult WriteAll(int fd, std::span<const iovec> pieces, SteadyClock::time_point deadline) {
  std::vector<iovec> left(pieces.begin(), pieces.end());
  size_t first = 0;
  while (first < left.size()) {
    msghdr header{};
    header.msg_iov = &left[first];
    header.msg_iovlen = left.size() - first;
    ssize_t sent = sendmsg(fd, &header, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) {
        continue;
      }
      if (errno == EAGAIN) {
        IoResult ready = AwaitReady(fd, POLLOUT, deadline);
        if (ready != IoResult::kDone) {
          return ready;
        }
        continue;
      }
      return (errno == EPIPE || errno == ECONNRESET) ? IoResult::kClosed : IoResult::kError;
    }
    size_t done = static_cast<size_t>(sent);
    while (first < left.size() && done >= left[first].iov_len) {
      done -= left[first].iov_len;
      ++first;
    }
    if (first < left.size()) {
      left[first].iov_base = static_cast<char*>(left[first].iov_base) + done;
      left[first].iov_len -= done;
    }
  }
  return IoResult::kDone;
}

IoResult ReadExactly(int fd, uint8_t* buffer, size_t size, SteadyClock::time_point deadline) {
  size_t filled = 0;
  while (filled < size) {
    ssize_t got = recv(fd, buffer + filled, size - filled, 0);
    if (got == 0) {
      return IoResult::kClosed;
    }
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      if (errno == EAGAIN) {
        IoResult ready = AwaitReady(fd, POLLIN, deadline);
        if (ready != IoResult::kDone) {
          return ready;
        }
        continue;
      }
      return errno == ECONNRESET ? IoResult::kClosed : IoResult::kError;
    }
    filled += static_cast<size_t>(got);
  }
  return IoResult::kDone;
}

// A server never speaks unasked, so anything readable on an idle client connection means the
bool PeerHasClosed(int fd) {
  pollfd entry{fd, static_cast<short>(POLLIN | POLLRDHUP), 0};
  return poll(&entry, 1, 0) > 0 && entry.revents != 0;
}

// the listener exists but its backlog stayed full until `deadline`.
ConnectResult ConnectTo(const std::string& path, SteadyClock::time_point deadline, ScopedFd* out,
                        ucred* peer) {
  sockaddr_un address;
  if (!FillAddress(path, &address)) {
    return ConnectResult::kGone;
  }
  ScopedFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.valid()) {
    return ConnectResult::kBusy;
  }
  for (;;) {
    if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) {
      break;
    }
    if (errno == EINTR) {
      continue;
    }
    if (errno != EAGAIN) {
      return ConnectResult::kGone;  // refused: a socket left by a process that has ended
    }
    if (SteadyClock::now() >= deadline) {
      return ConnectResult::kBusy;
    }
    usleep(1000);
  }
  if (!PeerCredentials(fd.get(), peer) || peer->uid != geteuid()) {
    return ConnectResult::kGone;
  }
  *out = std::move(fd);
  return ConnectResult::kConnected;
}

}  // namespace vvr::platform::ui_detail
