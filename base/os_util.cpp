#include "base/os_util.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <utility>

#include "platform/file_version.h"
#include "platform/system_info.h"
#include "platform/text.h"
#include "platform/ui.h"

namespace vvr {

COSVersionCheck::OSVersionInfo ParseKernelRelease(std::string_view release) {
  COSVersionCheck::OSVersionInfo version;
  uint32_t* const parts[] = {&version.dwMajorVersion, &version.dwMinorVersion,
                             &version.dwBuildNumber};
  size_t pos = 0;
  for (uint32_t* part : parts) {
    if (pos >= release.size() || release[pos] < '0' || release[pos] > '9') {
      break;
    }
    // Saturating: value stays at most 2^32 - 1, so value * 10 + 9 cannot wrap 64 bits.
    uint64_t value = 0;
    for (; pos < release.size() && release[pos] >= '0' && release[pos] <= '9'; ++pos) {
      value = std::min<uint64_t>(value * 10 + static_cast<uint64_t>(release[pos] - '0'),
                                 std::numeric_limits<uint32_t>::max());
    }
    *part = static_cast<uint32_t>(value);
    if (pos >= release.size() || release[pos] != '.') {
      break;
    }
    ++pos;
  }
  return version;
}

}  // namespace vvr

namespace {

// The two machine facts GetFileVersionString asks once: -1 until asked, then 0 or 1.
std::atomic<int> gWindows10OrLater{-1};
std::atomic<int> gIs64BitWindows{-1};

// The fact, asked now if it was not asked before. Two first calls at once both ask and get the
// same answer, so the race is harmless.
bool AskedOnce(std::atomic<int>& fact, bool (vvr::platform::ISystemInfo::*question)()) {
  int known = fact.load(std::memory_order_acquire);
  if (known < 0) {
    known = (vvr::platform::SystemInfo().*question)() ? 1 : 0;
    fact.store(known, std::memory_order_release);
  }
  return known != 0;
}

}  // namespace

void AllowWindowMessage(uint32_t message) {
  // The result is not used: a message the filter refuses only fails to arrive.
  static_cast<void>(vvr::platform::AdmitWindowMessage(message));
}

bool GetFileVersionString(std::wstring_view path, std::wstring* out) {
  vvr::platform::FileVersionInfo info;
  if (!vvr::platform::ReadFileVersion(path, &info).ok()) {
    return false;
  }
  // Asked on the first file that has a version and never again, as the system cannot change
  // under a running process; whether it is 64-bit only once it is Windows 10 or later.
  if (AskedOnce(gWindows10OrLater, &vvr::platform::ISystemInfo::IsWindows10OrLater)) {
    const bool is64Bit = AskedOnce(gIs64BitWindows, &vvr::platform::ISystemInfo::Is64BitWindows);
    if (!is64Bit && info.versionText) {
      std::wstring text;
      for (wchar_t c : vvr::platform::Utf8ToWide(*info.versionText)) {
        if (c == L',') {
          text.push_back(L'.');
        } else if (c != L' ') {
          text.push_back(c);
        }
      }
      if (!text.empty()) {
        *out = std::move(text);
        return true;
      }
    }
  }
  std::wstring numeric;
  for (uint16_t word : info.words) {
    if (!numeric.empty()) {
      numeric.push_back(L'.');
    }
    numeric += std::to_wstring(word);
  }
  *out = std::move(numeric);
  return true;
}

void ResetFileVersionFactsForTesting() {
  gWindows10OrLater.store(-1, std::memory_order_release);
  gIs64BitWindows.store(-1, std::memory_order_release);
}

bool IsWow64() {
  return vvr::platform::SystemInfo().IsWow64();
}

COSVersionCheck::COSVersionCheck() {
  const std::string release = vvr::platform::SystemInfo().KernelRelease();
  version_ = vvr::ParseKernelRelease(release);
  version_.release = vvr::platform::Utf8ToWide(release);
  fromKernelFile_ = vvr::platform::SystemInfo().VersionFromKernelFile() ? 1 : 0;
}

COSVersionCheck& COSVersionCheck::Instance() {
  // A union never runs its member's destructor: the instance outlives the static destructors
  // that run at exit, while detached threads may still be asking for it.
  union Holder {
    Holder() : check() {}
    ~Holder() {}
    COSVersionCheck check;
  };
  static Holder holder;
  return holder.check;
}
