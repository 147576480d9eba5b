// Events with the semantics the service's threads rely on: manual- or auto-reset, and a wait
// on several at once in which the first-listed signalled event wins.

#ifndef VVR_PLATFORM_SYNC_H_
#define VVR_PLATFORM_SYNC_H_

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>

namespace vvr::platform {

inline constexpr uint32_t kInfinite = 0xFFFFFFFFu;
inline constexpr int kWaitTimeout = -1;

class Event {
 public:
  enum class ResetMode { kManual, kAuto };

  explicit Event(ResetMode mode, bool initiallySignalled = false);
  ~Event();
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  // Signals the event. A manual-reset event stays signalled and releases every waiter; an
  // auto-reset event releases exactly one waiter (or the next one to come) and clears itself.
  void Set();
  void Reset();
  bool IsSignalled() const;

 private:
  friend int WaitForAnyEvent(std::span<Event* const> events, uint32_t timeoutMs);
  struct State;
  std::unique_ptr<State> state_;  // out of line, so no system header leaks into callers
};

// Waits until `event` is signalled or `timeoutMs` passes (kInfinite: no limit).
// Returns true when the event was signalled (an auto-reset event is consumed).
bool WaitForEvent(Event& event, uint32_t timeoutMs);

// Waits until one of `events` is signalled. Returns the index of the first-listed signalled
// event (consuming it when auto-reset; the others are left as they are), or kWaitTimeout.
// An empty list times out at once.
int WaitForAnyEvent(std::span<Event* const> events, uint32_t timeoutMs);
inline int WaitForAnyEvent(std::initializer_list<Event*> events, uint32_t timeoutMs) {
  return WaitForAnyEvent(std::span<Event* const>(events.begin(), events.size()), timeoutMs);
}

// Tells the processor that the caller is spinning, so that a sibling hardware thread gets the
// core meanwhile. Does nothing where the processor has no such hint.
void CpuRelax();

// Spins until `done()` is true or `limit` has passed; true when `done()` was. For waits that
// are usually over within microseconds, where going to sleep and being woken would cost more
// than the wait itself: spin first, then block. `done` is tried often, so it must be cheap
// (an atomic load) and take no lock.
template <class Done>
bool SpinUntil(Done done, std::chrono::microseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    for (int i = 0; i < 64; ++i) {
      if (done()) {
        return true;
      }
      CpuRelax();
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return done();
    }
  }
}

}  // namespace vvr::platform

#endif  // VVR_PLATFORM_SYNC_H_
