// The replaceable platform concerns: each is the system's implementation unless a test has
// installed a double.

#include <atomic>

#include "platform/clock.h"
#include "platform/random.h"
#include "platform/system_info.h"

namespace vvr::platform {

// Each accessor reads its atomic pointer afresh on every call and falls back to the system
// function declared here while that pointer is null.
IClock& SystemClock();
IRandomSource& SystemRandomSource();
ISystemInfo& SystemSystemInfo();

namespace {

std::atomic<IClock*> installedClock{nullptr};
std::atomic<IRandomSource*> installedRandomSource{nullptr};
std::atomic<ISystemInfo*> installedSystemInfo{nullptr};

template <typename Interface>
Interface& Current(std::atomic<Interface*>& installed, Interface& (*system)()) {
  // Pairs with the setters' exchange, so a thread that sees the pointer also sees the writes that
  // built the double.
  Interface* replacement = installed.load(std::memory_order_acquire);
  return replacement != nullptr ? *replacement : system();
}

}  // namespace

IClock& Clock() {
  return Current(installedClock, &SystemClock);
}
// Returns the double it replaces, or null if there was none; passing null brings the system clock
// back.
IClock* SetClockForTesting(IClock* clock) {
  return installedClock.exchange(clock);
}

IRandomSource& RandomSource() {
  return Current(installedRandomSource, &SystemRandomSource);
}
IRandomSource* SetRandomSourceForTesting(IRandomSource* source) {
  return installedRandomSource.exchange(source);
}

ISystemInfo& SystemInfo() {
  return Current(installedSystemInfo, &SystemSystemInfo);
}
// Nothing here owns a double: it must outlive every reference SystemInfo() handed out before the
// swap.
ISystemInfo* SetSystemInfoForTesting(ISystemInfo* info) {
  return installedSystemInfo.exchange(info);
}

}  // namespace vvr::platform
