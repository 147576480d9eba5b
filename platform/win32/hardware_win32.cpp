// The machine's adapters from the network cards the registry lists (their drivers asked for
// the burnt-in address and the media with IOCTL_NDIS_QUERY_GLOBAL_STATS), the adapter class key
// (bus and kind) and the IP helper's adapter list (address in use, type, description); NetBIOS
// adapter status from Netapi32.dll, loaded at run time; the disks from the storage property
// query of each physical drive and their ATA identify data through SMART; the processor through
// CPUID.

#include "platform/win32/windows_headers.h"

#include <cpuid.h>
#include <iphlpapi.h>
#include <nb30.h>
#include <ntddndis.h>
#include <winioctl.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <cwctype>
#include <map>
#include <optional>
#include <vector>

#include "platform/hardware.h"
#include "platform/no_destructor.h"
#include "platform/text.h"
#include "platform/win32/win32_util.h"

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

constexpr wchar_t kNetworkCardsKey[] =
    L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\NetworkCards";
constexpr wchar_t kAdapterClassKey[] =
    L"SYSTEM\\CurrentControlSet\\Control\\Class\\{4D36E972-E325-11CE-BFC1-08002BE10318}";
constexpr DWORD kMaxNetworkCards = 100;
constexpr DWORD kMaxClassEntries = 256;
constexpr DWORD kPciBus = 5;

class ScopedKey {
 public:
  ScopedKey(HKEY parent, const wchar_t* path) {
    if (RegOpenKeyExW(parent, path, 0, KEY_READ, &key_) != ERROR_SUCCESS) {
      key_ = nullptr;
    }
  }
  ~ScopedKey() {
    if (key_ != nullptr) {
      RegCloseKey(key_);
    }
  }
  ScopedKey(const ScopedKey&) = delete;
  ScopedKey& operator=(const ScopedKey&) = delete;

  HKEY get() const { return key_; }
  // The name of subkey `index`; false past the last one or on any failure.
  bool SubkeyName(DWORD index, std::wstring* name) const {
    wchar_t buffer[256];
    DWORD length = 256;
    if (key_ == nullptr || RegEnumKeyExW(key_, index, buffer, &length, nullptr, nullptr, nullptr,
                                         nullptr) != ERROR_SUCCESS) {
      return false;
    }
    name->assign(buffer, length);
    return true;
  }
  // A string value of `subkey` (empty for the key itself), at most 520 bytes; empty when absent.
  std::wstring Text(const wchar_t* subkey, const wchar_t* value) const {
    wchar_t buffer[261] = {};
    DWORD size = sizeof buffer - sizeof(wchar_t);
    if (key_ == nullptr ||
        RegGetValueW(key_, subkey, value, RRF_RT_REG_SZ, nullptr, buffer, &size) != ERROR_SUCCESS) {
      return {};
    }
    return buffer;
  }

 private:
  HKEY key_ = nullptr;
};

std::wstring Lower(std::wstring text) {
  for (wchar_t& c : text) {
    c = static_cast<wchar_t>(std::towlower(c));
  }
  return text;
}

bool Contains(const std::wstring& text, const wchar_t* part) {
  return Lower(text).find(part) != std::wstring::npos;
}

// One OID of the driver's global statistics; the bytes it gave, or nothing when it refused.
std::optional<std::vector<uint8_t>> QueryOid(HANDLE device, ULONG oid, DWORD size) {
  std::vector<uint8_t> answer(size);
  DWORD returned = 0;
  if (!DeviceIoControl(device, IOCTL_NDIS_QUERY_GLOBAL_STATS, &oid, sizeof oid, answer.data(), size,
                       &returned, nullptr)) {
    return std::nullopt;
  }
  answer.resize(std::min<DWORD>(returned, size));
  return answer;
}

std::optional<uint32_t> QueryMedium(HANDLE device, ULONG oid) {
  std::optional<std::vector<uint8_t>> answer = QueryOid(device, oid, sizeof(uint32_t));
  if (!answer || answer->size() != sizeof(uint32_t)) {
    return std::nullopt;
  }
  uint32_t value = 0;
  std::memcpy(&value, answer->data(), sizeof value);
  return value;
}

// The driver of the network card `serviceName`, asked for its media and burnt-in address.
void AskDriver(const std::wstring& serviceName, NetworkAdapter* adapter) {
  adapter->driverQueried = true;
  win32::ScopedHandle device(CreateFileW((L"\\\\.\\" + serviceName).c_str(), GENERIC_READ,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                         0, nullptr));
  if (!device.valid()) {
    return;
  }
  adapter->physicalMedium = QueryMedium(device.get(), OID_GEN_PHYSICAL_MEDIUM);
  adapter->mediaInUse = QueryMedium(device.get(), OID_GEN_MEDIA_IN_USE);
  std::optional<std::vector<uint8_t>> address =
      QueryOid(device.get(), OID_802_3_PERMANENT_ADDRESS, 6);
  if (address && address->size() == 6) {
    adapter->permanentAddress = *address;
  }
}

