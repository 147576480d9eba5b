// Windows that other processes reach: each published window listens on a Unix stream socket in
// "<runtime>/windows/", guarded by an flock'ed lock file beside it; peers connect, send frames
// (window_protocol.h) and read the replies. The sockets are served by the owner thread's loop.

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <optional>
#include <set>
#include <thread>

#include "platform/no_destructor.h"
#include "platform/paths.h"
#include "platform/posix/folder_posix.h"
#include "platform/posix/posix_status.h"
#include "platform/posix/ui_posix_internal.h"
#include "platform/text.h"
#include "platform/ui.h"
#include "platform/window_protocol.h"

namespace vvr::platform {

namespace ui_detail {

namespace {

constexpr uint32_t kFindConnectTimeoutMs = 1000;
// How long a listener that could not accept is left alone before it is tried again.
constexpr uint32_t kAcceptRetryMs = 100;
constexpr uint32_t kAliveConnectTimeoutMs = 100;
constexpr size_t kReadChunk = 64 * 1024;
// A connection's buffer above this is given back once it is empty again.
constexpr size_t kKeptBufferSize = 4u << 20;

// The folder of published windows. With `create`, makes it (0700) when missing. It must be a
// folder of ours alone, since every socket in it is trusted to belong to this user.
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
// lock won on a file that is no longer the one at `path` is worth nothing: try again.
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

// ---- Blocking exchanges on non-blocking sockets, bounded by a deadline ----

enum class IoResult { kDone, kTimedOut, kClosed, kError };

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
// peer has closed it (or broke the protocol, which ends the connection just the same).
bool PeerHasClosed(int fd) {
  pollfd entry{fd, static_cast<short>(POLLIN | POLLRDHUP), 0};
  return poll(&entry, 1, 0) > 0 && entry.revents != 0;
}

enum class ConnectResult { kConnected, kBusy, kGone };

// Connects to the socket at `path`, which must be served by a process of this user. kBusy when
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

// ---- Serving a published window ----

struct ServerConnection {
  ScopedFd fd;
  WindowHandle window;
  ThreadQueue* queue = nullptr;
  uint64_t key = 0;
  std::weak_ptr<Publication> publication;
  std::vector<uint8_t> buffer;
  size_t filled = 0;
};

void CloseConnection(ServerConnection& connection);
void OnConnectionReady(const std::shared_ptr<ServerConnection>& connection);

}  // namespace

class Publication : public std::enable_shared_from_this<Publication> {
 public:
  Publication(ThreadQueue* queue, WindowHandle window, std::string socketPath, std::string lockPath,
              ScopedFd lock, ScopedFd listener)
      : queue_(queue),
        window_(window),
        socketPath_(std::move(socketPath)),
        lockPath_(std::move(lockPath)),
        lock_(std::move(lock)),
        listener_(std::move(listener)) {}
  Publication(const Publication&) = delete;
  Publication& operator=(const Publication&) = delete;

  // Withdraws the name: the sockets go first, then the files, and the lock last, so that no one
  // can take the name while its files are still ours.
  ~Publication() {
    for (uint64_t key : connectionKeys_) {
      queue_->RemoveSource(key);
    }
    queue_->RemoveSource(listenerKey_);
    listener_.Close();
    unlink(socketPath_.c_str());
    unlink(lockPath_.c_str());
  }

  bool Listen() {
    listenerKey_ = queue_->AddSource(listener_.get(), false, [this](uint32_t) { Accept(); });
    return listenerKey_ != 0;
  }

  void Forget(uint64_t key) { connectionKeys_.erase(key); }

