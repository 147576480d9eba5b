// MD5 written in place: the machine identifier `mid` runs the finalisation twice on one
// context, and the second run depends on exactly what the first left in the buffer and in the
// bit count, which a library digest neither exposes nor allows.

#include <algorithm>
#include <bit>
#include <cstring>

#include "base/hash.h"

namespace {

// floor(2^32 * |sin(i + 1)|) for the 64 steps.
constexpr std::uint32_t kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

// Rotation amounts, four per round.
constexpr int kShift[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

constexpr std::size_t kBlockBytes = 64;
constexpr std::size_t kLengthOffset = 56;  // where the bit count sits in the last block
// The identifier's text buffer holds 260 bytes including the terminating NUL.
constexpr std::size_t kMaxTextBytes = 259;

constexpr std::uint8_t kPadding[kBlockBytes] = {0x80};

std::uint32_t LoadLe32(const std::uint8_t* bytes) {
  return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
         static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

void StoreLe32(std::uint32_t value, std::uint8_t* bytes) {
  for (int i = 0; i < 4; ++i) {
    bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
  }
}

void Compress(std::uint32_t (&state)[4], const std::uint8_t* block) {
  std::uint32_t words[16];
  for (int i = 0; i < 16; ++i) {
    words[i] = LoadLe32(block + 4 * i);
  }
  std::uint32_t a = state[0];
  std::uint32_t b = state[1];
  std::uint32_t c = state[2];
  std::uint32_t d = state[3];
  for (int step = 0; step < 64; ++step) {
    const int round = step / 16;
    std::uint32_t mixed = 0;
    int word = 0;
    switch (round) {
      case 0:
        mixed = (b & c) | (~b & d);
        word = step;
        break;
      case 1:
        mixed = (d & b) | (~d & c);
        word = (5 * step + 1) % 16;
        break;
      case 2:
        mixed = b ^ c ^ d;
        word = (3 * step + 5) % 16;
        break;
      default:
        mixed = c ^ (b | ~d);
        word = (7 * step) % 16;
        break;
    }
    const std::uint32_t rotated =
        std::rotl(a + mixed + kSine[step] + words[word], kShift[round][step % 4]);
    a = d;
    d = c;
    c = b;
    b += rotated;
  }
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
}

}  // namespace

void Md5Init(Md5Context& context) {
  context.bitCount_[0] = 0;
  context.bitCount_[1] = 0;
  context.state_[0] = 0x67452301;
  context.state_[1] = 0xefcdab89;
  context.state_[2] = 0x98badcfe;
  context.state_[3] = 0x10325476;
}

void Md5Update(Md5Context& context, const void* bytes, std::size_t length) {
  if (length == 0) {
    return;  // `bytes` may then be null, which the copies below must not see
  }
  const auto* input = static_cast<const std::uint8_t*>(bytes);
  std::size_t position = (context.bitCount_[0] >> 3) & (kBlockBytes - 1);

  // The bit count is kept modulo 2^64, as the length field of the last block is.
  const std::uint64_t bits =
      ((static_cast<std::uint64_t>(context.bitCount_[1]) << 32) | context.bitCount_[0]) +
      (static_cast<std::uint64_t>(length) << 3);
  context.bitCount_[0] = static_cast<std::uint32_t>(bits);
  context.bitCount_[1] = static_cast<std::uint32_t>(bits >> 32);

  if (position != 0) {
    const std::size_t room = kBlockBytes - position;
    if (length < room) {
      std::memcpy(context.buffer_ + position, input, length);
      return;
    }
    std::memcpy(context.buffer_ + position, input, room);
    Compress(context.state_, context.buffer_);
    input += room;
    length -= room;
  }
  for (; length >= kBlockBytes; input += kBlockBytes, length -= kBlockBytes) {
    Compress(context.state_, input);
  }
  if (length != 0) {
    std::memcpy(context.buffer_, input, length);
  }
}

void Md5Final(Md5Context& context) {
  std::uint8_t savedBits[8];
  StoreLe32(context.bitCount_[0], savedBits);
  StoreLe32(context.bitCount_[1], savedBits + 4);

  const std::size_t position = (context.bitCount_[0] >> 3) & (kBlockBytes - 1);
  const std::size_t padding =
      position < kLengthOffset ? kLengthOffset - position : kBlockBytes + kLengthOffset - position;
  Md5Update(context, kPadding, padding);

  // The bit count goes into a block of its own making, not through Md5Update: the context's
  // count does not grow by these 8 bytes and its buffer position stays at 56. A second
  // finalisation depends on exactly that.
  std::uint8_t last[kBlockBytes];
  std::memcpy(last, context.buffer_, kLengthOffset);
  std::memcpy(last + kLengthOffset, savedBits, sizeof savedBits);
  Compress(context.state_, last);

  for (int i = 0; i < 4; ++i) {
    StoreLe32(context.state_[i], context.digest_.data() + 4 * i);
  }
}

std::string Md5HexTwiceFinal(std::string_view text) {
  const std::size_t kept = std::min({text.find('\0'), text.size(), kMaxTextBytes});
  Md5Context context;
  Md5Init(context);
  Md5Update(context, text.data(), kept);
  Md5Final(context);
  Md5Final(context);
  return HexLower(context.digest());
}

void Md5HexTwiceFinal(const char* text, char* out, std::size_t outSize) {
  if (out == nullptr || outSize == 0) {
    return;
  }
  // Reads no further than the bytes it keeps, so a text without a NUL in its first 259 bytes
  // is not read past them.
  std::size_t length = 0;
  while (text != nullptr && length < kMaxTextBytes && text[length] != '\0') {
    ++length;
  }
  const std::string digits = Md5HexTwiceFinal(std::string_view(text ? text : "", length));
  const std::size_t copied = std::min(digits.size(), outSize - 1);
  std::memcpy(out, digits.data(), copied);
  out[copied] = '\0';
}
