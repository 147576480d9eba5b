#include "platform/text.h"

#include <gtest/gtest.h>

namespace vvr::platform {
namespace {

TEST(TextTest, Utf8RoundTripsAndReplacesIllFormedInput) {
  const std::wstring text = L"mod_list \u4e2d\u6587 \U0001F600";
  EXPECT_EQ(Utf8ToWide(WideToUtf8(text)), text);
  EXPECT_EQ(WideToUtf8(L"\u00e9"), "\xc3\xa9");

  // Each ill-formed byte yields its own U+FFFD, so the two bytes left of a cut three-byte sequence
  // give two. The last row passes explicit lengths, as a plain literal would end at the embedded
  // NUL.
  struct Case {
    std::string bytes;
    std::wstring wide;
  } cases[] = {
      {"\xff", L"\ufffd"},                      // not a lead byte
      {"\xc3", L"\ufffd"},                      // truncated sequence
      {"\xc0\xaf", L"\ufffd\ufffd"},            // overlong '/'
      {"\xed\xa0\x80", L"\ufffd\ufffd\ufffd"},  // an encoded surrogate
      {"a\xe4\xb8z", L"a\ufffd\ufffdz"},        // broken in the middle
      {std::string("a\0b", 3), std::wstring(L"a\0b", 3)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Utf8ToWide(c.bytes), c.wide);
  }
}

TEST(TextTest, ValidityChecksRefuseWhatTheConversionsWouldChange) {
  struct Case {
    std::string bytes;
    bool valid;
  } utf8[] = {
      {"", true},
      {"plain \xc3\xa9 \xe4\xb8\xad \xf0\x9f\x98\x80", true},
      {std::string("a\0b", 3), true},
      {"ids_a\xff\xfe", false},
      {"\xc3", false},              // cut short at the end
      {"\xc0\xaf", false},          // overlong
      {"\xed\xa0\x80", false},      // an encoded surrogate
      {"\xf4\x90\x80\x80", false},  // past U+10FFFF
      {"a\xe4\xb8z", false},
  };
  for (const Case& c : utf8) {
    EXPECT_EQ(IsValidUtf8(c.bytes), c.valid) << testing::PrintToString(c.bytes);
    // What the check accepts converts without a change.
    if (c.valid) {
      EXPECT_EQ(WideToUtf8(Utf8ToWide(c.bytes)), c.bytes);
    }
  }

  EXPECT_TRUE(IsValidWide(L"mod_list \u4e2d \U0001F600"));
  const std::wstring loneHigh(1, static_cast<wchar_t>(0xD83D));
  const std::wstring loneLow = L"a" + std::wstring(1, static_cast<wchar_t>(0xDC00));
  EXPECT_FALSE(IsValidWide(loneHigh));
  EXPECT_FALSE(IsValidWide(loneLow));
  EXPECT_FALSE(IsValidWide(loneHigh + loneHigh));
}

TEST(TextTest, PathsRoundTripWhateverTheirBytes) {
  // A bad byte becomes 0xDC00 plus its value, so 0xE9 turns into 0xDCE9. The bytes ED B2 80 would
  // decode to 0xDC80, which is already the escape for a lone 0x80, so they must be escaped one by
  // one to stay reversible.
  struct Case {
    const char* what;
    std::string bytes;
    std::wstring wide;
  } cases[] = {
      {"UTF-8", "/home/\xc3\xa9t\xc3\xa9/\xe4\xb8\xad", L"/home/\u00e9t\u00e9/\u4e2d"},
      {"a Latin-1 byte", "/home/caf\xe9", L"/home/caf\xdce9"},
      {"a stray continuation byte", "a\x80z", L"a\xdc80z"},
      {"a truncated sequence", "\xe4\xb8", L"\xdce4\xdcb8"},
      {"an overlong '/'", "\xc0\xaf", L"\xdcc0\xdcaf"},
      {"an encoded surrogate", "\xed\xb2\x80", L"\xdced\xdcb2\xdc80"},
      {"every byte from 0x80", "", L""},
  };
  // Fills the last row, which must therefore stay last. In ascending order no lead byte is
  // followed by a continuation byte, so all 128 bytes are escaped singly.
  for (int byte = 0x80; byte <= 0xff; ++byte) {
    cases[std::size(cases) - 1].bytes.push_back(static_cast<char>(byte));
    cases[std::size(cases) - 1].wide.push_back(static_cast<wchar_t>(0xdc00 + byte));
  }
  for (const Case& c : cases) {
    EXPECT_EQ(PathToWide(c.bytes), c.wide) << c.what;
    EXPECT_EQ(WideToPath(c.wide), c.bytes) << c.what;
  }
  // Texts keep the plain conversion; a surrogate that no path decodes to cannot be written.
  EXPECT_EQ(Utf8ToWide("caf\xe9"), L"caf\ufffd");
  EXPECT_EQ(WideToUtf8(L"caf\xdce9"), "caf\xef\xbf\xbd");
  EXPECT_EQ(WideToPath(std::wstring(1, static_cast<wchar_t>(0xd800))), "\xef\xbf\xbd");
}

TEST(TextTest, Utf16LeUsesSurrogatePairsAndIgnoresAnOddByte) {
  EXPECT_EQ(WideToUtf16Le(L"A\u4e2d"), std::string("A\0\x2d\x4e", 4));
  // U+1F600 less 0x10000 is 0xF600. Its upper ten bits, 0x3D, give 0xD83D and its lower ten,
  // 0x200, give 0xDE00, each stored low byte first.
  const std::string pair("\x3d\xd8\x00\xde", 4);
  EXPECT_EQ(WideToUtf16Le(L"\U0001F600"), pair);
  EXPECT_EQ(Utf16LeToWide(pair), L"\U0001F600");
  EXPECT_EQ(Utf16LeToWide(std::string("A\0B", 3)), L"A");
  EXPECT_EQ(Utf16LeToWide(std::string("\x00\xd8", 2)), L"\ufffd") << "a lone surrogate";
}

TEST(TextTest, Cp936) {
  EXPECT_EQ(WideToCp936(L"log \u4e2d\u6587"), "log \xd6\xd0\xce\xc4");
  EXPECT_EQ(WideToCp936(L"\U0001F600x"), "?x");
}

TEST(TextTest, CaseFoldingIsAsciiOnly) {
  EXPECT_TRUE(EqualsIgnoreCase(L"Software\\ComVantor", L"SOFTWARE\\comvantor"));
  EXPECT_FALSE(EqualsIgnoreCase(L"abc", L"abcd"));
  EXPECT_FALSE(EqualsIgnoreCase(L"\u00e9", L"\u00c9"));
  EXPECT_EQ(AsciiLower(L"PID"), L"pid");
}

}  // namespace
}  // namespace vvr::platform
