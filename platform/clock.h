// Time as the service sees it: a 32-bit millisecond tick for intervals, the local calendar
// time for stamps and URL suffixes, and sleeping. Behind an interface so that tests can run
// the clock by hand.

#ifndef VVR_PLATFORM_CLOCK_H_
#define VVR_PLATFORM_CLOCK_H_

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
};

// The clock in use: the system's, unless a test installed another.
IClock& Clock();
// Installs `clock` (nullptr restores the system's) and returns the one it replaced. For tests:
// install before the code under test starts threads that read the clock.
IClock* SetClockForTesting(IClock* clock);

}  // namespace vvr::platform

#endif  // VVR_PLATFORM_CLOCK_H_
