// Base64 with the standard alphabet and "=" padding, as the cipher wrappers and the registry
// texts use it: no line breaks on output, and a strict decoder for texts from outside.

#ifndef VVR_BASE_BASE64_H_
#define VVR_BASE_BASE64_H_

#include <string>
#include <string_view>

// Four characters per started group of three bytes, the last group padded with "=".
std::string Base64Encode(std::string_view bytes);

// Decodes `text` into `out`. Fails, with `out` emptied, unless the length is a multiple of 4
// and at least 4, every character is of the alphabet except one or two "=" at the very end.
// Whitespace and line breaks are not skipped; the unused bits of a padded group are not checked.
[[nodiscard]] bool Base64Decode(std::string_view text, std::string& out);

#endif  // VVR_BASE_BASE64_H_
