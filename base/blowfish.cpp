// Blowfish ECB through the crypto library's block functions.
//
// Why not the library's cipher interface: Blowfish there lives in the "legacy" provider, which
// a system may not ship or may refuse to load, and its key length defaults to 16 bytes, where
// the keys used here are 32 and 36 bytes long. The block functions carry the standard key
// schedule for any key of 1 to 72 bytes and need no provider; they are marked deprecated, and
// this file alone asks the headers not to say so, since warnings fail the build.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "base/blowfish.h"

#include <openssl/blowfish.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <cstddef>
#include <utility>

#include "base/base64.h"
#include "platform/text.h"

namespace {

constexpr std::size_t kBlockBytes = BF_BLOCK;
// The key schedule takes key bytes cyclically into the 18 P-array words; later bytes are unused.
constexpr std::size_t kMaxKeyBytes = (BF_ROUNDS + 2) * 4;

// The expanded key, wiped when it goes out of scope so that no key material outlives a call.
class BlowfishSchedule {
 public:
  // `key` must not be empty.
  explicit BlowfishSchedule(std::string_view key) {
    BF_set_key(&schedule_, static_cast<int>(std::min(key.size(), kMaxKeyBytes)),
               reinterpret_cast<const unsigned char*>(key.data()));
  }
  ~BlowfishSchedule() { OPENSSL_cleanse(&schedule_, sizeof schedule_); }
  BlowfishSchedule(const BlowfishSchedule&) = delete;
  BlowfishSchedule& operator=(const BlowfishSchedule&) = delete;
  BlowfishSchedule(BlowfishSchedule&&) = delete;
  BlowfishSchedule& operator=(BlowfishSchedule&&) = delete;

  // Transforms `bytes` in place; its size is a multiple of the block size.
  void Run(std::string& bytes, int direction) const {
    auto* data = reinterpret_cast<unsigned char*>(bytes.data());
    for (std::size_t offset = 0; offset < bytes.size(); offset += kBlockBytes) {
      BF_ecb_encrypt(data + offset, data + offset, &schedule_, direction);
    }
  }

 private:
  BF_KEY schedule_;
};

std::size_t RoundUpToBlock(std::size_t size) {
  return (size + kBlockBytes - 1) / kBlockBytes * kBlockBytes;
}

void Wipe(std::string& bytes) {
  OPENSSL_cleanse(bytes.data(), bytes.size());
  bytes.clear();
}

}  // namespace

bool BlowfishEncryptToBase64(std::string_view plainBytes, std::string_view keyBytes,
                             std::string& out) {
  out.clear();
  if (plainBytes.empty() || keyBytes.empty()) {
    return false;
  }
  std::string buffer(RoundUpToBlock(plainBytes.size()), '\0');
  std::copy(plainBytes.begin(), plainBytes.end(), buffer.begin());
  // Encryption in place leaves no copy of the plain bytes behind.
  BlowfishSchedule(keyBytes).Run(buffer, BF_ENCRYPT);
  out = Base64Encode(buffer);
  return true;
}

bool BlowfishDecryptFromBase64(std::string_view base64Text, std::string_view keyBytes,
                               std::string& out) {
  out.clear();
  if (base64Text.empty() || keyBytes.empty()) {
    return false;
  }
  std::string buffer;
  if (!Base64Decode(base64Text, buffer)) {
    return false;
  }
  const std::size_t decoded = buffer.size();
  buffer.resize(RoundUpToBlock(decoded), '\0');
  BlowfishSchedule(keyBytes).Run(buffer, BF_DECRYPT);
  // What decrypting the completed last block produced past the decoded length is dropped, and
  // wiped first so that it does not linger in the string's storage.
  OPENSSL_cleanse(buffer.data() + decoded, buffer.size() - decoded);
  buffer.resize(decoded);
  out = std::move(buffer);
  return true;
}

std::wstring DecryptRegistryText(std::wstring_view text, std::wstring_view keyText) {
  std::string key = vvr::platform::WideToUtf8(keyText);
  std::string plain;
  const bool decrypted = BlowfishDecryptFromBase64(vvr::platform::WideToUtf8(text), key, plain);
  Wipe(key);
  if (!decrypted) {
    return {};
  }
  const std::string_view bytes(plain.data(), std::min(plain.find('\0'), plain.size()));
  std::wstring result = vvr::platform::Utf8ToWide(bytes);
  Wipe(plain);
  return result;
}