// What the adapter class key says of an adapter: found there, on the PCI bus, and wireless by
// its driver's description or the lower interfaces it binds to (PCI adapters only).
struct ClassEntry {
  bool onPciBus = false;
  bool wireless = false;
  std::wstring driverDescription;
};

std::map<std::wstring, ClassEntry> ReadAdapterClass() {
  std::map<std::wstring, ClassEntry> entries;
  ScopedKey classKey(HKEY_LOCAL_MACHINE, kAdapterClassKey);
  std::wstring name;
  for (DWORD index = 0; index < kMaxClassEntries && classKey.SubkeyName(index, &name); ++index) {
    const std::wstring id = Lower(classKey.Text(name.c_str(), L"NetCfgInstanceId"));
    if (id.empty() || entries.count(id) != 0) {
      continue;  // the first entry of an id is the one that counts
    }
    ClassEntry entry;
    entry.driverDescription = classKey.Text(name.c_str(), L"DriverDesc");
    entry.onPciBus = classKey.Text(name.c_str(), L"BusType") == std::to_wstring(kPciBus);
    if (entry.onPciBus) {
      const std::wstring lower =
          classKey.Text((name + L"\\Ndi\\Interfaces").c_str(), L"LowerRange");
      entry.wireless = Contains(entry.driverDescription, L"wireless") || Contains(lower, L"wlan") ||
                       Contains(lower, L"vwifi");
    }
    entries.emplace(id, std::move(entry));
  }
  return entries;
}

// The adapter list, with room for one adapter first and then once for what the call asked.
std::vector<unsigned char> AdapterList() {
  ULONG size = sizeof(IP_ADAPTER_INFO);
  std::vector<unsigned char> buffer(size);
  ULONG result = GetAdaptersInfo(reinterpret_cast<IP_ADAPTER_INFO*>(buffer.data()), &size);
  if (result == ERROR_BUFFER_OVERFLOW) {
    buffer.resize(size);
    result = GetAdaptersInfo(reinterpret_cast<IP_ADAPTER_INFO*>(buffer.data()), &size);
  }
  if (result != NO_ERROR) {
    buffer.clear();
  }
  return buffer;
}

std::vector<NetworkAdapter> ListAdapters() {
  // Keyed by the lower-case adapter name (the service name of a network card is the adapter
  // list's adapter name and the class key's instance id).
  std::map<std::wstring, NetworkAdapter> byName;
  ScopedKey cards(HKEY_LOCAL_MACHINE, kNetworkCardsKey);
  std::wstring card;
  for (DWORD index = 0; index < kMaxNetworkCards && cards.SubkeyName(index, &card); ++index) {
    const std::wstring serviceName = cards.Text(card.c_str(), L"ServiceName");
    if (serviceName.empty()) {
      continue;
    }
    NetworkAdapter& adapter = byName[Lower(serviceName)];
    adapter.name = WideToUtf8(serviceName);
    AskDriver(serviceName, &adapter);
  }
  std::vector<unsigned char> list = AdapterList();
  for (auto* entry = list.empty() ? nullptr : reinterpret_cast<IP_ADAPTER_INFO*>(list.data());
       entry != nullptr; entry = entry->Next) {
    const std::wstring name = Utf8ToWide(entry->AdapterName);
    NetworkAdapter& adapter = byName[Lower(name)];
    if (adapter.name.empty()) {
      adapter.name = entry->AdapterName;
      adapter.driverQueried = true;  // not a network card: no driver answer to fall back on
    }
    adapter.interfaceType = entry->Type;
    adapter.linkType =
        entry->Type == MIB_IF_TYPE_ETHERNET || entry->Type == IF_TYPE_IEEE80211 ? 1 : -1;
    adapter.currentAddress.assign(entry->Address, entry->Address + entry->AddressLength);
    adapter.description = entry->Description;
  }
  const std::map<std::wstring, ClassEntry> adapterClass = ReadAdapterClass();
  std::vector<NetworkAdapter> adapters;
  for (auto& [name, adapter] : byName) {
    auto found = adapterClass.find(name);
    adapter.busKnown = found != adapterClass.end();
    if (adapter.busKnown) {
      adapter.onPciBus = found->second.onPciBus;
      adapter.wireless = found->second.wireless;
      if (adapter.description.empty()) {
        adapter.description = WideToUtf8(found->second.driverDescription);
      }
    }
    adapters.push_back(std::move(adapter));
  }
  std::sort(adapters.begin(), adapters.end(),
            [](const NetworkAdapter& a, const NetworkAdapter& b) { return a.name < b.name; });
  return adapters;
}

