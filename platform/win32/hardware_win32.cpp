// The machine's adapters from the IP helper's adapter list and the processor through CPUID.
// Disks are not listed yet on this platform (their identity comes from device I/O controls
// that are still to be built here), so the disk methods of the identity code find none.

#include "platform/win32/windows_headers.h"

#include <cpuid.h>
#include <iphlpapi.h>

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

class Win32Hardware : public IHardware {
 public:
  explicit Win32Hardware(HardwareProbes probes) : probes_(std::move(probes)) {}

  std::vector<NetworkAdapter> NetworkAdapters() override { return ListAdapters(); }
  std::vector<Disk> Disks() override { return {}; }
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
