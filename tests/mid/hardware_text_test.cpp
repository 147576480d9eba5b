// The byte rules the hardware texts are formed by. Every stored identifier depends on them
// byte for byte, so each quirk is pinned here, including the ones that scramble a text.

#include "mid/hardware_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vvr {
namespace {

// Wraps the text's bytes without copying them, so the string must outlive the span; a temporary
// argument lasts until the end of the full expression, which is enough for a direct call. The
// length comes from size(), so NUL bytes inside the text are passed on.
std::span<const uint8_t> Bytes(const std::string& text) {
  return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

// Both members are std::string rather than C strings because some inputs hold NUL bytes, which are
// built with an explicit length.
struct TextCase {
  std::string input;
  std::string expected;
};

// The order of the three steps shows in the results. Twelve spaces before "1Z5D3KXQ" go to the end
// first, the pairs then swap to "Z1D5K3QX", and the spaces, now trailing, are trimmed. In "
// Z1D5K3QXA" the leading space appears through the swap, after the moving step, and the trim
// leaves it in place.
TEST(IdentifyFieldTextTest, MovesLeadingSpacesThenSwapsPairsThenTrims) {
  const TextCase cases[] = {
      // A right-justified serial as the drive stores it.
      {"            1Z5D3KXQ", "Z1D5K3QX"},
      {"1Z5D3KXQ            ", "Z1D5K3QX"},
      // An odd number of bytes left after the leading spaces: nothing is swapped.
      {"           1Z5D3KXQ ", "1Z5D3KXQ"},
      // An even number left, but the field's pairs were split by an odd count of leading
      // spaces: the swap runs across the old pair boundaries and a space moves to the front.
      {"          Z D1K5Q3AX", " Z1D5K3QXA"},
      {"                   X", "X"},
      {"                    ", ""},
      {std::string("1Z5D\0\0\0\0", 8), "Z1D5"},
      {"1Z5D3KXQ\t\r", "Z1D5K3QX"},
      {"", ""},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE("field \"" + c.input + "\"");
    EXPECT_EQ(IdentifyFieldText(Bytes(c.input)), c.expected);
  }
}

// The serial takes bytes 20 to 39 and the model bytes 54 to 93, so 94 bytes are the least that
// hold both. The model shows the swap reaching across a dash: "-3" becomes "3-" and "C1" becomes
// "1C".
TEST(IdentifySerialAndModelTest, ReadsBothFieldsAndRefusesShortData) {
  std::vector<uint8_t> identify(512, 0);
  std::string serial = "            1Z5D3KXQ";
  std::string model = "TS0100MD00-3C11H26                      ";
  std::copy(serial.begin(), serial.end(), identify.begin() + 20);
  std::copy(model.begin(), model.end(), identify.begin() + 54);
  std::string serialText = "unchanged", modelText = "unchanged";
  ASSERT_TRUE(IdentifySerialAndModel(identify, &serialText, &modelText));
  EXPECT_EQ(serialText, "Z1D5K3QX");
  EXPECT_EQ(modelText, "ST1000DM003-1CH162");

  // Both outputs are reset so that texts from the first call cannot be mistaken for results of the
  // shorter reads.
  serialText = modelText = "unchanged";
  EXPECT_TRUE(IdentifySerialAndModel(std::span(identify).first(94), &serialText, &modelText));
  EXPECT_FALSE(IdentifySerialAndModel(std::span(identify).first(93), &serialText, &modelText));
}

// Unlike IdentifyFieldText, this form swaps the words where they stand, which is why leading
// spaces survive. In "1Z\0D" the NUL comes before the D in the input, but after the swap the D
// precedes it, so the result is "Z1D" and not "Z1".
TEST(IdentifySerialV1Test, WritesEachWordHighByteFirst) {
  const TextCase cases[] = {
      {"            1Z5D3KXQ", "            Z1D5K3QX"},  // leading spaces stay
      {"1Z5D3KXQ            ", "Z1D5K3QX"},
      {std::string("1Z5D\0\0             ", 20), "Z1D5"},
      {std::string("1Z\0D                ", 20), "Z1D"},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE("words \"" + c.input + "\"");
    // Twenty zero bytes put the case's text at the serial's offset, and the resize pads the block
    // to its full 512 bytes.
    std::string identify(20, '\0');
    identify += c.input;
    identify.resize(512, '\0');
    EXPECT_EQ(IdentifySerialV1(Bytes(identify)), c.expected);
  }
  // The field ends at byte 40, so 39 bytes are one too few and the answer is empty, not a
  // shortened serial.
  EXPECT_EQ(IdentifySerialV1(Bytes(std::string(39, 'A'))), "");
}

// Taking each character as unsigned keeps the shifted index within 0 to 15 even for bytes above
// 0x7f. 'Z' is 0x5a and gives "5a".
std::string Hex(const std::string& text) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : text) {
    hex += kDigits[c >> 4];
    hex += kDigits[c & 15];
  }
  return hex;
}

