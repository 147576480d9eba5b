// Feeds arbitrary bytes to the decoder of the frames other processes send to our windows. A
// frame it accepts must lie inside the bytes, and its parts inside the frame.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "platform/window_protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> bytes(data, size);
  vvr::platform::FrameHeader header;
  vvr::platform::DecodeFrameHeader(bytes, &header);
  vvr::platform::Frame frame;
  size_t consumed = 0;
  if (vvr::platform::DecodeFrame(bytes, &frame, &consumed) ==
      vvr::platform::DecodeResult::kComplete) {
    if (consumed > size) {
      abort();
    }
    const uint8_t* end = data + consumed;
    if (!frame.payload.empty() &&
        (frame.payload.data() < data || frame.payload.data() + frame.payload.size() > end)) {
      abort();
    }
    const auto* name = reinterpret_cast<const uint8_t*>(frame.name.data());
    if (!frame.name.empty() && (name < data || name + frame.name.size() > end)) {
      abort();
    }
  }
  return 0;
}
