// Base64 over the crypto library's block coder; the validation of decoded texts is ours, since
// the library's block decoder skips whitespace and accepts "=" in places this format refuses.

#include "base/base64.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstddef>
#include <utility>

namespace {

// The library counts in int: work through long inputs in slices it can hold. Each slice is a
// whole number of groups, so slices join without padding in between.
constexpr std::size_t kEncodeSliceBytes = 3 * (1 << 18);
constexpr std::size_t kDecodeSliceChars = 4 * (1 << 18);

bool IsAlphabet(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

const unsigned char* Bytes(const char* text) {
  return reinterpret_cast<const unsigned char*>(text);
}
unsigned char* Bytes(char* text) {
  return reinterpret_cast<unsigned char*>(text);
}

}  // namespace

std::string Base64Encode(std::string_view bytes) {
  std::string text((bytes.size() + 2) / 3 * 4, '\0');
  std::size_t written = 0;
  for (std::size_t offset = 0; offset < bytes.size(); offset += kEncodeSliceBytes) {
    const std::size_t slice = std::min(kEncodeSliceBytes, bytes.size() - offset);
    // The library also writes a terminating NUL: the last slice's lands on the string's own.
    written += static_cast<std::size_t>(EVP_EncodeBlock(
        Bytes(text.data() + written), Bytes(bytes.data() + offset), static_cast<int>(slice)));
  }
  text.resize(written);
  return text;
}

bool Base64Decode(std::string_view text, std::string& out) {
  out.clear();
  if (text.size() < 4 || text.size() % 4 != 0) {
    return false;
  }
  std::size_t padding = 0;
  if (text.back() == '=') {
    padding = text[text.size() - 2] == '=' ? 2 : 1;
  }
  if (!std::all_of(text.begin(), text.end() - static_cast<std::ptrdiff_t>(padding), IsAlphabet)) {
    return false;
  }

  std::string bytes(text.size() / 4 * 3, '\0');
  std::size_t written = 0;
  for (std::size_t offset = 0; offset < text.size(); offset += kDecodeSliceChars) {
    const std::size_t slice = std::min(kDecodeSliceChars, text.size() - offset);
    // With the text validated the library decodes every group, "=" as zero bits, and returns
    // three bytes per group.
    const int decoded = EVP_DecodeBlock(Bytes(bytes.data() + written), Bytes(text.data() + offset),
                                        static_cast<int>(slice));
    if (decoded < 0 || static_cast<std::size_t>(decoded) != slice / 4 * 3) {
      return false;
    }
    written += static_cast<std::size_t>(decoded);
  }
  bytes.resize(written - padding);
  out = std::move(bytes);
  return true;
}
