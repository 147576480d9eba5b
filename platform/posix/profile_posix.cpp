#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "platform/file.h"
#include "platform/ini.h"
#include "platform/paths.h"
#include "platform/profile.h"
#include "platform/text.h"

namespace vvr::platform {

namespace {

// Settings files are small; a file past this is not one of ours and is neither read nor
// rewritten (a write fails rather than replace what it could not read).
constexpr size_t kMaxProfileBytes = 16u << 20;

// The file's text (UTF-8) and the encoding it is stored in; an empty UTF-8 text when it is
// missing. A file that is no text the profile functions can read fails, so that it is never
// rewritten.
Status ReadProfile(std::wstring_view path, IniFileText* file) {
  std::string bytes;
  Status status = ReadFile(path, kMaxProfileBytes, &bytes);
  if (status.Is(ErrorKind::kNotFound)) {
    *file = IniFileText();
    return Status::Ok();
  }
  if (!status.ok()) {
    return status;
  }
  std::optional<IniFileText> decoded = IniDecodeFile(bytes);
  if (!decoded) {
    return Status::Error(ErrorKind::kInvalidInput,
                         WideToPath(path) + " is not a settings file that can be read");
  }
  *file = std::move(*decoded);
  return Status::Ok();
}

// The one name of the file however it was spelt (relative, "..", links in its folders), so
// that every writer of the same file takes the same lock. Writing to this name also writes
// through a link to the file instead of replacing the link.
Status ResolvePath(std::wstring_view path, std::filesystem::path* out) {
  std::error_code error;
  std::filesystem::path absolute = std::filesystem::absolute(WideToPath(path), error);
  if (error) {
    return Status::Error(ErrorKind::kInvalidInput,
                         "cannot resolve " + WideToPath(path) + ": " + error.message());
  }
  std::filesystem::path resolved = std::filesystem::weakly_canonical(absolute, error);
  *out = error ? absolute.lexically_normal() : resolved;
  return Status::Ok();
}

// 64-bit FNV-1a: a collision only makes two files share a lock.
uint64_t Digest(std::string_view bytes) {
  uint64_t hash = 0xcbf29ce484222325ull;
  for (char c : bytes) {
    hash ^= static_cast<uint8_t>(c);
    hash *= 0x100000001b3ull;
  }
  return hash;
}

// Serialises the read-edit-replace of one file among every process of this user's session.
// Lock files are never removed: removing a lock file another process has open would let two
// writers hold "the" lock at once.
Status LockProfile(const std::string& resolved, std::unique_ptr<FileLock>* lock) {
  std::wstring runtime;
  Status status = RuntimeDir(&runtime);
  if (!status.ok()) {
    return status;
  }
  char name[40];
  std::snprintf(name, sizeof(name), "profile-%016llx.lock",
                static_cast<unsigned long long>(Digest(resolved)));
  return FileLock::Acquire(JoinPath(runtime, Utf8ToWide(name)), FileLock::Mode::kWait, lock);
}

// Reads the file, applies `edit` to its text and replaces the file with the result, all under
// the file's lock. An edit that changes nothing writes nothing, so deleting from a missing
// file does not create it. `edit` gives no text when the names cannot be stored.
template <typename Edit>
Status EditProfile(std::wstring_view path, Edit edit) {
  if (path.empty()) {
    return Status::Error(ErrorKind::kInvalidInput, "no settings file named");
  }
  std::filesystem::path resolved;
  Status status = ResolvePath(path, &resolved);
  if (!status.ok()) {
    return status;
  }
  std::unique_ptr<FileLock> lock;
  status = LockProfile(resolved.string(), &lock);
  if (!status.ok()) {
    return status;
  }
  std::wstring target = PathToWide(resolved.string());
  IniFileText file;
  status = ReadProfile(target, &file);
  if (!status.ok()) {
    return status;
  }
  std::optional<std::string> edited = edit(std::string_view(file.text));
  if (!edited) {
    return Status::Error(ErrorKind::kInvalidInput,
                         "cannot store that entry in " + resolved.string());
  }
  if (*edited == file.text) {
    return Status::Ok();
  }
  // Written back as it was stored: a Unicode file stays one.
  return ReplaceFile(target, IniEncodeFile(*edited, file.encoding));
}

// As GetPrivateProfileInt reads a number: blanks, one optional sign, then decimal digits,
// accumulated modulo 2^32 (so a value too large wraps, as it does there); 0 when no digit.
int ParseProfileInt(std::wstring_view text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == L' ' || text[i] == L'\t')) {
    ++i;
  }
  bool negative = false;
  if (i < text.size() && (text[i] == L'+' || text[i] == L'-')) {
    negative = text[i] == L'-';
    ++i;
  }
  uint32_t value = 0;
  for (; i < text.size() && text[i] >= L'0' && text[i] <= L'9'; ++i) {
    value = value * 10u + static_cast<uint32_t>(text[i] - L'0');
  }
  return static_cast<int>(negative ? 0u - value : value);
}

}  // namespace

