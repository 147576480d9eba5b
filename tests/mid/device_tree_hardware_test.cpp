// The hardware facts as read from a kernel device tree: which adapters and disks are listed,
// in which order, and what is read about each.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/hardware.h"
#include "tests/mid/device_tree.h"
#include "tests/support/sandbox.h"

namespace vvr::testing {
namespace {

using platform::DiskBus;

// Lays out a made-up machine as a device tree in a sandbox, lets the device-tree hardware read it,
// and compares the adapters, disks and probe answers it reports. Tests of a single machine add to
// the fixture's tree and then call one of its reading helpers. Tests driven by a table build a new
// sandbox and tree for each row, because the rows reuse the same adapter or disk name. The last
// test reads the real machine instead, and so checks only what must hold on any hardware.
class DeviceTreeHardwareTest : public SandboxTest {
 protected:
  // The probes capture the tree by pointer and look up their answers when asked, so the returned
  // hardware must not outlive `tree_`.
  std::unique_ptr<platform::IHardware> Read() {
    return platform::NewDeviceTreeHardware(tree_.root(), tree_.Probes());
  }

  // The tree also contains the loopback interface that DeviceTree adds, so a count of one shows
  // that it was left out as well. The check does not end the test; an empty list yields a default
  // adapter, so that nothing indexes past the end.
  platform::NetworkAdapter OnlyAdapter() {
    std::vector<platform::NetworkAdapter> adapters = Read()->NetworkAdapters();
    EXPECT_EQ(adapters.size(), 1u);
    return adapters.empty() ? platform::NetworkAdapter() : adapters[0];
  }

  // As with OnlyAdapter, a wrong count is recorded as a failure and the caller goes on with a
  // default disk if there is none.
  platform::Disk OnlyDisk() {
    std::vector<platform::Disk> disks = Read()->Disks();
    EXPECT_EQ(disks.size(), 1u);
    return disks.empty() ? platform::Disk() : disks[0];
  }

