// Blowfish in ECB mode with base64 text on the outside: the protection of the short texts the
// service keeps in the registry or sends in reports. Zero bytes complete the last block; no
// padding is removed on decryption, so a caller that wants text reads up to the first NUL.

#ifndef VVR_BASE_BLOWFISH_H_
#define VVR_BASE_BLOWFISH_H_

#include <string>
#include <string_view>

// Encrypts `plainBytes`, completed with zero bytes to a multiple of 8 (no extra block when it
// already is one), with `keyBytes` as the key (from 1 byte; bytes past the 72nd take no part in
// the key schedule), and stores the base64 text of the whole ciphertext in `out`. Fails, with
// `out` emptied, on an empty input or an empty key.
[[nodiscard]] bool BlowfishEncryptToBase64(std::string_view plainBytes, std::string_view keyBytes,
                                           std::string& out);

// Decodes `base64Text` and decrypts it block by block; a short last block is completed with
// zero bytes before decryption. `out` receives as many bytes as the text decoded to. Fails,
// with `out` emptied, on an empty text, a base64 error or an empty key.
[[nodiscard]] bool BlowfishDecryptFromBase64(std::string_view base64Text, std::string_view keyBytes,
                                             std::string& out);

// The registry form: the UTF-8 bytes of `keyText` are the key, the decrypted bytes up to their
// first NUL are UTF-8 text. Any failure gives the empty string.
std::wstring DecryptRegistryText(std::wstring_view text, std::wstring_view keyText);

#endif  // VVR_BASE_BLOWFISH_H_
