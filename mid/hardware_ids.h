// The hardware texts the machine identifiers are digests of: a network adapter's address,
// the system disk's serial number and model, and the processor's identity. The current
// collectors feed mid2, the first-generation collectors feed mid; they choose adapters and
// disks differently and must keep doing so, or every stored identifier would change.
//
// All texts are narrow. The facts come from platform::Hardware(), so a test can describe a
// machine of its own. The collectors other than the processor ones keep no state; callers
// serialise them.

#ifndef VVR_MID_HARDWARE_IDS_H_
#define VVR_MID_HARDWARE_IDS_H_

#include <cstdint>
#include <string>

namespace vvr {

// The bits of HardwareRecord::mask. Bit 4 is never used.
inline constexpr uint32_t kHardwareMac = 1;
inline constexpr uint32_t kHardwareDisk = 2;
inline constexpr uint32_t kHardwareCpu = 8;
inline constexpr uint32_t kHardwareAll = kHardwareMac | kHardwareDisk | kHardwareCpu;

}  // namespace vvr

// The current generation's texts, and which of them were obtained: a bit is set only when its
// text is non-empty.
struct HardwareRecord {
  std::string mac;
  std::string disk;
  std::string cpu;
  uint32_t mask = 0;
};

// Fills, for each bit of `wanted` not yet set in record->mask, its text, and sets the bit when
// the text is non-empty; a second call fills only what is still missing. The MAC comes from
// GetMacFromNetworkCards, else GetMacFromAdapterList.
void CollectHardwareIds(HardwareRecord* record, uint32_t wanted);

// --- Current generation. Each returns true with *out set when it produced a text, and
// false, leaving *out untouched, otherwise.

// The best permanent address of the PCI adapters (and of those whose bus is unknown), wired
// before wireless, the smaller text within a kind (plain byte comparison).
bool GetMacFromNetworkCards(std::string* out);
// The same choice over the adapter list's current addresses, again PCI adapters only.
bool GetMacFromAdapterList(std::string* out);
// The first of drives 0 to 15 that is neither removable nor on a skipped bus and yields a
// text: the IDENTIFY serial and model when the drive answers IDENTIFY, else the reported
// serial followed by vendor and product.
bool GetDiskId(std::string* out);
// "vendor,signature,brand". Computed once per process and kept; thread-safe.
bool GetCpuId(std::string* out);

// --- First generation. Same conventions.

// "vendor:features" (EDX of leaf 1 as 8 hexadecimal digits). Computed once and kept;
// thread-safe.
bool GetCpuIdV1(std::string* out);

// The four disk methods, tried in this order by GetDiskSerialV1, each over drives 0 to 15
// taking the first serial found:
// 1. IDENTIFY of the drives on ATA controllers.
bool GetDiskSerialFromSmart(std::string* out);
// 2. IDENTIFY through a SCSI miniport. This platform has no such path apart from the one
//    method 1 and 4 take, so it always fails.
bool GetDiskSerialFromScsiMiniport(std::string* out);
// 3. The serial text each drive reports, hexadecimal pairs decoded.
bool GetDiskSerialFromStorageQuery(std::string* out);
// 4. IDENTIFY of any drive that answers it, whatever its bus.
bool GetDiskSerialFromSmartShared(std::string* out);
// The first of the four methods that succeeds. The serial is as the method gave it; its
// trailing spaces are the caller's to remove.
bool GetDiskSerialV1(std::string* out);

// The smallest address text over every adapter, none excluded (permanent address, else the
// current one).
bool GetMacFromNetworkCardsV1(std::string* out);
// The address in the first LAN adapter's NetBIOS adapter status; false where there is no
// NetBIOS (everywhere but Windows).
bool GetMacFromNetbios(std::string* out);

namespace vvr {

// Forgets both processor texts, so that the next call reads the processor again. For tests
// that install other hardware.
void ResetProcessorTextCachesForTesting();

}  // namespace vvr

#endif  // VVR_MID_HARDWARE_IDS_H_
