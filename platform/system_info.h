// Facts about the machine and the process that decide between code paths: elevation, the
// system's version and its word size. The version-dependent rules compare Windows versions; on
// Linux the answers are those a current Windows would give, so that every such rule takes its
// modern branch, and on Windows they are the system's own.

#ifndef VVR_PLATFORM_SYSTEM_INFO_H_
#define VVR_PLATFORM_SYSTEM_INFO_H_

#include <string>

namespace vvr::platform {

class ISystemInfo {
 public:
  virtual ~ISystemInfo() = default;
  // True when the process may write machine-wide state (effective uid 0).
  virtual bool IsElevated() = 0;
  // The kernel's release text ("6.1.0-18-amd64"); empty when unknown.
  virtual std::string KernelRelease() = 0;
  // The version-dependent rules: true, false and the machine's word size on this platform.
  virtual bool IsWindows10OrLater() = 0;
  virtual bool IsWindows7OrOlder() = 0;
  virtual bool Is64BitWindows() = 0;
  // Whether this is a 32-bit process on a 64-bit system that redirects its system folders
  // (WOW64 on Windows, asked of IsWow64Process). Always false on Linux, on purpose: a process
  // there sees the system's own folders whatever its word size, so nothing is redirected.
  virtual bool IsWow64() { return false; }
  // Whether the numbers of KernelRelease() were taken from the kernel image's own version stamp
  // rather than from what the system reports (Windows may report an older version to a program
  // its manifest does not declare compatible); false where the release is the version.
  virtual bool VersionFromKernelFile() { return false; }
};

ISystemInfo& SystemInfo();
// Installs a replacement (nullptr restores the system's) and returns the previous one.
ISystemInfo* SetSystemInfoForTesting(ISystemInfo* info);

}  // namespace vvr::platform

#endif  // VVR_PLATFORM_SYSTEM_INFO_H_
