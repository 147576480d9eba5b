// A machine of the test's own: a kernel device tree laid out in the sandbox (folders,
// attribute files and the relative links the kernel makes), the answers of the probes the
// tree cannot hold, and the hardware built from both installed for the test's lifetime.

#ifndef VVR_TESTS_MID_DEVICE_TREE_H_
#define VVR_TESTS_MID_DEVICE_TREE_H_

#include <array>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/hardware.h"
#include "tests/support/sandbox.h"

namespace vvr::testing {

struct FakeAdapter {
  std::string name;
  // The adapter's device under sys/devices ("pci0000:00/0000:00:1f.6"); empty for a purely
  // virtual adapter, which lives under sys/devices/virtual/net and has no device.
  std::string device;
  std::string deviceBus = "pci";  // the device's own bus
  std::string parentBus;          // the bus of the folder above the device; empty: none
  std::string driver;             // empty: no driver link
  bool wireless = false;          // gives the interface a "wireless" folder
  std::string type = "1";
  std::string address;  // the "address" attribute without its line end
};

struct FakeDisk {
  std::string name;
  // The disk's device under sys/devices ("pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/
  // 0:0:0:0"); its block folder is <device>/block/<name>.
  std::string device;
  bool removable = false;
  std::string vendor;  // device/vendor; empty: no such file
  std::string model;   // device/model; empty: no such file
  // Where the serial is kept: "serial" (the block folder's own), "device/serial", or
  // "device/vpd_pg80" (given as the raw page); empty: nowhere.
  std::string serialFile;
  std::string serial;
};

class DeviceTree {
 public:
  // The tree is laid out in the sandbox folder `folder`.
  explicit DeviceTree(const Sandbox& sandbox, const std::string& folder = "machine")
      : root_(sandbox.Path(folder)) {
    std::filesystem::create_directories(root_ / "sys/class/net");
    std::filesystem::create_directories(root_ / "sys/block");
    // Loopback is always there and never counts.
    AddAdapter({.name = "lo", .type = "772", .address = "00:00:00:00:00:00"});
  }

  std::wstring root() const { return Wide(root_); }

  // A device folder whose "subsystem" link names `bus`, as every device on a bus has.
  void AddDevice(const std::string& device, const std::string& bus) {
    std::filesystem::path folder = root_ / "sys/devices" / device;
    if (std::filesystem::exists(folder / "subsystem")) {
      return;
    }
    std::filesystem::create_directories(folder);
    std::filesystem::create_directories(root_ / "sys/bus" / bus);
    Link(folder / "subsystem", root_ / "sys/bus" / bus);
  }

  void AddAdapter(const FakeAdapter& adapter) {
    std::filesystem::path interface;
    if (adapter.device.empty()) {
      interface = root_ / "sys/devices/virtual/net" / adapter.name;
    } else {
      std::filesystem::path device = root_ / "sys/devices" / adapter.device;
      AddDevice(adapter.device, adapter.deviceBus);
      if (!adapter.parentBus.empty()) {
        AddDevice(std::filesystem::path(adapter.device).parent_path().string(), adapter.parentBus);
      }
      interface = device / "net" / adapter.name;
      std::filesystem::create_directories(interface);
      Link(interface / "device", device);
      if (!adapter.driver.empty()) {
        std::filesystem::path driver =
            root_ / "sys/bus" / adapter.deviceBus / "drivers" / adapter.driver;
        std::filesystem::create_directories(driver);
        Link(device / "driver", driver);
      }
    }
    std::filesystem::create_directories(interface);
    if (adapter.wireless) {
      std::filesystem::create_directories(interface / "wireless");
    }
    Write(interface / "type", adapter.type + "\n");
    Write(interface / "address", adapter.address + "\n");
    Link(root_ / "sys/class/net" / adapter.name, interface);
  }

  void AddDisk(const FakeDisk& disk) {
    std::filesystem::path device = root_ / "sys/devices" / disk.device;
    std::filesystem::path block = device / "block" / disk.name;
    std::filesystem::create_directories(block);
    Link(block / "device", device);
    Write(block / "removable", disk.removable ? "1\n" : "0\n");
    if (!disk.vendor.empty()) {
      Write(device / "vendor", disk.vendor + "\n");
    }
    if (!disk.model.empty()) {
      Write(device / "model", disk.model + "\n");
    }
    if (disk.serialFile == "device/vpd_pg80") {
      Write(block / disk.serialFile, disk.serial);
    } else if (!disk.serialFile.empty()) {
      Write(block / disk.serialFile, disk.serial + "\n");
    }
    Link(root_ / "sys/block" / disk.name, block);
  }

  // What the probes answer: burnt-in addresses by adapter, IDENTIFY data by disk, and
  // processor leaves (no leaves at all: a processor without the instruction).
  std::map<std::string, std::vector<uint8_t>> permanentAddresses;
  std::map<std::string, platform::AtaIdentify> identify;
  std::map<uint32_t, std::array<uint32_t, 4>> cpuidLeaves;

  platform::HardwareProbes Probes() {
    platform::HardwareProbes probes;
    probes.permanentAddress = [this](std::string_view name, std::vector<uint8_t>* out) {
      auto found = permanentAddresses.find(std::string(name));
      if (found == permanentAddresses.end()) {
        return false;
      }
      *out = found->second;
      return true;
    };
    probes.ataIdentify = [this](std::string_view name, platform::AtaIdentify* out) {
      auto found = identify.find(std::string(name));
      if (found == identify.end()) {
        return false;
      }
      *out = found->second;
      return true;
    };
    probes.cpuid = [this](uint32_t leaf, uint32_t regs[4]) {
      if (cpuidLeaves.empty()) {
        return false;
      }
      // A leaf the processor does not have answers with zeros, as the highest-leaf checks
      // of the callers expect.
      auto found = cpuidLeaves.find(leaf);
      std::array<uint32_t, 4> values =
          found == cpuidLeaves.end() ? std::array<uint32_t, 4>{} : found->second;
      std::memcpy(regs, values.data(), sizeof(values));
      return true;
    };
    return probes;
  }

 private:
  static void Write(const std::filesystem::path& path, const std::string& content) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
  }

  // Links as the kernel makes them: relative, so the tree resolves inside the sandbox.
  static void Link(const std::filesystem::path& link, const std::filesystem::path& target) {
    std::filesystem::create_directories(link.parent_path());
    std::filesystem::create_directory_symlink(target.lexically_relative(link.parent_path()), link);
  }

  std::filesystem::path root_;
};

// Installs hardware read from a device tree for the lifetime of the object.
class ScopedHardware {
 public:
  explicit ScopedHardware(std::unique_ptr<platform::IHardware> hardware)
      : hardware_(std::move(hardware)),
        previous_(platform::SetHardwareForTesting(hardware_.get())) {}
  ~ScopedHardware() { platform::SetHardwareForTesting(previous_); }
  ScopedHardware(const ScopedHardware&) = delete;
  ScopedHardware& operator=(const ScopedHardware&) = delete;

 private:
  std::unique_ptr<platform::IHardware> hardware_;
  platform::IHardware* previous_;
};

}  // namespace vvr::testing

#endif  // VVR_TESTS_MID_DEVICE_TREE_H_
