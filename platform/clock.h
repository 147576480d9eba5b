// Time as the service sees it: a 32-bit millisecond tick for intervals, the local calendar
// time for stamps and URL suffixes, sleeping, and the monotonic time the message loop's timers
// and the timed waits run on. Behind an interface so that tests can run the clock by hand.

#ifndef VVR_PLATFORM_CLOCK_H_
#define VVR_PLATFORM_CLOCK_H_

#include <chrono>
#include <cstdint>

namespace vvr::platform {

struct LocalTime {
  int year = 0;    // e.g. 2024
  int month = 0;   // 1..12
  int day = 0;     // 1..31
  int hour = 0;    // 0..23
  int minute = 0;  // 0..59
  int second = 0;  // 0..60
  int millisecond = 0;
};

class IClock {
 public:
  virtual ~IClock() = default;
  // Milliseconds since an arbitrary start, from a monotonic clock; wraps after 49.7 days.
  virtual uint32_t TickCount() = 0;
  virtual LocalTime Now() = 0;
  virtual void Sleep(uint32_t milliseconds) = 0;

  // Milliseconds from a monotonic clock that does not wrap: what the POSIX message loop's
  // timers and every timed wait of platform/sync.h are measured on. The system's steady clock
  // unless a clock says otherwise.
  virtual int64_t MonotonicMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  // False for a clock that moves only when told to. Timers and timed waits then wait with no
  // limit in real time, and the clock calls ClockAdvanced() each time it moves, so that they
  // look at it again.
  virtual bool MovesByItself() { return true; }
};

// The clock in use: the system's, unless a test installed another.
IClock& Clock();
// Installs `clock` (nullptr restores the system's) and returns the one it replaced. For tests:
// install before the code under test starts threads that read the clock.
IClock* SetClockForTesting(IClock* clock);

// Wakes the message loops and the timed waits to look at the clock again: for a clock that does
// not move by itself, after each move. Any thread. On Windows the loop's timers and the waits
// are the system's and stay on real time, so nothing happens there.
void ClockAdvanced();

}  // namespace vvr::platform

#endif  // VVR_PLATFORM_CLOCK_H_
