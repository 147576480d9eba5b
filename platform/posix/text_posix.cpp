/*
 * Turns wide text into CP936 bytes one character at a time, so that a character the code page
 * lacks costs one '?' and not the rest of the text.
 */
#include <iconv.h>

#include <cerrno>
#include <cstring>

#include "platform/text.h"

namespace vvr::platform {

namespace {

class ScopedIconv {
 public:
  ScopedIconv(const char* to, const char* from) : cd_(iconv_open(to, from)) {}
  ~ScopedIconv() {
    if (valid()) {
      iconv_close(cd_);
    }
  }
  ScopedIconv(const ScopedIconv&) = delete;
  ScopedIconv& operator=(const ScopedIconv&) = delete;

  bool valid() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
  iconv_t get() const { return cd_; }

 private:
  iconv_t cd_;
};

// Converts one character's UTF-8 bytes; false when the code page has no such character.
bool ConvertOne(iconv_t cd, std::string_view utf8, std::string* out) {
  // Holds the UTF-8 of a single wchar_t; the copy below checks no length.
  char input[8];
  char output[16];
  memcpy(input, utf8.data(), utf8.size());
  char* in = input;
  char* outPtr = output;
  size_t inLeft = utf8.size();
  size_t outLeft = sizeof(output);
  // Back to the initial state, so that an earlier failed conversion leaves nothing behind for this
  // character.
  iconv(cd, nullptr, nullptr, nullptr, nullptr);
  if (iconv(cd, &in, &inLeft, &outPtr, &outLeft) == static_cast<size_t>(-1)) {
    return false;
  }
  out->append(output, static_cast<size_t>(outPtr - output));
  return true;
}

}  // namespace

std::string WideToCp936(std::wstring_view text) {
  std::string out;
  ScopedIconv cd("CP936", "UTF-8");
  for (wchar_t c : text) {
    // ASCII bypasses iconv and so comes through even when iconv_open failed; other characters
    // become '?' then.
    if (static_cast<uint32_t>(c) < 0x80) {
      out.push_back(static_cast<char>(c));
      continue;
    }
    std::string utf8 = WideToUtf8(std::wstring_view(&c, 1));
    if (!cd.valid() || !ConvertOne(cd.get(), utf8, &out)) {
      out.push_back('?');
    }
  }
  return out;
}

}  // namespace vvr::platform
