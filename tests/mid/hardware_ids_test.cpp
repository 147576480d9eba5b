// The hardware collectors over machines laid out as device trees: which adapter, disk and
// processor text each generation takes.

#include "mid/hardware_ids.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "platform/hardware.h"
#include "tests/mid/device_tree.h"
#include "tests/mid/fake_hardware.h"
#include "tests/support/fake_platform.h"
#include "tests/support/sandbox.h"

namespace vvr::testing {
namespace {

// Lays out devices and processor leaves as a fake machine, points the hardware layer at it and
// compares the text each collector returns with a literal. The two table tests build a new
// sandbox, tree and hardware object for each row, while the other fixture tests share one tree and
// may change it between calls. Processor texts are kept across calls, so a test that changes the
// processor and wants a new text must reset those caches first. The last test leaves the fixture
// out and checks only the form of what the real machine gives.
FakeAdapter PciWired(const std::string& name, const std::string& slot, const std::string& address,
                     const std::string& driver = "e1000e") {
  // The slot completes the PCI path: "00:1f.6" becomes "pci0000:00/0000:00:1f.6".
  return {.name = name, .device = "pci0000:00/0000:" + slot, .driver = driver, .address = address};
}

// Marks the adapter wireless in two ways, by flag and by driver name, so these rows do not show
// which of the two a collector looks at.
FakeAdapter PciWireless(const std::string& name, const std::string& slot,
                        const std::string& address) {
  return {.name = name,
          .device = "pci0000:00/0000:" + slot,
          .driver = "iwlwifi",
          .wireless = true,
          .address = address};
}

// The path runs through a PCI controller, but the device's own bus is "usb". A collector that
// merely looked for "pci" in the path would wrongly take it for a PCI card.
FakeAdapter UsbAdapter(const std::string& name, const std::string& address) {
  return {.name = name,
          .device = "pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0",
          .deviceBus = "usb",
          .driver = "r8152",
          .address = address};
}

// Leaves device and driver unset, so the adapter has a name and an address but nothing that ties
// it to hardware.
FakeAdapter VirtualAdapter(const std::string& name, const std::string& address) {
  return {.name = name, .address = address};
}

// The disk entries below name no bus, so these paths are what tells SATA, USB, NVMe and virtio
// apart. All of them start at the PCI root, so that prefix alone decides nothing. The two ATA
// paths use separate ports, which lets one tree hold two SATA disks.
const char kAtaDevice[] = "pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0";
const char kAtaDevice2[] = "pci0000:00/0000:00:17.0/ata2/host1/target1:0:0/1:0:0:0";
const char kUsbDevice[] = "pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0/host6/target6:0:0/6:0:0:0";
const char kNvmeDevice[] = "pci0000:00/0000:00:1d.0/0000:3d:00.0/nvme/nvme0";
const char kVirtioDevice[] = "pci0000:00/0000:00:02.0/virtio1";

// IDENTIFY data whose serial and model fields read `serial` and `model` (in reading order,
// padded with spaces), stored as a drive stores them: each pair of characters swapped.
platform::AtaIdentify Identify(const std::string& serial, const std::string& model) {
  // Bytes outside the two text fields stay zero.
  platform::AtaIdentify data = {};
  // Pads or cuts the text to the field size, then writes each pair reversed: "Z1D5" is stored as
  // "1Z5D". The size must be even, because each step reads text[i + 1].
  auto put = [&data](size_t offset, size_t size, std::string text) {
    text.resize(size, ' ');
    for (size_t i = 0; i < size; i += 2) {
      data[offset + i] = static_cast<uint8_t>(text[i + 1]);
      data[offset + i + 1] = static_cast<uint8_t>(text[i]);
    }
  };
  // The serial fills bytes 20 to 39 and the model bytes 54 to 93. An empty serial therefore
  // becomes twenty spaces, not zeros, which the row about IDENTIFY without a serial relies on.
  put(20, 20, serial);
  put(54, 40, model);
  return data;
}

class HardwareIdsTest : public SandboxTest {
 protected:
  // The kept processor texts outlive a single test, so they are dropped both before and after each
  // one. Without this a test could be handed the processor of the test before it.
  HardwareIdsTest() { ResetProcessorTextCachesForTesting(); }
  ~HardwareIdsTest() override { ResetProcessorTextCachesForTesting(); }

