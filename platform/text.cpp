/*
 * Converts text by passing each character through a single code point, so that every encoding
 * needs only its own reader and writer. Wide input goes through a raw walker, which joins
 * surrogate pairs, and mostly through a filter above it that replaces what is not Unicode. UTF-8
 * input goes through one decoder whose callers decide what an ill-formed byte becomes: a
 * replacement, an escape for paths, or a verdict for validation. The path functions form a pair
 * and depend on that decoder refusing encoded surrogates. No state is kept between calls.
 */
#include "platform/text.h"

#include <cstdint>

namespace vvr::platform {

namespace {

constexpr char32_t kReplacement = 0xFFFD;
// Where a path's stray bytes 0x80..0xFF go: U+DC80..U+DCFF.
constexpr char32_t kEscapeBase = 0xDC00;

bool IsSurrogate(char32_t c) {
  return c >= 0xD800 && c <= 0xDFFF;
}

// Calls `emit` with each code point of a wide string, lone surrogates as they are; wchar_t is
// UTF-32 here and UTF-16 where it is 16 bits wide, so surrogate pairs are joined when they occur.
template <typename Emit>
void ForEachRawCodePoint(std::wstring_view text, Emit emit) {
  for (size_t i = 0; i < text.size(); ++i) {
    char32_t c = static_cast<char32_t>(text[i]);
    if constexpr (sizeof(wchar_t) == 2) {
      if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size()) {
        char32_t low = static_cast<char32_t>(text[i + 1]);
        if (low >= 0xDC00 && low <= 0xDFFF) {
          // For D83D DE00 this gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600. A high surrogate
          // without a low one after it falls through and is emitted alone, and the next unit is
          // examined afresh.
          emit(0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00));
          ++i;
          continue;
        }
      }
    }
    emit(c);
  }
}

// The same, with lone surrogates and values beyond Unicode replaced.
template <typename Emit>
void ForEachCodePoint(std::wstring_view text, Emit emit) {
  // The raw walk has already joined the pairs, so a surrogate that arrives here is a lone one.
  ForEachRawCodePoint(
      text, [&](char32_t c) { emit((IsSurrogate(c) || c > 0x10FFFF) ? kReplacement : c); });
}

void AppendWide(std::wstring* out, char32_t c) {
  if constexpr (sizeof(wchar_t) == 2) {
    if (c >= 0x10000) {
      c -= 0x10000;
      out->push_back(static_cast<wchar_t>(0xD800 + (c >> 10)));
      out->push_back(static_cast<wchar_t>(0xDC00 + (c & 0x3FF)));
      return;
    }
  }
  out->push_back(static_cast<wchar_t>(c));
}

// Does not check its input: callers replace surrogates and values past U+10FFFF first. U+20AC
// takes the three-byte branch and becomes E2 82 AC.
void AppendUtf8(std::string* out, char32_t c) {
  if (c < 0x80) {
    out->push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (c >> 6)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (c >> 12)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (c >> 18)));
    out->push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// Decodes one UTF-8 sequence at *pos, rejecting overlong forms, surrogates and values past
// U+10FFFF. An ill-formed sequence consumes one byte and yields `invalid` of that byte.
template <typename Invalid>
char32_t DecodeUtf8(std::string_view bytes, size_t* pos, Invalid invalid) {
  // The cast keeps bytes from 0x80 up from turning negative where char is signed. The caller must
  // ensure that *pos is inside the text, since the lead byte is read unchecked.
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(bytes[i]); };
  uint8_t lead = byte(*pos);
  size_t length = 0;
  char32_t c = 0;
  char32_t minimum = 0;
  if (lead < 0x80) {
    ++*pos;
    return lead;
  } else if ((lead & 0xE0) == 0xC0) {
    length = 2, c = lead & 0x1F, minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, c = lead & 0x0F, minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, c = lead & 0x07, minimum = 0x10000;
  } else {
    // Reached by a continuation byte without a lead (0x80..0xBF) and by 0xF8..0xFF, which start no
    // sequence.
    ++*pos;
    return invalid(lead);
  }
  // A sequence cut off by the end of the text is refused before its missing bytes are read.
  if (bytes.size() - *pos < length) {
    ++*pos;
    return invalid(lead);
  }
  for (size_t i = 1; i < length; ++i) {
    uint8_t next = byte(*pos + i);
    if ((next & 0xC0) != 0x80) {
      // Only the lead is consumed, so the byte that broke the sequence is decoded on its own: C3
      // 41 yields one invalid byte and then 'A'.
      ++*pos;
      return invalid(lead);
    }
    c = (c << 6) | (next & 0x3F);
  }
  // The bit patterns alone let these through: C0 80 gives 0, below the minimum of 0x80; ED A0 80
  // gives the surrogate D800; F4 90 80 80 gives 0x110000.
  if (c < minimum || c > 0x10FFFF || IsSurrogate(c)) {
    ++*pos;
    return invalid(lead);
  }
  *pos += length;
  return c;
}

