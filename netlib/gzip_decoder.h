// Decoding of a compressed answer as it arrives, for a transport that gets the body raw (WinHTTP
// decodes nothing on its own where it runs under Wine, and decoding ourselves everywhere keeps
// the limits the same). gzip and zlib-wrapped deflate, told apart by their headers.

#ifndef VVR_NETLIB_GZIP_DECODER_H_
#define VVR_NETLIB_GZIP_DECODER_H_

#include <cstddef>
#include <memory>
#include <string>

namespace vvr::netlib {

class GzipDecoder {
 public:
  enum class Result { kOk, kTooLarge, kCorrupt };

  GzipDecoder();
  ~GzipDecoder();
  GzipDecoder(const GzipDecoder&) = delete;
  GzipDecoder& operator=(const GzipDecoder&) = delete;

  // Decodes `length` more bytes of the stream onto `out`, which never passes kMaxBodyBytes.
  // Bytes after the end of the stream are ignored. Once a call failed, every later one fails
  // the same way.
  Result Feed(const char* data, std::size_t length, std::string* out);
  // Whether the stream's end has been decoded: a body that ends before it is incomplete.
  bool finished() const { return finished_; }

 private:
  struct State;
  std::unique_ptr<State> state_;
  Result failed_ = Result::kOk;
  bool finished_ = false;
};

}  // namespace vvr::netlib

#endif  // VVR_NETLIB_GZIP_DECODER_H_
