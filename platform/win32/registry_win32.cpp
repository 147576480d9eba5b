// The registry itself, always in its 32-bit view (KEY_WOW64_32KEY on every open, create and
// delete), as the service is a 32-bit library: on 64-bit Windows its keys are those that 32-bit
// programs of the product family see, under Wow6432Node of the local machine.

#include "platform/win32/windows_headers.h"

#include <atomic>
#include <vector>

#include "platform/registry.h"
#include "platform/text.h"
#include "platform/win32/registry_win32_internal.h"
#include "platform/win32/win32_util.h"

namespace vvr::platform {

namespace internal {

RegistryCalls SystemRegistryCalls() {
  return RegistryCalls{&RegOpenKeyExW, &RegCreateKeyExW, &RegDeleteKeyExW};
}

RegistryCalls& InstalledRegistryCalls() {
  static RegistryCalls calls = SystemRegistryCalls();
  return calls;
}

RegistryCalls SetRegistryCallsForTesting(RegistryCalls calls) {
  std::swap(InstalledRegistryCalls(), calls);
  return calls;
}

namespace {

// Atomic, as the service's threads read it while a test's sandbox comes and goes.
std::atomic<HKEY>& MachineRoot() {
  static std::atomic<HKEY> root{nullptr};
  return root;
}

}  // namespace

HKEY SetMachineRootForTesting(HKEY root) {
  return MachineRoot().exchange(root);
}

HKEY MachineRootInUse() {
  const HKEY root = MachineRoot().load();
  return root ? root : HKEY_LOCAL_MACHINE;
}

}  // namespace internal

namespace {

const internal::RegistryCalls& Calls() {
  return internal::InstalledRegistryCalls();
}

constexpr REGSAM kView = KEY_WOW64_32KEY;
constexpr size_t kMaxComponent = 255;
constexpr size_t kMaxValueName = 16383;

HKEY RootOf(Hive hive) {
  return hive == Hive::kCurrentUser ? HKEY_CURRENT_USER : internal::MachineRootInUse();
}

// The path with separators at its ends dropped; false for an empty component, a NUL or a
// component that is too long.
bool NormalizePath(std::wstring_view path, std::wstring* out) {
  while (!path.empty() && path.front() == L'\\') {
    path.remove_prefix(1);
  }
  while (!path.empty() && path.back() == L'\\') {
    path.remove_suffix(1);
  }
  size_t start = 0;
  while (start <= path.size() && !path.empty()) {
    size_t end = path.find(L'\\', start);
    if (end == std::wstring_view::npos) {
      end = path.size();
    }
    const size_t length = end - start;
    if (length == 0 || length > kMaxComponent) {
      return false;
    }
    start = end + 1;
    if (end == path.size()) {
      break;
    }
  }
  if (path.find(L'\0') != std::wstring_view::npos) {
    return false;
  }
  out->assign(path);
  return true;
}

class Win32RegistryKey : public RegistryKey {
 public:
  Win32RegistryKey(HKEY key, bool writable) : key_(key), writable_(writable) {}
  ~Win32RegistryKey() override { RegCloseKey(key_); }
  Win32RegistryKey(const Win32RegistryKey&) = delete;
  Win32RegistryKey& operator=(const Win32RegistryKey&) = delete;

  Status QueryValue(std::wstring_view name, RegValue* out) override {
    const std::wstring valueName(name);
    std::string data(256, '\0');
    for (;;) {
      DWORD type = 0;
      DWORD size = static_cast<DWORD>(data.size());
      const LONG result = RegQueryValueExW(key_, valueName.c_str(), nullptr, &type,
                                           reinterpret_cast<BYTE*>(data.data()), &size);
      if (result == ERROR_MORE_DATA) {
        data.resize(size);
        continue;
      }
      if (result != ERROR_SUCCESS) {
        return win32::ErrorFrom(result, "RegQueryValueExW", name);
      }
      data.resize(size);
      out->type = type;
      out->data = std::move(data);
      return Status::Ok();
    }
  }

  Status SetValue(std::wstring_view name, uint32_t type, std::string_view data) override {
    if (!writable_) {
      return Status::Error(ErrorKind::kAccessDenied, "key opened for reading", ERROR_ACCESS_DENIED);
    }
    if (name.size() > kMaxValueName || name.find(L'\0') != std::wstring_view::npos) {
      return Status::Error(ErrorKind::kInvalidInput, "bad value name " + WideToUtf8(name));
    }
    const std::wstring valueName(name);
    // RegSetValueExW stores a text value one character longer than given when the given bytes
    // end in a character other than NUL and a NUL follows them in memory. The bytes go from a
    // copy followed by a non-zero character, so that a value is stored exactly as written.
    std::string copy(data);
    copy.append("\xff\xff", 2);
    const LONG result =
        RegSetValueExW(key_, valueName.c_str(), 0, type, reinterpret_cast<const BYTE*>(copy.data()),
                       static_cast<DWORD>(data.size()));
    return result == ERROR_SUCCESS ? Status::Ok()
                                   : win32::ErrorFrom(result, "RegSetValueExW", name);
  }

