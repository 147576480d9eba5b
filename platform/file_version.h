// Version stamps of our binaries. The build writes an ELF note holding the fixed numeric
// version (four 16-bit words) and an optional FileVersion text into every binary it makes;
// this reads it back. A file without that note has no version.
//
// The note (written by cmake/VersionNote.cmake; docs/file-version.md has the same table):
//
//   namesz  4 bytes   13                    } in the byte order of the ELF file, as every
//   descsz  4 bytes   16 + text length      } note header is
//   type    4 bytes   1
//   name    16 bytes  "VevovuRerera\0" and padding to 4
//   desc:
//     +0   1 byte    format, 1; any other value is a note this reader does not understand
//     +1   1 byte    flags: bit 0 set when the build gave a FileVersion text
//     +2   2 bytes   reserved, 0
//     +4   4 x 2     major, minor, patch, build: little-endian whatever the file's byte order
//     +12  4 bytes   text length in bytes, little-endian
//     +16  text      UTF-8, no terminator; the reader stops at a NUL inside it
//   padding of the descriptor to 4 bytes
//
// The note lives in its own allocated section ".note.vevovurerera.version" of type SHT_NOTE,
// so it is also covered by a PT_NOTE program header and survives stripping of the section
// table. Later formats only append to the descriptor and keep format 1 readable; an
// incompatible change takes a new format number.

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
// gives false, never a read outside it. The notes are found through the section headers of
// type SHT_NOTE, or through the PT_NOTE program headers when the file has no section headers.
// At most 1 MiB of note regions is looked into; a region that would go past that is passed
// over unread (ours is a few dozen bytes). On false *out is unchanged.
bool ParseFileVersionNote(std::span<const uint8_t> image, FileVersionInfo* out);

// Reads the file's version note, reading only the ELF header, the header table and the note
// regions rather than the whole file. kNotFound when the file is missing, kInvalidInput when it
// is not a regular file or has no version note, kAccessDenied or kIoError when it cannot be
// read. On failure *out is unchanged.
Status ReadFileVersion(std::wstring_view path, FileVersionInfo* out);

}  // namespace vvr::platform

#endif  // VVR_PLATFORM_FILE_VERSION_H_
