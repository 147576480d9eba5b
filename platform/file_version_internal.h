// Private to the file-version reader: the note finder works over an ImageReader, so that the
// same bounds-checked code parses an image held in memory and a file read piece by piece.

#ifndef VVR_PLATFORM_FILE_VERSION_INTERNAL_H_
#define VVR_PLATFORM_FILE_VERSION_INTERNAL_H_

#include <cstdint>
#include <span>
#include <vector>

#include "platform/file_version.h"

namespace vvr::platform::internal {

// Random access to the bytes of one image.
class ImageReader {
 public:
  virtual ~ImageReader() = default;
  virtual uint64_t Size() const = 0;
  // Points *out at the `length` bytes at `offset`. A reader may copy them into `storage` (and
  // *out is then valid while `storage` is untouched) or point into memory of its own. False
  // when the range does not lie inside the image or cannot be read.
  virtual bool Read(uint64_t offset, uint64_t length, std::vector<uint8_t>* storage,
                    std::span<const uint8_t>* out) = 0;
};

// The largest section or program header table read, and the most bytes of note regions looked
// into per image.
inline constexpr uint64_t kMaxHeaderTableBytes = uint64_t{4} << 20;
inline constexpr uint64_t kMaxNoteBytes = uint64_t{1} << 20;

// Finds our version note through `reader`; the rules of ParseFileVersionNote.
bool FindFileVersionNote(ImageReader& reader, FileVersionInfo* out);

}  // namespace vvr::platform::internal

#endif  // VVR_PLATFORM_FILE_VERSION_INTERNAL_H_