  Status DeleteValue(std::wstring_view name) override {
    if (!writable_) {
      return Status::Error(ErrorKind::kAccessDenied, "key opened for reading", ERROR_ACCESS_DENIED);
    }
    const std::wstring valueName(name);
    const LONG result = RegDeleteValueW(key_, valueName.c_str());
    return result == ERROR_SUCCESS ? Status::Ok()
                                   : win32::ErrorFrom(result, "RegDeleteValueW", name);
  }

  Status EnumValue(uint32_t index, std::wstring* name, RegValue* out) override {
    std::vector<wchar_t> nameBuffer(kMaxValueName + 1);
    std::string data(256, '\0');
    for (;;) {
      DWORD nameLength = static_cast<DWORD>(nameBuffer.size());
      DWORD type = 0;
      DWORD size = static_cast<DWORD>(data.size());
      const LONG result = RegEnumValueW(key_, index, nameBuffer.data(), &nameLength, nullptr, &type,
                                        reinterpret_cast<BYTE*>(data.data()), &size);
      if (result == ERROR_MORE_DATA) {
        data.resize(data.size() * 4);
        continue;
      }
      if (result == ERROR_NO_MORE_ITEMS) {
        return Status::Error(ErrorKind::kNotFound, "no value at that index", result);
      }
      if (result != ERROR_SUCCESS) {
        return win32::ErrorFrom(result, "RegEnumValueW", L"");
      }
      name->assign(nameBuffer.data(), nameLength);
      data.resize(size);
      out->type = type;
      out->data = std::move(data);
      return Status::Ok();
    }
  }

  Status EnumSubKey(uint32_t index, std::wstring* name) override {
    wchar_t buffer[kMaxComponent + 1];
    DWORD length = kMaxComponent + 1;
    const LONG result =
        RegEnumKeyExW(key_, index, buffer, &length, nullptr, nullptr, nullptr, nullptr);
    if (result == ERROR_NO_MORE_ITEMS) {
      return Status::Error(ErrorKind::kNotFound, "no subkey at that index", result);
    }
    if (result != ERROR_SUCCESS) {
      return win32::ErrorFrom(result, "RegEnumKeyExW", L"");
    }
    name->assign(buffer, length);
    return Status::Ok();
  }

 private:
  HKEY key_;
  bool writable_;
};

}  // namespace

Status RegistryKey::Open(Hive hive, std::wstring_view path, Access access,
                         std::unique_ptr<RegistryKey>* out) {
  out->reset();
  std::wstring normalized;
  if (!NormalizePath(path, &normalized)) {
    return Status::Error(ErrorKind::kInvalidInput, "bad key path " + WideToUtf8(path));
  }
  HKEY key = nullptr;
  LONG result = ERROR_SUCCESS;
  if (access == Access::kRead) {
    result = Calls().openKey(RootOf(hive), normalized.c_str(), 0, KEY_READ | kView, &key);
  } else {
    result =
        Calls().createKey(RootOf(hive), normalized.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                          KEY_READ | KEY_WRITE | kView, nullptr, &key, nullptr);
  }
  if (result != ERROR_SUCCESS) {
    return win32::ErrorFrom(result, access == Access::kRead ? "RegOpenKeyExW" : "RegCreateKeyExW",
                            path);
  }
  *out = std::make_unique<Win32RegistryKey>(key, access == Access::kCreate);
  return Status::Ok();
}

Status RegistryKey::Delete(Hive hive, std::wstring_view path) {
  std::wstring normalized;
  if (!NormalizePath(path, &normalized) || normalized.empty()) {
    return Status::Error(ErrorKind::kInvalidInput, "cannot delete " + WideToUtf8(path));
  }
  HKEY key = nullptr;
  LONG result = Calls().openKey(
      RootOf(hive), normalized.c_str(), 0,
      DELETE | KEY_ENUMERATE_SUB_KEYS | KEY_QUERY_VALUE | KEY_SET_VALUE | kView, &key);
  if (result != ERROR_SUCCESS) {
    return win32::ErrorFrom(result, "RegOpenKeyExW", path);
  }
  // The subkeys and values first; then the key itself, in the same view.
  result = RegDeleteTreeW(key, nullptr);
  RegCloseKey(key);
  if (result != ERROR_SUCCESS) {
    return win32::ErrorFrom(result, "RegDeleteTreeW", path);
  }
  result = Calls().deleteKey(RootOf(hive), normalized.c_str(), kView, 0);
  return result == ERROR_SUCCESS ? Status::Ok() : win32::ErrorFrom(result, "RegDeleteKeyExW", path);
}

std::string RegSzBytes(std::wstring_view text) {
  std::string bytes = WideToUtf16Le(text);
  bytes.append(2, '\0');
  return bytes;
}

}  // namespace vvr::platform