  // Fills the tree's leaves in the register order EAX, EBX, ECX, EDX. It does not touch the kept
  // processor texts: once a text has been read, call ResetProcessorTextCachesForTesting as well or
  // the old one is returned.
  void SetProcessor(const std::string& vendor, uint32_t signature, uint32_t features,
                    const std::string& brand, uint32_t highestLeaf = 0x16,
                    uint32_t highestExtendedLeaf = 0x80000008u) {
    // Copies four characters unchanged into a register value. The text must reach at least four
    // bytes past the offset, which is why vendor and brand are padded before use.
    auto reg = [](const std::string& text, size_t offset) {
      uint32_t value = 0;
      std::memcpy(&value, text.data() + offset, 4);
      return value;
    };
    std::string paddedVendor = vendor;
    paddedVendor.resize(12, '\0');
    std::string paddedBrand = brand;
    // Three brand leaves of 16 bytes each make 48. The last read starts at 2 * 16 + 12 = 44 and
    // ends exactly there; a longer brand is cut.
    paddedBrand.resize(48, '\0');
    tree_.cpuidLeaves.clear();
    // The vendor text is spread over EBX, EDX and ECX in that order, so in leaf order the offsets
    // are 0, 8, 4. "GenuineIntel" puts "Genu" in EBX, "ntel" in ECX and "ineI" in EDX.
    tree_.cpuidLeaves[0] = {highestLeaf, reg(paddedVendor, 0), reg(paddedVendor, 8),
                            reg(paddedVendor, 4)};
    // This leaf is stored even when highestLeaf is 0, and the brand leaves even when
    // highestExtendedLeaf is too low. The collectors thus have to obey the stated maximum and
    // cannot rely on a leaf being absent.
    tree_.cpuidLeaves[1] = {signature, 0x00100800u, 0x7ffafbffu, features};
    tree_.cpuidLeaves[0x80000000u] = {highestExtendedLeaf, 0, 0, 0};
    for (uint32_t i = 0; i < 3; ++i) {
      tree_.cpuidLeaves[0x80000002u + i] = {reg(paddedBrand, i * 16), reg(paddedBrand, i * 16 + 4),
                                            reg(paddedBrand, i * 16 + 8),
                                            reg(paddedBrand, i * 16 + 12)};
    }
  }

