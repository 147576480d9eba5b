// Settings files through the Windows profile functions themselves (GetPrivateProfileStringW and
// its kin), so that a file reads and writes exactly as every other program of the machine sees
// it: the system keeps a UTF-16 file with its byte order mark in UTF-16, and reads any other in
// the ANSI code page. The checks before a write are the seam's own: the system would store a
// line break inside a value and read back something else.

#include "platform/win32/windows_headers.h"

#include "platform/file.h"
#include "platform/ini.h"
#include "platform/paths.h"
#include "platform/profile.h"
#include "platform/text.h"
#include "platform/win32/win32_util.h"

namespace vvr::platform {

namespace {

constexpr size_t kMaxProfileBytes = 16u << 20;
// The profile functions cut a result at the buffer; a buffer is grown up to this many
// characters, past which the text is taken as it came.
constexpr DWORD kMaxResultChars = 1u << 20;

// Whether the file exists but cannot be read: a write must not replace what it could not read.
Status CheckReadable(std::wstring_view path) {
  std::string ignored;
  Status status = ReadFile(path, kMaxProfileBytes, &ignored);
  if (status.ok() || status.Is(ErrorKind::kNotFound)) {
    return Status::Ok();
  }
  return status;
}

Status CheckFolder(std::wstring_view path) {
  std::wstring folder(path);
  if (RemoveLastComponent(&folder) && !folder.empty() && !IsDirectory(folder)) {
    return Status::Error(ErrorKind::kNotFound, "no folder for " + WideToUtf8(path),
                         ERROR_PATH_NOT_FOUND);
  }
  return Status::Ok();
}

}  // namespace

std::string ProfileReadText(std::wstring_view path) {
  std::string text;
  if (!ReadFile(path, kMaxProfileBytes, &text).ok()) {
    text.clear();
  }
  return text;
}

std::wstring ProfileGetString(std::wstring_view path, std::wstring_view section,
                              std::wstring_view key, std::wstring_view defaultValue) {
  const std::wstring file(path);
  const std::wstring sectionName(section);
  const std::wstring keyName(key);
  const std::wstring fallback(defaultValue);
  std::wstring buffer(256, L'\0');
  for (;;) {
    const DWORD length =
        GetPrivateProfileStringW(sectionName.c_str(), keyName.c_str(), fallback.c_str(),
                                 buffer.data(), static_cast<DWORD>(buffer.size()), file.c_str());
    // A result that filled the buffer to its last character may have been cut.
    if (length + 1 < buffer.size() || buffer.size() >= kMaxResultChars) {
      buffer.resize(length);
      return buffer;
    }
    buffer.resize(buffer.size() * 4);
  }
}

int ProfileGetInt(std::wstring_view path, std::wstring_view section, std::wstring_view key,
                  int defaultValue) {
  const std::wstring file(path);
  const std::wstring sectionName(section);
  const std::wstring keyName(key);
  return static_cast<int>(
      GetPrivateProfileIntW(sectionName.c_str(), keyName.c_str(), defaultValue, file.c_str()));
}

std::vector<std::wstring> ProfileGetSection(std::wstring_view path, std::wstring_view section) {
  const std::wstring file(path);
  const std::wstring sectionName(section);
  std::wstring buffer(1024, L'\0');
  DWORD length = 0;
  for (;;) {
    length = GetPrivateProfileSectionW(sectionName.c_str(), buffer.data(),
                                       static_cast<DWORD>(buffer.size()), file.c_str());
    // The call reports a cut result as the buffer's size less two.
    if (length + 2 < buffer.size() || buffer.size() >= kMaxResultChars) {
      break;
    }
    buffer.resize(buffer.size() * 4);
  }
  std::vector<std::wstring> entries;
  size_t start = 0;
  while (start < length) {
    const size_t end = buffer.find(L'\0', start);
    if (end == std::wstring::npos || end == start) {
      break;
    }
    entries.emplace_back(buffer, start, end - start);
    start = end + 1;
  }
  return entries;
}

Status ProfileWriteString(std::wstring_view path, std::wstring_view section, std::wstring_view key,
                          std::optional<std::wstring_view> value) {
  if (path.empty()) {
    return Status::Error(ErrorKind::kInvalidInput, "no settings file named");
  }
  if (!IniCanStore(WideToUtf8(section), WideToUtf8(key), value ? WideToUtf8(*value) : "")) {
    return Status::Error(ErrorKind::kInvalidInput, "cannot be stored in " + WideToUtf8(path) +
                                                       ": [" + WideToUtf8(section) + "] " +
                                                       WideToUtf8(key));
  }
  if (Status status = CheckFolder(path); !status.ok()) {
    return status;
  }
  if (Status status = CheckReadable(path); !status.ok()) {
    return status;
  }
  const std::wstring file(path);
  const std::wstring sectionName(section);
  const std::wstring keyName(key);
  const std::wstring text = value ? std::wstring(*value) : std::wstring();
  if (!WritePrivateProfileStringW(sectionName.c_str(), keyName.c_str(),
                                  value ? text.c_str() : nullptr, file.c_str())) {
    return win32::LastError("WritePrivateProfileStringW", path);
  }
  return Status::Ok();
}

Status ProfileEdit(std::wstring_view path,
                   const std::function<std::optional<std::string>(std::string_view)>& edit) {
  // An edit of the whole text has no profile function: the file is read, edited in the
  // encoding it was found in and replaced whole, as the Linux build does it.
  if (path.empty()) {
    return Status::Error(ErrorKind::kInvalidInput, "no settings file named");
  }
  if (Status folder = CheckFolder(path); !folder.ok()) {
    return folder;
  }
  std::string bytes;
  Status read = ReadFile(path, kMaxProfileBytes, &bytes);
  if (!read.ok() && !read.Is(ErrorKind::kNotFound)) {
    return read;
  }
  std::optional<IniFileText> decoded = IniDecodeFile(bytes);
  if (!decoded) {
    return Status::Error(ErrorKind::kInvalidInput, "not a settings file: " + WideToUtf8(path));
  }
  std::optional<std::string> edited = edit(decoded->text);
  if (!edited || *edited == decoded->text) {
    return Status::Ok();
  }
  return ReplaceFile(path, IniEncodeFile(*edited, decoded->encoding));
}

Status ProfileDeleteSection(std::wstring_view path, std::wstring_view section) {
  if (path.empty()) {
    return Status::Error(ErrorKind::kInvalidInput, "no settings file named");
  }
  if (!PathExists(path)) {
    return Status::Ok();
  }
  const std::wstring file(path);
  const std::wstring sectionName(section);
  if (!WritePrivateProfileStringW(sectionName.c_str(), nullptr, nullptr, file.c_str())) {
    return win32::LastError("WritePrivateProfileStringW", path);
  }
  return Status::Ok();
}

}  // namespace vvr::platform
