// Waiting in tests for something another thread or process does: poll a condition for a bounded
// time instead of sleeping a guessed amount.

#ifndef VVR_TESTS_SUPPORT_EVENTUALLY_H_
#define VVR_TESTS_SUPPORT_EVENTUALLY_H_

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <thread>

namespace vvr::testing {

// Milliseconds since `start` on the steady clock.
inline int64_t MsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start)
      .count();
}

// How many times longer than written a wait may last: VEVOVURERERA_TEST_WAIT_SCALE, a whole
// number from 1 to 50 (1 when unset or anything else). The test preset of the slowest build
// sets it, so that bounds sized for a plain build on a quiet machine also fit that build on two
// busy cores. Only default bounds scale: they give up on something that must happen, so a longer
// one never lets a fault pass. A bound a case writes out may be what it checks (a reply that
// must come before a timer of the service) and stays as written, unless the case scales it.
inline int WaitScale() {
  static const int scale = [] {
    const char* text = std::getenv("VEVOVURERERA_TEST_WAIT_SCALE");
    char* end = nullptr;
    long value = text != nullptr ? std::strtol(text, &end, 10) : 1;
    return text != nullptr && end != text && *end == '\0' && value >= 1 && value <= 50
               ? static_cast<int>(value)
               : 1;
  }();
  return scale;
}

inline std::chrono::milliseconds ScaledWait(std::chrono::milliseconds bound) {
  return bound * WaitScale();
}

// Polls `condition` every 5 ms for up to `timeoutMs` (by default ten seconds, scaled); true once
// it holds.
template <typename Condition>
bool Eventually(Condition condition, int timeoutMs = 10000 * WaitScale()) {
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
