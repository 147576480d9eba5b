/*
 * Builds the fixed bodies the loopback server answers with, and turns recorded requests into one
 * text and back, so that a test in another process can see what the server saw. Gzip compresses in
 * memory in a single step, and GzipBody applies it to the generated plain text. WriteRequests and
 * ReadRequests must change together: the writer puts the header count and body length ahead of the
 * data, and the reader goes by these numbers to find where each part ends.
 */
#include "tests/netlib/loopback_bodies.h"

#include <zlib.h>

#include <algorithm>
#include <charconv>
#include <cstddef>

namespace vvr::testing {

namespace {

// Folds ASCII letters only and ignores the locale; other bytes compare as they are.
char Lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// The next line of `text` from `*at`, without its line end; false at the end.
bool NextLine(std::string_view text, std::size_t* at, std::string_view* line) {
  // A rest without '\n' is no line, so a text cut off inside a line is refused; `at` and `line`
  // then keep their values.
  std::size_t end = text.find('\n', *at);
  if (end == std::string_view::npos) {
    return false;
  }
  *line = text.substr(*at, end - *at);
  *at = end + 1;
  return true;
}

bool ParseCount(std::string_view text, std::size_t* value) {
  auto [last, error] = std::from_chars(text.data(), text.data() + text.size(), *value);
  // The check on `last` refuses trailing characters: "12" gives 12, while "12x" and an empty text
  // fail.
  return error == std::errc() && last == text.data() + text.size();
}

}  // namespace

bool CaseInsensitiveLess::operator()(const std::string& a, const std::string& b) const {
  // Names that differ only in case are neither less nor greater, so a lookup of "content-type"
  // finds "Content-Type".
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [](char x, char y) { return Lower(x) < Lower(y); });
}

namespace loopback {

// The length is given because the string would otherwise end at the embedded NUL.
const std::string kBinaryBody = std::string("head\0\x01\xff\x80 tail\r\n", 16);
const std::string kGzipPlain = [] {
  std::string text;
  for (int i = 0; i < 200; ++i) {
    text += "{\"entry\":" + std::to_string(i) + ",\"value\":\"repeated text\"}\n";
  }
  return text;
}();

std::string Gzip(const std::string& plain) {
  z_stream stream{};
  // 15 + 16: a gzip wrapper rather than a raw zlib stream.
  if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    return std::string();
  }
  // The header names the system it was made on, unless told: the same bytes on both targets.
  gz_header header{};
  header.os = 3;
  // zlib keeps the pointer and reads it when deflate writes the header, so `header` must live
  // until then.
  deflateSetHeader(&stream, &header);
  // A bound for the worst case, asked for once the stream and its header are set, lets one deflate
  // call with Z_FINISH take everything.
  std::string out(deflateBound(&stream, static_cast<uLong>(plain.size())), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
  stream.avail_in = static_cast<uInt>(plain.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  bool ended = deflate(&stream, Z_FINISH) == Z_STREAM_END;
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return ended ? out : std::string();
}

std::string GzipBody() {
  return Gzip(kGzipPlain);
}

std::string WriteRequests(const std::vector<SeenRequest>& requests) {
  std::string text;
  for (const SeenRequest& request : requests) {
    text += request.method + " " + request.path + " " + std::to_string(request.headers.size()) +
            " " + std::to_string(request.body.size()) + "\n";
    for (const auto& [name, value] : request.headers) {
      text += name + ": " + value + "\n";
    }
    text += request.body + "\n";
  }
  return text;
}

bool ReadRequests(std::string_view text, std::vector<SeenRequest>* requests) {
  std::size_t at = 0;
  std::string_view line;
  while (at < text.size()) {
    if (!NextLine(text, &at, &line)) {
      return false;
    }
    // In "GET /text/7 2 0" the spaces are at 3, 11 and 13: two header lines follow, and an empty
    // body.
    std::size_t first = line.find(' ');
    std::size_t second = line.find(' ', first + 1);
    std::size_t third = line.find(' ', second + 1);
    std::size_t headerCount = 0;
    std::size_t bodyLength = 0;
    if (third == std::string_view::npos ||
        !ParseCount(line.substr(second + 1, third - second - 1), &headerCount) ||
        !ParseCount(line.substr(third + 1), &bodyLength)) {
      return false;
    }
    SeenRequest request;
    request.method = line.substr(0, first);
    request.path = line.substr(first + 1, second - first - 1);
    for (std::size_t i = 0; i < headerCount; ++i) {
      std::size_t colon = 0;
      // Splits at the first ": ", so "A: b: c" gives the name "A" and the value "b: c".
      if (!NextLine(text, &at, &line) || (colon = line.find(": ")) == std::string_view::npos) {
        return false;
      }
      request.headers.emplace(std::string(line.substr(0, colon)),
                              std::string(line.substr(colon + 2)));
    }
    // The line end is not counted in the length: a body of 5 bytes needs 6 more in the text, the
    // sixth being '\n'.
    if (text.size() - at < bodyLength + 1 || text[at + bodyLength] != '\n') {
      return false;
    }
    request.body = text.substr(at, bodyLength);
    at += bodyLength + 1;
    // Appended one by one, so requests read before a failure stay in the output.
    requests->push_back(std::move(request));
  }
  return true;
}

}  // namespace loopback

}  // namespace vvr::testing
