#include "mainwnd/reg_client_file.h"

#include <cstddef>
#include <map>
#include <vector>

#include "platform/ini.h"
#include "platform/text.h"

namespace vvr {

namespace {

// The profile function's section buffer: 1024 characters at first, doubled while the section
// does not fit, up to this size; a section that does not fit even then is not loaded.
constexpr size_t kFirstSectionChars = 1024;
constexpr size_t kMaxSectionChars = 32768;

std::string_view Trimmed(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  size_t first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) {
    return std::string_view();
  }
  size_t last = text.find_last_not_of(kSpace);
  return text.substr(first, last - first + 1);
}

std::string FoldedAscii(std::string_view text) {
  std::string folded(text);
  for (char& c : folded) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return folded;
}

// Whether `entries`, as the block of NUL-terminated wide strings the profile function fills
// in, fits a buffer that grows from 1024 characters up to the limit. A buffer of n characters
// holds a section that needs fewer than n - 2: the function's count of n - 2 means "did not
// fit".
bool SectionFits(const std::vector<std::string>& entries) {
  size_t needed = 0;
  for (const std::string& entry : entries) {
    needed += platform::Utf8ToWide(entry).size() + 1;
  }
  size_t buffer = kFirstSectionChars;
  while (needed >= buffer - 2) {
    if (buffer >= kMaxSectionChars) {
      return false;
    }
    buffer *= 2;
  }
  return true;
}

// Whether marking `ids` done ("0") would reach this very entry, `key` being its bytes in the
// file: the write must take the key as it is, and the key must survive the trip through the
// wide string unchanged, or the write would add a new key beside the old one and leave this
// one waiting for ever. An empty ids string is never registered at all.
bool CanBeMarkedDone(std::string_view key, const std::wstring& ids) {
  return !ids.empty() && platform::IniCanStore("", key, "0") && platform::WideToUtf8(ids) == key;
}

}  // namespace

std::optional<std::set<std::wstring>> ReadPendingIds(std::string_view fileBytes) {
  std::vector<std::string> entries =
      platform::IniGetSection(fileBytes, platform::WideToUtf8(kRegClientSection));
  if (entries.empty() || !SectionFits(entries)) {
    return std::nullopt;
  }
  // A write reaches the first entry whose key matches without regard to ASCII case, and so
  // does a lookup: that entry's value is the one an id goes by, whatever later duplicates say.
  std::map<std::string, bool> markedOne;
  for (std::string_view entry : entries) {
    size_t equals = entry.find('=');
    if (equals != std::string_view::npos) {
      markedOne.try_emplace(FoldedAscii(entry.substr(0, equals)),
                            Trimmed(entry.substr(equals + 1)) == "1");
    }
  }
  std::set<std::wstring> pending;
  for (std::string_view entry : entries) {
    size_t equals = entry.find('=');
    if (equals == std::string_view::npos) {
      continue;
    }
    std::string_view key = entry.substr(0, equals);
    if (!markedOne[FoldedAscii(key)]) {
      continue;
    }
    std::wstring ids = platform::Utf8ToWide(key);
    if (CanBeMarkedDone(key, ids)) {
      pending.insert(std::move(ids));
    }
  }
  return pending;
}

}  // namespace vvr
