// A machine described by the test as the facts the collectors ask for, without a device tree:
// its adapters, disks and processor leaves, parts that show up only once the platform clock has
// reached a given tick (a disk that answers a moment after start-up), and a count of every
// question asked, so a test can tell whether the hardware was read at all. Installed for its
// own lifetime.

#ifndef VVR_TESTS_MID_FAKE_HARDWARE_H_
#define VVR_TESTS_MID_FAKE_HARDWARE_H_

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"
#include "platform/hardware.h"

namespace vvr::testing {

class FakeHardware : public platform::IHardware {
 public:
  FakeHardware() : previous_(platform::SetHardwareForTesting(this)) {}
  ~FakeHardware() override { platform::SetHardwareForTesting(previous_); }
  FakeHardware(const FakeHardware&) = delete;
  FakeHardware& operator=(const FakeHardware&) = delete;

  // Set these before the code under test runs; they are read from any thread afterwards.
  std::vector<platform::NetworkAdapter> adapters;
  std::vector<platform::Disk> disks;
  // Listed after the others once platform::Clock().TickCount() has reached lateFromTick.
  std::vector<platform::NetworkAdapter> lateAdapters;
  std::vector<platform::Disk> lateDisks;
  uint32_t lateFromTick = 0;
  std::map<std::string, platform::AtaIdentify> identify;
  // The NetBIOS adapter status's address; empty: no NetBIOS.
  std::vector<uint8_t> netbios;
  // No leaves at all: a processor without the identification instruction.
  std::map<uint32_t, std::array<uint32_t, 4>> cpuidLeaves;

  // A processor with the 12-character `vendor`, leaf 1's signature and feature flags, and no
  // brand leaves.
  void SetProcessor(const std::string& vendor, uint32_t signature, uint32_t features) {
    std::string padded = vendor;
    padded.resize(12, '\0');
    auto reg = [&padded](size_t offset) {
      uint32_t value = 0;
      std::memcpy(&value, padded.data() + offset, sizeof(value));
      return value;
    };
    cpuidLeaves.clear();
    cpuidLeaves[0] = {1, reg(0), reg(8), reg(4)};
    cpuidLeaves[1] = {signature, 0, 0, features};
    cpuidLeaves[0x80000000u] = {0x80000000u, 0, 0, 0};
  }

  std::vector<platform::NetworkAdapter> NetworkAdapters() override {
    ++adapterQueries;
    return WithLate(adapters, lateAdapters);
  }
  std::vector<platform::Disk> Disks() override {
    ++diskQueries;
    return WithLate(disks, lateDisks);
  }
  bool ReadAtaIdentify(std::string_view diskName, platform::AtaIdentify* out) override {
    ++identifyQueries;
    auto found = identify.find(std::string(diskName));
    if (found == identify.end()) {
      return false;
    }
    *out = found->second;
    return true;
  }
  bool Cpuid(uint32_t leaf, uint32_t regs[4]) override {
    ++cpuidQueries;
    if (cpuidLeaves.empty()) {
      return false;
    }
    auto found = cpuidLeaves.find(leaf);
    std::array<uint32_t, 4> values =
        found == cpuidLeaves.end() ? std::array<uint32_t, 4>{} : found->second;
    std::memcpy(regs, values.data(), sizeof(values));
    return true;
  }

  bool NetbiosAddress(std::vector<uint8_t>* out) override {
    if (netbios.empty()) {
      return false;
    }
    *out = netbios;
    return true;
  }

  int Queries() const { return adapterQueries + diskQueries + identifyQueries + cpuidQueries; }

  std::atomic<int> adapterQueries{0};
  std::atomic<int> diskQueries{0};
  std::atomic<int> identifyQueries{0};
  std::atomic<int> cpuidQueries{0};

 private:
  template <typename T>
  std::vector<T> WithLate(const std::vector<T>& now, const std::vector<T>& late) const {
    std::vector<T> all = now;
    if (platform::Clock().TickCount() >= lateFromTick) {
      all.insert(all.end(), late.begin(), late.end());
    }
    return all;
  }

  platform::IHardware* previous_;
};

}  // namespace vvr::testing

#endif  // VVR_TESTS_MID_FAKE_HARDWARE_H_