  DeviceTree tree_{sandbox_};
};

TEST_F(DeviceTreeHardwareTest, ListsAdaptersInNameOrderWithoutLoopback) {
  tree_.AddAdapter({.name = "wlp2s0",
                    .device = "pci0000:00/0000:02:00.0",
                    .wireless = true,
                    .address = "10:00:00:00:00:02"});
  tree_.AddAdapter({.name = "docker0", .address = "02:42:ac:11:00:01"});
  // Added last but expected in the middle, so the order of creation cannot pass for name order.
  // docker0 has no device folder and is listed all the same.
  tree_.AddAdapter(
      {.name = "enp0s31f6", .device = "pci0000:00/0000:00:1f.6", .address = "10:00:00:00:00:01"});
  std::vector<std::string> names;
  for (const platform::NetworkAdapter& adapter : Read()->NetworkAdapters()) {
    names.push_back(adapter.name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"docker0", "enp0s31f6", "wlp2s0"}));
}

TEST_F(DeviceTreeHardwareTest, ReadsAnAdaptersFacts) {
  tree_.AddAdapter({.name = "wlp2s0",
                    .device = "pci0000:00/0000:02:00.0",
                    .driver = "iwlwifi",
                    .wireless = true,
                    .address = "a4:5e:60:C1:02:03"});
  // Differs from the current address in the last byte only (ff against 03), so a mix-up of the two
  // sources would show.
  tree_.permanentAddresses["wlp2s0"] = {0xa4, 0x5e, 0x60, 0xc1, 0x02, 0xff};
  platform::NetworkAdapter adapter = OnlyAdapter();
  EXPECT_EQ(adapter.name, "wlp2s0");
  EXPECT_TRUE(adapter.onPciBus);
  EXPECT_TRUE(adapter.wireless);
  EXPECT_EQ(adapter.linkType, 1);
  EXPECT_EQ(adapter.currentAddress, (std::vector<uint8_t>{0xa4, 0x5e, 0x60, 0xc1, 0x02, 0x03}));
  EXPECT_EQ(adapter.permanentAddress, (std::vector<uint8_t>{0xa4, 0x5e, 0x60, 0xc1, 0x02, 0xff}));
  // The description is the name of the driver that the device's "driver" link points to.
  EXPECT_EQ(adapter.description, "iwlwifi");
}

TEST_F(DeviceTreeHardwareTest, RecognisesAWirelessAdapterByItsPhy) {
  // No "wireless" folder is made here, so the phy80211 link below is the only sign of a wireless
  // adapter.
  tree_.AddAdapter({.name = "wlan0", .device = "pci0000:00/0000:02:00.0"});
  // The link is relative to its own folder: five steps up from net/wlan0 lead to machine/sys,
  // where class/phy80211/phy0 has just been made.
  std::filesystem::create_directories(sandbox_.Path("machine/sys/class/phy80211/phy0"));
  std::filesystem::create_directory_symlink(
      "../../../../../class/phy80211/phy0",
      sandbox_.Path("machine/sys/devices/pci0000:00/0000:02:00.0/net/wlan0/phy80211"));
  EXPECT_TRUE(OnlyAdapter().wireless);
}

TEST_F(DeviceTreeHardwareTest, TellsWhetherTheAdapterIsAPciFunction) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> devices;  // path, bus; parents first
    // Empty makes a purely virtual adapter, which has no device link.
    std::string adapterDevice;
    bool onPci;
  };
  // A PCI device somewhere above is not enough. A virtio device directly below a PCI function
  // counts, while the USB interface has the USB root hub between itself and the PCI controller and
  // does not.
  const Case cases[] = {
      {"PCI function", {{"pci0000:00/0000:00:1f.6", "pci"}}, "pci0000:00/0000:00:1f.6", true},
      {"paravirtual adapter on a PCI transport",
       {{"pci0000:00/0000:00:03.0", "pci"}, {"pci0000:00/0000:00:03.0/virtio2", "virtio"}},
       "pci0000:00/0000:00:03.0/virtio2",
       true},
      {"paravirtual adapter on a memory-mapped transport",
       {{"platform/a000000.virtio_mmio", "platform"},
        {"platform/a000000.virtio_mmio/virtio0", "virtio"}},
       "platform/a000000.virtio_mmio/virtio0",
       false},
      {"USB adapter behind a PCI controller",
       {{"pci0000:00/0000:00:14.0", "pci"},
        {"pci0000:00/0000:00:14.0/usb2", "usb"},
        {"pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0", "usb"}},
       "pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0",
       false},
      {"virtual adapter", {}, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Sandbox sandbox;
    DeviceTree tree(sandbox);
    // The devices must be added before the adapter: AddAdapter would give its device the default
    // bus "pci", but AddDevice leaves an existing "subsystem" link alone, so the bus named in the
    // row stands.
    for (const auto& [path, bus] : c.devices) {
      tree.AddDevice(path, bus);
    }
    tree.AddAdapter({.name = "eth0", .device = c.adapterDevice, .address = "52:54:00:12:34:56"});
    std::vector<platform::NetworkAdapter> adapters =
        platform::NewDeviceTreeHardware(tree.root(), tree.Probes())->NetworkAdapters();
    ASSERT_EQ(adapters.size(), 1u);
    EXPECT_EQ(adapters[0].onPciBus, c.onPci);
  }
}