template <typename Invalid>
std::wstring DecodeAllUtf8(std::string_view bytes, Invalid invalid) {
  std::wstring out;
  // Enough for any input: no byte yields more than one unit, and a four-byte sequence yields at
  // most two.
  out.reserve(bytes.size());
  size_t pos = 0;
  while (pos < bytes.size()) {
    AppendWide(&out, DecodeUtf8(bytes, &pos, invalid));
  }
  return out;
}

wchar_t AsciiLowerChar(wchar_t c) {
  return (c >= L'A' && c <= L'Z') ? c + (L'a' - L'A') : c;
}

}  // namespace

std::string WideToUtf8(std::wstring_view text) {
  std::string out;
  out.reserve(text.size());
  ForEachCodePoint(text, [&](char32_t c) { AppendUtf8(&out, c); });
  return out;
}

std::wstring Utf8ToWide(std::string_view bytes) {
  return DecodeAllUtf8(bytes, [](uint8_t) { return kReplacement; });
}

std::wstring PathToWide(std::string_view bytes) {
  // Only bytes from 0x80 fail to decode: ASCII always stands for itself.
  return DecodeAllUtf8(bytes, [](uint8_t byte) { return kEscapeBase + byte; });
}

std::string WideToPath(std::wstring_view path) {
  std::string out;
  out.reserve(path.size());
  ForEachRawCodePoint(path, [&](char32_t c) {
    // Must come before the surrogate test below, which would replace the escapes too. An escape
    // cannot be confused with a decoded character: the bytes ED B3 BF, which would encode U+DCFF,
    // are refused by the decoder and escaped one by one.
    if (c >= kEscapeBase + 0x80 && c <= kEscapeBase + 0xFF) {
      out.push_back(static_cast<char>(c - kEscapeBase));
    } else {
      AppendUtf8(&out, (IsSurrogate(c) || c > 0x10FFFF) ? kReplacement : c);
    }
  });
  return out;
}

std::string WideToUtf16Le(std::wstring_view text) {
  std::string out;
  out.reserve(text.size() * 2);
  const auto unit = [&](char32_t u) {
    out.push_back(static_cast<char>(u & 0xFF));
    out.push_back(static_cast<char>((u >> 8) & 0xFF));
  };
  ForEachCodePoint(text, [&](char32_t c) {
    // Pairs are split here whatever the width of wchar_t, because the walk hands over whole code
    // points.
    if (c >= 0x10000) {
      c -= 0x10000;
      unit(0xD800 + (c >> 10));
      unit(0xDC00 + (c & 0x3FF));
    } else {
      unit(c);
    }
  });
  return out;
}

std::wstring Utf16LeToWide(std::string_view bytes) {
  std::wstring out;
  out.reserve(bytes.size() / 2);
  // Integer division drops a trailing odd byte.
  const size_t units = bytes.size() / 2;
  const auto unit = [&](size_t i) {
    return static_cast<char32_t>(static_cast<uint8_t>(bytes[2 * i]) |
                                 (static_cast<uint8_t>(bytes[2 * i + 1]) << 8));
  };
  for (size_t i = 0; i < units; ++i) {
    char32_t c = unit(i);
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < units) {
      char32_t low = unit(i + 1);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        AppendWide(&out, 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00));
        ++i;
        continue;
      }
    }
    // A single unit cannot exceed 0xFFFF, so only lone surrogates need replacing.
    AppendWide(&out, IsSurrogate(c) ? kReplacement : c);
  }
  return out;
}

bool IsValidUtf8(std::string_view bytes) {
  bool valid = true;
  for (size_t pos = 0; pos < bytes.size() && valid;) {
    DecodeUtf8(bytes, &pos, [&](uint8_t) {
      // The flag carries the verdict, not the returned character, so a properly encoded U+FFFD in
      // the input still counts as valid.
      valid = false;
      return kReplacement;
    });
  }
  return valid;
}

bool IsValidWide(std::wstring_view text) {
  bool valid = true;
  // Uses the raw walk because the filtered one would replace the very values being looked for.
  ForEachRawCodePoint(text, [&](char32_t c) { valid = valid && !IsSurrogate(c) && c <= 0x10FFFF; });
  return valid;
}

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

std::wstring AsciiLower(std::wstring_view text) {
  std::wstring out(text);
  for (wchar_t& c : out) {
    c = AsciiLowerChar(c);
  }
  return out;
}

bool EqualsIgnoreCase(std::wstring_view a, std::wstring_view b) {
  // Folding maps one character to one, so texts of different length cannot match; this also keeps
  // b[i] in range below.
  if (a.size() != b.size()) {
    return false;
  }
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiLowerChar(a[i]) != AsciiLowerChar(b[i])) {
      return false;
    }
  }
  return true;
}

}  // namespace vvr::platform
