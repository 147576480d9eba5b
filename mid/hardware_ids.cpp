#include "mid/hardware_ids.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string_view>
#include <vector>

#include "base/locks.h"
#include "mid/hardware_text.h"
#include "platform/hardware.h"
#include "platform/no_destructor.h"
#include "platform/system_info.h"

namespace platform = vvr::platform;

namespace {

// How far the two adapter enumerations go: the network cards, and the adapter class key the
// adapter-list collector takes its PCI adapters from.
constexpr size_t kMaxNetworkCards = 100;
constexpr size_t kMaxClassKeyEntries = 256;

// Each processor text lives in a buffer of this size, terminator included; a longer text is
// cut, so the identifiers computed from it are cut the same way.
constexpr size_t kProcessorTextSize = 128;

class ProcessorTextCache {
 public:
  // Returns the kept text, or fills it with `compute` when there is none yet. A failed
  // computation keeps nothing, so a later call tries again.
  template <typename Compute>
  bool Get(std::string* out, Compute compute) {
    _BaseModule::CAutoLocker lock(&lock_);
    if (!filled_) {
      std::string text;
      if (!compute(&text)) {
        return false;
      }
      size_t length = std::min(text.size(), kProcessorTextSize - 1);
      std::copy_n(text.begin(), length, buffer_);
      buffer_[length] = '\0';
      filled_ = true;
    }
    out->assign(buffer_);
    return true;
  }

  void Reset() {
    _BaseModule::CAutoLocker lock(&lock_);
    filled_ = false;
  }

 private:
  _BaseModule::CCriticalSection lock_;
  bool filled_ = false;
  char buffer_[kProcessorTextSize] = {};
};

// Never destroyed: a thread may still ask for a text while the process exits.
ProcessorTextCache& CurrentProcessorText() {
  static vvr::NoDestructor<ProcessorTextCache> cache;
  return *cache;
}

ProcessorTextCache& FirstGenerationProcessorText() {
  static vvr::NoDestructor<ProcessorTextCache> cache;
  return *cache;
}

char AsciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return AsciiLower(x) == AsciiLower(y);
         });
}

bool ContainsIgnoreCase(std::string_view text, std::string_view part) {
  return std::search(text.begin(), text.end(), part.begin(), part.end(),
                     [](char x, char y) { return AsciiLower(x) == AsciiLower(y); }) != text.end();
}

// The address the permanent-address query answers with: the burnt-in one when the driver
// gives it, else, where no driver was asked, the one in use.
const std::vector<uint8_t>& PermanentAddressOf(const platform::NetworkAdapter& adapter) {
  return adapter.permanentAddress.empty() && !adapter.driverQueried ? adapter.currentAddress
                                                                    : adapter.permanentAddress;
}

void KeepSmaller(const std::string& candidate, std::string* best) {
  if (best->empty() || candidate < *best) {
    *best = candidate;
  }
}

bool ComputeCpuId(std::string* out) {
  platform::IHardware& hardware = platform::Hardware();
  uint32_t leaf0[4] = {};
  if (!hardware.Cpuid(0, leaf0)) {
    return false;
  }
  std::string vendor = vvr::ProcessorVendorText(leaf0);
  uint32_t signature = 0;
  uint32_t leaf1[4] = {};
  if (leaf0[0] >= 1 && hardware.Cpuid(1, leaf1)) {
    signature = leaf1[0];
  }
  std::string brand;
  uint32_t extended[4] = {};
  if (hardware.Cpuid(0x80000000u, extended) && extended[0] >= 0x80000004u) {
    for (uint32_t leaf = 0x80000002u; leaf <= 0x80000004u; ++leaf) {
      uint32_t regs[4] = {};
      if (!hardware.Cpuid(leaf, regs)) {
        brand.clear();
        break;
      }
      for (uint32_t reg : regs) {
        for (int shift = 0; shift < 32; shift += 8) {
          brand.push_back(static_cast<char>((reg >> shift) & 0xFF));
        }
      }
    }
    brand.resize(std::min(brand.size(), brand.find('\0')));
  }
  char text[kProcessorTextSize];
  snprintf(text, sizeof(text), "%s,%x,%s", vvr::TrimSpaces(vendor).c_str(), signature,
           vvr::TrimSpaces(brand).c_str());
  *out = text;
  return true;
}