  // Must stay declared before hardware_, which is built from its root and probes and has to be
  // destroyed first. Tests fill in leaves and IDENTIFY data after hardware_ exists, and the
  // collectors still see them.
  DeviceTree tree_{sandbox_};
  ScopedHardware hardware_{platform::NewDeviceTreeHardware(tree_.root(), tree_.Probes())};
  FakeSystemInfo systemInfo_;
};

// --- Network adapters ----------------------------------------------------------------------

struct MacCase {
  const char* what;
  std::vector<FakeAdapter> adapters;
  // Burnt-in addresses as raw bytes, keyed by adapter name. An adapter without an entry has only
  // the address given in its FakeAdapter.
  std::map<std::string, std::vector<uint8_t>> permanent;
  std::string networkCards;  // empty: the method fails
  // As with networkCards, an empty string here or in networkCardsV1 means that method fails.
  std::string adapterList;
  std::string networkCardsV1;
};

// The expected texts come in the order network cards, adapter list, first generation. The first
// two put wired before wireless and then take the smallest address: F00000000001 beats the
// wireless 001122334455. The first generation takes the smallest address whatever the medium, and
// also accepts the USB and WAN adapters the others refuse. In the driver-name row both cards are
// wired for the network cards, giving A0..., but the adapter list counts "WiFi_bridge" as wireless
// and gives B0....
const MacCase kMacCases[] = {
    {"a wired adapter wins over a wireless one with a smaller address",
     {PciWired("eth0", "00:1f.6", "f0:00:00:00:00:01"),
      PciWireless("wlan0", "02:00.0", "00:11:22:33:44:55")},
     {},
     "F00000000001",
     "F00000000001",
     "001122334455"},
    {"a wired adapter listed after a wireless one still wins",
     {PciWireless("ath0", "02:00.0", "00:11:22:33:44:55"),
      PciWired("eth1", "00:1f.6", "f0:00:00:00:00:01")},
     {},
     "F00000000001",
     "F00000000001",
     "001122334455"},
    {"the smaller of two wired addresses",
     {PciWired("eth0", "00:1f.6", "a0:00:00:00:00:02"),
      PciWired("eth1", "00:1c.0", "a0:00:00:00:00:01"),
      PciWireless("wlan0", "02:00.0", "00:11:22:33:44:55")},
     {},
     "A00000000001",
     "A00000000001",
     "001122334455"},
    {"the smaller of two wireless addresses when there is no wired adapter",
     {PciWireless("wlan0", "02:00.0", "c0:00:00:00:00:02"),
      PciWireless("wlan1", "03:00.0", "c0:00:00:00:00:01")},
     {},
     "C00000000001",
     "C00000000001",
     "C00000000001"},
    {"only virtual and USB adapters",
     {VirtualAdapter("docker0", "02:42:ac:11:00:01"), UsbAdapter("usb0", "00:e0:4c:68:00:01"),
      VirtualAdapter("veth1a2b3c", "9e:11:22:33:44:55")},
     {},
     "",
     "",
     "00E04C680001"},
    {"the network cards read the burnt-in address, the adapter list the one in use",
     {PciWired("eth0", "00:1f.6", "02:00:00:00:00:99")},
     {{"eth0", {0x00, 0x1b, 0x21, 0x0a, 0xff, 0x01}}},
     "001B210AFF01",
     "020000000099",
     "001B210AFF01"},
    {"a paravirtual adapter on a PCI transport counts as PCI",
     {{.name = "eth0",
       .device = "pci0000:00/0000:00:03.0/virtio2",
       .deviceBus = "virtio",
       .parentBus = "pci",
       .driver = "virtio_net",
       .address = "02:fc:00:00:00:01"}},
     {},
     "02FC00000001",
     "02FC00000001",
     "02FC00000001"},
    {"a PCI adapter on a WAN medium gives no current address",
     {{.name = "ppp0",
       .device = "pci0000:00/0000:05:00.0",
       .type = "512",
       .address = "00:00:00:00:00:07"}},
     {},
     "",
     "",
     "000000000007"},
    {"a driver named for wireless makes an Ethernet adapter wireless in the adapter list only",
     {PciWired("eth0", "00:1f.6", "b0:00:00:00:00:01", "r8169"),
      PciWired("eth1", "00:1c.0", "a0:00:00:00:00:01", "WiFi_bridge")},
     {},
     "A00000000001",
     "B00000000001",
     "A00000000001"},
    {"addresses that are not six bytes long are passed over",
     {{.name = "ib0",
       .device = "pci0000:00/0000:06:00.0",
       .type = "32",
       .address = "80:00:02:08:fe:80:00:00:00:00:00:00:00:02:c9:03:00:0a:1b:2c"},
      PciWired("eth0", "00:1f.6", "f0:00:00:00:00:01")},
     {},
     "F00000000001",
     "F00000000001",
     "F00000000001"},
    {"no adapters", {}, {}, "", "", ""},
};

TEST_F(HardwareIdsTest, ChoosesTheAdapterAddress) {
  for (const MacCase& c : kMacCases) {
    SCOPED_TRACE(c.what);
    // Each row gets its own directory and tree, so adapters from an earlier row cannot win in a
    // later one. The hardware object is declared last and so goes away before the tree it reads.
    Sandbox sandbox;
    DeviceTree tree(sandbox);
    for (const FakeAdapter& adapter : c.adapters) {
      tree.AddAdapter(adapter);
    }
    tree.permanentAddresses = c.permanent;
    ScopedHardware hardware(platform::NewDeviceTreeHardware(tree.root(), tree.Probes()));

    // A marker no collector could produce: it shows that a failing call leaves the caller's string
    // alone instead of clearing it.
    std::string cards = "untouched", list = "untouched", cardsV1 = "untouched";
    EXPECT_EQ(GetMacFromNetworkCards(&cards), !c.networkCards.empty());
    EXPECT_EQ(cards, c.networkCards.empty() ? "untouched" : c.networkCards);
    EXPECT_EQ(GetMacFromAdapterList(&list), !c.adapterList.empty());
    EXPECT_EQ(list, c.adapterList.empty() ? "untouched" : c.adapterList);
    EXPECT_EQ(GetMacFromNetworkCardsV1(&cardsV1), !c.networkCardsV1.empty());
    EXPECT_EQ(cardsV1, c.networkCardsV1.empty() ? "untouched" : c.networkCardsV1);
  }
}

// The tree holds a wired adapter of the kind the other methods accept, so the failure does not
// come from an empty machine.
TEST_F(HardwareIdsTest, NetbiosGivesNothing) {
  tree_.AddAdapter(PciWired("eth0", "00:1f.6", "f0:00:00:00:00:01"));
  std::string mac = "untouched";
  EXPECT_FALSE(GetMacFromNetbios(&mac));
  EXPECT_EQ(mac, "untouched");
}

// Where NetBIOS answers (Windows), its adapter status gives the text; only a six-byte address
// makes one.
TEST(NetbiosAddressTest, TheAdapterStatusAddressIsTheText) {
  struct Case {
    std::vector<uint8_t> address;
    std::string text;  // empty: the method fails
  } cases[] = {
      {{0x02, 0xfc, 0x00, 0x00, 0x00, 0x01}, "02FC00000001"},
      {{0x02, 0xfc, 0x00, 0x00, 0x00}, ""},
      {{}, ""},
  };
  for (const Case& c : cases) {
    FakeHardware hardware;
    hardware.netbios = c.address;
    std::string mac = "untouched";
    EXPECT_EQ(GetMacFromNetbios(&mac), !c.text.empty()) << c.text;
    EXPECT_EQ(mac, c.text.empty() ? "untouched" : c.text);
  }
}

// Adapters as Windows describes them: the drivers' own answers to the address and medium
// queries, a bus that may be unknown (a network card missing from the adapter class key) and
// the adapter list's own interface type.
platform::NetworkAdapter DriverAnswered(const std::string& name, std::vector<uint8_t> permanent,
                                        std::optional<uint32_t> physical,
                                        std::optional<uint32_t> inUse) {
  platform::NetworkAdapter adapter;
  adapter.name = name;
  adapter.driverQueried = true;
  adapter.busKnown = true;
  adapter.onPciBus = true;
  adapter.permanentAddress = std::move(permanent);
  adapter.currentAddress = {0x0c, 0, 0, 0, 0, static_cast<uint8_t>(name[1])};
  adapter.physicalMedium = physical;
  adapter.mediaInUse = inUse;
  adapter.interfaceType = 6;
  adapter.linkType = 1;
  return adapter;
}

TEST(DriverAnsweredAdaptersTest, TheDriversAnswersDecide) {
  const std::vector<uint8_t> a1 = {0x0a, 0, 0, 0, 0, 1};
  const std::vector<uint8_t> a2 = {0x0a, 0, 0, 0, 0, 2};
  auto unknownBus = [](platform::NetworkAdapter adapter) {
    adapter.busKnown = false;
    adapter.onPciBus = false;
    return adapter;
  };
  auto notPci = [](platform::NetworkAdapter adapter) {
    adapter.onPciBus = false;
    return adapter;
  };
  auto listType = [](platform::NetworkAdapter adapter, uint32_t type) {
    adapter.interfaceType = type;
    return adapter;
  };
  struct Case {
    const char* what;
    std::vector<platform::NetworkAdapter> adapters;
    std::string networkCards;  // empty: the method fails
    std::string adapterList;
    std::string networkCardsV1;
  } cases[] = {
      {"a network card missing from the class key is kept by the cards, not by the list",
       {unknownBus(DriverAnswered("{a}", a1, std::nullopt, 0))},
       "0A0000000001",
       "",
       "0A0000000001"},
      {"a card found in the class key off the PCI bus is skipped by both",
       {notPci(DriverAnswered("{a}", a1, std::nullopt, 0))},
       "",
       "",
       "0A0000000001"},
      {"a driver that gives no burnt-in address gives nothing, whatever the address in use",
       {DriverAnswered("{a}", {}, 14, 0)},
       "",
       "0C0000000061",
       ""},
      {"a refused physical medium leaves the medium in use to decide: 802.3 is wired",
       {DriverAnswered("{a}", a2, std::nullopt, 0),
        DriverAnswered("{b}", a1, std::nullopt, 16)},  // native 802.11 in use rules it out
       "0A0000000002",
       "0C0000000061",
       "0A0000000001"},
      {"a physical medium of native 802.11 makes a card wireless, so the wired one wins",
       {DriverAnswered("{a}", a2, 14, 0), DriverAnswered("{b}", a1, 9, 0)},
       "0A0000000002",
       "0C0000000061",
       "0A0000000001"},
      {"the list's own type decides there: 802.11 is wireless, another type is skipped",
       {listType(DriverAnswered("{a}", a2, 14, 0), 71),
        listType(DriverAnswered("{b}", a1, 14, 0), 23)},
       "0A0000000001",
       "0C0000000061",
       "0A0000000001"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeHardware hardware;
    hardware.adapters = c.adapters;
    std::string cards = "untouched", list = "untouched", cardsV1 = "untouched";
    EXPECT_EQ(GetMacFromNetworkCards(&cards), !c.networkCards.empty());
    EXPECT_EQ(cards, c.networkCards.empty() ? "untouched" : c.networkCards);
    EXPECT_EQ(GetMacFromAdapterList(&list), !c.adapterList.empty());
    EXPECT_EQ(list, c.adapterList.empty() ? "untouched" : c.adapterList);
    EXPECT_EQ(GetMacFromNetworkCardsV1(&cardsV1), !c.networkCardsV1.empty());
    EXPECT_EQ(cardsV1, c.networkCardsV1.empty() ? "untouched" : c.networkCardsV1);
  }
}

// --- Disks ---------------------------------------------------------------------------------

struct DiskCase {
  const char* what;
  std::vector<FakeDisk> disks;
  // Keyed by disk name. In the rows where a disk has no entry, the first IDENTIFY method fails and
  // the reported serial is used.
  std::map<std::string, platform::AtaIdentify> identify;
  std::string diskId;  // empty: GetDiskId fails
  // Not trimmed the way diskId is: the first row keeps twelve leading spaces here, while diskId
  // starts directly with "Z1D5K3QX".
  std::string serialV1;
  // Which first-generation method gives serialV1 (1 to 4), 0 when none does.
  int methodV1;
};

// GetDiskId passes over USB, removable and virtio disks and joins serial, vendor and model, while
// the first generation still takes a serial from such disks. A vpd_pg80 serial starts with a
// four-byte header whose last byte is the length, 0x08 for the eight characters of "Z1D5K3QX"; the
// explicit size 12 is needed because the literal begins with a zero byte. Serials made of
// hexadecimal digits are decoded: "1426633142339370" becomes the eight bytes 14 26 63 31 42 33 93
// 70.
const DiskCase kDiskCases[] = {
    {"a SATA disk answering IDENTIFY",
     {{.name = "sda",
       .device = kAtaDevice,
       .vendor = "ATA     ",
       .model = "ST1000DM003-1CH1",
       .serialFile = "device/vpd_pg80",
       .serial = std::string("\x00\x80\x00\x08Z1D5K3QX", 12)}},
     {{"sda", Identify("            Z1D5K3QX", "ST1000DM003-1CH162")}},
     "Z1D5K3QXST1000DM003-1CH162",
     "            Z1D5K3QX",
     1},
    {"a USB disk is passed over for the next drive",
     {{.name = "sda",
       .device = kUsbDevice,
       .model = "Ultra Fit",
       .serialFile = "serial",
       .serial = "4C530001230118"},
      {.name = "sdb", .device = kAtaDevice2, .vendor = "ATA     ", .model = "WDC WD10EZEX-08W"}},
     {{"sda", Identify("4C530001230118", "SanDisk Ultra Fit")},
      {"sdb", Identify("WD-WCC6Y1234567", "WDC WD10EZEX-08WN4A0")}},
     "WD-WCC6Y1234567WDC WD10EZEX-08WN4A0",
     "WD-WCC6Y1234567",
     1},
    {"only a USB disk, answering IDENTIFY through its bridge",
     {{.name = "sda", .device = kUsbDevice, .model = "Ultra Fit"}},
     {{"sda", Identify("4C530001230118", "SanDisk Ultra Fit")}},
     "",
     "4C530001230118",
     4},
    {"only a USB disk reporting a serial",
     {{.name = "sda",
       .device = kUsbDevice,
       .vendor = "SanDisk ",
       .model = "Ultra Fit",
       .serialFile = "device/vpd_pg80",
       .serial = std::string("\x00\x80\x00\x10", 4) + "SNDK0123456789AB"}},
     {},
     "",
     "SNDK0123456789AB",
     3},
    {"a removable disk is passed over",
     {{.name = "sda", .device = kAtaDevice, .removable = true, .model = "Card Reader"},
      {.name = "sdb",
       .device = kAtaDevice2,
       .vendor = "ATA",
       .model = "WDC WD10EZEX-08W",
       .serialFile = "device/serial",
       .serial = "WD-WCC6Y1234567"}},
     {{"sda", Identify("000000001234", "Generic Card Reader")}},
     "WD-WCC6Y1234567ATAWDC WD10EZEX-08W",
     "000000001234",
     1},
    {"a paravirtual disk is passed over",
     {{.name = "vda",
       .device = kVirtioDevice,
       .serialFile = "serial",
       .serial = "1426633142339370"}},
     {},
     "",
     "\x14\x26\x63\x31\x42\x33\x93\x70",
     3},
    {"IDENTIFY without a serial falls back to the reported one",
     {{.name = "sda",
       .device = kAtaDevice,
       .vendor = "ATA     ",
       .model = "ST1000DM003-1CH1",
       .serialFile = "device/vpd_pg80",
       .serial = std::string("\x00\x80\x00\x14", 4) + "            Z1D5K3QX"}},
     {{"sda", Identify("", "ST1000DM003-1CH162")}},
     "            Z1D5K3QXATAST1000DM003-1CH1",
     "            Z1D5K3QX",
     3},
    {"a serial of forty hexadecimal digits is decoded",
     {{.name = "sda",
       .device = kAtaDevice,
       .vendor = "ATA     ",
       .model = "ST1000DM003-1CH1",
       .serialFile = "device/serial",
       .serial = "5a31443548335158202020202020202020202020"}},
     {},
     "Z1D5H3QXATAST1000DM003-1CH1",
     "Z1D5H3QX            ",
     3},
    {"a serial too short to count moves on to the next drive",
     {{.name = "sda",
       .device = kAtaDevice,
       .model = "Small",
       .serialFile = "device/serial",
       .serial = "WD1"},
      {.name = "sdb",
       .device = kAtaDevice2,
       .vendor = "ATA",
       .model = "Bigger",
       .serialFile = "device/serial",
       .serial = "WD-WCC6Y1234567"}},
     {},
     "WD-WCC6Y1234567ATABigger",
     "WD1",
     3},
    {"no disks", {}, {}, "", "", 0},
};

TEST_F(HardwareIdsTest, ChoosesTheDiskText) {
  for (const DiskCase& c : kDiskCases) {
    SCOPED_TRACE(c.what);
    Sandbox sandbox;
    DeviceTree tree(sandbox);
    for (const FakeDisk& disk : c.disks) {
      tree.AddDisk(disk);
    }
    tree.identify = c.identify;
    ScopedHardware hardware(platform::NewDeviceTreeHardware(tree.root(), tree.Probes()));

    std::string diskId = "untouched";
    EXPECT_EQ(GetDiskId(&diskId), !c.diskId.empty());
    EXPECT_EQ(diskId, c.diskId.empty() ? "untouched" : c.diskId);

    std::string serial = "untouched";
    EXPECT_EQ(GetDiskSerialV1(&serial), c.methodV1 != 0);
    EXPECT_EQ(serial, c.methodV1 != 0 ? c.serialV1 : "untouched");
    // The position in this array is the method number minus one, so its order has to match the
    // numbering used by methodV1.
    bool (*const methods[])(std::string*) = {GetDiskSerialFromSmart, GetDiskSerialFromScsiMiniport,
                                             GetDiskSerialFromStorageQuery,
                                             GetDiskSerialFromSmartShared};
    // Methods before the expected one must fail, which proves that GetDiskSerialV1 had to go on to
    // it. Later ones are not checked, since they may succeed too: the first row's disk also
    // reports a serial. With methodV1 at 0 neither branch runs, and the checks above cover the
    // row.
    for (int method = 1; method <= 4; ++method) {
      std::string text;
      if (method < c.methodV1) {
        EXPECT_FALSE(methods[method - 1](&text)) << "method " << method;
      } else if (method == c.methodV1) {
        EXPECT_TRUE(methods[method - 1](&text)) << "method " << method;
        EXPECT_EQ(text, c.serialV1);
      }
    }
  }
}

// The serial is stored with its pairs swapped, "1Z5D3KXQ". By default it is passed on as it
// stands; with the older system set, each pair is turned round to give "Z1D5K3QX". Vendor and
// model are the same in both results.
TEST_F(HardwareIdsTest, OlderSystemsSwapTheReportedSerialsPairs) {
  tree_.AddDisk({.name = "sda",
                 .device = kAtaDevice,
                 .vendor = "ATA",
                 .model = "M",
                 .serialFile = "device/serial",
                 .serial = "1Z5D3KXQ"});
  std::string disk;
  ASSERT_TRUE(GetDiskId(&disk));
  EXPECT_EQ(disk, "1Z5D3KXQATAM");

  // Nothing is reset between the two calls: unlike the processor texts, the disk text is worked
  // out again each time.
  systemInfo_.windows7OrOlder = true;
  ASSERT_TRUE(GetDiskId(&disk));
  EXPECT_EQ(disk, "Z1D5K3QXATAM");
}

// --- Processor -----------------------------------------------------------------------------

TEST_F(HardwareIdsTest, FormatsTheProcessorTexts) {
  // The newer text joins vendor, signature in lower-case hexadecimal without a prefix, and brand
  // with commas. The first-generation text joins vendor and feature flags with a colon.
  SetProcessor("GenuineIntel", 0x906ea, 0xbfebfbff, "Intel(R) Core(TM) i7-8700 CPU @ 3.20GHz");
  std::string cpu, cpuV1;
  ASSERT_TRUE(GetCpuId(&cpu));
  EXPECT_EQ(cpu, "GenuineIntel,906ea,Intel(R) Core(TM) i7-8700 CPU @ 3.20GHz");
  ASSERT_TRUE(GetCpuIdV1(&cpuV1));
  EXPECT_EQ(cpuV1, "GenuineIntel:bfebfbff");
}

TEST_F(HardwareIdsTest, ReadsTheMisspelledVendorAsTheRightOne) {
  std::string cpu[2], cpuV1[2];
  const char* vendors[] = {"GenuineIntel", "GenuineIotel"};
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(vendors[i]);
    // Without this the second round would return the text kept from the first, and the comparisons
    // below would pass without the misspelled vendor ever being read.
    ResetProcessorTextCachesForTesting();
    SetProcessor(vendors[i], 0x306c3, 0x0fabfbff, "Intel(R) Pentium(R) CPU G3220 @ 3.00GHz");
    ASSERT_TRUE(GetCpuId(&cpu[i]));
    ASSERT_TRUE(GetCpuIdV1(&cpuV1[i]));
  }
  EXPECT_EQ(cpu[1], cpu[0]);
  EXPECT_EQ(cpuV1[1], cpuV1[0]);
  // Equality alone would also hold if both vendors came out misspelled, so the spelling itself is
  // checked too.
  EXPECT_EQ(cpu[1], "GenuineIntel,306c3,Intel(R) Pentium(R) CPU G3220 @ 3.00GHz");
}

TEST_F(HardwareIdsTest, ProcessorTextsWithMissingLeavesAndPadding) {
  struct Case {
    const char* what;
    std::string vendor, brand;
    uint32_t highestLeaf, highestExtendedLeaf;
    std::string cpu, cpuV1;
  };
  // Only the newer text trims spaces; the first generation keeps "  Shanghai  " whole. With a
  // highest leaf of 0 the newer text writes the signature as 0, while the first generation still
  // reports the flags from leaf 1. An extended maximum of 0x80000003 falls one short of the last
  // brand leaf, 0x80000004, so the whole brand is dropped, not just its final third, and the comma
  // before it stays.
  const Case cases[] = {
      {"spaces around vendor and brand", "  Shanghai  ", "      ZHAOXIN KaiXian KX-6000  ", 0x16,
       0x80000008u, "Shanghai,906ea,ZHAOXIN KaiXian KX-6000", "  Shanghai  :bfebfbff"},
      {"no signature leaf", "GenuineIntel", "Intel(R) CPU", 0, 0x80000008u,
       "GenuineIntel,0,Intel(R) CPU", "GenuineIntel:bfebfbff"},
      {"no brand leaves", "AuthenticAMD", "AMD Athlon", 0x16, 0x80000003u, "AuthenticAMD,906ea,",
       "AuthenticAMD:bfebfbff"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ResetProcessorTextCachesForTesting();
    SetProcessor(c.vendor, 0x906ea, 0xbfebfbff, c.brand, c.highestLeaf, c.highestExtendedLeaf);
    std::string cpu, cpuV1;
    ASSERT_TRUE(GetCpuId(&cpu));
    EXPECT_EQ(cpu, c.cpu);
    ASSERT_TRUE(GetCpuIdV1(&cpuV1));
    EXPECT_EQ(cpuV1, c.cpuV1);
  }
}

// The fixture's tree starts without any leaves, which stands for a processor that cannot be asked.
// Both calls must fail and leave their output alone.
TEST_F(HardwareIdsTest, AProcessorWithoutIdentificationGivesNoText) {
  std::string cpu = "untouched", cpuV1 = "untouched";
  EXPECT_FALSE(GetCpuId(&cpu));
  EXPECT_FALSE(GetCpuIdV1(&cpuV1));
  EXPECT_EQ(cpu, "untouched");
  EXPECT_EQ(cpuV1, "untouched");
  // Nothing was kept: a later call reads the processor again.
  SetProcessor("GenuineIntel", 0x906ea, 0xbfebfbff, "Intel(R) CPU");
  EXPECT_TRUE(GetCpuId(&cpu));
  EXPECT_TRUE(GetCpuIdV1(&cpuV1));
}

TEST_F(HardwareIdsTest, ProcessorTextsAreReadOnceAndSharedByAllThreads) {
  SetProcessor("GenuineIntel", 0x906ea, 0xbfebfbff, "Intel(R) Core(TM) i7-8700 CPU @ 3.20GHz");
  constexpr int kThreads = 8;
  // Sized before the threads start, so each thread writes only its own element and the vectors
  // never reallocate under them.
  std::vector<std::string> cpu(kThreads), cpuV1(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // The index is captured by value because the loop goes on changing i while the threads run.
    // Return values are ignored here: a failed call would leave an empty string, which the
    // comparison after the joins catches.
    threads.emplace_back([&, i] {
      GetCpuId(&cpu[i]);
      GetCpuIdV1(&cpuV1[i]);
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(cpu[i], "GenuineIntel,906ea,Intel(R) Core(TM) i7-8700 CPU @ 3.20GHz");
    EXPECT_EQ(cpuV1[i], "GenuineIntel:bfebfbff");
  }
  // A different processor is set without a reset, so getting the first text back proves that it
  // was kept and not read again.
  SetProcessor("AuthenticAMD", 0xa20f10, 0x178bfbff, "AMD Ryzen 5 5600X 6-Core Processor");
  std::string later;
  ASSERT_TRUE(GetCpuId(&later));
  EXPECT_EQ(later, cpu[0]);
  ASSERT_TRUE(GetCpuIdV1(&later));
  EXPECT_EQ(later, cpuV1[0]);
}

// --- The record ----------------------------------------------------------------------------

TEST_F(HardwareIdsTest, CollectsEveryWantedTextAndMarksIt) {
  tree_.AddAdapter(PciWired("eth0", "00:1f.6", "00:1b:21:0a:ff:01"));
  // The serial's trailing spaces must vanish before the model is appended, or they would end up in
  // the middle of the disk text. No vendor is given, so the model follows the serial directly.
  tree_.AddDisk({.name = "nvme0n1",
                 .device = kNvmeDevice,
                 .model = "Samsung SSD 970 EVO Plus 1TB",
                 .serialFile = "device/serial",
                 .serial = "S4EWNX0R123456      "});
  SetProcessor("GenuineIntel", 0x906ea, 0xbfebfbff, "Intel(R) CPU");

  HardwareRecord record;
  CollectHardwareIds(&record, kHardwareAll);
  // 11 is 1011 in binary, three set bits for three texts. Writing the number out pins the values
  // of the flags, which a comparison with the constants would not.
  EXPECT_EQ(record.mask, 11u);
  EXPECT_EQ(record.mac, "001B210AFF01");
  EXPECT_EQ(record.disk, "S4EWNX0R123456Samsung SSD 970 EVO Plus 1TB");
  EXPECT_EQ(record.cpu, "GenuineIntel,906ea,Intel(R) CPU");

  // The tree could still supply an address and a disk text, so the empty fields show that unwanted
  // texts are left out.
  HardwareRecord onlyCpu;
  CollectHardwareIds(&onlyCpu, kHardwareCpu);
  EXPECT_EQ(onlyCpu.mask, kHardwareCpu);
  EXPECT_EQ(onlyCpu.mac, "");
  EXPECT_EQ(onlyCpu.disk, "");
}

TEST_F(HardwareIdsTest, ASecondCollectionFillsOnlyWhatIsMissing) {
  tree_.AddAdapter(PciWired("eth0", "00:1f.6", "b0:00:00:00:00:01"));
  SetProcessor("GenuineIntel", 0x906ea, 0xbfebfbff, "Intel(R) CPU");
  HardwareRecord record;
  CollectHardwareIds(&record, kHardwareAll);
  // No disk exists yet, so its bit stays clear; that is what lets the next call try it again.
  EXPECT_EQ(record.mask, kHardwareMac | kHardwareCpu);
  EXPECT_EQ(record.disk, "");

  // The disk appears, and a better adapter too; only the disk is collected again.
  tree_.AddDisk({.name = "sda", .device = kAtaDevice, .model = "M"});
  tree_.identify["sda"] = Identify("WD-WCC6Y1234567", "WDC WD10EZEX-08WN4A0");
  tree_.AddAdapter(PciWired("eth1", "00:1c.0", "a0:00:00:00:00:01"));
  CollectHardwareIds(&record, kHardwareAll);
  EXPECT_EQ(record.mask, 11u);
  // On a fresh record the new adapter would win, as a0... is smaller than b0.... The old address
  // stays because its bit was already set.
  EXPECT_EQ(record.mac, "B00000000001");
  EXPECT_EQ(record.disk, "WD-WCC6Y1234567WDC WD10EZEX-08WN4A0");
}

// The tables above show that the first-generation methods accept both a USB adapter and a virtio
// disk. An empty record therefore also shows that the collection does not fall back on them.
TEST_F(HardwareIdsTest, AMachineWithoutHardwareTextsLeavesTheMaskEmpty) {
  tree_.AddAdapter(UsbAdapter("usb0", "00:e0:4c:68:00:01"));
  tree_.AddDisk({.name = "vda",
                 .device = kVirtioDevice,
                 .serialFile = "serial",
                 .serial = "1426633142339370"});
  HardwareRecord record;
  CollectHardwareIds(&record, kHardwareAll);
  EXPECT_EQ(record.mask, 0u);
  EXPECT_EQ(record.mac, "");
  EXPECT_EQ(record.disk, "");
  EXPECT_EQ(record.cpu, "");
}

// The machine this runs on: whatever hardware it has, every text obtained has its shape.
TEST(MachineHardwareIdsTest, TextsOfThisMachineHaveTheirShapes) {
  // This test has no fixture to clear the caches, so it does so itself; otherwise it might check a
  // fake processor's text.
  ResetProcessorTextCachesForTesting();
  HardwareRecord record;
  CollectHardwareIds(&record, kHardwareAll);
  EXPECT_EQ(record.mask & ~kHardwareAll, 0u);
  // A bit must be set exactly when its text is not empty, so a caller can go by either one.
  EXPECT_EQ((record.mask & kHardwareMac) != 0, !record.mac.empty());
  EXPECT_EQ((record.mask & kHardwareDisk) != 0, !record.disk.empty());
  EXPECT_EQ((record.mask & kHardwareCpu) != 0, !record.cpu.empty());
  if (!record.mac.empty()) {
    EXPECT_THAT(record.mac, ::testing::MatchesRegex("[0-9A-F]{12}"));
  }
  if (!record.cpu.empty()) {
    // The brand may be empty and the signature may be a single 0, as in the cases with missing
    // leaves, so the pattern allows both.
    EXPECT_THAT(record.cpu, ::testing::MatchesRegex("[^,]*,[0-9a-f]+,.*"));
    // Twelve characters of vendor, eight of signature, 48 of brand and two commas make 70 at most,
    // well under the limit.
    EXPECT_LT(record.cpu.size(), 128u);
  }
  std::string text;
  if (GetCpuIdV1(&text)) {
    EXPECT_TRUE(std::regex_match(text, std::regex(".*:[0-9a-f]{8}"))) << text;
  }
  if (GetMacFromNetworkCardsV1(&text)) {
    EXPECT_THAT(text, ::testing::MatchesRegex("[0-9A-F]{12}"));
  }
  // Only emptiness is checked, because a first-generation serial may be decoded into raw bytes, as
  // in the virtio row, and so has no fixed form.
  std::string serial;
  if (GetDiskSerialV1(&serial)) {
    EXPECT_FALSE(serial.empty());
  }
}

}  // namespace
}  // namespace vvr::testing
