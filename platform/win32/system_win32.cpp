// The system's clock, random source and machine facts, from the Win32 calls the service's
// design names: GetTickCount, GetLocalTime, CoCreateGuid, the token's elevation, IsWow64Process
// and the version the kernel reports.

#include "platform/win32/windows_headers.h"

#include <objbase.h>

#include <cstdio>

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
using IsWow64ProcessFunction = BOOL(WINAPI*)(HANDLE, BOOL*);

// The version the kernel itself reports: GetVersionExW answers what the program's manifest
// allows it to see, RtlGetVersion the truth.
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

class Win32SystemInfo : public ISystemInfo {
 public:
  // Elevated unless the token says otherwise: before Vista every administrator ran with the
  // full token, and a token that cannot be asked is treated as the design treats it.
  bool IsElevated() override {
    const OSVERSIONINFOEXW version = KernelVersion();
    if (version.dwMajorVersion < 6) {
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

  std::string KernelRelease() override {
    const OSVERSIONINFOEXW version = KernelVersion();
    if (version.dwMajorVersion == 0) {
      return {};
    }
    char text[48];
    snprintf(text, sizeof text, "%lu.%lu.%lu", version.dwMajorVersion, version.dwMinorVersion,
             version.dwBuildNumber);
    return text;
  }

  bool IsWindows10OrLater() override {
    const OSVERSIONINFOEXW version = KernelVersion();
    return version.dwMajorVersion >= 10 ||
           (version.dwMajorVersion == 6 && version.dwMinorVersion == 4);
  }
  bool IsWindows7OrOlder() override {
    const OSVERSIONINFOEXW version = KernelVersion();
    return version.dwMajorVersion < 6 ||
           (version.dwMajorVersion == 6 && version.dwMinorVersion <= 1);
  }
  bool Is64BitWindows() override {
    SYSTEM_INFO info;
    GetNativeSystemInfo(&info);
    return info.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_AMD64 ||
           info.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_IA64 ||
           info.wProcessorArchitecture == 12 /* ARM64 */ || IsWow64();
  }
};

thread_local uint32_t crtState = 1;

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

void CrtSeed(uint32_t seed) {
  crtState = seed;
}

int CrtRand() {
  crtState = crtState * 214013u + 2531011u;
  return static_cast<int>((crtState >> 16) & kCrtRandMax);
}

}  // namespace vvr::platform
