#include "edition/identity.h"

#include <memory>
#include <mutex>
#include <optional>

#include "base/os_util.h"
#include "base/registry_util.h"
#include "edition/edition.h"
#include "edition/service_names.h"
#include "mid/machine_id.h"
#include "platform/module.h"
#include "platform/paths.h"
#include "platform/random.h"
#include "platform/registry.h"
#include "platform/text.h"

namespace {

using vvr::platform::RegValue;

// The user hive's value is read into 260 bytes; its type is not checked.
constexpr size_t kUserPidBytes = 260;
// The machine hive's value is read into 520 bytes and must be a NUL-terminated text.
constexpr size_t kMachinePidBytes = 520;

// An empty base means the application-data folder is unknown, so nothing is created from the name
// alone. The result of CreateDirectories is not looked at: the path comes back even when the
// folder could not be made, and a caller learns of that only when it opens a file there.
std::wstring WithFolder(const std::wstring& base, const std::wstring& name) {
  if (base.empty()) {
    return std::wstring();
  }
  std::wstring folder = vvr::platform::JoinPath(base, name);
  if (!vvr::platform::PathExists(folder)) {
    vvr::platform::CreateDirectories(folder);
  }
  return folder;
}

std::wstring FileVersionOf(const std::wstring& path) {
  std::wstring version;
  return GetFileVersionString(path, &version) ? version : std::wstring();
}

// A value computed once, by the first caller, and read without change afterwards.
class CachedValue {
 public:
  explicit CachedValue(std::wstring (*compute)()) : compute_(compute) {}
  std::wstring Get() {
    // Callers that arrive during the computation wait for it, and call_once orders the write
    // before their reads, so the return needs no lock. If the computation throws, the flag stays
    // unset and the next caller tries again.
    std::call_once(once_, [this] { value_ = compute_(); });
    return value_;
  }

 private:
  std::wstring (*compute_)();
  std::once_flag once_;
  std::wstring value_;
};

// An identifier buffer filled once, by the first caller, and read without change afterwards.
class CachedIdBuffer {
 public:
  explicit CachedIdBuffer(void (*fill)(wchar_t*, size_t)) : fill_(fill) {}
  const wchar_t* Get() {
    std::call_once(once_, [this] {
      fill_(buffer_, kIdentityBufferChars);
      // Ends the text even if the filler used every character, so the longest text is 255
      // characters.
      buffer_[kIdentityBufferChars - 1] = L'\0';
    });
    return buffer_;
  }

 private:
  void (*fill_)(wchar_t*, size_t);
  std::once_flag once_;
  wchar_t buffer_[kIdentityBufferChars] = {};
};

}  // namespace

std::wstring ProductIdFromValue(const RegValue& value, vvr::PidHive hive) {
  // The same bytes can pass for one hive and fail for the other: a binary value may give an id
  // from the user hive, never from the machine hive.
  std::optional<std::wstring> text = hive == vvr::PidHive::kCurrentUser
                                         ? UntypedRegistryText(value, kUserPidBytes)
                                         : RegistryText(value, kMachinePidBytes);
  return text.value_or(std::wstring());
}

std::wstring GetProductId(int levels) {
  std::wstring key = GetRegistryKey(levels);
  if (key.empty()) {
    return std::wstring();
  }
  vvr::PidHive hive = GetPidHive(levels);
  RegValue value;
  if (!ReadRegistryValue(hive == vvr::PidHive::kCurrentUser ? vvr::platform::Hive::kCurrentUser
                                                            : vvr::platform::Hive::kLocalMachine,
                         key, L"PID", &value)) {
    return std::wstring();
  }
  return ProductIdFromValue(value, hive);
}

