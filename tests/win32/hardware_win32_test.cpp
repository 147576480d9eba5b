// The hardware collectors against the system's own calls under Wine, in a network namespace
// whose two adapters have addresses of the test's choosing (private_network.sh route): vvr0
// 02:56:56:52:00:01, with the address and the default route, and its peer vvr1
// 02:56:56:52:00:02. What each call gives under Wine is stated here, and where it gives
// nothing; on Windows the same code asks the same calls.

#include <cpuid.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "mid/hardware_ids.h"
#include "platform/hardware.h"

namespace {

constexpr char kRoutedAddress[] = "025656520001";
constexpr char kPeerAddress[] = "025656520002";

std::string Text(const std::vector<uint8_t>& address) {
  std::string text;
  char digits[3];
  for (uint8_t byte : address) {
    snprintf(digits, sizeof digits, "%02X", byte);
    text += digits;
  }
  return text;
}

const vvr::platform::NetworkAdapter* WithAddress(
    const std::vector<vvr::platform::NetworkAdapter>& adapters, const std::string& text) {
  auto found = std::find_if(adapters.begin(), adapters.end(), [&](const auto& adapter) {
    return Text(adapter.currentAddress) == text;
  });
  return found == adapters.end() ? nullptr : &*found;
}

// Both adapters are network cards whose drivers answer the burnt-in address and the medium in
// use (802.3, NDIS 0) and refuse the physical medium; Wine has no adapter class key, so their
// bus is unknown. The adapter list reports them as Ethernet with their addresses.
TEST(WineHardwareTest, AdaptersComeFromTheNetworkCardsAndTheAdapterList) {
  const std::vector<vvr::platform::NetworkAdapter> adapters =
      vvr::platform::Hardware().NetworkAdapters();
  for (const char* address : {kRoutedAddress, kPeerAddress}) {
    SCOPED_TRACE(address);
    const vvr::platform::NetworkAdapter* adapter = WithAddress(adapters, address);
    ASSERT_NE(adapter, nullptr);
    EXPECT_TRUE(adapter->driverQueried);
    EXPECT_EQ(Text(adapter->permanentAddress), address);
    EXPECT_FALSE(adapter->physicalMedium.has_value()) << "Wine refuses OID_GEN_PHYSICAL_MEDIUM";
    EXPECT_EQ(adapter->mediaInUse, std::optional<uint32_t>(0));
    EXPECT_FALSE(adapter->busKnown) << "Wine has no adapter class key";
    EXPECT_FALSE(adapter->onPciBus);
    EXPECT_EQ(adapter->interfaceType, 6u);
    EXPECT_EQ(adapter->name.front(), '{') << "the adapter's GUID: " << adapter->name;
  }
}

// The current collectors: the network cards give the smaller wired address, since an adapter
// of unknown bus is kept; the adapter list takes PCI adapters of the class key only, and under
// Wine there are none. Wine's one drive reports the SCSI bus, which the disk collector skips,
// and answers no SMART command: no disk text. The processor text is the host's.
TEST(WineHardwareTest, TheCurrentGenerationGetsTheAddressAndTheProcessorButNoDisk) {
  std::string mac = "untouched";
  EXPECT_TRUE(GetMacFromNetworkCards(&mac));
  EXPECT_EQ(mac, kRoutedAddress);
  std::string list = "untouched";
  EXPECT_FALSE(GetMacFromAdapterList(&list));
  EXPECT_EQ(list, "untouched");

  const std::vector<vvr::platform::Disk> disks = vvr::platform::Hardware().Disks();
  ASSERT_FALSE(disks.empty()) << "Wine shows one physical drive";
  EXPECT_EQ(disks.front().name, "PhysicalDrive0");
  EXPECT_EQ(disks.front().bus, vvr::platform::DiskBus::kScsi);
  EXPECT_EQ(disks.front().serial, "") << "Wine reports no serial, vendor or product";
  vvr::platform::AtaIdentify identify;
  EXPECT_FALSE(vvr::platform::Hardware().ReadAtaIdentify("PhysicalDrive0", &identify))
      << "Wine answers no SMART command";
  std::string disk = "untouched";
  EXPECT_FALSE(GetDiskId(&disk));

  unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
  ASSERT_TRUE(__get_cpuid(0, &eax, &ebx, &ecx, &edx));
  char vendor[13] = {};
  std::memcpy(vendor, &ebx, 4);
  std::memcpy(vendor + 4, &edx, 4);
  std::memcpy(vendor + 8, &ecx, 4);
  std::string cpu;
  EXPECT_TRUE(GetCpuId(&cpu));
  EXPECT_EQ(cpu.rfind(std::string(vendor) + ",", 0), 0u) << cpu;

  HardwareRecord record;
  CollectHardwareIds(&record, vvr::kHardwareAll);
  EXPECT_EQ(record.mask, vvr::kHardwareMac | vvr::kHardwareCpu);
  EXPECT_EQ(record.mac, kRoutedAddress);
}

// The first generation: every disk method finds nothing under Wine (no SMART, no SCSI
// miniport, an empty serial); the network cards give the smallest address, and NetBIOS gives
// the address of the adapter it serves.
TEST(WineHardwareTest, TheFirstGenerationGetsTheAddressFromTheCardsAndFromNetbios) {
  std::string serial = "untouched";
  EXPECT_FALSE(GetDiskSerialV1(&serial));
  EXPECT_EQ(serial, "untouched");
  std::string cards;
  EXPECT_TRUE(GetMacFromNetworkCardsV1(&cards));
  EXPECT_EQ(cards, kRoutedAddress);
  std::string netbios;
  EXPECT_TRUE(GetMacFromNetbios(&netbios)) << "Netbios(NCBENUM) lists one LAN adapter";
  EXPECT_EQ(netbios, kRoutedAddress);
}

}  // namespace
