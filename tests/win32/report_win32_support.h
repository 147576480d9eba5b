// What the Windows report tests need of the system, kept apart from the statistics headers
// (whose result types the Windows headers would clash with): the URL cache folder and loading a
// library by hand. The statistics endpoint is the one of the statistics tests
// (tests/stat/report_server.h).

#ifndef VVR_TESTS_WIN32_REPORT_WIN32_SUPPORT_H_
#define VVR_TESTS_WIN32_REPORT_WIN32_SUPPORT_H_

#include <string>
#include <vector>

#include "tests/stat/report_server.h"

namespace vvr::testing {

// A path segment no other run uses, so that the URL cache holds nothing of it beforehand.
std::string UniqueStem();
// The files of the URL cache folder whose names hold `stem`.
std::vector<std::string> UrlCacheFilesOf(const std::string& stem);
// Downloads `url` into the URL cache and leaves it there; false when the download failed.
bool DownloadIntoUrlCache(const std::wstring& url);
void RemoveFromUrlCache(const std::wstring& url);
// Whether the URL cache holds an entry for `url`.
bool HasUrlCacheEntry(const std::wstring& url);

// The path of `name` in this test's folder.
std::wstring BesideThisTest(const std::wstring& name);
// The whole content of a file; empty when it cannot be read.
std::string FileContent(const std::wstring& path);
void RemoveFile(const std::wstring& path);

// A library loaded and freed by hand, as a host does; the module handles as opaque pointers.
void* LoadLibraryAt(const std::wstring& path);
bool FreeLoadedLibrary(void* module);
// The module of that file name in this process, or null when it is not loaded.
void* LoadedModuleNamed(const std::wstring& name);
void* ExportOf(void* module, const char* name);

}  // namespace vvr::testing

#endif  // VVR_TESTS_WIN32_REPORT_WIN32_SUPPORT_H_
