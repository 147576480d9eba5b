// SHA-1 and MD5 digests and the lower-case hexadecimal text of a digest, as the machine
// identifiers use them. Both are written here: the same code on every target, and MD5 because the
// identifier `mid` finalises one context twice, which no library digest allows.

#ifndef VVR_BASE_HASH_H_
#define VVR_BASE_HASH_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

using Sha1Digest = std::array<std::uint8_t, 20>;
using Md5Digest = std::array<std::uint8_t, 16>;

class Sha1Context;

// Starts a new message, discarding whatever the context held.
void Sha1Init(Sha1Context& context);
void Sha1Update(Sha1Context& context, const void* bytes, std::size_t length);
// Writes the 20-byte digest (each chaining word big-endian) and wipes the context's buffered
// data. Returns false, with `out` zeroed, when the context was not initialised; the context then
// needs Sha1Init again either way.
[[nodiscard]] bool Sha1Final(Sha1Context& context, std::span<std::uint8_t, 20> out);

// A SHA-1 computation in progress. A new context, or one that has been finalised, must go
// through Sha1Init before it takes data again.
class Sha1Context {
 public:
  Sha1Context() = default;
  ~Sha1Context() = default;
  Sha1Context(const Sha1Context&) = delete;
  Sha1Context& operator=(const Sha1Context&) = delete;
  // A moved-from context is left uninitialised, never "ready" without the computation behind it.
  Sha1Context(Sha1Context&& other) noexcept { *this = std::move(other); }
  Sha1Context& operator=(Sha1Context&& other) noexcept;

 private:
  friend void Sha1Init(Sha1Context& context);
  friend void Sha1Update(Sha1Context& context, const void* bytes, std::size_t length);
  friend bool Sha1Final(Sha1Context& context, std::span<std::uint8_t, 20> out);

  void Compress(const std::uint8_t* block);

  std::uint32_t state_[5] = {};   // chaining words
  std::uint64_t length_ = 0;      // message length in bits
  std::uint8_t buffer_[64] = {};  // the block being filled
  std::size_t buffered_ = 0;
  // False before Init and after Final: Update then does nothing and Final reports failure, so a
  // half-computed digest is never taken for a whole one.
  bool ready_ = false;
};

class Md5Context;

void Md5Init(Md5Context& context);
void Md5Update(Md5Context& context, const void* bytes, std::size_t length);
// Pads to 56 modulo 64 through Md5Update, then compresses the buffer's first 56 bytes with the
// bit count saved before the padding; the count does not grow by those 8 bytes. The result is
// the ordinary MD5 for one call; the context is not cleared.
void Md5Final(Md5Context& context);

// An MD5 computation. Md5Final leaves the context as it stands instead of clearing it, so a
// second Md5Final continues from the first; see Md5HexTwiceFinal.
class Md5Context {
 public:
  Md5Context() = default;

  // The digest written by the latest Md5Final (zeros before the first).
  const Md5Digest& digest() const { return digest_; }

 private:
  friend void Md5Init(Md5Context& context);
  friend void Md5Update(Md5Context& context, const void* bytes, std::size_t length);
  friend void Md5Final(Md5Context& context);

  std::uint32_t bitCount_[2] = {};  // message length in bits, low half first
  std::uint32_t state_[4] = {};     // chaining words A, B, C, D
  std::uint8_t buffer_[64] = {};    // position derived from the bit count
  Md5Digest digest_ = {};
};

// The digest text of the machine identifier: MD5 over the text's first bytes (up to its first
// NUL, at most 259), finalised twice on one context, as 32 lower-case hexadecimal digits.
// Writes at most outSize - 1 digits and always a terminating NUL; does nothing when `out` is
// null or outSize is 0. A null `text` counts as the empty text.
void Md5HexTwiceFinal(const char* text, char* out, std::size_t outSize);
// The same digits as a string, with the same limits on the text.
std::string Md5HexTwiceFinal(std::string_view text);

// Two lower-case hexadecimal digits per byte, no separators.
std::string HexLower(std::span<const std::uint8_t> bytes);

#endif  // VVR_BASE_HASH_H_
