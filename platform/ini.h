// The INI text format of the profile functions, as pure functions over a file's bytes: look a
// value up, list a section, and produce the edited text of a write. Nothing here touches a
// file, so a fuzzer drives these directly; platform/profile.h puts files around them.
//
// The format, as the Windows profile functions read it:
// - Text is UTF-8; a byte order mark at the very start is not part of the first line.
// - Lines end in LF or CR LF; a CR right before the LF (or at the very end of the file) is not
//   part of the line. The last line need not end at all.
// - A line is read after its leading spaces and tabs. Empty: a blank line. Starting with ';': a
//   comment. Starting with '[' and holding a ']': a section header; the name is everything
//   between the '[' and the line's last ']', untrimmed. Anything else inside a section is an
//   entry; lines before the first header belong to no section and are never read.
// - An entry with '=' is a key: its name is the text before the first '=', its value the text
//   after it, both with spaces and tabs trimmed. An entry without '=' is not a key (a lookup
//   does not find it) but is listed with the section, as the trimmed line.
// - Section and key names are compared without regard to ASCII case; other bytes exactly.
// - Of duplicate sections only the first is read or written; of duplicate keys within it,
//   the first. Deleting removes every duplicate, so that no older copy shows through later.

#ifndef VVR_PLATFORM_INI_H_
#define VVR_PLATFORM_INI_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vvr::platform {

// The value of `key` in `section`, with one pair of matching surrounding quotes (" or ')
// removed. Empty when the section, the key, or the '=' of its line is missing.
std::optional<std::string> IniGetValue(std::string_view text, std::string_view section,
                                       std::string_view key);

// The entries of `section` in file order: "name=value" for a key (trimmed as above, quotes
// kept, as the whole-section read of the profile functions gives them), the trimmed line for
// an entry without '='. Blank and comment lines are left out. Empty when the section is missing.
std::vector<std::string> IniGetSection(std::string_view text, std::string_view section);

// Whether a write of these names can be stored so that it reads back as written: no line
// break or NUL anywhere; a key with no '=', not starting with ';' or '[' and without spaces or
// tabs at either end. The value may be anything else; like any value it is read back trimmed
// and unquoted.
bool IniCanStore(std::string_view section, std::string_view key, std::string_view value);

// The text with `key` of `section` set to `value`, or empty when IniCanStore refuses them.
// - A present key keeps its line: only the value's bytes (from its first to its last non-blank
//   byte, quotes included) are replaced; the name's spelling and the spacing stay.
// - A new key becomes a line "key=value" after the section's last entry (before any blank or
//   comment lines that trail it), or right after the header of an empty section.
// - A new section becomes "[section]" and the key's line at the end of the file, with no blank
//   line before it; a last line without an end is ended first.
// New lines end as the file's first line does (LF when the file has no line end yet). The
// text comes back unchanged when the value is already the one stored.
std::optional<std::string> IniSetValue(std::string_view text, std::string_view section,
                                       std::string_view key, std::string_view value);

// The text without the lines of `key` in the first `section` (every duplicate there). The
// text comes back unchanged when there is nothing to delete.
std::string IniDeleteValue(std::string_view text, std::string_view section, std::string_view key);

// The text without every section named `section`: each header and all lines up to the next
// header (its entries, comments and blank lines). Unchanged when there is none.
std::string IniDeleteSection(std::string_view text, std::string_view section);

// How a settings file is stored. The functions above read UTF-8; a file in the Unicode form of
// the profile functions (UTF-16LE after the byte order mark FF FE) is read and written back in
// that form.
enum class IniEncoding { kUtf8, kUtf16Le };

struct IniFileText {
  std::string text;  // UTF-8, as the functions above take it
  IniEncoding encoding = IniEncoding::kUtf8;
};

// The file's bytes as text. Nothing when they are no text these functions can read, so that a
// write never appends lines in one encoding to a file in another: after the mark FF FE, an odd
// number of bytes, a lone surrogate or a NUL; a file that starts with the big-endian mark
// FE FF; any other file that holds a NUL byte (UTF-16 without a mark, for one).
std::optional<IniFileText> IniDecodeFile(std::string_view bytes);

// The bytes of a file holding `text` (UTF-8) in `encoding`: UTF-16LE with the mark in front.
std::string IniEncodeFile(std::string_view text, IniEncoding encoding);

}  // namespace vvr::platform

#endif  // VVR_PLATFORM_INI_H_
