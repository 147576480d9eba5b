// Test doubles for the platform concerns that are slow or nondeterministic: the clock, the
// random source and the facts about the machine. Each installs itself for its lifetime and
// puts back what it replaced.

#ifndef VVR_TESTS_SUPPORT_FAKE_PLATFORM_H_
#define VVR_TESTS_SUPPORT_FAKE_PLATFORM_H_

#include <atomic>
#include <mutex>
#include <string>

#include "platform/clock.h"
#include "platform/random.h"
#include "platform/system_info.h"

namespace vvr::testing {

// A clock that moves only when told to. Sleep advances it instead of blocking. With
// `drivesTimers`, the POSIX message loop's timers and the timed waits run on it too: a wait of
// a minute ends when Advance has moved the clock a minute, at once in real time.
class FakeClock : public platform::IClock {
 public:
  explicit FakeClock(bool drivesTimers = false);
  ~FakeClock() override;
  FakeClock(const FakeClock&) = delete;
  FakeClock& operator=(const FakeClock&) = delete;

  uint32_t TickCount() override { return tick_.load(); }
  platform::LocalTime Now() override;
  void Sleep(uint32_t milliseconds) override { Advance(milliseconds); }
  int64_t MonotonicMs() override {
    return drivesTimers_ ? monotonic_.load() : platform::IClock::MonotonicMs();
  }
  bool MovesByItself() override { return !drivesTimers_; }

  // Any thread; wakes the timers and waits that run on this clock.
  void Advance(uint32_t milliseconds);
  void SetTick(uint32_t tick) { tick_ = tick; }
  void SetNow(const platform::LocalTime& now);

 private:
  const bool drivesTimers_;
  std::atomic<uint32_t> tick_{1000};
  std::atomic<int64_t> monotonic_{1000};
  std::mutex mutex_;
  platform::LocalTime now_;
  platform::IClock* previous_;
};

// GUIDs from a counter, GUIDs of one byte repeated (so that whichever bytes a caller draws
// from, the draw is the one the test chose), or none at all.
class FakeRandomSource : public platform::IRandomSource {
 public:
  FakeRandomSource();
  ~FakeRandomSource() override;
  FakeRandomSource(const FakeRandomSource&) = delete;
  FakeRandomSource& operator=(const FakeRandomSource&) = delete;

  bool NewGuid(platform::Guid* out) override;
  void set_fail(bool fail) { fail_ = fail; }
  // Every later GUID is `byte` sixteen times over: 0x00 the lowest draw, 0xFF the highest.
  void FillWith(uint8_t byte) { fill_ = byte; }

 private:
  std::atomic<bool> fail_{false};
  std::atomic<int> fill_{-1};  // -1: from the counter
  std::atomic<uint8_t> next_{1};
  platform::IRandomSource* previous_;
};

// Machine facts chosen by the test; defaults are those of a 64-bit elevated current system.
class FakeSystemInfo : public platform::ISystemInfo {
 public:
  FakeSystemInfo();
  ~FakeSystemInfo() override;
  FakeSystemInfo(const FakeSystemInfo&) = delete;
  FakeSystemInfo& operator=(const FakeSystemInfo&) = delete;

  bool IsElevated() override { return elevated; }
  std::string KernelRelease() override { return kernelRelease; }
  bool IsWindows10OrLater() override { return windows10OrLater; }
  bool IsWindows7OrOlder() override { return windows7OrOlder; }
  bool Is64BitWindows() override { return is64Bit; }

  std::atomic<bool> elevated{true};
  std::atomic<bool> windows10OrLater{true};
  std::atomic<bool> windows7OrOlder{false};
  std::atomic<bool> is64Bit{true};
  std::string kernelRelease = "6.1.0-test";

 private:
  platform::ISystemInfo* previous_;
};

}  // namespace vvr::testing

#endif  // VVR_TESTS_SUPPORT_FAKE_PLATFORM_H_