bool ComputeCpuIdV1(std::string* out) {
  platform::IHardware& hardware = platform::Hardware();
  uint32_t leaf0[4] = {};
  uint32_t leaf1[4] = {};
  if (!hardware.Cpuid(0, leaf0) || !hardware.Cpuid(1, leaf1)) {
    return false;
  }
  char text[kProcessorTextSize];
  snprintf(text, sizeof(text), "%s:%08x", vvr::ProcessorVendorText(leaf0).c_str(), leaf1[3]);
  *out = text;
  return true;
}

// The first-generation serial of the IDENTIFY data of the first drive that `eligible` admits
// and that answers IDENTIFY with a non-empty serial.
template <typename Eligible>
bool FirstIdentifySerialV1(Eligible eligible, std::string* out) {
  platform::IHardware& hardware = platform::Hardware();
  for (const platform::Disk& disk : hardware.Disks()) {
    platform::AtaIdentify identify;
    if (!eligible(disk) || !hardware.ReadAtaIdentify(disk.name, &identify)) {
      continue;
    }
    std::string serial = vvr::IdentifySerialV1(identify);
    if (!serial.empty()) {
      *out = serial;
      return true;
    }
  }
  return false;
}

}  // namespace

namespace vvr {

void ResetProcessorTextCachesForTesting() {
  CurrentProcessorText().Reset();
  FirstGenerationProcessorText().Reset();
}

}  // namespace vvr

void CollectHardwareIds(HardwareRecord* record, uint32_t wanted) {
  auto collect = [&](uint32_t bit, std::string* text, auto get) {
    if ((wanted & bit) == 0 || (record->mask & bit) != 0) {
      return;
    }
    // A collector that fails leaves `value` empty.
    std::string value;
    get(&value);
    *text = value;
    if (!text->empty()) {
      record->mask |= bit;
    }
  };
  collect(vvr::kHardwareMac, &record->mac, [](std::string* text) {
    return GetMacFromNetworkCards(text) || GetMacFromAdapterList(text);
  });
  collect(vvr::kHardwareDisk, &record->disk, &GetDiskId);
  collect(vvr::kHardwareCpu, &record->cpu, &GetCpuId);
}

bool GetMacFromNetworkCards(std::string* out) {
  std::vector<platform::NetworkAdapter> adapters = platform::Hardware().NetworkAdapters();
  if (adapters.size() > kMaxNetworkCards) {
    adapters.resize(kMaxNetworkCards);
  }
  std::string bestWired, bestWireless;
  for (const platform::NetworkAdapter& adapter : adapters) {
    // Only PCI functions count, so USB and purely virtual adapters never give the address. An
    // adapter whose bus is unknown is not known to be elsewhere, and is kept.
    if (!adapter.onPciBus && adapter.busKnown) {
      continue;
    }
    bool wireless = adapter.wireless;
    const std::optional<uint32_t> physical =
        adapter.driverQueried ? adapter.physicalMedium : vvr::PhysicalMediumOf(adapter);
    const std::optional<uint32_t> inUse =
        adapter.driverQueried ? adapter.mediaInUse : vvr::MediaInUseOf(adapter.linkType);
    if (!vvr::ApplyMediumRules(physical, inUse, &wireless)) {
      continue;
    }
    std::string text = vvr::FormatMacText(PermanentAddressOf(adapter));
    if (text.empty()) {
      continue;
    }
    KeepSmaller(text, wireless ? &bestWireless : &bestWired);
  }
  const std::string& best = bestWired.empty() ? bestWireless : bestWired;
  if (best.empty()) {
    return false;
  }
  *out = best;
  return true;
}

