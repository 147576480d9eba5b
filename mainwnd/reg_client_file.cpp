#include "mainwnd/reg_client_file.h"

#include <cstddef>
#include <map>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ipc/client_limits.h"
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
// The characters one entry takes in that block.
size_t EntryChars(std::string_view entry) {
  return platform::Utf8ToWide(entry).size() + 1;
}

bool Fits(size_t needed) {
  size_t buffer = kFirstSectionChars;
  while (needed >= buffer - 2) {
    if (buffer >= kMaxSectionChars) {
      return false;
    }
    buffer *= 2;
  }
  return true;
}

bool SectionFits(const std::vector<std::string>& entries) {
  size_t needed = 0;
  for (const std::string& entry : entries) {
    needed += EntryChars(entry);
  }
  return Fits(needed);
}

// Whether marking `ids` done ("0") would reach this very entry, `key` being its bytes in the
// file: the write must take the key as it is, and the key must survive the trip through the
// wide string unchanged, or the write would add a new key beside the old one and leave this
// one waiting for ever. An empty ids string is never registered at all.
bool CanBeMarkedDone(std::string_view key, const std::wstring& ids) {
  return !ids.empty() && platform::IniCanStore("", key, "0") && platform::WideToUtf8(ids) == key;
}

}  // namespace

std::string AddRegistration(std::string_view text, const std::wstring& ids,
                            std::vector<std::string>* removed, RegistrationWrite* outcome) {
  const std::string section = platform::WideToUtf8(kRegistrationSection);
  const std::string key = platform::WideToUtf8(ids);
  if (!platform::IniCanStore(section, key, "1")) {
    *outcome = RegistrationWrite::kNotStorable;
    return std::string(text);
  }
  const size_t ownChars = EntryChars(key + "=1");
  // An entry takes no more characters than its line takes bytes with its line end, so a file
  // this small fits whatever it holds, without reading it entry by entry.
  if (Fits(text.size() + 1 + ownChars)) {
    std::optional<std::string> written = platform::IniSetValue(text, section, key, "1");
    *outcome = written ? RegistrationWrite::kWritten : RegistrationWrite::kNotStorable;
    return written ? std::move(*written) : std::string(text);
  }
  // The section's keys in file order, each with what all its entries take (a removal takes
  // every entry of the key) and the value of its first entry, which is the one that counts.
  struct Key {
    std::string spelling;
    size_t chars = 0;
    size_t firstChars = 0;
    bool zero = false;
    bool dead = false;
  };
  std::vector<Key> keys;
  std::unordered_map<std::string, size_t> byName;
  size_t needed = 0;
  for (std::string_view entry : platform::IniGetSection(text, section)) {
    size_t chars = EntryChars(entry);
    needed += chars;
    size_t equals = entry.find('=');
    if (equals == std::string_view::npos) {
      continue;  // not a key: it stays, and takes its room
    }
    std::string_view name = entry.substr(0, equals);
    auto [at, inserted] = byName.try_emplace(FoldedAscii(name), keys.size());
    if (inserted) {
      Key found;
      found.spelling = std::string(name);
      found.firstChars = chars;
      found.zero = Trimmed(entry.substr(equals + 1)) == "0";
      // UTF-16 takes no more code units than UTF-8 takes bytes: only a long key is counted.
      found.dead =
          !platform::IsValidUtf8(name) ||
          (name.size() > ipc::kMaxIdsUnits &&
           platform::WideToUtf16Le(platform::Utf8ToWide(name)).size() / 2 > ipc::kMaxIdsUnits);
      keys.push_back(found);
    }
    keys[at->second].chars += chars;
  }
  const std::string own = FoldedAscii(key);
  auto ownKey = byName.find(own);
  // A present key keeps its line and only its value becomes "1".
  needed = ownKey != byName.end() ? needed - keys[ownKey->second].firstChars + ownChars
                                  : needed + ownChars;

  std::string edited(text);
  for (bool deadPass : {true, false}) {
    for (const Key& candidate : keys) {
      if (Fits(needed)) {
        break;
      }
      if (FoldedAscii(candidate.spelling) == own ||
          (deadPass ? !candidate.dead : (candidate.dead || !candidate.zero))) {
        continue;
      }
      edited = platform::IniDeleteValue(edited, section, candidate.spelling);
      needed -= candidate.chars;
      removed->push_back(candidate.spelling);
    }
  }
  if (!Fits(needed)) {
    *outcome = RegistrationWrite::kFull;
    return edited;
  }
  std::optional<std::string> written = platform::IniSetValue(edited, section, key, "1");
  if (!written) {
    *outcome = RegistrationWrite::kNotStorable;
    return std::string(text);
  }
  *outcome = RegistrationWrite::kWritten;
  return std::move(*written);
}

std::optional<std::set<std::wstring>> ReadPendingIds(std::string_view fileBytes) {
  std::vector<std::string> entries =
      platform::IniGetSection(fileBytes, platform::WideToUtf8(kRegistrationSection));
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
