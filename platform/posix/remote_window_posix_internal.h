// Private to the remote_*_posix.cpp files: what the sides of windows that other processes reach
// share. remote_socket_posix.cpp has the socket I/O, remote_serve_posix.cpp serves published
// windows, remote_table_posix.cpp holds the handles to windows of other processes and talks to
// them, remote_hang_up_posix.cpp watches their idle connections, and remote_window_posix.cpp
// has the seam's calls: find, send, broadcast.

#ifndef VVR_PLATFORM_POSIX_REMOTE_WINDOW_POSIX_INTERNAL_H_
#define VVR_PLATFORM_POSIX_REMOTE_WINDOW_POSIX_INTERNAL_H_

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <sys/un.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>

#include "platform/posix/scoped_fd.h"
#include "platform/posix/ui_posix_internal.h"
#include "platform/status.h"
#include "platform/ui.h"

namespace vvr::platform::ui_detail {

// ---- remote_socket_posix.cpp: sockets and their files ----

// The folder of published windows. With `create`, makes it (0700) when missing. It must be a
// folder of ours alone, since every socket in it is trusted to belong to this user.
Status WindowsFolder(bool create, std::string* out);
// False when `path` does not fit a socket address.
bool FillAddress(const std::string& path, sockaddr_un* address);
bool PeerCredentials(int fd, ucred* out);
// Takes the lock file of a name. kAlreadyExists when a live window holds it.
Status AcquireNameLock(const std::string& path, ScopedFd* out);

// Blocking exchanges on non-blocking sockets, bounded by a deadline.
enum class IoResult { kDone, kTimedOut, kClosed, kError };
IoResult AwaitReady(int fd, short events, SteadyClock::time_point deadline);
IoResult WriteAll(int fd, std::span<const iovec> pieces, SteadyClock::time_point deadline);
IoResult ReadExactly(int fd, uint8_t* buffer, size_t size, SteadyClock::time_point deadline);
// A server never speaks unasked, so anything readable on an idle client connection means the
// peer has closed it (or broke the protocol, which ends the connection just the same).
bool PeerHasClosed(int fd);

enum class ConnectResult { kConnected, kBusy, kGone };
// Connects to the socket at `path`, which must be served by a process of this user. kBusy when
// the listener exists but its backlog stayed full until `deadline`.
ConnectResult ConnectTo(const std::string& path, SteadyClock::time_point deadline, ScopedFd* out,
                        ucred* peer);

// ---- remote_table_posix.cpp: handles to windows of other processes ----

struct RemoteWindow : std::enable_shared_from_this<RemoteWindow> {
  RemoteWindow(WindowHandle h, std::string path, dev_t d, ino_t i)
      : handle(h), socketPath(std::move(path)), device(d), inode(i) {}
  RemoteWindow(const RemoteWindow&) = delete;
  RemoteWindow& operator=(const RemoteWindow&) = delete;

  const WindowHandle handle;
  const std::string socketPath;
  // Which socket file, and so which publication, this handle means: a window published again
  // under the same name is another window.
  const dev_t device;
  const ino_t inode;
  // One exchange at a time: `busy` is the turn, taken and given back under `mutex`.
  std::mutex mutex;
  std::condition_variable turnFree;
  bool busy = false;  // guarded by mutex
  ScopedFd fd;        // belongs to the turn; closed after a timeout until the next use
  pid_t pid = 0;      // belongs to the turn; the publisher, once known
  std::atomic<bool> gone{false};
};

// Holds the turn of a remote window for one exchange.
class Turn {
 public:
  // Waits for the turn until `deadline`; with no deadline, only takes it when it is free.
  Turn(RemoteWindow& remote, std::optional<SteadyClock::time_point> deadline);
  // Waits as long as it takes: every exchange ends by its own deadline.
  struct WaitForIt {};
  Turn(RemoteWindow& remote, WaitForIt);
  ~Turn();
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;

  bool held() const { return held_; }

 private:
  RemoteWindow& remote_;
  bool held_ = false;
};

struct RemoteTable {
  std::mutex mutex;
  std::unordered_map<uint64_t, std::shared_ptr<RemoteWindow>> windows;  // guarded by mutex
};
// Never destroyed, so that threads still sending at exit find it.
RemoteTable& TheRemoteTable();
std::shared_ptr<RemoteWindow> FindRemote(WindowHandle handle);
// With the remote's turn held: closes its connection, which may be open or not.
void CloseRemoteConnection(RemoteWindow& remote);
// With the remote's turn held: the handle is no window from now on, and holds nothing.
void MarkGone(RemoteWindow& remote);
// With the remote's turn held and no connection open: opens one to the same publication.
ConnectResult Reconnect(RemoteWindow& remote, SteadyClock::time_point deadline);

// ---- remote_hang_up_posix.cpp: idle connections whose peer hangs up ----

// With the remote's turn held, once it has a connection: from now on a hang-up of its peer
// marks the handle gone at once. A connection that cannot be watched is still released at its
// next use.
void WatchForHangUp(RemoteWindow& remote);
// With the remote's turn held, before its connection closes.
void StopWatchingForHangUp(RemoteWindow& remote);

}  // namespace vvr::platform::ui_detail

#endif  // VVR_PLATFORM_POSIX_REMOTE_WINDOW_POSIX_INTERNAL_H_
