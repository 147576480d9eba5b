// Whole-file reads and writes of the service's cache files, with the size rules they rely on.

#ifndef VVR_BASE_FILE_UTIL_H_
#define VVR_BASE_FILE_UTIL_H_

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

// Files of this size or more are refused by ReadWholeFile: no document of the service comes
// near it, so such a file is damaged or hostile.
inline constexpr size_t kMaxWholeFileSize = 0x500000;

// Reads the whole file into *out. False for a missing or empty file and for one of
// kMaxWholeFileSize bytes or more; *out is then unspecified.
bool ReadWholeFile(std::wstring_view path, std::string* out);

// Replaces the file's content with `data` (an empty string makes an empty file). The old
// content stays whole until the new one is safely on disk, so a crash never leaves a
// half-written file. False when the file cannot be written.
bool WriteWholeFile(std::wstring_view path, std::string_view data);
// The same, the content given piece by piece until an empty piece (see ReplaceFile).
bool WriteWholeFile(std::wstring_view path, const std::function<std::string_view()>& pieces);

#endif  // VVR_BASE_FILE_UTIL_H_
