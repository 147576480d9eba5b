#include "tests/win32/report_win32_support.h"

#include "platform/win32/windows_headers.h"

#include <shlobj.h>
#include <urlmon.h>
#include <wininet.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/module.h"
#include "platform/paths.h"
#include "platform/random.h"
#include "platform/text.h"

namespace vvr::testing {

std::string UniqueStem() {
  platform::Guid guid{};
  platform::RandomSource().NewGuid(&guid);
  std::string stem = "vvrreport";
  char digits[3];
  for (uint8_t byte : guid) {
    snprintf(digits, sizeof digits, "%02x", byte);
    stem += digits;
  }
  return stem;
}

std::vector<std::string> UrlCacheFilesOf(const std::string& stem) {
  std::vector<std::string> found;
  wchar_t folder[MAX_PATH] = {};
  if (SHGetFolderPathW(nullptr, CSIDL_INTERNET_CACHE, nullptr, 0, folder) != S_OK) {
    found.push_back("(no URL cache folder)");
    return found;
  }
  std::error_code error;
  for (auto it = std::filesystem::recursive_directory_iterator(folder, error);
       !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
    if (it->is_regular_file() && it->path().filename().string().find(stem) != std::string::npos) {
      found.push_back(it->path().string());
    }
  }
  return found;
}

bool DownloadIntoUrlCache(const std::wstring& url) {
  wchar_t cacheFile[MAX_PATH] = {};
  return URLDownloadToCacheFileW(nullptr, url.c_str(), cacheFile, MAX_PATH, 0, nullptr) == S_OK;
}

void RemoveFromUrlCache(const std::wstring& url) {
  DeleteUrlCacheEntryW(url.c_str());
}

bool HasUrlCacheEntry(const std::wstring& url) {
  DWORD size = 0;
  if (GetUrlCacheEntryInfoW(url.c_str(), nullptr, &size)) {
    return true;
  }
  return GetLastError() == ERROR_INSUFFICIENT_BUFFER;
}

std::wstring BesideThisTest(const std::wstring& name) {
  std::wstring folder = platform::ThisModulePath();
  platform::RemoveLastComponent(&folder);
  return platform::JoinPath(folder, name);
}

std::string FileContent(const std::wstring& path) {
  std::ifstream file(std::filesystem::path(path), std::ios::binary);
  std::stringstream content;
  content << file.rdbuf();
  return content.str();
}

void RemoveFile(const std::wstring& path) {
  DeleteFileW(path.c_str());
}

void* LoadLibraryAt(const std::wstring& path) {
  return LoadLibraryW(path.c_str());
}

bool FreeLoadedLibrary(void* module) {
  return FreeLibrary(static_cast<HMODULE>(module)) != FALSE;
}

void* LoadedModuleNamed(const std::wstring& name) {
  return GetModuleHandleW(name.c_str());
}

void* ExportOf(void* module, const char* name) {
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(module), name));
}

}  // namespace vvr::testing