 private:
  void Accept() {
    for (;;) {
      ScopedFd fd(accept4(listener_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
      if (!fd.valid()) {
        if (errno == EINTR || errno == ECONNABORTED) {
          continue;
        }
        if (errno == EAGAIN) {
          acceptFailing_ = false;  // every pending connection has been taken: the episode is over
          return;
        }
        // Out of descriptors (or memory): the connection stays pending and the listener stays
        // ready, so waiting on it again at once would spin. Leave it alone for a while; the
        // connections already open are served meanwhile, and the pending ones once descriptors
        // are free again.
        if (!acceptFailing_) {
          acceptFailing_ = true;
          ReportTrouble(ErrnoStatus("cannot accept connections to " + socketPath_));
        }
        queue_->PauseSource(listenerKey_, kAcceptRetryMs);
        return;
      }
      // Only this user's processes may talk to its windows; anyone else is hung up on at once.
      ucred peer;
      if (!PeerCredentials(fd.get(), &peer) || peer.uid != geteuid()) {
        continue;
      }
      auto connection = std::make_shared<ServerConnection>();
      connection->fd = std::move(fd);
      connection->window = window_;
      connection->queue = queue_;
      connection->publication = weak_from_this();
      connection->key = queue_->AddSource(
          connection->fd.get(), true, [connection](uint32_t) { OnConnectionReady(connection); });
      if (connection->key != 0) {
        connectionKeys_.insert(connection->key);
      }
    }
  }

  ThreadQueue* const queue_;
  const WindowHandle window_;
  const std::string socketPath_;
  const std::string lockPath_;
  ScopedFd lock_;  // declared before the listener, so it is released after it
  ScopedFd listener_;
  uint64_t listenerKey_ = 0;
  std::set<uint64_t> connectionKeys_;
  // Reported, and connections still pending: one line per episode, not one per retry.
  bool acceptFailing_ = false;
};

namespace {

void CloseConnection(ServerConnection& connection) {
  // Dropping the source drops the last reference but the caller's; the descriptor closes
  // when that goes too, never while a handler further up the stack still uses it.
  connection.queue->RemoveSource(connection.key);
  if (auto publication = connection.publication.lock()) {
    publication->Forget(connection.key);
  }
}

// Handles the complete frame at the start of the buffer. Returns false when the connection
// was closed.
bool HandleFrame(const std::shared_ptr<ServerConnection>& connection) {
  Frame frame;
  size_t consumed = 0;
  std::span<const uint8_t> bytes(connection->buffer.data(), connection->filled);
  if (DecodeFrame(bytes, &frame, &consumed) != DecodeResult::kComplete) {
    CloseConnection(*connection);
    return false;
  }
  switch (frame.type) {
    case FrameType::kCopyData: {
      std::shared_ptr<LocalWindow> window = FindLocalWindow(connection->window);
      if (!window || !window->alive) {
        CloseConnection(*connection);
        return false;
      }
      // The handler may run nested loops; this connection is disarmed meanwhile, so the buffer
      // the payload points into stays as it is.
      CopyDataStruct copyData{static_cast<uintptr_t>(frame.dwData),
                              static_cast<uint32_t>(frame.payload.size()), frame.payload.data()};
      // The reply is small and the peer waits for it; one that cannot take it at once is
      // not following the protocol. The descriptor stays open while the handler runs, even
      // if the handler destroys the window, so an early reply is safe to write.
      bool replied = false;
      PendingReply reply{[&](intptr_t result) {
        std::string answer = EncodeReply(result);
        replied = send(connection->fd.get(), answer.data(), answer.size(),
                       MSG_NOSIGNAL | MSG_DONTWAIT) == static_cast<ssize_t>(answer.size());
      }};
      intptr_t result =
          CallHandler(window, WM_COPYDATA, 0, reinterpret_cast<intptr_t>(&copyData), &reply);
      if (!reply.given) {
        reply.given = true;
        reply.send(result);
      }
      if (!replied || !connection->queue->HasSource(connection->key)) {
        CloseConnection(*connection);
        return false;
      }
      break;
    }
    case FrameType::kBroadcast: {
      uint32_t message = RegisterWindowMessage(Utf8ToWide(frame.name));
      if (message != 0) {
        PostToAllWindows(message, static_cast<uintptr_t>(frame.wParam),
                         static_cast<intptr_t>(frame.lParam));
      }
      break;
    }
    case FrameType::kReply:
      CloseConnection(*connection);  // a window is asked, it never asks
      return false;
  }
  std::vector<uint8_t>& buffer = connection->buffer;
  std::copy(buffer.begin() + static_cast<ptrdiff_t>(consumed),
            buffer.begin() + static_cast<ptrdiff_t>(connection->filled), buffer.begin());
  connection->filled -= consumed;
  if (connection->filled == 0 && buffer.size() > kKeptBufferSize) {
    std::vector<uint8_t>().swap(buffer);
  }
  return true;
}

void OnConnectionReady(const std::shared_ptr<ServerConnection>& connection) {
  for (;;) {
    FrameHeader header;
    std::span<const uint8_t> bytes(connection->buffer.data(), connection->filled);
    DecodeResult result = DecodeFrameHeader(bytes, &header);
    if (result == DecodeResult::kMalformed || result == DecodeResult::kTooLarge) {
      CloseConnection(*connection);
      return;
    }
    if (result == DecodeResult::kComplete && connection->filled >= header.FrameSize()) {
      if (!HandleFrame(connection)) {
        return;
      }
      // A peer sends its next frame only after our reply, so after a whole frame there is
      // usually nothing to read: let the rearmed source say when there is, instead of asking.
      if (connection->filled == 0) {
        break;
      }
      continue;
    }
    // Read no further than the frame under way once its size is known, so that a buffer never
    // holds more than one frame's worth.
    size_t target =
        result == DecodeResult::kComplete ? header.FrameSize() : connection->filled + kReadChunk;
    if (connection->buffer.size() < target) {
      connection->buffer.resize(target);
    }
    ssize_t got = recv(connection->fd.get(), connection->buffer.data() + connection->filled,
                       target - connection->filled, 0);
    if (got == 0) {
      CloseConnection(*connection);
      return;
    }
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      if (errno != EAGAIN) {
        CloseConnection(*connection);
        return;
      }
      break;
    }
    connection->filled += static_cast<size_t>(got);
  }
  connection->queue->RearmSource(connection->key);
}

// ---- Handles to windows of other processes ----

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
  Turn(RemoteWindow& remote, std::optional<SteadyClock::time_point> deadline) : remote_(remote) {
    std::unique_lock<std::mutex> lock(remote_.mutex);
    held_ = deadline ? remote_.turnFree.wait_until(lock, *deadline, [&] { return !remote_.busy; })
                     : !remote_.busy;
    if (held_) {
      remote_.busy = true;
    }
  }
  // Waits as long as it takes: every exchange ends by its own deadline.
  struct WaitForIt {};
  Turn(RemoteWindow& remote, WaitForIt) : remote_(remote) {
    std::unique_lock<std::mutex> lock(remote_.mutex);
    remote_.turnFree.wait(lock, [&] { return !remote_.busy; });
    remote_.busy = true;
    held_ = true;
  }
  ~Turn() {
    if (held_) {
      std::lock_guard<std::mutex> lock(remote_.mutex);
      remote_.busy = false;
      remote_.turnFree.notify_one();
    }
  }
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

// Watches the idle connections behind remote handles for their peer hanging up, so that a
// handle whose window went away gives its descriptor back at once instead of at its next use,
// which for a stub that never comes back is never. The connections belong to whichever threads
// send on them, most of which run no loop, so a thread of its own watches them; it runs only
// while some connection is open, so a process whose peers have all gone holds the threads and
// descriptors it held before they came.
class HangUpWatcher {
 public:
  static HangUpWatcher& Instance() {
    static NoDestructor<HangUpWatcher> watcher;
    return *watcher;
  }

  // With the remote's turn held, once it has a connection. A connection that cannot be
  // watched is still released at its next use, as before.
  void Watch(RemoteWindow& remote) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!Ready()) {
      return;
    }
    epoll_event event{};
    // Only the hang-up: a reply arriving while an exchange is under way must not wake us.
    event.events = EPOLLRDHUP | EPOLLONESHOT;
    event.data.u64 = remote.handle.value();
    if (epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, remote.fd.get(), &event) != 0) {
      if (!running_) {
        epoll_.Close();
        wake_.Close();
      }
      return;
    }
    watched_[remote.handle.value()] = remote.weak_from_this();
    if (!running_) {
      running_ = true;
      std::thread([this] { Run(); }).detach();
    }
  }

