// INI settings files with the semantics of the Windows profile functions: sections and keys
// compared without regard to ASCII case, the first of duplicate keys wins, spaces around '='
// and around values trimmed, a value in matching quotes returned without them, ';' comment
// lines ignored. A write changes only the bytes of the one entry it touches and keeps the
// file's own line endings (LF for a new file). Files are UTF-8.

#ifndef VVR_PLATFORM_PROFILE_H_
#define VVR_PLATFORM_PROFILE_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/status.h"

namespace vvr::platform {

// The value of `key` in `section`, or `defaultValue` when the file, section or key is missing.
std::wstring ProfileGetString(std::wstring_view path, std::wstring_view section,
                              std::wstring_view key, std::wstring_view defaultValue);

// The value read as GetPrivateProfileInt does: an optional sign and the leading decimal digits
// (0 when there are none); `defaultValue` when the key is missing.
int ProfileGetInt(std::wstring_view path, std::wstring_view section, std::wstring_view key,
                  int defaultValue);

// Every entry of `section` as "key=value" (trimmed, quotes removed), in file order; comment
// lines are skipped. Empty when the file or section is missing.
std::vector<std::wstring> ProfileGetSection(std::wstring_view path, std::wstring_view section);

// Sets `key` in `section` to `value`, creating the file, the section or the key as needed;
// with no value, deletes the key. The file is replaced atomically while a lock in the runtime
// folder is held, so two processes writing different keys both keep their change.
Status ProfileWriteString(std::wstring_view path, std::wstring_view section, std::wstring_view key,
                          std::optional<std::wstring_view> value);

// Deletes the whole section, its header and its entries. Succeeds when it was already absent.
Status ProfileDeleteSection(std::wstring_view path, std::wstring_view section);

}  // namespace vvr::platform

#endif  // VVR_PLATFORM_PROFILE_H_
