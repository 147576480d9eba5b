// The system's clock, random source and machine facts, from the Win32 calls the service has
// always used: GetTickCount, GetLocalTime, CoCreateGuid, the token's elevation, IsWow64Process
// and the version the kernel reports.

#include "platform/win32/windows_headers.h"

#include <objbase.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/no_destructor.h"
#include "platform/random.h"
#include "platform/system_info.h"
#include "platform/thread.h"
#include "platform/win32/win32_util.h"

namespace vvr::platform {

namespace {

class Win32Clock : public IClock {
 public:
  uint32_t TickCount() override { return GetTickCount(); }

  LocalTime Now() override {
    SYSTEMTIME now;
    GetLocalTime(&now);
    return LocalTime{now.wYear,   now.wMonth,  now.wDay,         now.wHour,
                     now.wMinute, now.wSecond, now.wMilliseconds};
  }

  void Sleep(uint32_t milliseconds) override { SleepMs(milliseconds); }
};

class Win32RandomSource : public IRandomSource {
 public:
  bool NewGuid(Guid* out) override {
    GUID guid;
    if (FAILED(CoCreateGuid(&guid))) {
      return false;
    }
    static_assert(sizeof guid == sizeof(Guid));
    memcpy(out->data(), &guid, sizeof guid);
    return true;
  }
};

using RtlGetVersionFunction = LONG(WINAPI*)(OSVERSIONINFOEXW*);
using GetVersionExFunction = BOOL(WINAPI*)(OSVERSIONINFOEXW*);
using IsWow64ProcessFunction = BOOL(WINAPI*)(HANDLE, BOOL*);

// The version the kernel reports through RtlGetVersion, which no manifest changes.
OSVERSIONINFOEXW KernelVersion() {
  OSVERSIONINFOEXW info{};
  info.dwOSVersionInfoSize = sizeof info;
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  auto rtlGetVersion = ntdll != nullptr
                           ? reinterpret_cast<RtlGetVersionFunction>(
                                 reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlGetVersion")))
                           : nullptr;
  if (rtlGetVersion == nullptr || rtlGetVersion(&info) != 0) {
    info.dwMajorVersion = 0;
    info.dwMinorVersion = 0;
  }
  return info;
}

// Whether this 32-bit process runs on a 64-bit Windows. False when the call is missing or fails.
bool IsWow64() {
  HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
  auto isWow64Process = kernel != nullptr
                            ? reinterpret_cast<IsWow64ProcessFunction>(
                                  reinterpret_cast<void*>(GetProcAddress(kernel, "IsWow64Process")))
                            : nullptr;
  BOOL wow64 = FALSE;
  return isWow64Process != nullptr && isWow64Process(GetCurrentProcess(), &wow64) && wow64;
}

struct CorrectedVersion {
  DWORD major = 0;
  DWORD minor = 0;
  DWORD build = 0;
  bool fromKernelFile = false;
};

// The version of the kernel image's own version resource, found through SysNative when a
// 32-bit process runs on 64-bit Windows, so that the real image is read, not a redirected one.
bool KernelImageVersion(DWORD* major, DWORD* minor, DWORD* build) {
  wchar_t windows[MAX_PATH];
  const UINT length = GetSystemWindowsDirectoryW(windows, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) {
    return false;
  }
  std::wstring path(windows, length);
  if (path.back() != L'\\') {
    path += L'\\';
  }
  path += IsWow64() ? L"SysNative\\ntoskrnl.exe" : L"System32\\ntoskrnl.exe";
  HMODULE image = LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
  if (image == nullptr) {
    return false;
  }
  bool found = false;
  HRSRC resource = FindResourceW(image, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(16) /* RT_VERSION */);
  HGLOBAL loaded = resource != nullptr ? LoadResource(image, resource) : nullptr;
  const void* bytes = loaded != nullptr ? LockResource(loaded) : nullptr;
  const DWORD size = resource != nullptr ? SizeofResource(image, resource) : 0;
  if (bytes != nullptr && size > 0) {
    // The value query wants a writable copy of the block.
    std::vector<unsigned char> copy(static_cast<const unsigned char*>(bytes),
                                    static_cast<const unsigned char*>(bytes) + size);
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT fixedSize = 0;
    if (VerQueryValueW(copy.data(), L"\\", reinterpret_cast<void**>(&fixed), &fixedSize) &&
        fixed != nullptr && fixedSize >= sizeof(VS_FIXEDFILEINFO)) {
      *major = HIWORD(fixed->dwFileVersionMS);
      *minor = LOWORD(fixed->dwFileVersionMS);
      *build = HIWORD(fixed->dwFileVersionLS);
      found = true;
    }
  }
  FreeLibrary(image);
  return found;
}

// What GetVersionExW reports, raised to what RtlGetVersion reports, raised to the kernel image's
// own stamp: a program without a manifest that declares the newest systems is told an older
// version by the first, and a compatibility shim may mislead the second.
CorrectedVersion DetermineVersion() {
  CorrectedVersion corrected;
  OSVERSIONINFOEXW reported{};
  reported.dwOSVersionInfoSize = sizeof reported;
  HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
  auto getVersionEx = kernel != nullptr
                          ? reinterpret_cast<GetVersionExFunction>(
                                reinterpret_cast<void*>(GetProcAddress(kernel, "GetVersionExW")))
                          : nullptr;
  if (getVersionEx == nullptr || !getVersionEx(&reported)) {
    reported.dwMajorVersion = 0;
    reported.dwMinorVersion = 0;
    reported.dwBuildNumber = 0;
  }
  corrected.major = reported.dwMajorVersion;
  corrected.minor = reported.dwMinorVersion;
  corrected.build = reported.dwBuildNumber;
  if (corrected.major == 5 && IsWow64()) {
    return corrected;
  }
  const OSVERSIONINFOEXW kernelReported = KernelVersion();
  DWORD best = corrected.major * 10 + corrected.minor;
  if (kernelReported.dwMajorVersion * 10 + kernelReported.dwMinorVersion > best) {
    corrected.major = kernelReported.dwMajorVersion;
    corrected.minor = kernelReported.dwMinorVersion;
    corrected.build = kernelReported.dwBuildNumber;
    best = corrected.major * 10 + corrected.minor;
  }
  DWORD major = 0;
  DWORD minor = 0;
  DWORD build = 0;
  if (KernelImageVersion(&major, &minor, &build) && major * 10 + minor > best) {
    corrected.major = major;
    corrected.minor = minor;
    corrected.build = build;
    corrected.fromKernelFile = true;
  }
  return corrected;
}

// Determined once per process: the system cannot change under it.
const CorrectedVersion& Version() {
  static const CorrectedVersion version = DetermineVersion();
  return version;
}

class Win32SystemInfo : public ISystemInfo {
 public:
  // Elevated unless the token says otherwise: before Vista every administrator ran with the
  // full token, and a token that cannot be asked is taken for an elevated one.
  bool IsElevated() override {
    if (Version().major < 6) {
      return true;
    }
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
      return true;
    }
    win32::ScopedHandle owned(token);
    TOKEN_ELEVATION elevation{};
    DWORD size = 0;
    if (!GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size)) {
      return true;
    }
    return elevation.TokenIsElevated != 0;
  }