std::wstring GetHostVersion(int levels) {
  std::wstring name = GetHostExecutableName(levels);
  if (name.empty()) {
    return std::wstring();
  }
  std::wstring folder = GetHostFolder(levels);
  std::wstring path = vvr::platform::JoinPath(folder, name);
  std::wstring alternate = GetAltHostExecutableName(levels);
  // The alternate name counts only when the main executable is absent. A main executable without a
  // readable version gives an empty result, even if the alternate exists.
  if (!vvr::platform::PathExists(path) && !alternate.empty()) {
    path = vvr::platform::JoinPath(folder, alternate);
  }
  return vvr::platform::PathExists(path) ? FileVersionOf(path) : std::wstring();
}

std::wstring GetModuleVersion() {
  return FileVersionOf(vvr::platform::ThisModulePath());
}

std::wstring GetCachedApp() {
  static CachedValue app([] { return GetProductCode(1); });
  return app.Get();
}

std::wstring GetCachedAppVer() {
  static CachedValue appver([] { return GetHostVersion(1); });
  return appver.Get();
}

std::wstring GetCachedPid() {
  // A "PID" value written after the first call is not seen until the process restarts, because an
  // empty answer is kept too.
  static CachedValue pid([] { return GetProductId(1); });
  return pid.Get();
}

std::wstring GetCachedModVer() {
  static CachedValue modver(&GetModuleVersion);
  return modver.Get();
}

const wchar_t* GetCachedMid() {
  static CachedIdBuffer mid([](wchar_t* out, size_t count) { GetMid(out, count); });
  return mid.Get();
}

const wchar_t* GetCachedMid2() {
  // A failure leaves the buffer empty, and empty it stays.
  static CachedIdBuffer mid2([](wchar_t* out, size_t count) {
    // A failed call may have left part of a text behind, so the first character is cleared.
    if (GetMid2(out, static_cast<int>(count)) != S_OK) {
      out[0] = L'\0';
    }
  });
  return mid2.Get();
}

std::wstring GetDataDirectory(int levels) {
  std::wstring name = GetDataFolderName(levels);
  // Without this check an edition with no folder name would be given the application-data folder
  // itself.
  if (name.empty()) {
    return std::wstring();
  }
  return WithFolder(IsDataDirectoryInLocalAppData(levels) ? vvr::platform::LocalAppDataDir()
                                                          : vvr::platform::RoamingAppDataDir(),
                    name);
}

std::wstring GetHostSettingsFilePath(int levels) {
  std::wstring name = GetDataFolderName(levels);
  if (name.empty()) {
    return std::wstring();
  }
  // This flag is separate from the one GetDataDirectory uses, so an edition whose two flags differ
  // has a folder of the same name under both roots.
  std::wstring folder =
      WithFolder(IsHostSettingsInLocalAppData(levels) ? vvr::platform::LocalAppDataDir()
                                                      : vvr::platform::RoamingAppDataDir(),
                 name);
  return folder.empty() ? folder : vvr::platform::JoinPath(folder, GetHostSettingsFileName(levels));
}

std::wstring GetStatisticsSettingsFilePath(int levels) {
  std::wstring dataFolder = GetDataFolderName(levels);
  if (dataFolder.empty()) {
    return std::wstring();
  }
  // Each half of the pair has its own default, as the rows define them.
  std::wstring folderName = GetStatisticsFolderName(levels);
  std::wstring fileName = GetStatisticsFileName(levels);
  if (folderName.empty()) {
    folderName = dataFolder;
  }
  if (fileName.empty()) {
    fileName = vvr::kDefaultSettingsFile;
  }
  std::wstring folder = WithFolder(vvr::platform::RoamingAppDataDir(), folderName);
  return folder.empty() ? folder : vvr::platform::JoinPath(folder, fileName);
}

// For high 10, low 5 and a draw of 16384 the sum is 5 + 0.5 * 5 = 7.5, which gives 7. Note that
// `high` comes first. The subtraction is done in double, so a wide range cannot overflow int.
int RandomBetween(int high, int low) {
  double r = static_cast<double>(vvr::platform::CrtRand());
  return static_cast<int>(low + (r * (1.0 / 32768)) * (static_cast<double>(high) - low));
}