TEST_F(DeviceTreeHardwareTest, ParsesLinkAddresses) {
  struct Case {
    std::string text;
    std::vector<uint8_t> bytes;
  };
  // Addresses are pairs of hex digits in either case, joined by colons, with no fixed length:
  // five, six and twenty bytes all parse. One malformed spot, such as a trailing colon, a single
  // digit, another separator or a "g", empties the whole result instead of leaving the bytes read
  // so far.
  const Case cases[] = {
      {"00:1b:21:0A:ff:01", {0x00, 0x1b, 0x21, 0x0a, 0xff, 0x01}},
      {"80:00:02:08:fe:80:00:00:00:00:00:00:00:02:c9:03:00:0a:1b:2c",
       {0x80, 0x00, 0x02, 0x08, 0xfe, 0x80, 0, 0,    0,    0,
        0,    0,    0,    0x02, 0xc9, 0x03, 0, 0x0a, 0x1b, 0x2c}},
      {"00:00:00:00:00:00", {}},  // interfaces without a hardware address report zeros
      {"", {}},
      {"00:1b:21:0a:ff", {0x00, 0x1b, 0x21, 0x0a, 0xff}},
      {"00:1b:21:0a:ff:", {}},
      {"00:1b:21:0a:f", {}},
      {"00-1b-21-0a-ff-01", {}},
      {"00:1g:21:0a:ff:01", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Sandbox sandbox;
    DeviceTree tree(sandbox);
    tree.AddAdapter({.name = "eth0", .address = c.text});
    std::vector<platform::NetworkAdapter> adapters =
        platform::NewDeviceTreeHardware(tree.root(), tree.Probes())->NetworkAdapters();
    // An adapter whose address cannot be parsed is still listed, only without an address.
    ASSERT_EQ(adapters.size(), 1u);
    EXPECT_EQ(adapters[0].currentAddress, c.bytes);
  }
}

TEST_F(DeviceTreeHardwareTest, IgnoresAZeroPermanentAddressAndAMissingProbe) {
  tree_.AddAdapter(
      {.name = "eth0", .device = "pci0000:00/0000:00:03.0", .address = "52:54:00:12:34:56"});
  // The probe succeeds here, but an address of zeros counts as none.
  tree_.permanentAddresses["eth0"] = {0, 0, 0, 0, 0, 0};
  EXPECT_TRUE(OnlyAdapter().permanentAddress.empty());

  // Default probes have no functions set. What the tree itself holds, such as the current address,
  // is still read, and questions that need a probe are answered with false.
  std::unique_ptr<platform::IHardware> withoutProbes =
      platform::NewDeviceTreeHardware(tree_.root(), platform::HardwareProbes());
  std::vector<platform::NetworkAdapter> adapters = withoutProbes->NetworkAdapters();
  ASSERT_EQ(adapters.size(), 1u);
  EXPECT_TRUE(adapters[0].permanentAddress.empty());
  EXPECT_EQ(adapters[0].currentAddress.size(), 6u);
  platform::AtaIdentify identify;
  uint32_t regs[4];
  EXPECT_FALSE(withoutProbes->ReadAtaIdentify("sda", &identify));
  EXPECT_FALSE(withoutProbes->Cpuid(0, regs));
}

TEST_F(DeviceTreeHardwareTest, AnEmptyTreeHasNoHardware) {
  Sandbox sandbox;
  // The folder "nothing" is never created, so even sys/class/net and sys/block are missing; that
  // gives empty lists, not an error.
  std::unique_ptr<platform::IHardware> hardware =
      platform::NewDeviceTreeHardware(Wide(sandbox.Path("nothing")), platform::HardwareProbes());
  EXPECT_TRUE(hardware->NetworkAdapters().empty());
  EXPECT_TRUE(hardware->Disks().empty());
}

TEST_F(DeviceTreeHardwareTest, ListsWholeDisksInNameOrder) {
  // All ten sit at similar PCI paths, so only the name can tell the four whole disks from the
  // optical, loop, memory, mapped and RAID devices.
  for (const char* name :
       {"sr0", "loop0", "ram0", "zram0", "dm-0", "md127", "sdb", "nvme0n1", "sda", "mmcblk0"}) {
    tree_.AddDisk({.name = name, .device = std::string("pci0000:00/dev-") + name});
  }
  std::vector<std::string> names;
  for (const platform::Disk& disk : Read()->Disks()) {
    names.push_back(disk.name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"mmcblk0", "nvme0n1", "sda", "sdb"}));
}

TEST_F(DeviceTreeHardwareTest, ListsAtMostSixteenDisks) {
  // From 'a' to 'r' makes 18 disks. The limit applies in name order, so the sixteenth, sdp, is the
  // last one kept, and sdq and sdr are dropped.
  for (char letter = 'a'; letter <= 'r'; ++letter) {
    std::string name = std::string("sd") + letter;
    tree_.AddDisk({.name = name, .device = "pci0000:00/" + name});
  }
  std::vector<platform::Disk> disks = Read()->Disks();
  ASSERT_EQ(disks.size(), platform::kMaxDisks);
  EXPECT_EQ(disks.back().name, "sdp");
}

