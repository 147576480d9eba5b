// The byte rules that turn raw hardware facts into the texts the machine identifiers are
// digests of. Every rule is a pure function, so that each quirk the identifiers depend on
// (a swapped pair, a trimmed space) is pinned by a test: changing one changes every
// identifier computed from it. Private to mid/; tests include it.
//
// Texts copied out of fixed device fields are C strings: a field ends at its first NUL byte.

#ifndef VVR_MID_HARDWARE_TEXT_H_
#define VVR_MID_HARDWARE_TEXT_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/hardware.h"

namespace vvr {

// `text` without the spaces (only ' ') at both ends.
std::string TrimSpaces(std::string_view text);

// The 12 upper-case hexadecimal digits of a 6-byte address; empty for any other length.
std::string FormatMacText(std::span<const uint8_t> address);

// --- Disks -------------------------------------------------------------------------------

// One text field of ATA IDENTIFY data as the current disk collector reads it: leading spaces
// removed, then, when the length left is even and at least 2, every pair of bytes swapped
// (the drive stores each 16-bit word low byte first), then trailing white space trimmed.
// Swapping after the leading spaces are gone is what the identifiers are built on: a field
// with an odd number of leading spaces comes out scrambled, and must stay so.
std::string IdentifyFieldText(std::span<const uint8_t> field);

// The serial number (bytes 20 to 39) and model (bytes 54 to 93) of IDENTIFY data, each
// through IdentifyFieldText. False, leaving both untouched, when the data is too short.
bool IdentifySerialAndModel(std::span<const uint8_t> identify, std::string* serial,
                            std::string* model);

// The serial number as the first generation reads it: words 10 to 19, each written high byte
// first, with trailing spaces removed (leading ones stay). Empty when the data is too short.
std::string IdentifySerialV1(std::span<const uint8_t> identify);

// A device-reported serial text as the current disk collector converts it: shorter than 4 or
// longer than 40 characters gives nothing; exactly 40 hexadecimal digits are decoded into
// the 20 bytes they spell; anything else is taken as it is. With `swapPairs` (older systems,
// which report the serial in drive word order) the pairs are then swapped as in
// IdentifyFieldText. Trailing white space is trimmed last.
std::string DescriptorSerialText(std::string_view serial, bool swapPairs);

// The same text as the first generation converts it: when it consists of hexadecimal digit
// pairs (an even, non-zero number of characters, each a hexadecimal digit or white space,
// white space counting as the digit 0) the pairs are decoded into bytes; otherwise its
// printable characters (0x20 to 0x7E) are kept and the others dropped.
std::string DescriptorSerialTextV1(std::string_view serial);

// The vendor trimmed of spaces at both ends, directly followed by the product, the whole
// trimmed of spaces at both ends again: what follows the serial in the current disk text.
std::string VendorProductText(std::string_view vendor, std::string_view product);

// The storage bus types as the identifier rules number them, from the bus the disk hangs
// from: ATA 3, NVMe 17, SCSI 1, USB 7, MMC 13, software-backed 15, unknown 0. Paravirtual
// disks count as virtual (14).
uint32_t StorageBusTypeOf(platform::DiskBus bus);
// True for the bus types the current disk collector never takes a disk from: SCSI (1),
// IEEE 1394 (4), USB (7), SAS (10), virtual (14) and file-backed virtual (15).
bool IsSkippedStorageBusType(uint32_t busType);

// --- Network adapters --------------------------------------------------------------------

// The adapter's physical medium as the identifier rules number them: native 802.11 (9) for a
// wireless adapter, 802.3 (14) for other Ethernet, InfiniBand 11, IEEE 1394 7, IrDA 16, and 0
// (unspecified) for every other link type.
uint32_t PhysicalMediumOf(const platform::NetworkAdapter& adapter);
// The medium in use for a link type (802.3 0, 802.5 1, FDDI 2, WAN 3, ARCNET 6, ATM 8,
// IrDA 10, IEEE 1394 13, InfiniBand 14, tunnel 15, native 802.11 16, loopback 17); nothing for
// a link type without an equivalent, which the rules treat as an unanswered query.
std::optional<uint32_t> MediaInUseOf(int linkType);

// The medium rules of the current network-cards collector. `physical` and `mediaInUse` are
// the two answers (nothing: the query failed). Returns false when the medium rules out the
// adapter; otherwise true with *wireless updated: the physical medium decides when it is
// non-zero (802.3 keeps the kind, 1 and 9 make it wireless, anything else rules out), else the
// medium in use decides (2, 3, 7, 8, 10, 12, 16, 17, 18 rule out, 1 and 9 make it wireless,
// any other makes it wired), else the kind stays.
bool ApplyMediumRules(std::optional<uint32_t> physical, std::optional<uint32_t> mediaInUse,
                      bool* wireless);

// The interface type the adapter list reports: the system's own where it gives one, else
// IEEE 802.11 (71) for a wireless adapter, Ethernet (6) for other Ethernet, "other" (1) for
// everything else.
uint32_t InterfaceTypeOf(const platform::NetworkAdapter& adapter);

// --- Processor ---------------------------------------------------------------------------

// The vendor text of identification leaf 0 (EBX, EDX, ECX: 12 characters), with
// "GenuineIotel" read as "GenuineIntel". Not trimmed.
std::string ProcessorVendorText(const uint32_t leaf0[4]);

}  // namespace vvr

#endif  // VVR_MID_HARDWARE_TEXT_H_
