// Hardware facts from the kernel's device tree (sysfs), the ethtool and SCSI generic
// interfaces, and the processor's identification instruction.
//
// Every path is formed under a root folder, so a test can lay out a device tree of its own;
// only the probes touch the real machine.

#include <fcntl.h>
#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <scsi/sg.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#if defined(__i386__) || defined(__x86_64__)
#include <cpuid.h>
#endif

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#include "platform/file.h"
#include "platform/hardware.h"
#include "platform/posix/scoped_fd.h"
#include "platform/text.h"

namespace vvr::platform {

namespace fs = std::filesystem;

namespace {

// Device attributes are short texts; anything longer is not one.
constexpr size_t kMaxAttributeSize = 4096;

// Reads one attribute file. Empty when it is missing or unreadable (some are root-only).
std::string ReadAttribute(const fs::path& path) {
  std::string content;
  if (!ReadFile(PathToWide(path.string()), kMaxAttributeSize, &content).ok()) {
    return std::string();
  }
  return content;
}

// An attribute text without the line end the kernel appends when it prints one.
std::string ReadTextAttribute(const fs::path& path) {
  std::string text = ReadAttribute(path);
  if (!text.empty() && text.back() == '\n') {
    text.pop_back();
  }
  return text;
}

bool ParseDecimal(std::string_view text, int* out) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
    text.remove_suffix(1);
  }
  if (text.empty() || text.size() > 9) {
    return false;
  }
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') {
      return false;
    }
    value = value * 10 + (c - '0');
  }
  *out = value;
  return true;
}

bool AllZero(const std::vector<uint8_t>& bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; });
}

// "aa:bb:cc:dd:ee:ff" (any number of bytes). Empty for anything malformed and for an
// all-zero address, which interfaces without a hardware address report.
std::vector<uint8_t> ParseLinkAddress(std::string_view text) {
  if (!text.empty() && text.back() == '\n') {
    text.remove_suffix(1);
  }
  std::vector<uint8_t> bytes;
  size_t i = 0;
  while (i < text.size()) {
    if (i + 2 > text.size()) {
      return {};
    }
    int high = HexDigitValue(text[i]);
    int low = HexDigitValue(text[i + 1]);
    if (high < 0 || low < 0) {
      return {};
    }
    bytes.push_back(static_cast<uint8_t>(high << 4 | low));
    i += 2;
    if (i < text.size()) {
      if (text[i] != ':' || i + 1 == text.size()) {
        return {};
      }
      ++i;
    }
  }
  return AllZero(bytes) ? std::vector<uint8_t>() : bytes;
}

// The name of the bus a device directory sits on ("pci", "usb", "virtio"), from its
// "subsystem" link. Empty when it has none.
std::string BusOf(const fs::path& device) {
  std::error_code error;
  fs::path bus = fs::canonical(device / "subsystem", error);
  return error ? std::string() : bus.filename().string();
}

// True when the adapter's device is a PCI function. A paravirtual adapter is a device on the
// virtio bus whose transport is the PCI function above it, and counts as that function, as
// the same adapter does under other systems; an adapter behind USB has the USB bus as its own
// even though the USB controller is itself on PCI.
bool IsOnPciBus(const fs::path& device) {
  fs::path current = device;
  for (int depth = 0; depth < 4; ++depth) {
    std::string bus = BusOf(current);
    if (bus != "virtio") {
      return bus == "pci";
    }
    current = current.parent_path();
  }
  return false;
}

bool StartsWithNumbered(std::string_view segment, std::string_view prefix) {
  return segment.size() > prefix.size() && segment.substr(0, prefix.size()) == prefix &&
         segment[prefix.size()] >= '0' && segment[prefix.size()] <= '9';
}

// The bus a disk hangs from, read from the path of its device directory. The outermost
// transport decides: a disk behind a USB bridge is a USB disk although it speaks SCSI, and a
// SCSI disk of a paravirtual host adapter is a paravirtual disk.
DiskBus DiskBusFromPath(const fs::path& devicePath) {
  bool usb = false, virtio = false, nvme = false, ata = false, mmc = false, scsi = false,
       isVirtual = false;
  for (const fs::path& part : devicePath) {
    std::string segment = part.string();
    usb = usb || StartsWithNumbered(segment, "usb");
    virtio = virtio || StartsWithNumbered(segment, "virtio");
    nvme = nvme || segment == "nvme" || segment.starts_with("nvme-subsys") ||
           StartsWithNumbered(segment, "nvme");
    ata = ata || StartsWithNumbered(segment, "ata");
    mmc = mmc || segment == "mmc_host" || StartsWithNumbered(segment, "mmc");
    scsi = scsi || StartsWithNumbered(segment, "host");
    isVirtual = isVirtual || segment == "virtual";
  }
  if (usb)
    return DiskBus::kUsb;
  if (virtio)
    return DiskBus::kVirtio;
  if (nvme)
    return DiskBus::kNvme;
  if (ata)
    return DiskBus::kAta;
  if (mmc)
    return DiskBus::kMmc;
  if (scsi)
    return DiskBus::kScsi;
  if (isVirtual)
    return DiskBus::kVirtual;
  return DiskBus::kUnknown;
}

