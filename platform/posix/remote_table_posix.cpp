// Handles to windows of other processes: the table FindWindow fills, the turn that keeps one
// exchange at a time on a handle's connection, and the exchanges themselves.

#include <poll.h>
#include <sys/stat.h>

#include "platform/posix/posix_status.h"
#include "platform/posix/remote_window_posix_internal.h"
#include "platform/window_protocol.h"

namespace vvr::platform::ui_detail {

namespace {

constexpr uint32_t kAliveConnectTimeoutMs = 100;

bool SameSocketFile(const RemoteWindow& remote) {
  struct stat info;
  return stat(remote.socketPath.c_str(), &info) == 0 && S_ISSOCK(info.st_mode) &&
         info.st_dev == remote.device && info.st_ino == remote.inode;
}

}  // namespace

Turn::Turn(RemoteWindow& remote, std::optional<SteadyClock::time_point> deadline)
    : remote_(remote) {
  std::unique_lock<std::mutex> lock(remote_.mutex);
  held_ = deadline ? remote_.turnFree.wait_until(lock, *deadline, [&] { return !remote_.busy; })
                   : !remote_.busy;
  if (held_) {
    remote_.busy = true;
  }
}

Turn::Turn(RemoteWindow& remote, WaitForIt) : remote_(remote) {
  std::unique_lock<std::mutex> lock(remote_.mutex);
  remote_.turnFree.wait(lock, [&] { return !remote_.busy; });
  remote_.busy = true;
  held_ = true;
}

Turn::~Turn() {
  if (held_) {
    std::lock_guard<std::mutex> lock(remote_.mutex);
    remote_.busy = false;
    remote_.turnFree.notify_one();
  }
}

RemoteTable& TheRemoteTable() {
  static union Holder {
    Holder() : table() {}
    ~Holder() {}
    RemoteTable table;
  } holder;
  return holder.table;
}

std::shared_ptr<RemoteWindow> FindRemote(WindowHandle handle) {
  RemoteTable& table = TheRemoteTable();
  std::lock_guard<std::mutex> lock(table.mutex);
  auto found = table.windows.find(handle.value());
  return found != table.windows.end() ? found->second : nullptr;
}

void CloseRemoteConnection(RemoteWindow& remote) {
  if (remote.fd.valid()) {
    StopWatchingForHangUp(remote);
    remote.fd.Close();
  }
}

// With the remote's turn held: the handle is no window from now on, and holds nothing.
void MarkGone(RemoteWindow& remote) {
  remote.gone = true;
  CloseRemoteConnection(remote);
  RemoteTable& table = TheRemoteTable();
  std::lock_guard<std::mutex> lock(table.mutex);
  table.windows.erase(remote.handle.value());
}

ConnectResult Reconnect(RemoteWindow& remote, SteadyClock::time_point deadline) {
  if (!SameSocketFile(remote)) {
    return ConnectResult::kGone;
  }
  ucred peer;
  ConnectResult result = ConnectTo(remote.socketPath, deadline, &remote.fd, &peer);
  if (result == ConnectResult::kConnected) {
    if (remote.pid != 0 && peer.pid != remote.pid) {
      remote.fd.Close();
      return ConnectResult::kGone;
    }
    remote.pid = peer.pid;
    WatchForHangUp(remote);
  }
  return result;
}

bool IsRemoteWindowAlive(WindowHandle handle) {
  std::shared_ptr<RemoteWindow> remote = FindRemote(handle);
  if (!remote || remote->gone) {
    return false;
  }
  Turn turn(*remote, std::nullopt);
  if (!turn.held()) {
    return true;  // an exchange is under way, so the window was there a moment ago
  }
  if (remote->fd.valid()) {
    if (!PeerHasClosed(remote->fd.get())) {
      return true;
    }
    MarkGone(*remote);
    return false;
  }
  auto deadline = SteadyClock::now() + std::chrono::milliseconds(kAliveConnectTimeoutMs);
  if (Reconnect(*remote, deadline) == ConnectResult::kGone) {
    MarkGone(*remote);
    return false;
  }
  return true;
}

Status SendRemoteCopyData(WindowHandle handle, uintptr_t dwData, const void* data, size_t size,
                          uint32_t timeoutMs, intptr_t* result) {
  std::shared_ptr<RemoteWindow> remote = FindRemote(handle);
  if (!remote || remote->gone) {
    return Status::Error(ErrorKind::kNotFound, "no such window");
  }
  auto deadline = SteadyClock::now() + std::chrono::milliseconds(timeoutMs);
  Turn turn(*remote, deadline);
  if (!turn.held()) {
    return Status::Error(ErrorKind::kTimedOut, "another send to the window did not end in time");
  }
  // A connection whose peer has hung up is not asked first: the write or the read of the
  // reply finds the end (EPIPE, or nothing to read) and the handle goes just the same.
  if (!remote->fd.valid()) {
    ConnectResult connected = Reconnect(*remote, deadline);
    if (connected == ConnectResult::kGone) {
      MarkGone(*remote);
      return Status::Error(ErrorKind::kNotFound, "the window went away");
    }
    if (connected == ConnectResult::kBusy) {
      return Status::Error(ErrorKind::kTimedOut, "the window did not take the connection");
    }
  }
  std::string prefix = EncodeCopyDataPrefix(dwData, size);
  iovec pieces[2] = {{prefix.data(), prefix.size()}, {const_cast<void*>(data), size}};
  IoResult io =
      WriteAll(remote->fd.get(), std::span<const iovec>(pieces, size > 0 ? 2 : 1), deadline);
  uint8_t reply[kFrameHeaderSize + kReplyBodySize];
  // The reply is never there yet: wait for it before reading, rather than read, be told to
  // wait, and then wait.
  if (io == IoResult::kDone) {
    io = AwaitReady(remote->fd.get(), POLLIN, deadline);
  }
  if (io == IoResult::kDone) {
    io = ReadExactly(remote->fd.get(), reply, sizeof(reply), deadline);
  }
  switch (io) {
    case IoResult::kDone:
      break;
    case IoResult::kTimedOut:
      // The reply may still come, to a connection no one reads: close it, so that the next
      // exchange starts clean on a new one.
      CloseRemoteConnection(*remote);
      return Status::Error(ErrorKind::kTimedOut, "the window did not answer in time");
    case IoResult::kClosed:
      MarkGone(*remote);
      return Status::Error(ErrorKind::kNotFound, "the window went away");
    case IoResult::kError:
      CloseRemoteConnection(*remote);
      return ErrnoStatus("cannot talk to " + remote->socketPath);
  }
  Frame frame;
  size_t consumed = 0;
  if (DecodeFrame(std::span<const uint8_t>(reply, sizeof(reply)), &frame, &consumed) !=
          DecodeResult::kComplete ||
      frame.type != FrameType::kReply) {
    CloseRemoteConnection(*remote);
    return Status::Error(ErrorKind::kIoError, remote->socketPath + " answered out of protocol");
  }
  *result = static_cast<intptr_t>(frame.result);
  return Status::Ok();
}

}  // namespace vvr::platform::ui_detail