std::string ProfileReadText(std::wstring_view path) {
  IniFileText file;
  if (!ReadProfile(path, &file).ok()) {
    return std::string();
  }
  return std::move(file.text);
}

std::wstring ProfileGetString(std::wstring_view path, std::wstring_view section,
                              std::wstring_view key, std::wstring_view defaultValue) {
  std::optional<std::string> value =
      IniGetValue(ProfileReadText(path), WideToUtf8(section), WideToUtf8(key));
  if (value) {
    return Utf8ToWide(*value);
  }
  // The default comes back without its trailing spaces, as GetPrivateProfileString returns it.
  size_t end = defaultValue.find_last_not_of(L' ');
  return std::wstring(defaultValue.substr(0, end == std::wstring_view::npos ? 0 : end + 1));
}

int ProfileGetInt(std::wstring_view path, std::wstring_view section, std::wstring_view key,
                  int defaultValue) {
  std::optional<std::string> value =
      IniGetValue(ProfileReadText(path), WideToUtf8(section), WideToUtf8(key));
  if (!value || value->empty()) {
    return defaultValue;
  }
  return ParseProfileInt(Utf8ToWide(*value));
}

std::vector<std::wstring> ProfileGetSection(std::wstring_view path, std::wstring_view section) {
  std::vector<std::wstring> entries;
  for (const std::string& entry : IniGetSection(ProfileReadText(path), WideToUtf8(section))) {
    entries.push_back(Utf8ToWide(entry));
  }
  return entries;
}

Status ProfileWriteString(std::wstring_view path, std::wstring_view section, std::wstring_view key,
                          std::optional<std::wstring_view> value) {
  std::string narrowSection = WideToUtf8(section);
  std::string narrowKey = WideToUtf8(key);
  if (!value) {
    return EditProfile(path, [&](std::string_view text) -> std::optional<std::string> {
      return IniDeleteValue(text, narrowSection, narrowKey);
    });
  }
  std::string narrowValue = WideToUtf8(*value);
  if (!IniCanStore(narrowSection, narrowKey, narrowValue)) {
    return Status::Error(ErrorKind::kInvalidInput, "key \"" + narrowKey + "\" of section \"" +
                                                       narrowSection +
                                                       "\" cannot be stored as an INI line");
  }
  return EditProfile(path, [&](std::string_view text) {
    return IniSetValue(text, narrowSection, narrowKey, narrowValue);
  });
}

Status ProfileEdit(std::wstring_view path,
                   const std::function<std::optional<std::string>(std::string_view)>& edit) {
  return EditProfile(path, edit);
}

Status ProfileDeleteSection(std::wstring_view path, std::wstring_view section) {
  std::string narrowSection = WideToUtf8(section);
  return EditProfile(path, [&](std::string_view text) -> std::optional<std::string> {
    return IniDeleteSection(text, narrowSection);
  });
}

}  // namespace vvr::platform
