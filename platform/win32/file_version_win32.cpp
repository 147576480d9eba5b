// A file's version from its version resource: the fixed file information for the four numbers,
// and the FileVersion text of the first language and code page the resource lists.

#include "platform/win32/windows_headers.h"

#include <cstdio>
#include <vector>

#include "platform/file_version.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "platform/win32/win32_util.h"

namespace vvr::platform {

Status ReadFileVersion(std::wstring_view path, FileVersionInfo* out) {
  const std::wstring file(path);
  if (!PathExists(path)) {
    return Status::Error(ErrorKind::kNotFound, "no such file: " + WideToUtf8(path),
                         ERROR_FILE_NOT_FOUND);
  }
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(file.c_str(), &ignored);
  if (size == 0) {
    return Status::Error(ErrorKind::kInvalidInput, "no version resource: " + WideToUtf8(path),
                         static_cast<int>(GetLastError()));
  }
  std::vector<unsigned char> block(size);
  if (!GetFileVersionInfoW(file.c_str(), 0, size, block.data())) {
    return win32::LastError("GetFileVersionInfoW", path);
  }
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT fixedSize = 0;
  if (!VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &fixedSize) ||
      fixed == nullptr || fixedSize < sizeof(VS_FIXEDFILEINFO)) {
    return Status::Error(ErrorKind::kInvalidInput, "no fixed version: " + WideToUtf8(path));
  }
  FileVersionInfo info;
  info.words = {HIWORD(fixed->dwFileVersionMS), LOWORD(fixed->dwFileVersionMS),
                HIWORD(fixed->dwFileVersionLS), LOWORD(fixed->dwFileVersionLS)};
  struct Translation {
    WORD language;
    WORD codePage;
  };
  Translation* translations = nullptr;
  UINT translationBytes = 0;
  if (VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation",
                     reinterpret_cast<void**>(&translations), &translationBytes) &&
      translations != nullptr) {
    for (UINT i = 0; i < translationBytes / sizeof(Translation); ++i) {
      wchar_t query[64];
      swprintf(query, 64, L"\\StringFileInfo\\%04x%04x\\FileVersion", translations[i].language,
               translations[i].codePage);
      wchar_t* text = nullptr;
      UINT length = 0;
      if (VerQueryValueW(block.data(), query, reinterpret_cast<void**>(&text), &length) &&
          text != nullptr) {
        std::wstring_view value(text, length);
        if (const size_t nul = value.find(L'\0'); nul != std::wstring_view::npos) {
          value = value.substr(0, nul);
        }
        info.versionText = WideToUtf8(value);
        break;
      }
    }
  }
  *out = std::move(info);
  return Status::Ok();
}

}  // namespace vvr::platform
