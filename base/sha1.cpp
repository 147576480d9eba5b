// SHA-1 as FIPS 180-1 gives it, written here so that both targets compute it with the same code
// and no crypto library is needed above the platform seam.

#include <algorithm>
#include <utility>

#include "base/hash.h"

namespace {

constexpr std::uint32_t kInitialState[5] = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u,
                                            0xC3D2E1F0u};

std::uint32_t RotateLeft(std::uint32_t value, int bits) {
  return (value << bits) | (value >> (32 - bits));
}

// Stores through a volatile pointer, so that the compiler keeps the wipe of the block buffer.
void SecureZero(void* data, std::size_t size) {
  auto* bytes = static_cast<volatile unsigned char*>(data);
  for (std::size_t i = 0; i < size; ++i) {
    bytes[i] = 0;
  }
}

}  // namespace

void Sha1Context::Compress(const std::uint8_t* block) {
  std::uint32_t w[80];
  for (int i = 0; i < 16; ++i) {
    w[i] = (std::uint32_t{block[4 * i]} << 24) | (std::uint32_t{block[4 * i + 1]} << 16) |
           (std::uint32_t{block[4 * i + 2]} << 8) | std::uint32_t{block[4 * i + 3]};
  }
  for (int i = 16; i < 80; ++i) {
    w[i] = RotateLeft(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
  }
  std::uint32_t a = state_[0];
  std::uint32_t b = state_[1];
  std::uint32_t c = state_[2];
  std::uint32_t d = state_[3];
  std::uint32_t e = state_[4];
  for (int i = 0; i < 80; ++i) {
    std::uint32_t f = 0;
    std::uint32_t k = 0;
    if (i < 20) {
      f = (b & c) | (~b & d);
      k = 0x5A827999u;
    } else if (i < 40) {
      f = b ^ c ^ d;
      k = 0x6ED9EBA1u;
    } else if (i < 60) {
      f = (b & c) | (b & d) | (c & d);
      k = 0x8F1BBCDCu;
    } else {
      f = b ^ c ^ d;
      k = 0xCA62C1D6u;
    }
    const std::uint32_t next = RotateLeft(a, 5) + f + e + k + w[i];
    e = d;
    d = c;
    c = RotateLeft(b, 30);
    b = a;
    a = next;
  }
  state_[0] += a;
  state_[1] += b;
  state_[2] += c;
  state_[3] += d;
  state_[4] += e;
  SecureZero(w, sizeof w);
}

Sha1Context& Sha1Context::operator=(Sha1Context&& other) noexcept {
  if (this != &other) {
    std::copy(std::begin(other.state_), std::end(other.state_), state_);
    std::copy(std::begin(other.buffer_), std::end(other.buffer_), buffer_);
    length_ = other.length_;
    buffered_ = other.buffered_;
    ready_ = std::exchange(other.ready_, false);
    SecureZero(other.buffer_, sizeof other.buffer_);
  }
  return *this;
}

void Sha1Init(Sha1Context& context) {
  std::copy(std::begin(kInitialState), std::end(kInitialState), context.state_);
  context.length_ = 0;
  context.buffered_ = 0;
  context.ready_ = true;
}

void Sha1Update(Sha1Context& context, const void* bytes, std::size_t length) {
  if (!context.ready_ || length == 0) {
    return;
  }
  const auto* data = static_cast<const std::uint8_t*>(bytes);
  context.length_ += std::uint64_t{length} * 8;
  while (length > 0) {
    const std::size_t take = std::min(length, sizeof context.buffer_ - context.buffered_);
    std::copy_n(data, take, context.buffer_ + context.buffered_);
    context.buffered_ += take;
    data += take;
    length -= take;
    if (context.buffered_ == sizeof context.buffer_) {
      context.Compress(context.buffer_);
      context.buffered_ = 0;
    }
  }
}

bool Sha1Final(Sha1Context& context, std::span<std::uint8_t, 20> out) {
  std::fill(out.begin(), out.end(), std::uint8_t{0});
  if (!context.ready_) {
    return false;
  }
  context.ready_ = false;
  const std::uint64_t length = context.length_;
  context.buffer_[context.buffered_++] = 0x80;
  if (context.buffered_ > 56) {
    std::fill(context.buffer_ + context.buffered_, context.buffer_ + 64, std::uint8_t{0});
    context.Compress(context.buffer_);
    context.buffered_ = 0;
  }
  std::fill(context.buffer_ + context.buffered_, context.buffer_ + 56, std::uint8_t{0});
  for (int i = 0; i < 8; ++i) {
    context.buffer_[56 + i] = static_cast<std::uint8_t>(length >> (56 - 8 * i));
  }
  context.Compress(context.buffer_);
  for (int i = 0; i < 5; ++i) {
    for (int j = 0; j < 4; ++j) {
      out[4 * i + j] = static_cast<std::uint8_t>(context.state_[i] >> (24 - 8 * j));
    }
  }
  // No message bytes or chaining state stay behind in the context.
  SecureZero(context.buffer_, sizeof context.buffer_);
  SecureZero(context.state_, sizeof context.state_);
  context.buffered_ = 0;
  context.length_ = 0;
  return true;
}