  // With the remote's turn held, before its connection closes.
  void Unwatch(RemoteWindow& remote) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (watched_.erase(remote.handle.value()) == 0) {
      return;
    }
    epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, remote.fd.get(), nullptr);
    if (watched_.empty()) {
      uint64_t one = 1;
      ssize_t written = write(wake_.get(), &one, sizeof(one));  // so that the thread ends
      (void)written;
    }
  }

 private:
  friend class NoDestructor<HangUpWatcher>;
  HangUpWatcher() = default;

  static constexpr uint64_t kWakeKey = 0;  // handle values start above it
  static constexpr int kBusyRetryMs = 20;

  // With mutex_ held: the descriptors exist (they live as long as the thread).
  bool Ready() {
    if (epoll_.valid()) {
      return true;
    }
    ScopedFd epoll(epoll_create1(EPOLL_CLOEXEC));
    ScopedFd wake(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = kWakeKey;
    if (!epoll.valid() || !wake.valid() ||
        epoll_ctl(epoll.get(), EPOLL_CTL_ADD, wake.get(), &event) != 0) {
      return false;
    }
    epoll_ = std::move(epoll);
    wake_ = std::move(wake);
    return true;
  }

  void Run() {
    std::set<uint64_t> retry;  // hung up while an exchange held the turn
    for (;;) {
      epoll_event events[16];
      int count = epoll_wait(epoll_.get(), events, 16, retry.empty() ? -1 : kBusyRetryMs);
      for (int i = 0; i < count; ++i) {
        if (events[i].data.u64 == kWakeKey) {
          uint64_t drained;
          ssize_t got = read(wake_.get(), &drained, sizeof(drained));
          (void)got;
        } else {
          retry.insert(events[i].data.u64);
        }
      }
      for (auto it = retry.begin(); it != retry.end();) {
        it = Release(*it) ? retry.erase(it) : std::next(it);
      }
      std::lock_guard<std::mutex> lock(mutex_);
      if (watched_.empty()) {
        // The descriptors go with the thread; the next Watch makes both afresh.
        running_ = false;
        epoll_.Close();
        wake_.Close();
        return;
      }
    }
  }

  // Closes the connection of the handle `key` if its peer has hung up. False when an exchange
  // holds the turn, so that it is tried again; that exchange may well find the end itself.
  bool Release(uint64_t key);

  std::mutex mutex_;
  // Guarded by mutex_; the thread waits on them without it, since only the thread itself
  // closes them.
  ScopedFd epoll_;
  ScopedFd wake_;
  std::unordered_map<uint64_t, std::weak_ptr<RemoteWindow>> watched_;  // guarded by mutex_
  bool running_ = false;                                               // guarded by mutex_
};

