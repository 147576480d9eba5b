// The seam's calls on windows that other processes reach: FindWindow, the sends and the
// broadcasts. Each published window listens on a Unix stream socket in "<runtime>/windows/",
// guarded by an flock'ed lock file beside it; peers connect, send frames (window_protocol.h)
// and read the replies. The sockets are served by the owner thread's loop.

#include <dirent.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "platform/posix/posix_status.h"
#include "platform/posix/remote_window_posix_internal.h"
#include "platform/text.h"
#include "platform/ui.h"
#include "platform/window_protocol.h"

namespace vvr::platform {

namespace {

constexpr uint32_t kFindConnectTimeoutMs = 1000;

}  // namespace

using namespace ui_detail;

WindowHandle FindWindow(std::wstring_view className, std::wstring_view title) {
  // A window without a class name is private to its process and never found.
  if (className.empty()) {
    return WindowHandle();
  }
  if (std::shared_ptr<LocalWindow> local = FindLocalWindowByName(className, title)) {
    return local->handle;
  }
  std::string folder;
  if (!WindowsFolder(false, &folder).ok()) {
    return WindowHandle();
  }
  std::string stem = PublishedWindowStem(className, title, folder.size());
  if (stem.empty()) {
    return WindowHandle();
  }
  std::string path = folder + "/" + stem + std::string(kSocketSuffix);
  struct stat info;
  if (stat(path.c_str(), &info) != 0 || !S_ISSOCK(info.st_mode)) {
    return WindowHandle();
  }
  std::shared_ptr<RemoteWindow> existing;
  {
    RemoteTable& table = TheRemoteTable();
    std::lock_guard<std::mutex> lock(table.mutex);
    for (const auto& [value, remote] : table.windows) {
      if (remote->socketPath == path && remote->device == info.st_dev &&
          remote->inode == info.st_ino) {
        existing = remote;
        break;
      }
    }
  }
  if (existing && IsRemoteWindowAlive(existing->handle)) {
    return existing->handle;
  }
  auto remote = std::make_shared<RemoteWindow>(WindowHandle(NewHandleValue()), path, info.st_dev,
                                               info.st_ino);
  {
    Turn turn(*remote, std::nullopt);
    auto deadline = SteadyClock::now() + std::chrono::milliseconds(kFindConnectTimeoutMs);
    if (Reconnect(*remote, deadline) == ConnectResult::kGone) {
      return WindowHandle();
    }
  }
  RemoteTable& table = TheRemoteTable();
  std::lock_guard<std::mutex> lock(table.mutex);
  // The peer may have hung up already, and the watcher released the handle before it was here.
  if (remote->gone) {
    return WindowHandle();
  }
  table.windows.emplace(remote->handle.value(), remote);
  return remote->handle;
}

void ReleaseWindowHandle(WindowHandle window) {
  std::shared_ptr<RemoteWindow> remote = FindRemote(window);
  if (!remote) {
    return;  // a window of this process, or a handle released already
  }
  Turn turn(*remote, Turn::WaitForIt{});
  MarkGone(*remote);
}

Status SendCopyData(WindowHandle window, uintptr_t dwData, const void* data, size_t size,
                    uint32_t timeoutMs, intptr_t* result) {
  if (size > kMaxCopyDataSize) {
    return Status::Error(ErrorKind::kTooLarge,
                         "copy-data above " + std::to_string(kMaxCopyDataSize) + " bytes");
  }
  if (size > 0 && data == nullptr) {
    return Status::Error(ErrorKind::kInvalidInput, "copy-data without its bytes");
  }
  if (std::shared_ptr<LocalWindow> local = FindLocalWindow(window)) {
    return SendLocalCopyData(local, dwData, data, size, timeoutMs, result);
  }
  return SendRemoteCopyData(window, dwData, data, size, timeoutMs, result);
}

namespace {

// The name as a broadcast frame carries it, and its registered id here.
Status NameForBroadcast(std::wstring_view name, std::string* narrow, uint32_t* message) {
  *narrow = WideToUtf8(name);
  if (narrow->empty() || narrow->size() > kMaxBroadcastNameSize ||
      narrow->find('\0') != std::string::npos) {
    return Status::Error(ErrorKind::kInvalidInput, "cannot broadcast a message named " + *narrow);
  }
  *message = RegisterWindowMessage(name);
  if (*message == 0) {
    return Status::Error(ErrorKind::kTooLarge, "no registered message id left for " + *narrow);
  }
  return Status::Ok();
}

}  // namespace

Status BroadcastRegisteredMessage(std::wstring_view name, uintptr_t wParam, intptr_t lParam,
                                  uint32_t timeoutMs, int* reached) {
  if (reached != nullptr) {
    *reached = 0;
  }
  std::string narrow;
  uint32_t message = 0;
  if (Status named = NameForBroadcast(name, &narrow, &message); !named.ok()) {
    return named;
  }
  PostToAllWindows(message, wParam, lParam);

  std::string folder;
  Status status = WindowsFolder(false, &folder);
  if (status.Is(ErrorKind::kNotFound)) {
    return Status::Ok();  // no process of this user has published a window yet
  }
  if (!status.ok()) {
    return status;
  }
  DIR* directory = opendir(folder.c_str());
  if (directory == nullptr) {
    return ErrnoStatus("cannot list " + folder);
  }
  std::vector<std::string> sockets;
  while (dirent* entry = readdir(directory)) {
    std::string_view fileName(entry->d_name);
    if (fileName.size() > kSocketSuffix.size() && fileName.ends_with(kSocketSuffix)) {
      sockets.push_back(folder + "/" + std::string(fileName));
    }
  }
  closedir(directory);

  std::string frame = EncodeBroadcast(narrow, wParam, lParam);
  // One frame per process: the receiver hands it to all its windows, whichever socket it came by.
  std::set<pid_t> served = {getpid()};
  int count = 0;
  for (const std::string& path : sockets) {
    auto deadline = SteadyClock::now() + std::chrono::milliseconds(timeoutMs);
    ScopedFd fd;
    ucred peer;
    if (ConnectTo(path, deadline, &fd, &peer) != ConnectResult::kConnected ||
        served.count(peer.pid) != 0) {
      continue;
    }
    iovec piece = {frame.data(), frame.size()};
    if (WriteAll(fd.get(), std::span<const iovec>(&piece, 1), deadline) == IoResult::kDone) {
      served.insert(peer.pid);
      ++count;
    }
  }
  if (reached != nullptr) {
    *reached = count;
  }
  return Status::Ok();
}

Status PostRegisteredMessageToProcessOf(WindowHandle window, std::wstring_view name,
                                        uintptr_t wParam, intptr_t lParam, uint32_t timeoutMs) {
  std::string narrow;
  uint32_t message = 0;
  if (Status named = NameForBroadcast(name, &narrow, &message); !named.ok()) {
    return named;
  }
  if (FindLocalWindow(window)) {
    PostToAllWindows(message, wParam, lParam);
    return Status::Ok();
  }
  std::shared_ptr<RemoteWindow> remote = FindRemote(window);
  if (!remote || remote->gone) {
    return Status::Error(ErrorKind::kNotFound, "no such window");
  }
  // A connection of its own: the remote's connection is for copy-data and its replies.
  auto deadline = SteadyClock::now() + std::chrono::milliseconds(timeoutMs);
  ScopedFd fd;
  ucred peer;
  switch (ConnectTo(remote->socketPath, deadline, &fd, &peer)) {
    case ConnectResult::kConnected:
      break;
    case ConnectResult::kBusy:
      return Status::Error(ErrorKind::kTimedOut, remote->socketPath + " did not accept in time");
    case ConnectResult::kGone:
      return Status::Error(ErrorKind::kNotFound, "the window went away");
  }
  std::string frame = EncodeBroadcast(narrow, wParam, lParam);
  iovec piece = {frame.data(), frame.size()};
  switch (WriteAll(fd.get(), std::span<const iovec>(&piece, 1), deadline)) {
    case IoResult::kDone:
      return Status::Ok();
    case IoResult::kTimedOut:
      return Status::Error(ErrorKind::kTimedOut, remote->socketPath + " did not take the frame");
    case IoResult::kClosed:
      return Status::Error(ErrorKind::kNotFound, "the window went away");
    case IoResult::kError:
      break;
  }
  return ErrnoStatus("cannot write to " + remote->socketPath);
}

}  // namespace vvr::platform
