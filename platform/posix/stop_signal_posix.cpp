// A stop request is SIGINT or SIGTERM. The handler writes one byte into a pipe and does
// nothing else (a write is safe in a handler); the waiters poll the pipe's reading end, which
// stays readable from then on, so every waiter and every later wait sees it. A second pipe of
// the same kind carries the owner's interruption.

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "platform/posix/scoped_fd.h"
#include "platform/stop_signal.h"
#include "platform/sync.h"

namespace vvr::platform {

namespace {

// The writing end of the live StopSignal's request pipe, -1 while there is none.
std::atomic<int> gRequestFd{-1};
// How many handlers are between taking that descriptor and their write: the pipe is closed
// only once none is, so that a signal on another thread never writes into a descriptor that
// was closed (or already stands for another file).
std::atomic<int> gHandlersWriting{0};
static_assert(std::atomic<int>::is_always_lock_free, "a signal handler may only touch this");

extern "C" void OnStopSignal(int) {
  gHandlersWriting.fetch_add(1);
  int fd = gRequestFd.load();
  if (fd >= 0) {
    int saved = errno;
    char byte = 1;
    // A full pipe already holds a request: nothing is lost when this fails.
    ssize_t ignored = write(fd, &byte, 1);
    (void)ignored;
    errno = saved;
  }
  gHandlersWriting.fetch_sub(1);
}

bool MakePipe(ScopedFd* readEnd, ScopedFd* writeEnd) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    return false;
  }
  *readEnd = ScopedFd(fds[0]);
  *writeEnd = ScopedFd(fds[1]);
  return true;
}

bool Readable(int fd) {
  pollfd entry = {fd, POLLIN, 0};
  return poll(&entry, 1, 0) > 0 && (entry.revents & POLLIN) != 0;
}

}  // namespace

struct StopSignal::State {
  ScopedFd requestRead;
  ScopedFd requestWrite;
  ScopedFd interruptRead;
  ScopedFd interruptWrite;
  struct sigaction previousInt {};
  struct sigaction previousTerm {};
  bool installed = false;
};

StopSignal::StopSignal() : state_(std::make_unique<State>()) {
  if (!MakePipe(&state_->requestRead, &state_->requestWrite) ||
      !MakePipe(&state_->interruptRead, &state_->interruptWrite)) {
    return;
  }
  int expected = -1;
  if (!gRequestFd.compare_exchange_strong(expected, state_->requestWrite.get())) {
    return;  // another one lives
  }
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, &state_->previousInt);
  sigaction(SIGTERM, &action, &state_->previousTerm);
  state_->installed = true;
}

StopSignal::~StopSignal() {
  if (state_->installed) {
    sigaction(SIGINT, &state_->previousInt, nullptr);
    sigaction(SIGTERM, &state_->previousTerm, nullptr);
    gRequestFd.store(-1);
    // A handler that took the descriptor before the store is at most one write from done.
    while (gHandlersWriting.load() != 0) {
      sched_yield();
    }
  }
}

bool StopSignal::ok() const {
  return state_->installed;
}

bool StopSignal::Requested() const {
  return state_->installed && Readable(state_->requestRead.get());
}

StopSignal::Woken StopSignal::Wait(uint32_t timeoutMs) const {
  if (!state_->installed) {
    return Woken::kTimedOut;
  }
  pollfd entries[2] = {{state_->requestRead.get(), POLLIN, 0},
                       {state_->interruptRead.get(), POLLIN, 0}};
  int timeout = timeoutMs == kInfinite ? -1 : static_cast<int>(timeoutMs);
  for (;;) {
    int ready = poll(entries, 2, timeout);
    if (ready < 0 && errno == EINTR) {
      continue;  // the handler ran on this thread; its byte is in the pipe now
    }
    if (ready <= 0) {
      return Woken::kTimedOut;
    }
    if ((entries[0].revents & POLLIN) != 0) {
      return Woken::kStopRequested;
    }
    return Woken::kInterrupted;
  }
}

void StopSignal::Interrupt() {
  char byte = 1;
  ssize_t ignored = write(state_->interruptWrite.get(), &byte, 1);
  (void)ignored;
}

}  // namespace vvr::platform
