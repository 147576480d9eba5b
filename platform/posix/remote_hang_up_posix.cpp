// Watches the idle connections behind remote handles for their peer hanging up, so that a
// handle whose window went away gives its descriptor back at once instead of at its next use,
// which for a stub that never comes back is never.

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <iterator>
#include <set>
#include <thread>

#include "platform/no_destructor.h"
#include "platform/posix/remote_window_posix_internal.h"

namespace vvr::platform::ui_detail {

namespace {

// The connections belong to whichever threads send on them, most of which run no loop, so a
// thread of its own watches them; it runs only while some connection is open, so a process
// whose peers have all gone holds the threads and descriptors it held before they came.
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

}  // namespace

void WatchForHangUp(RemoteWindow& remote) {
  HangUpWatcher::Instance().Watch(remote);
}

void StopWatchingForHangUp(RemoteWindow& remote) {
  HangUpWatcher::Instance().Unwatch(remote);
}

}  // namespace vvr::platform::ui_detail
