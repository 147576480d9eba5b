// The input stream the configuration readers give RapidJSON's event reader, so that a value is
// stored as the back end wrote it: every number reaches the reader as a one-digit stand-in
// while the stream keeps the token itself, and the stream marks where the last string began,
// so that a handler can copy a string with its escapes as written. No number is converted,
// so none is rounded and none is too large or too small to read.
//
// Private to the config folder.

#ifndef VVR_CONFIG_JSON_RAW_STREAM_H_
#define VVR_CONFIG_JSON_RAW_STREAM_H_

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string_view>

namespace vvr::config_internal {

// The grammar is still the reader's: a token that is not a whole JSON number (a lone "-", "1.",
// "1e") is passed through unchanged, so that the reader fails on it exactly where it would.
class RawJsonStream {
 public:
  using Ch = char;

  // The document ends at the end of `text`; the reader sees a NUL there. The bytes must stay
  // alive and unchanged while the stream is used.
  explicit RawJsonStream(std::string_view text)
      : begin_(text.data()),
        cur_(text.data()),
        end_(text.data() + text.size()),
        stringBegin_(text.data()),
        scannedUpTo_(text.data()) {}
  RawJsonStream(const RawJsonStream&) = delete;
  RawJsonStream& operator=(const RawJsonStream&) = delete;

  Ch Peek() {
    if (standIn_) {
      return '0';
    }
    if (cur_ == end_) {
      return '\0';
    }
    const char c = *cur_;
    if (!inString_ && cur_ >= scannedUpTo_ && (c == '-' || (c >= '0' && c <= '9'))) {
      return ScanNumber() ? '0' : c;
    }
    return c;
  }

  Ch Take() {
    if (standIn_) {
      standIn_ = false;
      number_ = std::string_view(cur_, static_cast<size_t>(numberEnd_ - cur_));
      cur_ = numberEnd_;
      return '0';
    }
    if (cur_ == end_) {
      return '\0';
    }
    const char c = *cur_++;
    if (inString_) {
      if (escaped_) {
        escaped_ = false;
      } else if (c == '\\') {
        escaped_ = true;
      } else if (c == '"') {
        inString_ = false;
      }
    } else if (c == '"') {
      inString_ = true;
      stringBegin_ = cur_ - 1;
    }
    return c;
  }

  size_t Tell() const { return static_cast<size_t>(cur_ - begin_); }

  // The last number token, as written.
  std::string_view number() const { return number_; }
  // The last string taken, from its opening quotation mark up to what has been read: right
  // after the reader's string or key event, the whole literal as written.
  std::string_view string_literal() const {
    return std::string_view(stringBegin_, static_cast<size_t>(cur_ - stringBegin_));
  }

  // Skips `count` bytes before the reader starts (a byte-order mark).
  void Skip(size_t count) { cur_ += count; }

  // The last string or key as the reader decoded it. The reader is run with the in-place flag
  // and this stream as its output too: it then decodes strings into `decoded()` instead of
  // onto its internal stack, whose first push does arithmetic on a null pointer in the packaged
  // RapidJSON, and needs no writable copy of the document. The pointer it is handed for the
  // text is not to be read; the handler reads `decoded()`.
  std::string_view decoded() const {
    const size_t length = static_cast<size_t>(put_ - decoded_.get());
    return std::string_view(decoded_.get(), length == 0 ? 0 : length - 1);
  }
  Ch* PutBegin() {
    put_ = decoded_.get();
    return &unused_;
  }
  void Put(Ch c) {
    if (put_ == putEnd_) {
      GrowDecoded();
    }
    *put_++ = c;
  }
  void Flush() {}
  // The reader's NUL included, as it expects.
  size_t PutEnd(Ch*) { return static_cast<size_t>(put_ - decoded_.get()); }

 private:
  void GrowDecoded() {
    const size_t used = static_cast<size_t>(put_ - decoded_.get());
    const size_t capacity = std::max<size_t>(256, used * 2);
    auto grown = std::make_unique_for_overwrite<char[]>(capacity);
    if (used != 0) {
      std::memcpy(grown.get(), decoded_.get(), used);
    }
    decoded_ = std::move(grown);
    put_ = decoded_.get() + used;
    putEnd_ = decoded_.get() + capacity;
  }

  // Whether a whole number starts here; if so, it is the stand-in's. Otherwise the bytes up to
  // where the scan stopped are handed on as they are, without scanning them again.
  bool ScanNumber() {
    const char* p = cur_;
    auto digit = [&] { return p != end_ && *p >= '0' && *p <= '9'; };
    auto digits = [&] {
      while (digit()) {
        ++p;
      }
    };
    bool whole = true;
    if (*p == '-') {
      ++p;
    }
    if (p != end_ && *p == '0') {
      ++p;
    } else if (digit()) {
      digits();
    } else {
      whole = false;
    }
    if (whole && p != end_ && *p == '.') {
      ++p;
      whole = digit();
      digits();
    }
    if (whole && p != end_ && (*p == 'e' || *p == 'E')) {
      ++p;
      if (p != end_ && (*p == '+' || *p == '-')) {
        ++p;
      }
      whole = digit();
      digits();
    }
    if (!whole) {
      scannedUpTo_ = p;
      return false;
    }
    standIn_ = true;
    numberEnd_ = p;
    return true;
  }

  const char* const begin_;
  const char* cur_;
  const char* const end_;
  bool inString_ = false;
  bool escaped_ = false;
  const char* stringBegin_;
  bool standIn_ = false;
  const char* numberEnd_ = nullptr;
  const char* scannedUpTo_;  // bytes before it are no number's start
  std::string_view number_;
  std::unique_ptr<char[]> decoded_;  // grows to the longest string's length
  char* put_ = nullptr;
  char* putEnd_ = nullptr;
  char unused_ = 0;
};

}  // namespace vvr::config_internal

#endif  // VVR_CONFIG_JSON_RAW_STREAM_H_
