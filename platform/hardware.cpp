// The replaceable hardware: the machine's own unless a test has installed another.

#include <atomic>

#include "platform/hardware.h"

namespace vvr::platform {

IHardware& MachineHardware();

namespace {

std::atomic<IHardware*> installedHardware{nullptr};

}  // namespace

IHardware& Hardware() {
  IHardware* replacement = installedHardware.load(std::memory_order_acquire);
  return replacement != nullptr ? *replacement : MachineHardware();
}

IHardware* SetHardwareForTesting(IHardware* hardware) {
  return installedHardware.exchange(hardware);
}

}  // namespace vvr::platform