// Devices that are not whole disks of their own: loop devices, RAM and compressed-RAM disks,
// device-mapper and software RAID volumes, optical drives.
bool IsIgnoredBlockDevice(std::string_view name) {
  for (std::string_view prefix : {"loop", "ram", "zram", "dm-", "md", "sr"}) {
    if (name.starts_with(prefix)) {
      return true;
    }
  }
  return false;
}

// The unit serial number page (0x80) of a SCSI device: a 4-byte header whose last two bytes
// give the length of the serial that follows.
std::string SerialFromVpdPage80(std::string_view page) {
  if (page.size() < 4 || static_cast<uint8_t>(page[1]) != 0x80) {
    return std::string();
  }
  size_t length =
      static_cast<size_t>(static_cast<uint8_t>(page[2])) << 8 | static_cast<uint8_t>(page[3]);
  if (length > page.size() - 4) {
    return std::string();
  }
  return std::string(page.substr(4, length));
}

// The names in a folder, in byte order. Empty when it cannot be listed.
std::vector<std::string> SortedEntries(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

bool Exists(const fs::path& path) {
  std::error_code error;
  return fs::exists(fs::symlink_status(path, error));
}

// A name the kernel gave a device: nothing that could walk out of the folder it is used in.
bool IsPlainName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

fs::path Resolved(const fs::path& path) {
  std::error_code error;
  fs::path resolved = fs::weakly_canonical(path, error);
  return error ? path : resolved;
}

class DeviceTreeHardware : public IHardware {
 public:
  // The root is resolved once, so that the device paths, which are resolved too, can be
  // told relative to it.
  DeviceTreeHardware(const fs::path& root, HardwareProbes probes)
      : root_(Resolved(root)), probes_(std::move(probes)) {}
  DeviceTreeHardware(const DeviceTreeHardware&) = delete;
  DeviceTreeHardware& operator=(const DeviceTreeHardware&) = delete;

  std::vector<NetworkAdapter> NetworkAdapters() override {
    std::vector<NetworkAdapter> adapters;
    fs::path folder = root_ / "sys/class/net";
    for (const std::string& name : SortedEntries(folder)) {
      if (name == "lo") {
        continue;
      }
      fs::path interface = folder / name;
      NetworkAdapter adapter;
      adapter.name = name;
      adapter.wireless = Exists(interface / "wireless") || Exists(interface / "phy80211");
      ParseDecimal(ReadAttribute(interface / "type"), &adapter.linkType);
      adapter.currentAddress = ParseLinkAddress(ReadAttribute(interface / "address"));
      std::error_code error;
      fs::path device = fs::canonical(interface / "device", error);
      if (!error) {
        adapter.onPciBus = IsOnPciBus(device);
        fs::path driver = fs::canonical(device / "driver", error);
        if (!error) {
          adapter.description = driver.filename().string();
        }
      }
      if (probes_.permanentAddress) {
        std::vector<uint8_t> permanent;
        if (probes_.permanentAddress(name, &permanent) && !AllZero(permanent)) {
          adapter.permanentAddress = std::move(permanent);
        }
      }
      adapters.push_back(std::move(adapter));
    }
    return adapters;
  }

  std::vector<Disk> Disks() override {
    std::vector<Disk> disks;
    fs::path folder = root_ / "sys/block";
    for (const std::string& name : SortedEntries(folder)) {
      if (IsIgnoredBlockDevice(name)) {
        continue;
      }
      if (disks.size() == kMaxDisks) {
        break;
      }
      fs::path block = folder / name;
      Disk disk;
      disk.name = name;
      disk.removable = ReadTextAttribute(block / "removable") == "1";
      std::error_code error;
      fs::path resolved = fs::canonical(block, error);
      if (!error) {
        disk.bus = DiskBusFromPath(resolved.lexically_relative(root_));
      }
      disk.vendor = ReadTextAttribute(block / "device/vendor");
      disk.model = ReadTextAttribute(block / "device/model");
      disk.serial = ReadSerial(block);
      disks.push_back(std::move(disk));
    }
    return disks;
  }

  bool ReadAtaIdentify(std::string_view diskName, AtaIdentify* out) override {
    return IsPlainName(diskName) && probes_.ataIdentify && probes_.ataIdentify(diskName, out);
  }

  bool Cpuid(uint32_t leaf, uint32_t regs[4]) override {
    return probes_.cpuid && probes_.cpuid(leaf, regs);
  }

 private:
  // The serial number as the device reports it: a paravirtual disk's own "serial", else the
  // device's (NVMe, SD cards), else the unit serial number page of a SCSI or ATA device,
  // which is what the device returns to an ordinary serial number inquiry.
  static std::string ReadSerial(const fs::path& block) {
    for (const char* file : {"serial", "device/serial"}) {
      if (Exists(block / file)) {
        return ReadTextAttribute(block / file);
      }
    }
    return SerialFromVpdPage80(ReadAttribute(block / "device/vpd_pg80"));
  }

  fs::path root_;
  HardwareProbes probes_;
};

// ETHTOOL_GPERMADDR: the address the adapter was made with, which stays when the address in
// use is changed.
bool ReadPermanentAddress(std::string_view adapterName, std::vector<uint8_t>* out) {
  if (!IsPlainName(adapterName) || adapterName.size() >= IFNAMSIZ) {
    return false;
  }
  ScopedFd socketFd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!socketFd.valid()) {
    return false;
  }
  constexpr uint32_t kMaxAddress = 32;
  alignas(ethtool_perm_addr) uint8_t buffer[sizeof(ethtool_perm_addr) + kMaxAddress] = {};
  auto* request = reinterpret_cast<ethtool_perm_addr*>(buffer);
  request->cmd = ETHTOOL_GPERMADDR;
  request->size = kMaxAddress;
  ifreq interfaceRequest;
  memset(&interfaceRequest, 0, sizeof(interfaceRequest));
  memcpy(interfaceRequest.ifr_name, adapterName.data(), adapterName.size());
  interfaceRequest.ifr_data = reinterpret_cast<char*>(buffer);
  if (ioctl(socketFd.get(), SIOCETHTOOL, &interfaceRequest) != 0 || request->size == 0 ||
      request->size > kMaxAddress) {
    return false;
  }
  const uint8_t* address = buffer + sizeof(ethtool_perm_addr);
  out->assign(address, address + request->size);
  return true;
}

