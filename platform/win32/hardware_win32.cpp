// The machine's adapters from the IP helper's adapter list, the disks from the storage
// property query of each physical drive (IOCTL_STORAGE_QUERY_PROPERTY) and the processor through
// CPUID. The ATA identify data (a SMART command, which needs elevation) is not read yet.

#include "platform/win32/windows_headers.h"

#include <cpuid.h>
#include <iphlpapi.h>
#include <winioctl.h>

#include <algorithm>
#include <vector>

#include "platform/hardware.h"
#include "platform/no_destructor.h"
#include "platform/text.h"

namespace vvr::platform {

namespace {

bool MachineCpuid(uint32_t leaf, uint32_t regs[4]) {
  unsigned int a = 0;
  unsigned int b = 0;
  unsigned int c = 0;
  unsigned int d = 0;
  if (__get_cpuid_max(leaf & 0x80000000u, nullptr) < leaf) {
    return false;
  }
  __cpuid_count(leaf, 0, a, b, c, d);
  regs[0] = a;
  regs[1] = b;
  regs[2] = c;
  regs[3] = d;
  return true;
}

std::vector<NetworkAdapter> ListAdapters() {
  std::vector<NetworkAdapter> adapters;
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buffer;
  ULONG result = ERROR_BUFFER_OVERFLOW;
  for (int attempt = 0; attempt < 3 && result == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buffer.resize(size);
    result =
        GetAdaptersAddresses(AF_UNSPEC, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST, nullptr,
                             reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
  }
  if (result != NO_ERROR) {
    return adapters;
  }
  for (auto* entry = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); entry != nullptr;
       entry = entry->Next) {
    if (entry->IfType == IF_TYPE_SOFTWARE_LOOPBACK) {
      continue;
    }
    NetworkAdapter adapter;
    adapter.name = entry->AdapterName != nullptr ? entry->AdapterName : "";
    adapter.wireless = entry->IfType == IF_TYPE_IEEE80211;
    adapter.linkType = entry->IfType == IF_TYPE_ETHERNET_CSMACD || adapter.wireless ? 1 : -1;
    adapter.currentAddress.assign(entry->PhysicalAddress,
                                  entry->PhysicalAddress + entry->PhysicalAddressLength);
    adapter.description = entry->Description != nullptr ? WideToUtf8(entry->Description) : "";
    adapters.push_back(std::move(adapter));
  }
  std::sort(adapters.begin(), adapters.end(),
            [](const NetworkAdapter& a, const NetworkAdapter& b) { return a.name < b.name; });
  return adapters;
}

DiskBus BusOf(STORAGE_BUS_TYPE bus) {
  switch (bus) {
    case BusTypeAta:
    case BusTypeSata:
      return DiskBus::kAta;
    case BusTypeNvme:
      return DiskBus::kNvme;
    case BusTypeScsi:
    case BusTypeSas:
    case BusTypeiScsi:
    case BusTypeFibre:
    case BusTypeRAID:
      return DiskBus::kScsi;
    case BusTypeUsb:
      return DiskBus::kUsb;
    case BusTypeSd:
    case BusTypeMmc:
      return DiskBus::kMmc;
    case BusTypeVirtual:
    case BusTypeFileBackedVirtual:
      return DiskBus::kVirtual;
    default:
      return DiskBus::kUnknown;
  }
}

// The text at `offset` of the descriptor, up to its NUL or the end of what was returned.
std::string DescriptorText(const std::vector<unsigned char>& buffer, DWORD returned, DWORD offset) {
  if (offset == 0 || offset >= returned) {
    return {};
  }
  const char* start = reinterpret_cast<const char*>(buffer.data() + offset);
  size_t length = 0;
  while (offset + length < returned && start[length] != '\0') {
    ++length;
  }
  return std::string(start, length);
}

// Drives 0 to 15, opened without read or write access: the property query needs none, and so
// works without elevation.
std::vector<Disk> ListDisks() {
  std::vector<Disk> disks;
  for (int index = 0; index < static_cast<int>(kMaxDisks); ++index) {
    const std::wstring path = L"\\\\.\\PhysicalDrive" + std::to_wstring(index);
    HANDLE drive = CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               OPEN_EXISTING, 0, nullptr);
    if (drive == INVALID_HANDLE_VALUE) {
      continue;
    }
    STORAGE_PROPERTY_QUERY query{};
    query.PropertyId = StorageDeviceProperty;
    query.QueryType = PropertyStandardQuery;
    std::vector<unsigned char> buffer(4096);
    DWORD returned = 0;
    const BOOL answered =
        DeviceIoControl(drive, IOCTL_STORAGE_QUERY_PROPERTY, &query, sizeof query, buffer.data(),
                        static_cast<DWORD>(buffer.size()), &returned, nullptr);
    CloseHandle(drive);
    if (!answered || returned < sizeof(STORAGE_DEVICE_DESCRIPTOR)) {
      continue;
    }
    const auto* descriptor = reinterpret_cast<const STORAGE_DEVICE_DESCRIPTOR*>(buffer.data());
    Disk disk;
    disk.name = "PhysicalDrive" + std::to_string(index);
    disk.removable = descriptor->RemovableMedia != FALSE;
    disk.bus = BusOf(descriptor->BusType);
    disk.vendor = DescriptorText(buffer, returned, descriptor->VendorIdOffset);
    disk.model = DescriptorText(buffer, returned, descriptor->ProductIdOffset);
    disk.serial = DescriptorText(buffer, returned, descriptor->SerialNumberOffset);
    disks.push_back(std::move(disk));
  }
  // In the order of the drive numbers, which the identity code numbers them by; the names sort
  // the same way up to drive 9.
  return disks;
}

class Win32Hardware : public IHardware {
 public:
  explicit Win32Hardware(HardwareProbes probes) : probes_(std::move(probes)) {}

  std::vector<NetworkAdapter> NetworkAdapters() override { return ListAdapters(); }
  std::vector<Disk> Disks() override { return ListDisks(); }
  bool ReadAtaIdentify(std::string_view diskName, AtaIdentify* out) override {
    return probes_.ataIdentify && probes_.ataIdentify(diskName, out);
  }
  bool Cpuid(uint32_t leaf, uint32_t regs[4]) override {
    return probes_.cpuid && probes_.cpuid(leaf, regs);
  }

 private:
  HardwareProbes probes_;
};

}  // namespace

HardwareProbes MachineProbes() {
  HardwareProbes probes;
  probes.cpuid = &MachineCpuid;
  return probes;
}

// There is no device tree on this platform: the adapters are the machine's, and only the
// probes answer for the rest.
std::unique_ptr<IHardware> NewDeviceTreeHardware(std::wstring_view, HardwareProbes probes) {
  return std::make_unique<Win32Hardware>(std::move(probes));
}

IHardware& MachineHardware() {
  static NoDestructor<Win32Hardware> hardware(MachineProbes());
  return *hardware;
}

}  // namespace vvr::platform
