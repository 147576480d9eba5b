// Version stamps of our binaries. The build writes an ELF note holding the fixed numeric
// version (four 16-bit words) and an optional FileVersion text into every binary it makes;
// this reads it back. A file without that note has no version.

#ifndef VVR_PLATFORM_FILE_VERSION_H_
#define VVR_PLATFORM_FILE_VERSION_H_

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/status.h"

namespace vvr::platform {

struct FileVersionInfo {
  std::array<uint16_t, 4> words{};         // major, minor, patch, build
  std::optional<std::string> versionText;  // the FileVersion text, when the build gave one
};

// Finds the version note in the image of an ELF file (32- or 64-bit, either byte order).
// Every offset and size is checked against the image: a truncated, hostile or non-ELF image
// gives false, never a read outside it.
bool ParseFileVersionNote(std::span<const uint8_t> image, FileVersionInfo* out);

// Reads the file and parses it. kNotFound when the file is missing, kInvalidInput when it has
// no version note.
Status ReadFileVersion(std::wstring_view path, FileVersionInfo* out);

}  // namespace vvr::platform

#endif  // VVR_PLATFORM_FILE_VERSION_H_