// IDENTIFY DEVICE through the SCSI generic interface, wrapped in ATA PASS-THROUGH (16) so
// that the ATA layer (or a SAT-capable bridge) hands it to the drive. Needs a process that
// may open the device and send raw commands (root); anyone else gets false.
bool ReadAtaIdentifyFromDevice(std::string_view diskName, AtaIdentify* out) {
  if (!IsPlainName(diskName)) {
    return false;
  }
  std::string name(diskName);
  // The device node must be the disk the device tree named, not whatever happens to carry
  // its name under /dev.
  std::string number = ReadTextAttribute(fs::path("/sys/block") / name / "dev");
  ScopedFd fd(open(("/dev/" + name).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) {
    return false;
  }
  struct stat info;
  if (fstat(fd.get(), &info) != 0 || !S_ISBLK(info.st_mode) ||
      number != std::to_string(major(info.st_rdev)) + ":" + std::to_string(minor(info.st_rdev))) {
    return false;
  }
  constexpr uint8_t kAtaPassThrough16 = 0x85;
  constexpr uint8_t kProtocolPioDataIn = 4 << 1;
  // T_DIR from the device, BYT_BLOK: lengths in blocks, T_LENGTH: in the sector count field.
  constexpr uint8_t kTransferFlags = 0x08 | 0x04 | 0x02;
  constexpr uint8_t kIdentifyDevice = 0xEC;
  uint8_t command[16] = {kAtaPassThrough16, kProtocolPioDataIn, kTransferFlags, 0, 0, 0, 1};
  command[14] = kIdentifyDevice;
  uint8_t sense[32] = {};
  AtaIdentify data = {};
  sg_io_hdr_t request;
  memset(&request, 0, sizeof(request));
  request.interface_id = 'S';
  request.dxfer_direction = SG_DXFER_FROM_DEV;
  request.cmd_len = sizeof(command);
  request.cmdp = command;
  request.mx_sb_len = sizeof(sense);
  request.sbp = sense;
  request.dxfer_len = data.size();
  request.dxferp = data.data();
  request.timeout = 3000;  // milliseconds; a drive that takes longer is not answering
  if (ioctl(fd.get(), SG_IO, &request) != 0 || request.status != 0 || request.host_status != 0 ||
      request.driver_status != 0 || request.resid != 0) {
    return false;
  }
  if (std::all_of(data.begin(), data.end(), [](uint8_t b) { return b == 0; })) {
    return false;
  }
  *out = data;
  return true;
}

bool ExecuteCpuid(uint32_t leaf, uint32_t regs[4]) {
#if defined(__i386__) || defined(__x86_64__)
  unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
  __cpuid_count(leaf, 0, eax, ebx, ecx, edx);
  regs[0] = eax;
  regs[1] = ebx;
  regs[2] = ecx;
  regs[3] = edx;
  return true;
#else
  (void)leaf;
  (void)regs;
  return false;
#endif
}

}  // namespace

HardwareProbes MachineProbes() {
  return HardwareProbes{&ReadPermanentAddress, &ReadAtaIdentifyFromDevice, &ExecuteCpuid};
}

std::unique_ptr<IHardware> NewDeviceTreeHardware(std::wstring_view root, HardwareProbes probes) {
  return std::make_unique<DeviceTreeHardware>(fs::path(WideToPath(root)), std::move(probes));
}

IHardware& MachineHardware() {
  static DeviceTreeHardware machine(fs::path("/"), MachineProbes());
  return machine;
}

}  // namespace vvr::platform
