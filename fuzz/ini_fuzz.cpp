// Feeds arbitrary file text and names to the INI reader and editor. Beyond "no crash", an edit
// that succeeds must read back as written, deleting must leave nothing to read, and a file
// decoded as text encodes back to its own bytes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "platform/ini.h"

namespace {

// Splits the input into section, key, value and file text at the first three NUL bytes, so
// that the fuzzer controls each part.
bool Split(std::string_view input, std::string_view parts[4]) {
  for (int i = 0; i < 3; ++i) {
    size_t nul = input.find('\0');
    if (nul == std::string_view::npos) {
      return false;
    }
    parts[i] = input.substr(0, nul);
    input.remove_prefix(nul + 1);
  }
  parts[3] = input;
  return true;
}

std::string_view Trimmed(std::string_view text) {
  size_t begin = text.find_first_not_of(" \t");
  if (begin == std::string_view::npos) {
    return {};
  }
  size_t end = text.find_last_not_of(" \t");
  return text.substr(begin, end - begin + 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  // A file read as text is written back to the same bytes: an edit changes only what it edits.
  if (std::optional<vvr::platform::IniFileText> file = vvr::platform::IniDecodeFile(input)) {
    if (vvr::platform::IniEncodeFile(file->text, file->encoding) != input) {
      abort();
    }
  }
  std::string_view parts[4];
  if (!Split(input, parts)) {
    vvr::platform::IniGetValue(input, "s", "k");
    vvr::platform::IniGetSection(input, "s");
    return 0;
  }
  std::string_view section = parts[0], key = parts[1], value = parts[2], text = parts[3];
  vvr::platform::IniGetValue(text, section, key);
  vvr::platform::IniGetSection(text, section);
  std::optional<std::string> edited = vvr::platform::IniSetValue(text, section, key, value);
  if (edited) {
    // A plain value (no quotes, nothing to trim) must read back exactly.
    if (!value.empty() && value.find_first_of("\"'") == std::string_view::npos &&
        Trimmed(value) == value) {
      std::optional<std::string> readBack = vvr::platform::IniGetValue(*edited, section, key);
      if (!readBack || *readBack != value) {
        abort();
      }
    }
    std::string deleted = vvr::platform::IniDeleteValue(*edited, section, key);
    if (vvr::platform::IniGetValue(deleted, section, key)) {
      abort();
    }
  }
  std::string withoutSection = vvr::platform::IniDeleteSection(text, section);
  if (!vvr::platform::IniGetSection(withoutSection, section).empty()) {
    abort();
  }
  return 0;
}
