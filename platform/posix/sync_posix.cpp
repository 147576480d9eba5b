#include "platform/sync.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "platform/clock.h"
#include "platform/posix/ui_posix_internal.h"

namespace vvr::platform {

namespace {

// One lock for the state of every event: a wait on several events must test and consume them
// as one step, and events are few and rarely contended in this service.
std::mutex& EventsMutex() {
  static std::mutex mutex;
  return mutex;
}

struct Waiter {
  std::condition_variable wake;
};

// Each thread waits on a waiter of its own. It is shared, so that Set can wake it after letting
// go of the lock: a waiter woken while the lock is still held would only run into the lock and
// sleep once more. A wake that comes after its waiter has moved on to another wait is taken for
// a spurious one there, which every wait loop checks for.
const std::shared_ptr<Waiter>& ThisThreadsWaiter() {
  thread_local const std::shared_ptr<Waiter> waiter = std::make_shared<Waiter>();
  return waiter;
}

// The waiters of timed waits on a clock that moves only when told to: each move wakes them to
// look at it again. Guarded by EventsMutex().
std::vector<std::shared_ptr<Waiter>>& TimedWaiters() {
  static std::vector<std::shared_ptr<Waiter>> waiters;
  return waiters;
}

}  // namespace

struct Event::State {
  Event::ResetMode mode;
  bool signalled;
  std::vector<std::shared_ptr<Waiter>> waiters;  // guarded by EventsMutex()
};

Event::Event(ResetMode mode, bool initiallySignalled)
    : state_(std::make_unique<State>(State{mode, initiallySignalled, {}})) {}

Event::~Event() = default;

void Event::Set() {
  std::vector<std::shared_ptr<Waiter>> toWake;
  {
    std::lock_guard<std::mutex> lock(EventsMutex());
    state_->signalled = true;
    toWake = state_->waiters;
  }
  for (const std::shared_ptr<Waiter>& waiter : toWake) {
    waiter->wake.notify_one();
  }
}

void Event::Reset() {
  std::lock_guard<std::mutex> lock(EventsMutex());
  state_->signalled = false;
}

bool Event::IsSignalled() const {
  std::lock_guard<std::mutex> lock(EventsMutex());
  return state_->signalled;
}

bool WaitForEvent(Event& event, uint32_t timeoutMs) {
  return WaitForAnyEvent({&event}, timeoutMs) == 0;
}

void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

int WaitForAnyEvent(std::span<Event* const> events, uint32_t timeoutMs) {
  IClock& clock = Clock();
  const bool realTime = clock.MovesByItself();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  const int64_t dueMs = clock.MonotonicMs() + timeoutMs;
  std::unique_lock<std::mutex> lock(EventsMutex());
  const auto takeFirstSignalled = [&]() -> int {
    for (size_t i = 0; i < events.size(); ++i) {
      Event::State* state = events[i]->state_.get();
      if (state->signalled) {
        if (state->mode == Event::ResetMode::kAuto) {
          state->signalled = false;
        }
        return static_cast<int>(i);
      }
    }
    return kWaitTimeout;
  };

  int index = takeFirstSignalled();
  if (index != kWaitTimeout || events.empty() || timeoutMs == 0) {
    return index;
  }
  const std::shared_ptr<Waiter>& waiter = ThisThreadsWaiter();
  for (Event* event : events) {
    event->state_->waiters.push_back(waiter);
  }
  const bool onTestClock = !realTime && timeoutMs != kInfinite;
  if (onTestClock) {
    TimedWaiters().push_back(waiter);
  }
  while ((index = takeFirstSignalled()) == kWaitTimeout) {
    if (timeoutMs == kInfinite) {
      waiter->wake.wait(lock);
    } else if (onTestClock) {
      // Checked and slept under the lock ClockAdvanced takes, so no move is missed.
      if (clock.MonotonicMs() >= dueMs) {
        break;
      }
      waiter->wake.wait(lock);
    } else if (waiter->wake.wait_until(lock, deadline) == std::cv_status::timeout) {
      index = takeFirstSignalled();
      break;
    }
  }
  for (Event* event : events) {
    auto& waiters = event->state_->waiters;
    std::erase(waiters, waiter);
  }
  if (onTestClock) {
    std::erase(TimedWaiters(), waiter);
  }
  return index;
}

void ClockAdvanced() {
  {
    std::lock_guard<std::mutex> lock(EventsMutex());
    for (const auto& waiter : TimedWaiters()) {
      waiter->wake.notify_all();
    }
  }
  ui_detail::WakeAllLoops();
}

}  // namespace vvr::platform
