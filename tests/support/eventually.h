// Waiting in tests for something another thread or process does: poll a condition for a bounded
// time instead of sleeping a guessed amount.

#ifndef VVR_TESTS_SUPPORT_EVENTUALLY_H_
#define VVR_TESTS_SUPPORT_EVENTUALLY_H_

#include <chrono>
#include <cstdint>
#include <thread>

namespace vvr::testing {

// Milliseconds since `start` on the steady clock.
inline int64_t MsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start)
      .count();
}

// Polls `condition` every 5 ms for up to `timeoutMs` (generous: sanitizer builds on a loaded
// machine are slow); true once it holds.
template <typename Condition>
bool Eventually(Condition condition, int timeoutMs = 10000) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace vvr::testing

#endif  // VVR_TESTS_SUPPORT_EVENTUALLY_H_
