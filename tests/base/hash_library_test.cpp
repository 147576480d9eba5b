// The digests against the crypto library: plain MD5 and SHA-1 at every length around the block
// boundaries, and the identifier's double finalisation against a block sequence built from its
// definition and compressed by the library's block-level MD5 functions (deprecated, hence the
// define), which add no finalisation of their own. Linux only, where the library is at hand.

#include "base/hash.h"

#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/evp.h>
#include <openssl/md5.h>

#include <cstdint>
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

std::string LibraryDigest(const EVP_MD* type, std::string_view message) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(message.data(), message.size(), digest, &size, type, nullptr) != 1) {
    return "library failed";
  }
  return HexLower({digest, size});
}

// Every length around the padding boundaries (55, 56, 63, 64 modulo 64), in every split.
TEST(Sha1Test, MatchesLibraryAtEveryLength) {
  for (std::size_t length = 0; length <= 200; ++length) {
    const std::string message = Pattern(length);
    const std::string expected = LibraryDigest(EVP_sha1(), message);
    for (const std::size_t chunk : kChunkSizes) {
      EXPECT_EQ(Sha1Hex(message, chunk), expected)
          << "length " << length << ", chunks of " << chunk;
    }
  }
}

// Every length around the padding boundaries (55, 56, 63, 64 modulo 64), against the library.
TEST(Md5Test, SingleFinalisationMatchesLibraryAtEveryLength) {
  for (std::size_t length = 0; length <= 200; ++length) {
    const std::string message = Pattern(length);
    const std::string expected = LibraryDigest(EVP_md5(), message);
    for (const std::size_t chunk : kChunkSizes) {
      EXPECT_EQ(Md5Hex(message, chunk), expected) << "length " << length << ", chunks of " << chunk;
    }
  }
}

// The blocks a second finalisation adds, built from its definition alone: after the ordinary
// padded message, the last block's first 56 bytes with 0x80 and seven zero bytes, then 56 zero
// bytes with the bit count of the message and the first padding (the padded message without
// its 8-byte length field).
std::string DoubleFinalisationBlocks(std::string_view text) {
  const auto appendLe64 = [](std::string& to, std::uint64_t value) {
    for (int i = 0; i < 8; ++i) {
      to.push_back(static_cast<char>(value >> (8 * i)));
    }
  };
  std::string blocks(text);
  blocks.push_back('\x80');
  while (blocks.size() % 64 != 56) {
    blocks.push_back('\0');
  }
  const std::size_t paddedWithoutLength = blocks.size();
  appendLe64(blocks, text.size() * 8);

  std::string second = blocks.substr(blocks.size() - 64, 56);
  second.push_back('\x80');
  second.append(7, '\0');
  std::string third(56, '\0');
  appendLe64(third, paddedWithoutLength * 8);
  return blocks + second + third;
}

// MD5's chaining words after compressing whole blocks, with no padding of the library's own.
std::string CompressedByLibrary(const std::string& blocks) {
  MD5_CTX context;
  MD5_Init(&context);
  MD5_Update(&context, blocks.data(), blocks.size());
  std::uint8_t digest[16];
  const MD5_LONG words[4] = {context.A, context.B, context.C, context.D};
  for (int i = 0; i < 16; ++i) {
    digest[i] = static_cast<std::uint8_t>(words[i / 4] >> (8 * (i % 4)));
  }
  return HexLower(digest);
}

TEST(Md5HexTwiceFinalTest, BlockStructureAtPaddingBoundaries) {
  for (const std::size_t length : {0, 1, 54, 55, 56, 57, 63, 64, 65, 119, 120, 128, 200, 259}) {
    const std::string text = Pattern(length);
    EXPECT_EQ(Md5HexTwiceFinal(text), CompressedByLibrary(DoubleFinalisationBlocks(text)))
        << "length " << length;
  }
}

TEST(Md5HexTwiceFinalTest, ReferenceConstructionGivesTheKnownTexts) {
  EXPECT_EQ(CompressedByLibrary(DoubleFinalisationBlocks("abc")),
            "ab32b7d610b8276088dc6cdcfe9adbf3");
  EXPECT_EQ(CompressedByLibrary(DoubleFinalisationBlocks("Mid2Failed")),
            "30908dae359c9665d70190674e7dc5a0");
}

}  // namespace