bool GetMacFromAdapterList(std::string* out) {
  std::vector<platform::NetworkAdapter> adapters = platform::Hardware().NetworkAdapters();
  std::vector<std::string> pciAdapters;
  for (size_t i = 0; i < adapters.size() && i < kMaxClassKeyEntries; ++i) {
    if (adapters[i].onPciBus) {
      pciAdapters.push_back(adapters[i].name);
    }
  }
  if (pciAdapters.empty()) {
    return false;
  }
  std::string chosen;
  bool chosenWired = false;
  for (const platform::NetworkAdapter& adapter : adapters) {
    for (const std::string& id : pciAdapters) {
      // The adapter list reports the address in use, not the burnt-in one.
      if (adapter.currentAddress.size() != 6 || !EqualsIgnoreCase(adapter.name, id)) {
        continue;
      }
      uint32_t type = vvr::InterfaceTypeOf(adapter);
      bool wireless;
      if (type == 71) {
        wireless = true;
      } else if (type == 6) {
        wireless = ContainsIgnoreCase(adapter.description, "wifi") ||
                   ContainsIgnoreCase(adapter.description, "wireless");
      } else {
        continue;
      }
      if (wireless && chosenWired) {
        continue;
      }
      std::string text = vvr::FormatMacText(adapter.currentAddress);
      if (chosen.empty() || (!wireless && !chosenWired) || text < chosen) {
        chosen = text;
        chosenWired = !wireless;
      }
    }
  }
  if (chosen.empty()) {
    return false;
  }
  *out = chosen;
  return true;
}

bool GetDiskId(std::string* out) {
  platform::IHardware& hardware = platform::Hardware();
  // Older systems report the serial in the drive's own word order.
  bool swapPairs = platform::SystemInfo().IsWindows7OrOlder();
  for (const platform::Disk& disk : hardware.Disks()) {
    if (disk.removable || vvr::IsSkippedStorageBusType(vvr::StorageBusTypeOf(disk.bus))) {
      continue;
    }
    platform::AtaIdentify identify;
    std::string serial, model;
    if (hardware.ReadAtaIdentify(disk.name, &identify) &&
        vvr::IdentifySerialAndModel(identify, &serial, &model) && !serial.empty()) {
      *out = serial + model;
      return true;
    }
    std::string text = vvr::DescriptorSerialText(disk.serial, swapPairs);
    if (!text.empty()) {
      *out = text + vvr::VendorProductText(disk.vendor, disk.model);
      return true;
    }
  }
  return false;
}

bool GetCpuId(std::string* out) {
  return CurrentProcessorText().Get(out, &ComputeCpuId);
}

bool GetCpuIdV1(std::string* out) {
  return FirstGenerationProcessorText().Get(out, &ComputeCpuIdV1);
}

bool GetDiskSerialFromSmart(std::string* out) {
  // Only drives on ATA controllers are in the controllers' device map.
  return FirstIdentifySerialV1(
      [](const platform::Disk& disk) { return disk.bus == platform::DiskBus::kAta; }, out);
}

bool GetDiskSerialFromScsiMiniport(std::string* /*out*/) {
  // The miniport route reaches the same IDENTIFY data as the other two identify methods, and
  // this platform offers no separate way to it.
  return false;
}

bool GetDiskSerialFromStorageQuery(std::string* out) {
  for (const platform::Disk& disk : platform::Hardware().Disks()) {
    std::string serial = vvr::DescriptorSerialTextV1(disk.serial);
    if (!serial.empty()) {
      *out = serial;
      return true;
    }
  }
  return false;
}

bool GetDiskSerialFromSmartShared(std::string* out) {
  return FirstIdentifySerialV1([](const platform::Disk&) { return true; }, out);
}

bool GetDiskSerialV1(std::string* out) {
  return GetDiskSerialFromSmart(out) || GetDiskSerialFromScsiMiniport(out) ||
         GetDiskSerialFromStorageQuery(out) || GetDiskSerialFromSmartShared(out);
}

bool GetMacFromNetworkCardsV1(std::string* out) {
  std::string best;
  for (const platform::NetworkAdapter& adapter : platform::Hardware().NetworkAdapters()) {
    std::string text = vvr::FormatMacText(PermanentAddressOf(adapter));
    if (!text.empty()) {
      KeepSmaller(text, &best);
    }
  }
  if (best.empty()) {
    return false;
  }
  *out = best;
  return true;
}

bool GetMacFromNetbios(std::string* out) {
  std::vector<uint8_t> address;
  if (!platform::Hardware().NetbiosAddress(&address)) {
    return false;
  }
  std::string text = vvr::FormatMacText(address);
  if (text.empty()) {
    return false;
  }
  *out = text;
  return true;
}
