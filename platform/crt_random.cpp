// The C runtime's generator, the same on every target so that every formula over 0..32767
// gives the same numbers: state = state * 214013 + 2531011, result (state >> 16) & 0x7fff, one
// state per thread.

#include <cstdint>

#include "platform/random.h"

namespace vvr::platform {

namespace {

thread_local uint32_t crtState = 1;

}  // namespace

void CrtSeed(uint32_t seed) {
  crtState = seed;
}

int CrtRand() {
  crtState = crtState * 214013u + 2531011u;
  return static_cast<int>((crtState >> 16) & kCrtRandMax);
}

}  // namespace vvr::platform