// Serials of 4 to 40 characters are taken; 3 and 41 give an empty text. Exactly 40 hexadecimal
// digits are decoded to 20 bytes, while 38 digits, or 40 characters with one "G" among them, stay
// as they are. Only the end is trimmed, of white space and of the NULs that decoding can leave.
TEST(DescriptorSerialTextTest, LimitsLengthDecodesFortyHexDigitsAndTrims) {
  struct Case {
    std::string serial;
    bool swapPairs;
    std::string expected;
  };
  // With swapPairs set, decoding comes before swapping: the digits "315a" become "1Z" and then
  // "Z1". An odd length such as the nine characters of "1Z5D3KXQA" is left unswapped.
  const Case cases[] = {
      {"abc", false, ""},
      {"abcd", false, "abcd"},
      {std::string(41, 'A'), false, ""},
      {std::string(40, 'Z'), false, std::string(40, 'Z')},
      {"  Z1D5K3QX  \t", false, "  Z1D5K3QX"},
      {Hex("Z1D5H3QX            "), false, "Z1D5H3QX"},
      {Hex("Z1D5H3QX            ").substr(0, 38), false, Hex("Z1D5H3QX            ").substr(0, 38)},
      {"5A31" + std::string(36, '0'), false, "Z1"},
      {"5a3144354833515820202020202020202020202G", false,
       "5a3144354833515820202020202020202020202G"},
      {std::string("ab\0cdef", 7), false, ""},
      // Older systems report the serial in drive word order.
      {"1Z5D3KXQ", true, "Z1D5K3QX"},
      {"1Z5D3KXQA", true, "1Z5D3KXQA"},
      {Hex("1Z5D3HXQ            "), true, "Z1D5H3QX"},
      {"1Z5D3KXQ  ", true, "Z1D5K3QX"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("serial \"" + c.serial + "\"" + (c.swapPairs ? " swapped" : ""));
    EXPECT_EQ(DescriptorSerialText(c.serial, c.swapPairs), c.expected);
  }
}

// There is no fixed digit count here, so "5a00" is decoded as well, to "Z" with the NUL dropped.
// "14266" has an odd length and stays text; "WD\x01-\x7fWCC" is not hexadecimal and loses its two
// control characters.
TEST(DescriptorSerialTextV1Test, DecodesHexadecimalPairsElseKeepsPrintableText) {
  const TextCase cases[] = {
      // Any even run of hexadecimal digits is taken for pairs, even a decimal serial.
      {"1426633142339370", "\x14\x26\x63\x31\x42\x33\x93\x70"},
      {"5a31443548335158", "Z1D5H3QX"},
      {"2 4 ", " @"},  // white space counts as the digit 0
      {"5a00", "Z"},
      {"0000", ""},
      {"14266", "14266"},
      {"WD-WCC4N", "WD-WCC4N"},
      {"WD\x01-\x7fWCC", "WD-WCC"},
      {"", ""},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE("serial \"" + c.input + "\"");
    EXPECT_EQ(DescriptorSerialTextV1(c.input), c.expected);
  }
}

// The parts are joined without a separator, and spaces at the start of the product stay inside the
// result: "  WD  " and "  Blue  " give "WD  Blue".
TEST(VendorProductTextTest, TrimsTheVendorThenTheWhole) {
  struct Case {
    std::string vendor, product, expected;
  };
  const Case cases[] = {
      {"ATA     ", "ST1000DM003-1CH1", "ATAST1000DM003-1CH1"},
      {"", "Samsung SSD 970 EVO Plus 1TB", "Samsung SSD 970 EVO Plus 1TB"},
      {"  WD  ", "  Blue  ", "WD  Blue"},
      {"   ", " X ", "X"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("\"" + c.vendor + "\" + \"" + c.product + "\"");
    EXPECT_EQ(VendorProductText(c.vendor, c.product), c.expected);
  }
}

// Exactly six bytes are accepted; five or seven give an empty text, not a partial address.
TEST(FormatMacTextTest, WritesSixBytesAsUpperCaseDigits) {
  EXPECT_EQ(FormatMacText(std::vector<uint8_t>{0x00, 0x1b, 0x21, 0x0a, 0xff, 0x01}),
            "001B210AFF01");
  EXPECT_EQ(FormatMacText(std::vector<uint8_t>{0x00, 0x1b, 0x21, 0x0a, 0xff}), "");
  EXPECT_EQ(FormatMacText(std::vector<uint8_t>(7, 1)), "");
}

// A physical medium other than 0 settles the matter, so {11, 0} is refused although 0 in use would
// be admitted. The medium in use counts when the physical one is 0 or was not answered.
TEST(ApplyMediumRulesTest, PhysicalMediumFirstThenMediumInUse) {
  struct Case {
    std::optional<uint32_t> physical, mediaInUse;
    bool wirelessBefore;
    bool admitted;
    bool wirelessAfter;
  };
  const std::nullopt_t none = std::nullopt;
  std::vector<Case> cases = {
      {14, none, false, true, false},  // 802.3 keeps the kind
      {14, none, true, true, true},
      {9, none, false, true, true},  // native 802.11
      {1, none, false, true, true},  // wireless LAN
      {11, 0, false, false, false},  // any other physical medium rules out, whatever is in use
      {0, 0, true, true, false},     // unspecified: 802.3 in use makes it wired
      {none, 0, true, true, false},
      {0, 1, false, true, true},
      {0, 9, false, true, true},
      {0, 15, true, true, false},
      {0, none, true, true, true},  // neither answered: the kind
                                    // stays
      {none, none, false, true, false},
  };
  // The physical medium is 0 in these cases, so that the refusal can come only from the medium in
  // use.
  for (uint32_t ruledOut : {2u, 3u, 7u, 8u, 10u, 12u, 16u, 17u, 18u}) {
    cases.push_back({0, ruledOut, false, false, false});
  }
  for (const Case& c : cases) {
    // 99 stands for "no answer" in the failure message; no case uses it as a real value.
    SCOPED_TRACE(::testing::Message()
                 << "physical " << c.physical.value_or(99) << " in use "
                 << c.mediaInUse.value_or(99) << " wireless " << c.wirelessBefore);
    bool wireless = c.wirelessBefore;
    EXPECT_EQ(ApplyMediumRules(c.physical, c.mediaInUse, &wireless), c.admitted);
    // The flag is compared only for admitted adapters. For a refused one, wirelessAfter is just a
    // filler.
    if (c.admitted) {
      EXPECT_EQ(wireless, c.wirelessAfter);
    }
  }
}

// Walking the whole range from 0 to 20 pins the types that are let through as well as the six that
// are skipped.
TEST(StorageBusTypeTest, SkipsScsiFirewireUsbSasAndVirtualBuses) {
  for (uint32_t type = 0; type <= 20; ++type) {
    bool skipped = type == 1 || type == 4 || type == 7 || type == 10 || type == 14 || type == 15;
    EXPECT_EQ(IsSkippedStorageBusType(type), skipped) << "bus type " << type;
  }
  // StorageBusTypeOf turns the platform's bus into this same numbering, so the two functions are
  // checked together.
  EXPECT_TRUE(IsSkippedStorageBusType(StorageBusTypeOf(platform::DiskBus::kVirtio)));
  EXPECT_FALSE(IsSkippedStorageBusType(StorageBusTypeOf(platform::DiskBus::kNvme)));
}

// Packs four characters as the processor does, the first in the lowest byte: "Genu" gives
// 0x756e6547. Going through uint8_t keeps a negative char from spreading its sign into the higher
// bytes. Four bytes must be readable at the pointer.
uint32_t Register(const char* four) {
  return static_cast<uint32_t>(static_cast<uint8_t>(four[0])) |
         static_cast<uint32_t>(static_cast<uint8_t>(four[1])) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(four[2])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(four[3])) << 24;
}

// The array is in the order EAX, EBX, ECX, EDX, while the text runs EBX, EDX, ECX. That is why
// characters 8 to 11 go into the third element and 4 to 7 into the last. The spaces around
// "Shanghai" stay, and the text ends at the first NUL.
TEST(ProcessorVendorTextTest, ReadsEbxEdxEcxAndMendsTheMisspelling) {
  const TextCase cases[] = {
      {"GenuineIntel", "GenuineIntel"},
      {"GenuineIotel", "GenuineIntel"},
      {"AuthenticAMD", "AuthenticAMD"},
      {"  Shanghai  ", "  Shanghai  "},
      {std::string("Genu\0\0\0\0\0\0\0\0", 12), "Genu"},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.input);
    const char* v = c.input.data();
    uint32_t leaf0[4] = {0x16, Register(v), Register(v + 8), Register(v + 4)};
    EXPECT_EQ(ProcessorVendorText(leaf0), c.expected);
  }
}

}  // namespace
}  // namespace vvr
