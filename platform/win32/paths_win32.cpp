// The shell folders of the user (SHGetFolderPathW), the machine's common application data, and
// paths with the Windows separators: '\\' written, '/' accepted as well when taking one apart.

#include "platform/win32/windows_headers.h"

#include <shlobj.h>
#include <shlwapi.h>

#include <mutex>

#include "platform/paths.h"
#include "platform/win32/paths_win32_internal.h"
#include "platform/win32/win32_util.h"

namespace vvr::platform {

namespace {

std::mutex& CommonAppDataMutex() {
  static std::mutex mutex;
  return mutex;
}

std::wstring& CommonAppDataOverride() {
  static std::wstring folder;
  return folder;
}

// The folder without asking the shell to create it; empty when the shell has none.
std::wstring ShellFolder(int csidl) {
  wchar_t path[MAX_PATH] = {};
  if (FAILED(SHGetFolderPathW(nullptr, csidl | CSIDL_FLAG_DONT_VERIFY, nullptr, SHGFP_TYPE_CURRENT,
                              path))) {
    return {};
  }
  return path;
}

bool IsSeparator(wchar_t c) {
  return c == L'\\' || c == L'/';
}

size_t LastSeparator(std::wstring_view path) {
  return path.find_last_of(L"\\/");
}

// The length of the root that no removal may take: "C:\\", "\\\\server\\share\\", "\\".
size_t RootLength(std::wstring_view path) {
  if (path.size() >= 2 && path[1] == L':') {
    return path.size() >= 3 && IsSeparator(path[2]) ? 3 : 2;
  }
  if (path.size() >= 2 && IsSeparator(path[0]) && IsSeparator(path[1])) {
    size_t server = path.find_first_of(L"\\/", 2);
    if (server == std::wstring_view::npos) {
      return path.size();
    }
    size_t share = path.find_first_of(L"\\/", server + 1);
    return share == std::wstring_view::npos ? path.size() : share + 1;
  }
  return !path.empty() && IsSeparator(path[0]) ? 1 : 0;
}

std::wstring CommonAppData() {
  {
    std::lock_guard<std::mutex> lock(CommonAppDataMutex());
    if (!CommonAppDataOverride().empty()) {
      return CommonAppDataOverride();
    }
  }
  return ShellFolder(CSIDL_COMMON_APPDATA);
}

}  // namespace

namespace internal {

std::wstring SetCommonAppDataForTesting(std::wstring folder) {
  std::lock_guard<std::mutex> lock(CommonAppDataMutex());
  std::swap(CommonAppDataOverride(), folder);
  return folder;
}

}  // namespace internal

std::wstring RoamingAppDataDir() {
  return ShellFolder(CSIDL_APPDATA);
}

std::wstring LocalAppDataDir() {
  return ShellFolder(CSIDL_LOCAL_APPDATA);
}

std::wstring MachineDir() {
  std::wstring common = CommonAppData();
  return common.empty() ? common : JoinPath(common, L"VevovuRerera");
}

// Named objects live in the kernel's namespace of the session on Windows; what still needs a
// folder of the session (lock files) goes under the user's temporary folder.
Status RuntimeDir(std::wstring* out) {
  out->clear();
  wchar_t temp[MAX_PATH + 1] = {};
  const DWORD length = GetTempPathW(MAX_PATH + 1, temp);
  if (length == 0 || length > MAX_PATH) {
    return win32::LastError("GetTempPathW", L"");
  }
  std::wstring dir = JoinPath(temp, L"vevovurerera");
  Status status = CreateDirectories(dir);
  if (!status.ok()) {
    return status;
  }
  *out = dir;
  return Status::Ok();
}

std::wstring JoinPath(std::wstring_view dir, std::wstring_view name) {
  if (dir.empty()) {
    return std::wstring(name);
  }
  if (!name.empty() && (IsSeparator(name.front()) || (name.size() >= 2 && name[1] == L':'))) {
    return std::wstring(name);
  }
  std::wstring joined(dir);
  if (!IsSeparator(joined.back()) && !name.empty()) {
    joined.push_back(kPathSeparator);
  }
  joined.append(name);
  return joined;
}

bool RemoveLastComponent(std::wstring* path) {
  if (path->empty()) {
    return false;
  }
  const size_t root = RootLength(*path);
  if (path->size() <= root) {
    return false;
  }
  size_t pos = LastSeparator(*path);
  if (pos == std::wstring::npos || pos + 1 < root) {
    path->resize(root);
    return true;
  }
  path->resize(pos < root ? root : pos);
  return true;
}

std::wstring FileNameOf(std::wstring_view path) {
  size_t pos = LastSeparator(path);
  return std::wstring(pos == std::wstring_view::npos ? path : path.substr(pos + 1));
}

std::wstring ReplaceExtension(std::wstring_view name, std::wstring_view suffix) {
  size_t slash = LastSeparator(name);
  size_t dot = name.rfind(L'.');
  std::wstring result(name);
  if (dot != std::wstring_view::npos && (slash == std::wstring_view::npos || dot > slash)) {
    result.resize(dot);
  }
  result.append(suffix);
  return result;
}

bool PathExists(std::wstring_view path) {
  return !path.empty() && PathFileExistsW(win32::Terminated(path).c_str()) != FALSE;
}

bool IsDirectory(std::wstring_view path) {
  if (path.empty()) {
    return false;
  }
  const DWORD attributes = GetFileAttributesW(win32::Terminated(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

Status CreateDirectories(std::wstring_view path) {
  if (path.empty()) {
    return Status::Error(ErrorKind::kInvalidInput, "empty folder name");
  }
  if (IsDirectory(path)) {
    return Status::Ok();
  }
  std::wstring parent(path);
  while (!parent.empty() && IsSeparator(parent.back()) && parent.size() > RootLength(parent)) {
    parent.pop_back();
  }
  if (RemoveLastComponent(&parent) && !parent.empty() && !IsDirectory(parent)) {
    Status status = CreateDirectories(parent);
    if (!status.ok()) {
      return status;
    }
  }
  if (!CreateDirectoryW(win32::Terminated(path).c_str(), nullptr) &&
      GetLastError() != ERROR_ALREADY_EXISTS) {
    return win32::LastError("cannot create", path);
  }
  return IsDirectory(path)
             ? Status::Ok()
             : Status::Error(ErrorKind::kIoError, "not a folder: " + WideToUtf8(path));
}

Status CreateSharedDirectories(std::wstring_view path) {
  // A folder made under the machine's data folder inherits that folder's access list, which
  // lets every user read it and only administrators write it.
  return CreateDirectories(path);
}

}  // namespace vvr::platform
