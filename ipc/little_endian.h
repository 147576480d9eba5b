// Little-endian 32-bit words at any address: received blocks may lie at odd addresses, so
// words are assembled from bytes rather than read through a cast pointer.

#ifndef VVR_IPC_LITTLE_ENDIAN_H_
#define VVR_IPC_LITTLE_ENDIAN_H_

#include <cstdint>

namespace vvr::ipc {

inline uint32_t LoadLe32(const char* at) {
  const auto* b = reinterpret_cast<const unsigned char*>(at);
  return static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
         static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24;
}

inline void StoreLe32(char* at, uint32_t value) {
  auto* b = reinterpret_cast<unsigned char*>(at);
  b[0] = static_cast<unsigned char>(value);
  b[1] = static_cast<unsigned char>(value >> 8);
  b[2] = static_cast<unsigned char>(value >> 16);
  b[3] = static_cast<unsigned char>(value >> 24);
}

}  // namespace vvr::ipc

#endif  // VVR_IPC_LITTLE_ENDIAN_H_
