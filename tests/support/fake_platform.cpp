/*
 * Each double swaps itself in as the platform's current instance while it is constructed and keeps
 * the pointer it displaced, which its destructor puts back. Nested doubles of one kind must
 * therefore be destroyed in reverse order.
 */
#include "tests/support/fake_platform.h"

namespace vvr::testing {

FakeClock::FakeClock(bool drivesTimers)
    : drivesTimers_(drivesTimers), previous_(platform::SetClockForTesting(this)) {
  now_ = platform::LocalTime{2024, 2, 3, 7, 5, 0, 0};
}

FakeClock::~FakeClock() {
  platform::SetClockForTesting(previous_);
}

void FakeClock::Advance(uint32_t milliseconds) {
  // Both counters move before the wake-up, so a woken wait reads the new time.
  tick_ += milliseconds;
  monotonic_ += milliseconds;
  if (drivesTimers_) {
    platform::ClockAdvanced();
  }
}

platform::LocalTime FakeClock::Now() {
  std::lock_guard<std::mutex> lock(mutex_);
  return now_;
}

void FakeClock::SetNow(const platform::LocalTime& now) {
  std::lock_guard<std::mutex> lock(mutex_);
  now_ = now;
}

FakeRandomSource::FakeRandomSource() : previous_(platform::SetRandomSourceForTesting(this)) {}

FakeRandomSource::~FakeRandomSource() {
  platform::SetRandomSourceForTesting(previous_);
}

bool FakeRandomSource::NewGuid(platform::Guid* out) {
  if (fail_) {
    return false;
  }
  if (int fill = fill_; fill >= 0) {
    out->fill(static_cast<uint8_t>(fill));
    return true;
  }
  // The counter starts at 1, so the first GUID is 1, 2, 3 and so on and the second 2, 3, 4; the
  // seed repeats after 256 GUIDs.
  uint8_t seed = next_++;
  for (size_t i = 0; i < out->size(); ++i) {
    (*out)[i] = static_cast<uint8_t>(seed + i);
  }
  return true;
}

FakeSystemInfo::FakeSystemInfo() : previous_(platform::SetSystemInfoForTesting(this)) {}

FakeSystemInfo::~FakeSystemInfo() {
  platform::SetSystemInfoForTesting(previous_);
}

}  // namespace vvr::testing
