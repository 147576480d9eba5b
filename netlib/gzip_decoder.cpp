#include "netlib/gzip_decoder.h"

#include <zlib.h>

#include <cstring>

#include "netlib/transport.h"

namespace vvr::netlib {

struct GzipDecoder::State {
  z_stream stream{};
  bool ready = false;
};

GzipDecoder::GzipDecoder() : state_(std::make_unique<State>()) {
  // 15 + 32: the largest window, and a gzip or zlib header detected from the stream itself.
  state_->ready = inflateInit2(&state_->stream, 15 + 32) == Z_OK;
  if (!state_->ready) {
    failed_ = Result::kCorrupt;
  }
}

GzipDecoder::~GzipDecoder() {
  if (state_->ready) {
    inflateEnd(&state_->stream);
  }
}

GzipDecoder::Result GzipDecoder::Feed(const char* data, std::size_t length, std::string* out) {
  if (failed_ != Result::kOk || finished_) {
    return failed_;
  }
  z_stream& stream = state_->stream;
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
  stream.avail_in = static_cast<uInt>(length);
  char chunk[16384];
  while (stream.avail_in > 0 && !finished_) {
    stream.next_out = reinterpret_cast<Bytef*>(chunk);
    stream.avail_out = sizeof(chunk);
    int status = inflate(&stream, Z_NO_FLUSH);
    if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR) {
      failed_ = Result::kCorrupt;
      return failed_;
    }
    std::size_t produced = sizeof(chunk) - stream.avail_out;
    if (!AppendWithinCap(out, chunk, produced)) {
      failed_ = Result::kTooLarge;
      return failed_;
    }
    finished_ = status == Z_STREAM_END;
    if (status == Z_BUF_ERROR && produced == 0) {
      break;  // needs more input than this call has
    }
  }
  return Result::kOk;
}

}  // namespace vvr::netlib
