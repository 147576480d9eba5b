// Randomness: the C runtime's generator (whose exact sequence the service's formulas over
// 0..32767 assume) and fresh GUIDs.

#ifndef VVR_PLATFORM_RANDOM_H_
#define VVR_PLATFORM_RANDOM_H_

#include <array>
#include <cstdint>

namespace vvr::platform {

inline constexpr int kCrtRandMax = 0x7fff;

// The C runtime's generator: state = state * 214013 + 2531011, result (state >> 16) & 0x7fff.
// One state per thread, starting at 1 as the runtime's does.
void CrtSeed(uint32_t seed);
int CrtRand();

using Guid = std::array<uint8_t, 16>;

class IRandomSource {
 public:
  virtual ~IRandomSource() = default;
  // A version-4 GUID in memory order. Returns false when the system has no entropy to give.
  virtual bool NewGuid(Guid* out) = 0;
};

IRandomSource& RandomSource();
// Installs a replacement (nullptr restores the system's) and returns the previous one.
IRandomSource* SetRandomSourceForTesting(IRandomSource* source);

}  // namespace vvr::platform

#endif  // VVR_PLATFORM_RANDOM_H_