  // The corrected Windows version as "major.minor.build".
  std::string KernelRelease() override {
    const CorrectedVersion& version = Version();
    if (version.major == 0) {
      return {};
    }
    char text[48];
    snprintf(text, sizeof text, "%lu.%lu.%lu", version.major, version.minor, version.build);
    return text;
  }

  bool IsWindows10OrLater() override {
    const CorrectedVersion& version = Version();
    return version.major >= 10 || (version.major == 6 && version.minor == 4);
  }
  bool IsWindows7OrOlder() override {
    const CorrectedVersion& version = Version();
    return version.major < 6 || (version.major == 6 && version.minor <= 1);
  }
  bool IsWow64() override { return vvr::platform::IsWow64(); }
  bool VersionFromKernelFile() override { return Version().fromKernelFile; }
  bool Is64BitWindows() override {
    SYSTEM_INFO info;
    GetNativeSystemInfo(&info);
    return info.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_AMD64 ||
           info.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_IA64 ||
           info.wProcessorArchitecture == 12 /* ARM64 */ || IsWow64();
  }
};

}  // namespace

// Never destroyed: detached threads may still read the clock while the process exits.
IClock& SystemClock() {
  static NoDestructor<Win32Clock> clock;
  return *clock;
}

IRandomSource& SystemRandomSource() {
  static NoDestructor<Win32RandomSource> source;
  return *source;
}

ISystemInfo& SystemSystemInfo() {
  static NoDestructor<Win32SystemInfo> info;
  return *info;
}

}  // namespace vvr::platform
