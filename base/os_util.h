// Small operating-system helpers: admitting a window message past the message filter, the
// version string of one of our binaries, whether the process runs as 32-bit code on a 64-bit
// system, and the version of the system itself. None of them logs or throws; each reports
// failure by its result.
//
// The version functions are called directly through the platform layer. There is no table of
// system functions resolved by name at run time: nothing here is optional on this platform.

#ifndef VVR_BASE_OS_UTIL_H_
#define VVR_BASE_OS_UTIL_H_

#include <cstdint>
#include <string>
#include <string_view>

// Lets `message` reach our windows from processes of lower privilege, through the platform's
// message filter (platform::AdmitWindowMessage); where the window system accepts only peers of
// our own user there is nothing to admit.
void AllowWindowMessage(uint32_t message);

// The version of the binary at `path` as text. Its fixed numeric version gives
// "major.minor.patch.build" in decimal. Its FileVersion text is used instead, with every comma
// made a full stop and every space removed, only on a system that is Windows 10 or later and
// not 64-bit (as platform::SystemInfo() answers; both answers are asked once per process, on
// the first call for a file that has a version); a text that comes out empty falls back to the
// numeric form. False, leaving *out unchanged, when the file is missing or carries no version.
// Any thread.
bool GetFileVersionString(std::wstring_view path, std::wstring* out);
// For tests that install other answers, one after another in one process: forgets the two
// answers, so that the next file with a version asks again.
void ResetFileVersionFactsForTesting();

// Whether this is a 32-bit process on a 64-bit system that redirects its system folders, as
// platform::SystemInfo() answers. Always false on Linux, on purpose: a process there sees the
// system's own folders whatever its word size, so no rule may take the WOW64 branch.
bool IsWow64();

// The version of the operating system, determined once per process from the platform's kernel
// release: on Linux the kernel's release, on Windows the corrected Windows version. The
// version-dependent rules of the service do not compare it with version numbers but ask
// platform::SystemInfo().
class COSVersionCheck {
 public:
  struct OSVersionInfo {
    uint32_t dwMajorVersion = 0;
    uint32_t dwMinorVersion = 0;
    uint32_t dwBuildNumber = 0;
    std::wstring release;  // the kernel's release text as it stands ("6.1.0-18-amd64")
  };

  // The process's instance, created and filled on the first request. It is never destroyed,
  // so a detached thread may still read it while the process exits. Safe from any thread.
  static COSVersionCheck& Instance();

  virtual ~COSVersionCheck() = default;
  COSVersionCheck(const COSVersionCheck&) = delete;
  COSVersionCheck& operator=(const COSVersionCheck&) = delete;

  // 1 when the version was read from the kernel image's own version stamp, 0 otherwise (always
  // 0 on Linux, where the kernel's release is the version). -1 only before the instance is
  // filled, which no caller can observe.
  int fromKernelFile() const { return fromKernelFile_; }
  // major.minor.build taken from the release ("6.1.0-18-amd64" gives 6, 1, 0); zeros and an
  // empty release when the kernel's release is unknown.
  const OSVersionInfo& version() const { return version_; }

 private:
  COSVersionCheck();

  int fromKernelFile_ = -1;
  OSVersionInfo version_;
};

namespace vvr {

// The leading "major.minor.build" numbers of a kernel release text; missing or non-numeric
// parts are 0, a number too large for 32 bits is 0xffffffff. `release` is left empty.
COSVersionCheck::OSVersionInfo ParseKernelRelease(std::string_view release);

}  // namespace vvr

#endif  // VVR_BASE_OS_UTIL_H_