// With the remote's turn held: closes its connection, which may be open or not.
void CloseRemoteConnection(RemoteWindow& remote) {
  if (remote.fd.valid()) {
    HangUpWatcher::Instance().Unwatch(remote);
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

bool HangUpWatcher::Release(uint64_t key) {
  std::shared_ptr<RemoteWindow> remote;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = watched_.find(key);
    if (found == watched_.end()) {
      return true;  // closed by its user meanwhile
    }
    remote = found->second.lock();
  }
  if (!remote) {
    return true;
  }
  Turn turn(*remote, std::nullopt);
  if (!turn.held()) {
    return false;
  }
  if (!remote->fd.valid()) {
    return true;
  }
  if (PeerHasClosed(remote->fd.get())) {
    MarkGone(*remote);
    return true;
  }
  // Woken for a connection that has been replaced since: watch the one there now.
  std::lock_guard<std::mutex> lock(mutex_);
  epoll_event event{};
  event.events = EPOLLRDHUP | EPOLLONESHOT;
  event.data.u64 = key;
  epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, remote->fd.get(), &event);
  return true;
}

struct TroubleSink {
  std::mutex mutex;
  TroubleHandler handler;  // guarded by mutex
};

TroubleSink& TheTroubleSink() {
  static NoDestructor<TroubleSink> sink;
  return *sink;
}

bool SameSocketFile(const RemoteWindow& remote) {
  struct stat info;
  return stat(remote.socketPath.c_str(), &info) == 0 && S_ISSOCK(info.st_mode) &&
         info.st_dev == remote.device && info.st_ino == remote.inode;
}

// With the remote's turn held and no connection open: opens one to the same publication.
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
    HangUpWatcher::Instance().Watch(remote);
  }
  return result;
}

}  // namespace

void ReportTrouble(const Status& trouble) {
  TroubleHandler handler;
  {
    TroubleSink& sink = TheTroubleSink();
    std::lock_guard<std::mutex> lock(sink.mutex);
    handler = sink.handler;
  }
  if (handler) {
    handler(trouble);
  }
}

Status Publish(const LocalWindow& window, ThreadQueue* queue, std::shared_ptr<Publication>* out) {
  std::string folder;
  Status status = WindowsFolder(true, &folder);
  if (!status.ok()) {
    return status;
  }
  std::string stem = PublishedWindowStem(window.className, window.title, folder.size());
  if (stem.empty()) {
    return Status::Error(ErrorKind::kTooLarge, folder + " is too long a path for a socket");
  }
  std::string socketPath = folder + "/" + stem + std::string(kSocketSuffix);
  std::string lockPath = folder + "/" + stem + std::string(kLockSuffix);
  ScopedFd lock;
  status = AcquireNameLock(lockPath, &lock);
  if (!status.ok()) {
    return status;
  }
  // The lock is ours, so whatever socket file is there was left by an owner that has ended.
  if (unlink(socketPath.c_str()) != 0 && errno != ENOENT) {
    return ErrnoStatus("cannot replace " + socketPath);
  }
  sockaddr_un address;
  FillAddress(socketPath, &address);
  ScopedFd listener(socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!listener.valid()) {
    return ErrnoStatus("cannot create a socket for " + socketPath);
  }
  if (bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    return ErrnoStatus("cannot bind " + socketPath);
  }
  if (listen(listener.get(), SOMAXCONN) != 0) {
    Status failed = ErrnoStatus("cannot listen on " + socketPath);
    unlink(socketPath.c_str());
    return failed;
  }
  auto publication = std::make_shared<Publication>(queue, window.handle, socketPath, lockPath,
                                                   std::move(lock), std::move(listener));
  if (!publication->Listen()) {
    return Status::Error(ErrorKind::kIoError, "cannot wait on " + socketPath);
  }
  *out = std::move(publication);
  return Status::Ok();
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

}  // namespace ui_detail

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

TroubleHandler SetTroubleHandler(TroubleHandler handler) {
  TroubleSink& sink = TheTroubleSink();
  std::lock_guard<std::mutex> lock(sink.mutex);
  std::swap(sink.handler, handler);
  return handler;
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