TEST_F(DeviceTreeHardwareTest, TellsTheBusFromTheDevicePath) {
  struct Case {
    const char* device;
    DiskBus bus;
  };
  // The disk is called "sda" in every row, so the path alone decides. A more specific part wins
  // over a general one: host0 below ata1 is ATA, host6 below a USB device is USB, host2 below
  // virtio3 is virtio, and only a host with none of these above it is SCSI. Likewise, an NVMe
  // subsystem under "virtual" is still NVMe. A path with no known part gives kUnknown.
  const Case cases[] = {
      {"pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0", DiskBus::kAta},
      {"pci0000:00/0000:00:1d.0/0000:3d:00.0/nvme/nvme0", DiskBus::kNvme},
      {"virtual/nvme-subsystem/nvme-subsys0", DiskBus::kNvme},
      {"pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0/host6/target6:0:0/6:0:0:0", DiskBus::kUsb},
      {"pci0000:00/0000:00:02.0/virtio1", DiskBus::kVirtio},
      {"pci0000:00/0000:00:04.0/virtio3/host2/target2:0:0/2:0:0:0", DiskBus::kVirtio},
      {"pci0000:00/0000:00:10.0/host2/target2:0:0/2:0:0:0", DiskBus::kScsi},
      {"platform/fe320000.mmc/mmc_host/mmc0/mmc0:0001", DiskBus::kMmc},
      {"virtual/block", DiskBus::kVirtual},
      {"vbd-51712", DiskBus::kUnknown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.device);
    Sandbox sandbox;
    DeviceTree tree(sandbox);
    tree.AddDisk({.name = "sda", .device = c.device});
    std::vector<platform::Disk> disks =
        platform::NewDeviceTreeHardware(tree.root(), tree.Probes())->Disks();
    ASSERT_EQ(disks.size(), 1u);
    EXPECT_EQ(disks[0].bus, c.bus);
  }
}

// Only the path below the root tells the bus, even when the root is reached through a link
// and its real name looks like a bus.
TEST_F(DeviceTreeHardwareTest, TheRootsOwnPathNeverTellsTheBus) {
  Sandbox sandbox;
  DeviceTree tree(sandbox, "usb1");
  tree.AddDisk({.name = "sda", .device = "pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0"});
  // Resolving the disk's links through "linked" gives a real path that contains "usb1", so the
  // part to leave out is the resolved root, not the root as it was passed in.
  std::filesystem::create_directory_symlink("usb1", sandbox.Path("linked"));
  std::vector<platform::Disk> disks =
      platform::NewDeviceTreeHardware(Wide(sandbox.Path("linked")), tree.Probes())->Disks();
  ASSERT_EQ(disks.size(), 1u);
  EXPECT_EQ(disks[0].bus, DiskBus::kAta);
}

TEST_F(DeviceTreeHardwareTest, ReadsADisksTextsWithTheirPadding) {
  // AddDisk ends each of these texts with a line feed. The reader must remove that and nothing
  // else: the blanks after the vendor and before the serial belong to the values expected below.
  tree_.AddDisk({.name = "sda",
                 .device = "pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0",
                 .removable = true,
                 .vendor = "ATA     ",
                 .model = "ST1000DM003-1CH1",
                 .serialFile = "device/serial",
                 .serial = "  Z1D5K3QX"});
  platform::Disk disk = OnlyDisk();
  EXPECT_TRUE(disk.removable);
  EXPECT_EQ(disk.bus, DiskBus::kAta);
  EXPECT_EQ(disk.vendor, "ATA     ");
  EXPECT_EQ(disk.model, "ST1000DM003-1CH1");
  EXPECT_EQ(disk.serial, "  Z1D5K3QX");
}

