// Code page 936 through WideCharToMultiByte, one character at a time so that a character the
// code page lacks becomes exactly one '?'.

#include "platform/win32/windows_headers.h"

#include "platform/text.h"

namespace vvr::platform {

std::string WideToCp936(std::wstring_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const wchar_t c = text[i];
    if (static_cast<uint32_t>(c) < 0x80) {
      out.push_back(static_cast<char>(c));
      continue;
    }
    int units = 1;
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      units = 2;
    }
    char bytes[8];
    BOOL lossy = FALSE;
    const int written = WideCharToMultiByte(936, WC_NO_BEST_FIT_CHARS, &text[i], units, bytes,
                                            sizeof bytes, nullptr, &lossy);
    if (written <= 0 || lossy) {
      out.push_back('?');
    } else {
      out.append(bytes, static_cast<size_t>(written));
    }
    i += static_cast<size_t>(units - 1);
  }
  return out;
}

}  // namespace vvr::platform