// NetBIOS from Netapi32.dll, which is loaded on first use and kept: the first LAN adapter is
// reset and asked for its status under the name "*".
bool ReadNetbiosAddress(std::vector<uint8_t>* out) {
  using NetbiosCall = UCHAR(WINAPI*)(PNCB);
  static const NetbiosCall netbios = [] {
    HMODULE library = LoadLibraryW(L"Netapi32.dll");
    return library != nullptr ? reinterpret_cast<NetbiosCall>(
                                    reinterpret_cast<void*>(GetProcAddress(library, "Netbios")))
                              : nullptr;
  }();
  if (netbios == nullptr) {
    return false;
  }
  LANA_ENUM adapters{};
  NCB enumerate{};
  enumerate.ncb_command = NCBENUM;
  enumerate.ncb_buffer = reinterpret_cast<PUCHAR>(&adapters);
  enumerate.ncb_length = sizeof adapters;
  if (netbios(&enumerate) != NRC_GOODRET || adapters.length == 0) {
    return false;
  }
  NCB reset{};
  reset.ncb_command = NCBRESET;
  reset.ncb_lana_num = adapters.lana[0];
  if (netbios(&reset) != NRC_GOODRET) {
    return false;
  }
  unsigned char status[600] = {};
  NCB ask{};
  ask.ncb_command = NCBASTAT;
  ask.ncb_lana_num = adapters.lana[0];
  std::memset(ask.ncb_callname, ' ', NCBNAMSZ);
  ask.ncb_callname[0] = '*';
  ask.ncb_buffer = status;
  ask.ncb_length = sizeof status;
  if (netbios(&ask) != NRC_GOODRET) {
    return false;
  }
  const auto* adapterStatus = reinterpret_cast<const ADAPTER_STATUS*>(status);
  out->assign(adapterStatus->adapter_address, adapterStatus->adapter_address + 6);
  return true;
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

// The drive's IDENTIFY DEVICE data through SMART, which needs the drive opened for reading and
// writing (an elevated process).
bool SmartIdentify(std::string_view diskName, AtaIdentify* out) {
  constexpr std::string_view kPrefix = "PhysicalDrive";
  if (diskName.substr(0, kPrefix.size()) != kPrefix) {
    return false;
  }
  const std::string number(diskName.substr(kPrefix.size()));
  win32::ScopedHandle drive(CreateFileW(
      (L"\\\\.\\PhysicalDrive" + Utf8ToWide(number)).c_str(), GENERIC_READ | GENERIC_WRITE,
      FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr));
  if (!drive.valid()) {
    return false;
  }
  GETVERSIONINPARAMS version{};
  DWORD returned = 0;
  if (!DeviceIoControl(drive.get(), SMART_GET_VERSION, nullptr, 0, &version, sizeof version,
                       &returned, nullptr)) {
    return false;
  }
  SENDCMDINPARAMS command{};
  command.cBufferSize = kAtaIdentifySize;
  command.irDriveRegs.bSectorCountReg = 1;
  command.irDriveRegs.bSectorNumberReg = 1;
  command.irDriveRegs.bCommandReg = ID_CMD;
  command.bDriveNumber = static_cast<BYTE>(std::atoi(number.c_str()));
  // The output parameters with the 512 identify bytes in place of their one-byte buffer.
  std::vector<unsigned char> answer(sizeof(SENDCMDOUTPARAMS) + kAtaIdentifySize);
  if (!DeviceIoControl(drive.get(), SMART_RCV_DRIVE_DATA, &command, sizeof command, answer.data(),
                       static_cast<DWORD>(answer.size()), &returned, nullptr) ||
      returned < offsetof(SENDCMDOUTPARAMS, bBuffer) + kAtaIdentifySize) {
    return false;
  }
  const auto* result = reinterpret_cast<const SENDCMDOUTPARAMS*>(answer.data());
  std::memcpy(out->data(), result->bBuffer, kAtaIdentifySize);
  return true;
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
  bool NetbiosAddress(std::vector<uint8_t>* out) override { return ReadNetbiosAddress(out); }

 private:
  HardwareProbes probes_;
};

}  // namespace

HardwareProbes MachineProbes() {
  HardwareProbes probes;
  probes.ataIdentify = &SmartIdentify;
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
