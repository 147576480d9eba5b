// Conversions between the service's wide strings and the byte encodings it meets at its
// borders: UTF-8 (configuration texts, file names on disk), UTF-16LE (the wire and the
// registry store) and code page 936 (the log file).

#ifndef VVR_PLATFORM_TEXT_H_
#define VVR_PLATFORM_TEXT_H_

#include <string>
#include <string_view>

namespace vvr::platform {

// Invalid input never fails: an ill-formed sequence or a lone surrogate becomes U+FFFD, so a
// hostile byte string converts to something printable instead of being dropped.
std::string WideToUtf8(std::wstring_view text);
std::wstring Utf8ToWide(std::string_view bytes);

// Whether a text holds only Unicode scalar values: bytes that are well-formed UTF-8 (no
// overlong forms, no encoded surrogates, nothing past U+10FFFF), or a wide string without a lone
// surrogate or a value past U+10FFFF. Texts from outside are checked with these before they are
// stored, since the conversions above would silently change them.
bool IsValidUtf8(std::string_view bytes);
bool IsValidWide(std::wstring_view text);

// File-system paths are bytes: most are UTF-8, but nothing makes them so, and a path changed
// by its conversion names another file. These convert losslessly: a byte that is not part of
// valid UTF-8 becomes the lone surrogate U+DC80..U+DCFF (for 0x80..0xFF) and turns back into
// that byte, so that WideToPath(PathToWide(bytes)) == bytes for any bytes. Other lone
// surrogates, which no path decodes to, become U+FFFD. For paths only; texts use the functions
// above, whose output is always valid.
std::wstring PathToWide(std::string_view bytes);
std::string WideToPath(std::wstring_view path);

// UTF-16LE code units as raw bytes. A trailing odd byte is ignored on decoding.
std::string WideToUtf16Le(std::wstring_view text);
std::wstring Utf16LeToWide(std::string_view bytes);

// The process's "ANSI code page" is UTF-8 on this platform.
inline std::string WideToAnsi(std::wstring_view text) {
  return WideToUtf8(text);
}
inline std::wstring AnsiToWide(std::string_view bytes) {
  return Utf8ToWide(bytes);
}

// Code page 936 (GBK). A character the code page cannot hold is written as '?'.
std::string WideToCp936(std::wstring_view text);

// The value of one hexadecimal digit (either case), or -1 for any other character.
int HexDigitValue(char c);

// ASCII-only case folding, as the registry and profile functions compare names.
std::wstring AsciiLower(std::wstring_view text);
bool EqualsIgnoreCase(std::wstring_view a, std::wstring_view b);

}  // namespace vvr::platform

#endif  // VVR_PLATFORM_TEXT_H_
