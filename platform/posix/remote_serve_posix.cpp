// Serving a published window: its listening socket and the connections of its peers, served
// by the owner thread's loop, each frame handed to the window; and the name's files, withdrawn
// with the publication.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <vector>

#include "platform/no_destructor.h"
#include "platform/posix/posix_status.h"
#include "platform/posix/remote_window_posix_internal.h"
#include "platform/text.h"
#include "platform/window_protocol.h"

namespace vvr::platform {

namespace ui_detail {

namespace {

// How long a listener that could not accept is left alone before it is tried again.
constexpr uint32_t kAcceptRetryMs = 100;
constexpr size_t kReadChunk = 64 * 1024;
// A connection's buffer above this is given back once it is empty again.
constexpr size_t kKeptBufferSize = 4u << 20;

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

struct TroubleSink {
  std::mutex mutex;
  TroubleHandler handler;  // guarded by mutex
};

TroubleSink& TheTroubleSink() {
  static NoDestructor<TroubleSink> sink;
  return *sink;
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

}  // namespace ui_detail

using namespace ui_detail;

TroubleHandler SetTroubleHandler(TroubleHandler handler) {
  TroubleSink& sink = TheTroubleSink();
  std::lock_guard<std::mutex> lock(sink.mutex);
  std::swap(sink.handler, handler);
  return handler;
}

}  // namespace vvr::platform
