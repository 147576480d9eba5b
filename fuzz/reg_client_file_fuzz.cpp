// Feeds arbitrary file bytes to the registration file's reader. Beyond "no crash": reading is
// deterministic; every pending id is a key of the section and its lookup reads "1"; no id is
// empty or holds '=', a line break or NUL; and every id can be marked done: writing "0" to it
// as the start-up does leaves it no longer pending. A new client's key written into the file
// keeps the section readable.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "mainwnd/reg_client_file.h"
#include "platform/ini.h"
#include "platform/text.h"

namespace {

constexpr std::string_view kSection = "VevovuRereraIDS";

void Check(bool holds) {
  if (!holds) {
    abort();
  }
}

// Whether the section spells `key` as a key of its own and the profile lookup of it (the
// first entry of any case) reads "1", blanks aside.
bool IsKeyMarkedOne(std::string_view text, std::string_view key) {
  bool spelled = false;
  for (const std::string& entry : vvr::platform::IniGetSection(text, kSection)) {
    spelled = spelled || (entry.size() > key.size() && entry.compare(0, key.size(), key) == 0 &&
                          entry[key.size()] == '=');
  }
  std::optional<std::string> value = vvr::platform::IniGetValue(text, kSection, key);
  if (!spelled || !value) {
    return false;
  }
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  size_t begin = value->find_first_not_of(kSpace);
  return begin != std::string::npos &&
         std::string_view(*value).substr(begin, value->find_last_not_of(kSpace) - begin + 1) == "1";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // A new client written into the file leaves a section the next start reads, with the key
  // reading "1", and nothing of the keys removed to make room.
  for (const std::wstring& ids : {std::wstring(L"n"), std::wstring(300, L'x')}) {
    std::vector<std::string> removed;
    vvr::RegistrationWrite outcome = vvr::RegistrationWrite::kNotStorable;
    std::string added = vvr::AddRegistration(text, ids, &removed, &outcome);
    if (outcome == vvr::RegistrationWrite::kWritten) {
      std::optional<std::set<std::wstring>> loaded = vvr::ReadPendingIds(added);
      Check(loaded.has_value());
      Check(vvr::platform::IniGetValue(added, kSection, vvr::platform::WideToUtf8(ids)) == "1");
    }
    for (const std::string& key : removed) {
      Check(!vvr::platform::IniGetValue(added, kSection, key).has_value());
    }
  }
  std::optional<std::set<std::wstring>> pending = vvr::ReadPendingIds(text);
  Check(vvr::ReadPendingIds(text) == pending);
  if (!pending) {
    return 0;
  }
  for (const std::wstring& ids : *pending) {
    Check(!ids.empty());
    Check(ids.find_first_of(std::wstring_view(L"=\r\n\0", 4)) == std::wstring::npos);
    std::string key = vvr::platform::WideToUtf8(ids);
    Check(IsKeyMarkedOne(text, key));
    // The value keeps its length, so the section still fits the buffer after the write.
    std::optional<std::string> marked = vvr::platform::IniSetValue(text, kSection, key, "0");
    Check(marked.has_value());
    std::optional<std::set<std::wstring>> after = vvr::ReadPendingIds(*marked);
    Check(after.has_value() && after->count(ids) == 0);
  }
  return 0;
}
