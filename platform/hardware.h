// The raw facts the machine identifiers are computed from: the network adapters, the disks
// and the processor's identification leaves. Only the facts live here; which adapter or disk
// counts, and how a text is formed from them, is the identity code's business. Behind an
// interface so that tests can describe a machine of their own.

#ifndef VVR_PLATFORM_HARDWARE_H_
#define VVR_PLATFORM_HARDWARE_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vvr::platform {

struct NetworkAdapter {
  std::string name;       // the interface name ("eth0"), unique on the machine
  bool onPciBus = false;  // the adapter itself is a PCI function (not behind USB, not virtual)
  bool wireless = false;  // driven by the wireless stack
  int linkType = -1;      // the link-layer type as the kernel numbers it (1 = Ethernet); -1 unknown
  std::vector<uint8_t> permanentAddress;  // burnt-in address; empty when the driver gives none
  std::vector<uint8_t> currentAddress;    // address in use now; empty when there is none
  std::string description;  // the driver's name; empty for an adapter without a device
  // Whether onPciBus and wireless are known. Windows describes some adapters only among its
  // network cards and not in its adapter class; their bus is unknown.
  bool busKnown = true;
  // Where the system's driver answers the address and medium queries itself (Windows): true,
  // and then only its answers count: permanentAddress empty means it gave none, and each medium
  // is empty when its query failed (NDIS numbers otherwise). False where the facts are read from
  // elsewhere: the link type then stands for both media, and the address in use for a missing
  // burnt-in one.
  bool driverQueried = false;
  std::optional<uint32_t> physicalMedium;
  std::optional<uint32_t> mediaInUse;
  // The adapter list's own interface type where the system reports one (Windows: 6 Ethernet,
  // 71 IEEE 802.11, ...); 0 where it does not, and it is derived from linkType and wireless.
  uint32_t interfaceType = 0;
};

enum class DiskBus {
  kUnknown,
  kAta,  // SATA/PATA through the ATA layer
  kNvme,
  kScsi,     // SCSI or SAS host adapters
  kUsb,      // anywhere behind a USB port, whatever the bridge speaks
  kVirtio,   // paravirtual disks of a virtual machine
  kMmc,      // SD and eMMC cards
  kVirtual,  // backed by software only
};

struct Disk {
  std::string name;  // the kernel's name ("sda", "nvme0n1")
  bool removable = false;
  DiskBus bus = DiskBus::kUnknown;
  // The device's own texts as it reports them, padding kept (only a line end the kernel adds
  // is removed); empty when the device reports none. The serial may hold any bytes.
  std::string vendor;
  std::string model;
  std::string serial;
};

inline constexpr size_t kAtaIdentifySize = 512;
using AtaIdentify = std::array<uint8_t, kAtaIdentifySize>;

// At most this many disks are reported: the identity code numbers them as drives 0 to 15.
inline constexpr size_t kMaxDisks = 16;

class IHardware {
 public:
  virtual ~IHardware() = default;
  // Every network adapter except loopback, in byte order of their names. Empty when none can
  // be listed.
  virtual std::vector<NetworkAdapter> NetworkAdapters() = 0;
  // The whole disks (no partitions, loop, RAM, compressed-RAM, device-mapper, software RAID or
  // optical drives), in byte order of their names, at most kMaxDisks.
  virtual std::vector<Disk> Disks() = 0;
  // The disk's 512 bytes of ATA IDENTIFY DEVICE data. False when the disk does not answer the
  // command or this process may not send it; nothing is reported as an error.
  virtual bool ReadAtaIdentify(std::string_view diskName, AtaIdentify* out) = 0;
  // One processor identification leaf (sub-leaf 0): regs[0..3] receive EAX, EBX, ECX, EDX.
  // False on a processor without the instruction.
  virtual bool Cpuid(uint32_t leaf, uint32_t regs[4]) = 0;
  // The six address bytes of the first LAN adapter's NetBIOS adapter status. False where there
  // is no NetBIOS (everywhere but Windows) or it does not answer.
  virtual bool NetbiosAddress(std::vector<uint8_t>* /*out*/) { return false; }
};

// The hardware in use: the machine's own, unless a test installed another.
IHardware& Hardware();
// Installs `hardware` (nullptr restores the machine's) and returns the one it replaced.
IHardware* SetHardwareForTesting(IHardware* hardware);

// The parts of the machine that no file tree describes: the adapters' burnt-in addresses, the
// disks' identify data and the processor. A reader over a tree made by a test takes probes
// from the test; an empty probe answers "not available".
struct HardwareProbes {
  std::function<bool(std::string_view adapterName, std::vector<uint8_t>* out)> permanentAddress;
  std::function<bool(std::string_view diskName, AtaIdentify* out)> ataIdentify;
  std::function<bool(uint32_t leaf, uint32_t regs[4])> cpuid;
};

// The probes that ask this machine's drivers and processor.
HardwareProbes MachineProbes();

// Hardware described by the device tree under `root` ("/" for this machine's own; a test
// passes a folder holding a tree of its own), with `probes` for what the tree cannot tell.
// The tree is read at each call, never cached.
std::unique_ptr<IHardware> NewDeviceTreeHardware(std::wstring_view root, HardwareProbes probes);

}  // namespace vvr::platform

#endif  // VVR_PLATFORM_HARDWARE_H_
