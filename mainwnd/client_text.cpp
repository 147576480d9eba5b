#include "mainwnd/client_text.h"

#include <cstdint>

#include "platform/text.h"

namespace vvr {

namespace {

std::wstring DecodeUnits(const char* bytes, size_t units) {
  auto unit = [&](size_t i) {
    return static_cast<char32_t>(static_cast<uint8_t>(bytes[2 * i]) |
                                 (static_cast<uint8_t>(bytes[2 * i + 1]) << 8));
  };
  std::wstring out;
  out.reserve(units);
  for (size_t i = 0; i < units; ++i) {
    char32_t c = unit(i);
    // A 16-bit wide string holds UTF-16 itself: a pair stays its two units there, and only a
    // 32-bit one takes the code point they make.
    if (sizeof(wchar_t) >= 4 && c >= 0xD800 && c <= 0xDBFF && i + 1 < units) {
      char32_t low = unit(i + 1);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        out.push_back(static_cast<wchar_t>(0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00)));
        ++i;
        continue;
      }
    }
    out.push_back(static_cast<wchar_t>(c));
  }
  return out;
}

}  // namespace

std::vector<std::wstring> ReadClientTexts(const IPC::Message& message, size_t count) {
  std::vector<std::wstring> texts;
  PickleIterator iter(message);
  for (size_t i = 0; i < count; ++i) {
    int32_t units = 0;
    const char* bytes = nullptr;
    // The layout of a wide string: its count of code units, then two bytes for each.
    if (!iter.ReadInt(&units) || units < 0 || units > (1 << 29) ||
        !iter.ReadBytes(&bytes, units * 2)) {
      break;
    }
    texts.push_back(DecodeUnits(bytes, static_cast<size_t>(units)));
  }
  return texts;
}

size_t Utf16Units(std::wstring_view text) {
  size_t units = 0;
  for (wchar_t c : text) {
    // A code point past the basic plane takes two UTF-16 units; a 16-bit wide string holds
    // none, its pairs are two units already.
    units += (static_cast<uint32_t>(c) >> 16) != 0 ? 2 : 1;
  }
  return units;
}

bool IsKeepableClientText(std::wstring_view text, size_t maxUnits) {
  return text.find(L'\0') == std::wstring_view::npos && platform::IsValidWide(text) &&
         Utf16Units(text) <= maxUnits;
}

}  // namespace vvr
