// Feeding the project's hashes a message in pieces, for the hash tests of every target: the
// digests must not depend on how a message is split into Update calls.

#ifndef VVR_TESTS_BASE_HASH_FEED_H_
#define VVR_TESTS_BASE_HASH_FEED_H_

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/hash.h"

namespace vvr::testing {

// Splits of a message into Update calls: whole (0), byte by byte, and sizes that straddle the
// 64-byte block in different ways.
inline const std::vector<std::size_t> kChunkSizes = {0, 1, 7, 63, 64, 65};

template <typename Feed>
void FeedInChunks(std::string_view message, std::size_t chunk, Feed feed) {
  if (chunk == 0) {
    feed(message.data(), message.size());
    return;
  }
  for (std::size_t offset = 0; offset < message.size(); offset += chunk) {
    feed(message.data() + offset, std::min(chunk, message.size() - offset));
  }
}

inline std::string Sha1Hex(std::string_view message, std::size_t chunk) {
  Sha1Context context;
  Sha1Init(context);
  FeedInChunks(message, chunk,
               [&](const char* bytes, std::size_t length) { Sha1Update(context, bytes, length); });
  Sha1Digest digest;
  if (!Sha1Final(context, digest)) {
    return "failed";
  }
  return HexLower(digest);
}

inline std::string Md5Hex(std::string_view message, std::size_t chunk) {
  Md5Context context;
  Md5Init(context);
  FeedInChunks(message, chunk,
               [&](const char* bytes, std::size_t length) { Md5Update(context, bytes, length); });
  Md5Final(context);
  return HexLower(context.digest());
}

// Bytes with no NUL among them, so that no length limit of a text function cuts them short.
inline std::string Pattern(std::size_t length) {
  std::string text(length, '\0');
  for (std::size_t i = 0; i < length; ++i) {
    text[i] = static_cast<char>('!' + (i * 7) % 90);
  }
  return text;
}

}  // namespace vvr::testing

#endif  // VVR_TESTS_BASE_HASH_FEED_H_
