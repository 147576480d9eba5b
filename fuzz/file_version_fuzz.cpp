// Feeds arbitrary bytes to the version-note reader as an ELF image: it must never read outside
// the image, whatever the headers claim.

#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/file_version.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vvr::platform::FileVersionInfo info;
  vvr::platform::ParseFileVersionNote(std::span<const uint8_t>(data, size), &info);
  return 0;
}