TEST_F(DeviceTreeHardwareTest, FindsTheSerialWhereTheDeviceKeepsIt) {
  struct Case {
    const char* file;
    std::string content;
    std::string serial;
  };
  // A page has four bytes before the serial, the last of them giving its length here: 4 + 8 makes
  // the 12 bytes of the first page, while a length of 9 would need 13. The sizes are passed
  // explicitly because the contents begin with a zero byte, at which a plain literal would end. A
  // serial beginning with a hex digit would need its literal split, or the \x escape before it
  // would swallow that digit.
  const Case cases[] = {
      {"serial", "1426633142339370", "1426633142339370"},
      {"device/serial", "S4EWNX0R123456      ", "S4EWNX0R123456      "},
      {"device/vpd_pg80", std::string("\x00\x80\x00\x08WD-WCC4N", 12), "WD-WCC4N"},
      {"device/vpd_pg80", std::string("\x00\x80\x00\x09WD-WCC4N", 12), ""},  // runs past the end
      {"device/vpd_pg80", std::string("\x00\x83\x00\x08WD-WCC4N", 12), ""},  // another page
      {"device/vpd_pg80", std::string("\x00\x80\x00", 3), ""},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    Sandbox sandbox;
    DeviceTree tree(sandbox);
    // AddDisk writes a page raw, without a line feed. With one added, the page that claims nine
    // characters would have a thirteenth byte and no longer run past its end.
    tree.AddDisk(
        {.name = "sda", .device = "pci0000:00/x", .serialFile = c.file, .serial = c.content});
    std::vector<platform::Disk> disks =
        platform::NewDeviceTreeHardware(tree.root(), tree.Probes())->Disks();
    ASSERT_EQ(disks.size(), 1u);
    EXPECT_EQ(disks[0].serial, c.serial);
  }
}

TEST_F(DeviceTreeHardwareTest, AsksForIdentifyDataOnlyByAPlainName) {
  tree_.identify["sda"] = platform::AtaIdentify{1, 2, 3};
  // The probe would answer for this name, so the refusal below can only come from the hardware's
  // own check of the name. "sdb", in contrast, is a plain name for which the probe has no data.
  tree_.identify["../sda"] = platform::AtaIdentify{1, 2, 3};
  std::unique_ptr<platform::IHardware> hardware = Read();
  platform::AtaIdentify identify = {};
  EXPECT_TRUE(hardware->ReadAtaIdentify("sda", &identify));
  EXPECT_EQ(identify[2], 3);
  EXPECT_FALSE(hardware->ReadAtaIdentify("../sda", &identify));
  EXPECT_FALSE(hardware->ReadAtaIdentify("", &identify));
  EXPECT_FALSE(hardware->ReadAtaIdentify("sdb", &identify));
}

// The machine's own hardware: whatever it has, every fact is well formed and nothing fails.
TEST(MachineHardwareTest, ReadsThisMachine) {
  platform::IHardware& hardware = platform::Hardware();
  // A machine without adapters or disks passes too, since the loops then check nothing.
  for (const platform::NetworkAdapter& adapter : hardware.NetworkAdapters()) {
    SCOPED_TRACE(adapter.name);
    EXPECT_NE(adapter.name, "lo");
    EXPECT_FALSE(adapter.name.empty());
  }
  std::vector<platform::Disk> disks = hardware.Disks();
  EXPECT_LE(disks.size(), platform::kMaxDisks);
  for (const platform::Disk& disk : disks) {
    platform::AtaIdentify identify;
    // The answer is ignored because it depends on the disk and on the rights of the process
    // running the test.
    hardware.ReadAtaIdentify(disk.name, &identify);  // answers or not, never fails loudly
  }
  // A processor with the identification instruction has at least the signature leaf.
  uint32_t regs[4] = {};
  // Leaf 0 returns the highest basic leaf in its first register, so a value of at least 1 means
  // that leaf 1 can be asked for. Where the instruction is not available, Cpuid returns false and
  // nothing is checked.
  if (hardware.Cpuid(0, regs)) {
    EXPECT_GE(regs[0], 1u);
  }
}

}  // namespace
}  // namespace vvr::testing
