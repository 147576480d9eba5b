/*
 * Checks Base64Encode and Base64Decode against fixed texts, then against each other on every byte
 * value and on an input of about 3 MiB. The fixed pairs pin the alphabet and the padding, which a
 * round trip alone could not, since two matching errors would cancel out. Decoding is strict: a
 * malformed text gives false and leaves the output string empty.
 */
#include "base/base64.h"

#include <string>

#include <gtest/gtest.h>

namespace {

using namespace std::string_literals;

TEST(Base64Test, PublishedVectors) {
  const struct {
    const char* bytes;
    const char* text;
  } cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(c.bytes), c.text) << '"' << c.bytes << '"';
    if (*c.text == '\0') {
      continue;  // an empty text is refused by the decoder; see DecodeFailures
    }
    // Filled beforehand, so a decoder that appended to the output or left it alone would be
    // caught.
    std::string decoded = "stale";
    EXPECT_TRUE(Base64Decode(c.text, decoded)) << c.text;
    EXPECT_EQ(decoded, c.bytes) << c.text;
  }
}

TEST(Base64Test, DecodesShortGroups) {
  std::string decoded;
  ASSERT_TRUE(Base64Decode("YWJj", decoded));
  EXPECT_EQ(decoded, "abc");
  ASSERT_TRUE(Base64Decode("YWI=", decoded));
  EXPECT_EQ(decoded, "ab");
  ASSERT_TRUE(Base64Decode("YQ==", decoded));
  EXPECT_EQ(decoded, "a");
  // Bits left over in a padded group are not checked.
  ASSERT_TRUE(Base64Decode("YWJ=", decoded));
  EXPECT_EQ(decoded, "ab");
}

TEST(Base64Test, DecodeFailures) {
  const struct {
    // A std::string keeps the NUL of the "YWI\0"s case; as a C string it would shrink to three
    // characters and test the length rule instead.
    std::string text;
    const char* why;
  } cases[] = {
      {"", "empty"},
      {"YWJ", "three characters"},
      {"YWJjY", "not a multiple of 4"},
      {"YW-j", "minus sign (URL-safe alphabet)"},
      {"YW_j", "underscore (URL-safe alphabet)"},
      {"YW j", "space"},
      {"YWJj\n", "line break"},
      {"YWJj\nYWJj", "line break inside"},
      {"YWI\0"s, "NUL"},
      {"YW\xc3\xa9", "byte above 0x7f"},
      {"Y===", "three padding characters"},
      {"====", "padding only"},
      {"=YWJ", "padding at the start"},
      {"YW=j", "padding inside a group"},
      {"YQ==YWJj", "padding before the last group"},
      {"YWJjYQ=j", "padding not at the very end"},
  };
  for (const auto& c : cases) {
    std::string decoded = "stale";
    EXPECT_FALSE(Base64Decode(c.text, decoded)) << c.why;
    EXPECT_EQ(decoded, "") << c.why;
  }
}

TEST(Base64Test, EveryByteValueRoundTrips) {
  std::string bytes;
  for (int i = 0; i < 256; ++i) {
    bytes.push_back(static_cast<char>(i));
  }
  for (std::size_t length = 1; length <= bytes.size(); ++length) {
    // Suffixes, so length 1 is the lone byte 0xFF and only length 256 includes byte 0.
    const std::string part = bytes.substr(bytes.size() - length);
    const std::string text = Base64Encode(part);
    EXPECT_EQ(text.size(), (length + 2) / 3 * 4);
    std::string decoded;
    ASSERT_TRUE(Base64Decode(text, decoded)) << "length " << length;
    EXPECT_EQ(decoded, part) << "length " << length;
  }
}

// Long inputs go through the library in slices; they must join without a seam.
TEST(Base64Test, LongInputRoundTripsWithoutLineBreaks) {
  // Two bytes past a multiple of 3, so the text must end in exactly one '='.
  std::string bytes(3 * 1024 * 1024 + 2, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    bytes[i] = static_cast<char>((i * 131) >> 3);
  }
  const std::string text = Base64Encode(bytes);
  EXPECT_EQ(text.size(), (bytes.size() + 2) / 3 * 4);
  EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos);
  EXPECT_EQ(text.substr(text.size() - 1), "=");
  std::string decoded;
  ASSERT_TRUE(Base64Decode(text, decoded));
  // Compared as a bool so that a mismatch does not print megabytes.
  EXPECT_TRUE(decoded == bytes);
}

}  // namespace
