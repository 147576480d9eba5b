// INI settings files with the semantics of the Windows profile functions: sections and keys
// compared without regard to ASCII case, the first of duplicate sections and keys wins, spaces
// and tabs around '=' and around values trimmed, a value in matching quotes returned without
// them, ';' comment lines ignored. A write changes only the bytes of the one entry it touches
// and keeps the file's own line endings (LF for a new file). Files are UTF-8. The format in
// full is in platform/ini.h.

#ifndef VVR_PLATFORM_PROFILE_H_
#define VVR_PLATFORM_PROFILE_H_

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/status.h"

namespace vvr::platform {

// The file's text as every read below sees them, UTF-8: empty when the file is missing, cannot
// be read, holds more than 16 MiB or is no text the profile functions read (IniDecodeFile). A
// file in the Unicode form (UTF-16LE after the mark FF FE) is given as UTF-8; every write keeps
// it in its own form. For readers that parse the text themselves (platform/ini.h).
std::string ProfileReadText(std::wstring_view path);

// The value of `key` in `section`, or `defaultValue` (without its trailing spaces) when the
// file, section or key is missing. A file that cannot be read counts as missing.
std::wstring ProfileGetString(std::wstring_view path, std::wstring_view section,
                              std::wstring_view key, std::wstring_view defaultValue);

// The value read as GetPrivateProfileInt does: an optional sign and the leading decimal digits,
// wrapping modulo 2^32 (0 when there are none); `defaultValue` when the key is missing or its
// value is empty.
int ProfileGetInt(std::wstring_view path, std::wstring_view section, std::wstring_view key,
                  int defaultValue);

// Every entry of `section` as "key=value" (trimmed; quotes kept, as GetPrivateProfileSection
// gives them), in file order; a line without '=' comes as its trimmed text, comment and blank
// lines are skipped. Empty when the file or section is missing.
std::vector<std::wstring> ProfileGetSection(std::wstring_view path, std::wstring_view section);

// Sets `key` in `section` to `value`, creating the file, the section or the key as needed;
// with no value, deletes the key. The file is replaced atomically while a lock in the runtime
// folder is held, so two processes writing different keys both keep their change. The file's
// folder is not created: a write into a missing folder fails with kNotFound. A section, key or
// value that cannot be stored as one INI line (line breaks, NUL, '=' in the key: see
// IniCanStore) fails with kInvalidInput and leaves the file alone. A file that exists but
// cannot be read (or holds more than 16 MiB) is never rewritten: the write fails with the
// read's error. Nothing is written when nothing changes.
Status ProfileWriteString(std::wstring_view path, std::wstring_view section, std::wstring_view key,
                          std::optional<std::wstring_view> value);

// Replaces the file's text with what `edit` makes of it, as one write with the guarantees of
// ProfileWriteString: under the file's lock, the file read in its own encoding and written back
// in it, a file that cannot be read never rewritten, a missing one created, nothing written
// when the text stays the same. `edit` gets the text as UTF-8 and gives nothing to leave the
// file alone (the call then fails with kInvalidInput). For a caller whose change depends on
// what the file holds.
Status ProfileEdit(std::wstring_view path,
                   const std::function<std::optional<std::string>(std::string_view)>& edit);

// Deletes the whole section (every section of that name): its header and all lines up to the
// next header. Succeeds, writing nothing, when it was already absent.
Status ProfileDeleteSection(std::wstring_view path, std::wstring_view section);

}  // namespace vvr::platform

#endif  // VVR_PLATFORM_PROFILE_H_
