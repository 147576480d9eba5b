#include "base/hash.h"

// Published vectors and the identifier's known texts: the same cases on every target. The
// comparisons with the crypto library at every length are in hash_library_test.cpp.

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "tests/base/hash_feed.h"

namespace {

using vvr::testing::kChunkSizes;
using vvr::testing::Md5Hex;
using vvr::testing::Pattern;
using vvr::testing::Sha1Hex;

TEST(Sha1Test, PublishedVectorsInAnySplit) {
  const struct {
    std::string message;
    const char* digest;
  } cases[] = {
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
  };
  for (const auto& c : cases) {
    for (const std::size_t chunk : kChunkSizes) {
      EXPECT_EQ(Sha1Hex(c.message, chunk), c.digest)
          << "length " << c.message.size() << ", chunks of " << chunk;
    }
  }
}

TEST(Sha1Test, ContextMustBeInitialisedBeforeEachMessage) {
  Sha1Context context;
  Sha1Digest digest;
  digest.fill(0xaa);
  EXPECT_FALSE(Sha1Final(context, digest)) << "never initialised";
  EXPECT_EQ(HexLower(digest), std::string(40, '0'));

  Sha1Init(context);
  Sha1Update(context, "abc", 3);
  ASSERT_TRUE(Sha1Final(context, digest));
  EXPECT_EQ(HexLower(digest), "a9993e364706816aba3e25717850c26c9cd0d89d");

  Sha1Update(context, "abc", 3);
  EXPECT_FALSE(Sha1Final(context, digest)) << "finalised contexts take no data";

  // A reused context starts from nothing: "abc" left over from before would change the digest.
  Sha1Init(context);
  Sha1Update(context, "abc", 3);
  Sha1Init(context);
  ASSERT_TRUE(Sha1Final(context, digest));
  EXPECT_EQ(HexLower(digest), "da39a3ee5e6b4b0d3255bfef95601890afd80709");

  // A move takes the computation along and leaves the source uninitialised.
  Sha1Init(context);
  Sha1Update(context, "a", 1);
  Sha1Context moved(std::move(context));
  Sha1Update(context, "x", 1);
  EXPECT_FALSE(Sha1Final(context, digest));
  Sha1Update(moved, "bc", 2);
  ASSERT_TRUE(Sha1Final(moved, digest));
  EXPECT_EQ(HexLower(digest), "a9993e364706816aba3e25717850c26c9cd0d89d");
  Sha1Init(context);
  Sha1Update(context, "abc", 3);
  ASSERT_TRUE(Sha1Final(context, digest)) << "a moved-from context can start again";
  EXPECT_EQ(HexLower(digest), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

TEST(Md5Test, PublishedVectorsInAnySplit) {
  const struct {
    const char* message;
    const char* digest;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& c : cases) {
    for (const std::size_t chunk : kChunkSizes) {
      EXPECT_EQ(Md5Hex(c.message, chunk), c.digest)
          << '"' << c.message << "\", chunks of " << chunk;
    }
  }
}

TEST(Md5HexTwiceFinalTest, KnownIdentifierTexts) {
  const struct {
    const char* text;
    const char* digits;
  } cases[] = {
      {"abc", "ab32b7d610b8276088dc6cdcfe9adbf3"},
      // The identifier of a machine that yields no hardware text at all.
      {"Mid2Failed", "30908dae359c9665d70190674e7dc5a0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Md5HexTwiceFinal(c.text), c.digits) << c.text;
    char out[33];
    Md5HexTwiceFinal(c.text, out, sizeof out);
    EXPECT_STREQ(out, c.digits) << c.text;
  }
}

TEST(Md5HexTwiceFinalTest, TextIsCutAt259BytesAndAtItsFirstNul) {
  const std::string longText = Pattern(300);
  const std::string kept = longText.substr(0, 259);
  EXPECT_EQ(Md5HexTwiceFinal(longText), Md5HexTwiceFinal(kept));
  EXPECT_NE(Md5HexTwiceFinal(kept), Md5HexTwiceFinal(longText.substr(0, 258)));
  char fromLong[33];
  char fromKept[33];
  Md5HexTwiceFinal(longText.c_str(), fromLong, sizeof fromLong);
  Md5HexTwiceFinal(kept.c_str(), fromKept, sizeof fromKept);
  EXPECT_STREQ(fromLong, fromKept);
  EXPECT_EQ(fromKept, Md5HexTwiceFinal(kept));

  // The C form reads no more than the 259 bytes it keeps.
  const std::vector<char> unterminated(259, 'x');
  char out[33];
  Md5HexTwiceFinal(unterminated.data(), out, sizeof out);
  EXPECT_EQ(out, Md5HexTwiceFinal(std::string(259, 'x')));

  EXPECT_EQ(Md5HexTwiceFinal(std::string_view("abc\0def", 7)), Md5HexTwiceFinal("abc"));
  Md5HexTwiceFinal(nullptr, out, sizeof out);
  EXPECT_EQ(out, Md5HexTwiceFinal(""));
}

TEST(Md5HexTwiceFinalTest, OutputIsCutToTheBufferAndTerminated) {
  const std::string digits = "ab32b7d610b8276088dc6cdcfe9adbf3";
  for (const std::size_t size : {1, 2, 10, 32, 33, 40}) {
    std::vector<char> out(size + 4, '#');
    Md5HexTwiceFinal("abc", out.data(), size);
    const std::size_t copied = std::min(size - 1, digits.size());
    EXPECT_EQ(std::string(out.data()), digits.substr(0, copied)) << "size " << size;
    for (std::size_t i = copied + 1; i < out.size(); ++i) {
      EXPECT_EQ(out[i], '#') << "size " << size << ", byte " << i;
    }
  }
  char untouched = '#';
  Md5HexTwiceFinal("abc", &untouched, 0);
  EXPECT_EQ(untouched, '#');
  Md5HexTwiceFinal("abc", nullptr, 33);  // must not crash
}

TEST(HexLowerTest, TwoLowerCaseDigitsPerByte) {
  const std::uint8_t bytes[] = {0x00, 0x0f, 0x10, 0xa0, 0xab, 0xff};
  EXPECT_EQ(HexLower(bytes), "000f10a0abff");
  EXPECT_EQ(HexLower({}), "");
}

}  // namespace
