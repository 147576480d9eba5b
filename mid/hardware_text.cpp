#include "mid/hardware_text.h"

#include <cstdio>

#include "platform/text.h"

namespace vvr {

namespace {

// The view owns nothing and is valid only as long as the bytes behind `bytes`.
std::string_view AsChars(std::span<const uint8_t> bytes) {
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// A fixed field read as a C string.
std::string_view UpToNul(std::string_view field) {
  size_t nul = field.find('\0');
  // A field filled to its last byte has no NUL and is returned whole.
  return nul == std::string_view::npos ? field : field.substr(0, nul);
}

// A fixed set of six characters, unlike isspace, which depends on the locale and is undefined for
// a negative char.
bool IsWhiteSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

void TrimTrailingWhiteSpace(std::string* text) {
  while (!text->empty() && IsWhiteSpace(text->back())) {
    text->pop_back();
  }
}

void TrimTrailingSpaces(std::string* text) {
  while (!text->empty() && text->back() == ' ') {
    text->pop_back();
  }
}

// Swaps every pair of bytes when the length is even and at least 2; leaves an odd-length
// text as it is.
void SwapPairsIfEven(std::string* text) {
  if (text->size() < 2 || text->size() % 2 != 0) {
    return;
  }
  for (size_t i = 0; i + 1 < text->size(); i += 2) {
    std::swap((*text)[i], (*text)[i + 1]);
  }
}

void AppendRegister(uint32_t value, std::string* out) {
  // Lowest byte first: 0x756E6547 appends 'G', 'e', 'n', 'u'.
  for (int shift = 0; shift < 32; shift += 8) {
    out->push_back(static_cast<char>((value >> shift) & 0xFF));
  }
}

}  // namespace

std::string TrimSpaces(std::string_view text) {
  size_t first = text.find_first_not_of(' ');
  // A text of spaces only has to leave here; past this point a non-space exists, so `last` is
  // valid and not below `first`.
  if (first == std::string_view::npos) {
    return std::string();
  }
  size_t last = text.find_last_not_of(' ');
  return std::string(text.substr(first, last - first + 1));
}

std::string FormatMacText(std::span<const uint8_t> address) {
  if (address.size() != 6) {
    return std::string();
  }
  // Twelve digits and the NUL that snprintf writes.
  char text[13];
  snprintf(text, sizeof(text), "%02X%02X%02X%02X%02X%02X", address[0], address[1], address[2],
           address[3], address[4], address[5]);
  return text;
}

std::string IdentifyFieldText(std::span<const uint8_t> field) {
  std::string_view content = UpToNul(AsChars(field));
  size_t leading = content.find_first_not_of(' ');
  // Moving the rest to the front and filling the end with spaces leaves exactly this text
  // followed by spaces, which the final trim removes again.
  std::string text(leading == std::string_view::npos ? std::string_view()
                                                     : content.substr(leading));
  // The parity after the leading spaces decides. In a 20-byte field without a NUL, two leading
  // spaces leave 18 bytes, which are swapped, while one leaves 19, which stay in drive order.
  SwapPairsIfEven(&text);
  // Trimming has to follow the swap: "ABC " is stored as "BA C", where the space is not yet at the
  // end.
  TrimTrailingWhiteSpace(&text);
  return text;
}

bool IdentifySerialAndModel(std::span<const uint8_t> identify, std::string* serial,
                            std::string* model) {
  constexpr size_t kSerialOffset = 20, kSerialSize = 20, kModelOffset = 54, kModelSize = 40;
  // The model ends at byte 94, behind the serial, so this one check covers both fields.
  if (identify.size() < kModelOffset + kModelSize) {
    return false;
  }
  *serial = IdentifyFieldText(identify.subspan(kSerialOffset, kSerialSize));
  *model = IdentifyFieldText(identify.subspan(kModelOffset, kModelSize));
  return true;
}

std::string IdentifySerialV1(std::span<const uint8_t> identify) {
  constexpr size_t kFirstWord = 10, kLastWord = 19;
  if (identify.size() < (kLastWord + 1) * 2) {
    return std::string();
  }
  std::string text;
  for (size_t word = kFirstWord; word <= kLastWord; ++word) {
    // Words are stored low byte first, so the high byte is the one at the odd offset: word 10
    // gives byte 21, then byte 20.
    text.push_back(static_cast<char>(identify[word * 2 + 1]));
    text.push_back(static_cast<char>(identify[word * 2]));
  }
  // The cut comes after the swap here, before it in IdentifyFieldText. A word stored as 'X', NUL
  // turns into NUL, 'X' and ends this text before the X, which the other reader would keep.
  text.resize(UpToNul(text).size());
  TrimTrailingSpaces(&text);
  return text;
}

std::string DescriptorSerialText(std::string_view serial, bool swapPairs) {
  constexpr size_t kMinLength = 4, kMaxLength = 40, kHexLength = 40;
  serial = UpToNul(serial);
  if (serial.size() < kMinLength || serial.size() > kMaxLength) {
    return std::string();
  }
  std::string text(serial);
  bool allHex = serial.size() == kHexLength;
  for (size_t i = 0; allHex && i < serial.size(); ++i) {
    allHex = platform::HexDigitValue(serial[i]) >= 0;
  }
  if (allHex) {
    std::string decoded;
    for (size_t i = 0; i < kHexLength; i += 2) {
      decoded.push_back(static_cast<char>(platform::HexDigitValue(serial[i]) << 4 |
                                          platform::HexDigitValue(serial[i + 1])));
    }
    text = std::string(UpToNul(decoded));
  }
  if (swapPairs) {
    SwapPairsIfEven(&text);
  }
  TrimTrailingWhiteSpace(&text);
  return text;
}

std::string DescriptorSerialTextV1(std::string_view serial) {
  serial = UpToNul(serial);
  bool hexPairs = !serial.empty() && serial.size() % 2 == 0;
  for (size_t i = 0; hexPairs && i < serial.size(); ++i) {
    hexPairs = platform::HexDigitValue(serial[i]) >= 0 || IsWhiteSpace(serial[i]);
  }
  std::string text;
  if (hexPairs) {
    auto digit = [](char c) { return IsWhiteSpace(c) ? 0 : platform::HexDigitValue(c); };
    for (size_t i = 0; i < serial.size(); i += 2) {
      text.push_back(static_cast<char>(digit(serial[i]) << 4 | digit(serial[i + 1])));
    }
    text.resize(UpToNul(text).size());
    return text;
  }
  for (char c : serial) {
    if (c >= 0x20 && c <= 0x7E) {
      text.push_back(c);
    }
  }
  return text;
}

std::string VendorProductText(std::string_view vendor, std::string_view product) {
  // The inner trim removes the vendor's padding, but spaces that lead the product stay between the
  // two: "ATA     " and " Disk" give "ATA Disk". Only with a blank vendor does the outer trim
  // remove them.
  return TrimSpaces(TrimSpaces(UpToNul(vendor)) + std::string(UpToNul(product)));
}

uint32_t StorageBusTypeOf(platform::DiskBus bus) {
  switch (bus) {
    case platform::DiskBus::kAta:
      return 3;
    case platform::DiskBus::kNvme:
      return 17;
    case platform::DiskBus::kScsi:
      return 1;
    case platform::DiskBus::kUsb:
      return 7;
    case platform::DiskBus::kVirtio:
      return 14;
    case platform::DiskBus::kMmc:
      return 13;
    case platform::DiskBus::kVirtual:
      return 15;
    case platform::DiskBus::kUnknown:
      break;
  }
  return 0;
}

// Of the numbers StorageBusTypeOf gives, 0, 3, 13 and 17 pass; 4 and 10 never come from it.
bool IsSkippedStorageBusType(uint32_t busType) {
  switch (busType) {
    case 1:   // SCSI
    case 4:   // IEEE 1394
    case 7:   // USB
    case 10:  // SAS
    case 14:  // virtual
    case 15:  // file-backed virtual
      return true;
    default:
      return false;
  }
}

uint32_t PhysicalMediumOf(const platform::NetworkAdapter& adapter) {
  // Asked before the link type, because a wireless adapter can carry link type 1 and would
  // otherwise come out as 14.
  if (adapter.wireless) {
    return 9;
  }
  switch (adapter.linkType) {
    case 1:  // Ethernet
      return 14;
    case 32:  // InfiniBand
      return 11;
    case 24:  // IEEE 1394
      return 7;
    case 783:  // IrDA
      return 16;
    default:
      return 0;
  }
}

// Zero is a real answer here (Ethernet), so a link type without an equivalent needs nullopt
// instead.
std::optional<uint32_t> MediaInUseOf(int linkType) {
  switch (linkType) {
    case 1:  // Ethernet
      return 0;
    case 6:    // IEEE 802.2
    case 800:  // token ring
      return 1;
    case 774:  // FDDI
      return 2;
    case 512:  // PPP
    case 513:  // Cisco HDLC
    case 770:  // frame relay
      return 3;
    case 7:  // ARCNET
      return 6;
    case 19:  // ATM
      return 8;
    case 783:  // IrDA
      return 10;
    case 24:  // IEEE 1394
      return 13;
    case 32:  // InfiniBand
      return 14;
    case 768:    // IP-in-IP
    case 769:    // IPv6-in-IPv6
    case 776:    // IPv6-in-IPv4
    case 778:    // GRE
    case 823:    // GRE over IPv6
    case 65534:  // no link layer (tun, WireGuard)
      return 15;
    case 801:  // 802.11
    case 802:  // 802.11 with Prism header
    case 803:  // 802.11 with radiotap header
      return 16;
    case 772:  // loopback
      return 17;
    default:
      return std::nullopt;
  }
}

bool ApplyMediumRules(std::optional<uint32_t> physical, std::optional<uint32_t> mediaInUse,
                      bool* wireless) {
  // A physical medium of 0 counts as no answer. A tunnel with physical 0 and medium 15 is thus
  // accepted as wired, and loopback with 0 and 17 is refused.
  if (physical && *physical != 0) {
    switch (*physical) {
      case 14:
        // *wireless is not written here, so the caller must have set it before the call.
        return true;
      case 1:
      case 9:
        *wireless = true;
        return true;
      default:
        return false;
    }
  }
  if (!mediaInUse) {
    return true;
  }
  switch (*mediaInUse) {
    case 2:
    case 3:
    case 7:
    case 8:
    case 10:
    case 12:
    case 16:
    case 17:
    case 18:
      return false;
    case 1:
    case 9:
      *wireless = true;
      return true;
    // Unlike physical medium 14, this clears a wireless mark the caller had set.
    default:
      *wireless = false;
      return true;
  }
}

uint32_t InterfaceTypeOf(const platform::NetworkAdapter& adapter) {
  if (adapter.interfaceType != 0) {
    return adapter.interfaceType;
  }
  if (adapter.wireless) {
    return 71;
  }
  return adapter.linkType == 1 ? 6 : 1;
}

std::string ProcessorVendorText(const uint32_t leaf0[4]) {
  // The array holds EAX, EBX, ECX, EDX, while the vendor text runs EBX, EDX, ECX, hence the order
  // 1, 3, 2. Registers that are all zero end as an empty text.
  std::string vendor;
  AppendRegister(leaf0[1], &vendor);
  AppendRegister(leaf0[3], &vendor);
  AppendRegister(leaf0[2], &vendor);
  vendor.resize(UpToNul(vendor).size());
  // Some processors of that vendor report their name with this misspelling; both must give
  // the same identifiers.
  if (vendor == "GenuineIotel") {
    vendor = "GenuineIntel";
  }
  return vendor;
}

}  // namespace vvr
