#include "tests/support/sandbox.h"

#include <stdlib.h>

#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <system_error>
#include <vector>

#ifdef _WIN32
#include <mutex>

#include "platform/win32/windows_headers.h"
#endif

#include "platform/text.h"

namespace vvr::testing {

namespace {

#ifdef _WIN32
// Windows keeps the session's folder (RuntimeDir) under the temporary folder, which TMP and
// TEMP name. The shell folders come from the user's profile, not from the environment.
const char* const kVariables[] = {"TMP", "TEMP", "USERPROFILE"};
#else
const char* const kVariables[] = {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_RUNTIME_DIR",
                                  "VEVOVURERERA_MACHINE_DIR"};
#endif

void SetVariable(const char* name, const std::string& value) {
#ifdef _WIN32
  // Sets the process's environment block too, which the system's own calls read.
  _putenv_s(name, value.c_str());
#else
  setenv(name, value.c_str(), 1);
#endif
}

void UnsetVariable(const char* name) {
#ifdef _WIN32
  _putenv_s(name, "");
#else
  unsetenv(name);
#endif
}

// A new folder of a random name under the system's temporary folder; empty when none could be
// made.
std::filesystem::path MakeTemporaryFolder() {
  std::error_code error;
  const std::filesystem::path temp = std::filesystem::temp_directory_path(error);
  if (error) {
    return {};
  }
  std::random_device seed;
  std::mt19937_64 random(seed());
  static const char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = "vvr-test-";
    for (int i = 0; i < 8; ++i) {
      name.push_back(kLetters[random() % (sizeof(kLetters) - 1)]);
    }
    // create_directory is false for a folder that already exists: another name then.
    if (std::filesystem::create_directory(temp / name, error)) {
      std::filesystem::permissions(temp / name, std::filesystem::perms::owner_all, error);
      return temp / name;
    }
  }
  return {};
}

#ifdef _WIN32
// On Linux the registry is a file under the sandbox's folders. On Windows it is the system's,
// shared by every process of the session: each sandbox redirects the two hives the service reads
// to keys of its own for its lifetime (RegOverridePredefKey, which acts on this process only),
// so that a test starts from an empty registry and leaves nothing behind. Sandboxes nest: the
// innermost one's keys are in force. The shell finds the user's folders in that registry too,
// so the redirected hive names the sandbox's: the roaming folder is config(), the local one
// data(), as XDG_CONFIG_HOME and XDG_DATA_HOME on Linux. The system's own cryptography reads
// its providers and trusted roots from the machine hive of the calling process, so the
// redirected one starts with a copy of those keys: without them a signature check in the test
// finds no trust provider and no root.
constexpr wchar_t kRegistryRoot[] = L"Software\\VevovuRereraTestSandboxes";

struct RedirectedHives {
  std::wstring path;  // under kRegistryRoot of the user's own hive
  HKEY user = nullptr;
  HKEY machine = nullptr;
};

std::mutex& RedirectionMutex() {
  static std::mutex mutex;
  return mutex;
}

std::vector<RedirectedHives>& Redirections() {
  static std::vector<RedirectedHives> stack;
  return stack;
}

void OverrideHives(const RedirectedHives* hives) {
  const LONG user = RegOverridePredefKey(HKEY_CURRENT_USER, hives ? hives->user : nullptr);
  const LONG machine = RegOverridePredefKey(HKEY_LOCAL_MACHINE, hives ? hives->machine : nullptr);
  if (user != ERROR_SUCCESS || machine != ERROR_SUCCESS) {
    ADD_FAILURE() << "RegOverridePredefKey failed: " << user << ", " << machine;
  }
}

HKEY CreateKey(const std::wstring& path) {
  HKEY key = nullptr;
  const LONG result = RegCreateKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, 0,
                                      KEY_ALL_ACCESS, nullptr, &key, nullptr);
  if (result != ERROR_SUCCESS) {
    ADD_FAILURE() << "cannot create the sandbox's registry key: " << result;
    return nullptr;
  }
  return key;
}

// Copies the real machine hive's `path` into the redirected one `machine`, if it exists.
void CopyMachineKey(HKEY machine, const wchar_t* path) {
  HKEY source = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, &source) != ERROR_SUCCESS) {
    return;
  }
  HKEY target = nullptr;
  LONG result =
      RegCreateKeyExW(machine, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &target, nullptr);
  if (result == ERROR_SUCCESS) {
    result = RegCopyTreeW(source, nullptr, target);
    RegCloseKey(target);
  }
  RegCloseKey(source);
  if (result != ERROR_SUCCESS) {
    ADD_FAILURE() << "cannot copy the machine's key into the sandbox: " << result;
  }
}

void SetFolder(HKEY folders, const wchar_t* name, const std::filesystem::path& path) {
  std::filesystem::path preferred = path;
  const std::wstring value = preferred.make_preferred().wstring();
  const LONG result =
      RegSetValueExW(folders, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                     static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
  if (result != ERROR_SUCCESS) {
    ADD_FAILURE() << "cannot name the sandbox's shell folders: " << result;
  }
}

void RedirectRegistry(const std::filesystem::path& root, const std::filesystem::path& roaming,
                      const std::filesystem::path& local, const std::filesystem::path& common) {
  std::lock_guard<std::mutex> lock(RedirectionMutex());
  // The keys are made in the real hive, before any redirection of this process is in force.
  OverrideHives(nullptr);
  RedirectedHives hives;
  hives.path = std::wstring(kRegistryRoot) + L"\\" + root.filename().wstring();
  hives.user = CreateKey(hives.path + L"\\user");
  hives.machine = CreateKey(hives.path + L"\\machine");
  if (hives.machine != nullptr) {
    CopyMachineKey(hives.machine, L"Software\\Microsoft\\Cryptography");
    CopyMachineKey(hives.machine, L"Software\\Microsoft\\SystemCertificates");
  }
  const std::wstring folders =
      L"\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders";
  if (HKEY user = CreateKey(hives.path + L"\\user" + folders)) {
    SetFolder(user, L"AppData", roaming);
    SetFolder(user, L"Local AppData", local);
    RegCloseKey(user);
  }
  if (HKEY machine = CreateKey(hives.path + L"\\machine" + folders)) {
    SetFolder(machine, L"Common AppData", common);
    RegCloseKey(machine);
  }
  Redirections().push_back(hives);
  OverrideHives(&Redirections().back());
}

void RestoreRegistry() {
  std::lock_guard<std::mutex> lock(RedirectionMutex());
  if (Redirections().empty()) {
    return;
  }
  OverrideHives(nullptr);
  const RedirectedHives hives = Redirections().back();
  Redirections().pop_back();
  RegCloseKey(hives.user);
  RegCloseKey(hives.machine);
  RegDeleteTreeW(HKEY_CURRENT_USER, hives.path.c_str());
  RegDeleteKeyW(HKEY_CURRENT_USER, kRegistryRoot);  // only once no other sandbox uses it
  if (!Redirections().empty()) {
    OverrideHives(&Redirections().back());
  }
}
#endif

}  // namespace

struct Sandbox::SavedEnv {
  std::map<std::string, std::optional<std::string>> values;
};

Sandbox::Sandbox() : saved_(std::make_unique<SavedEnv>()) {
  root_ = MakeTemporaryFolder();
  if (root_.empty()) {
    ADD_FAILURE() << "cannot create a sandbox in the temporary folder";
  }
  for (const char* name : kVariables) {
    const char* value = getenv(name);
    saved_->values[name] = value ? std::optional<std::string>(value) : std::nullopt;
  }
  std::filesystem::create_directories(config());
  std::filesystem::create_directories(data());
  std::filesystem::create_directories(machine());
  std::filesystem::create_directories(runtime());
  std::filesystem::permissions(runtime(), std::filesystem::perms::owner_all);
#ifdef _WIN32
  SetVariable("TMP", runtime().string());
  SetVariable("TEMP", runtime().string());
  SetVariable("USERPROFILE", home().string());
  RedirectRegistry(root_, config(), data(), root_ / "common");
#else
  SetVariable("HOME", home().string());
  SetVariable("XDG_CONFIG_HOME", config().string());
  SetVariable("XDG_DATA_HOME", data().string());
  SetVariable("XDG_RUNTIME_DIR", runtime().string());
  SetVariable("VEVOVURERERA_MACHINE_DIR", machine().string());
#endif
}

Sandbox::~Sandbox() {
#ifdef _WIN32
  RestoreRegistry();
#endif
  for (const auto& [name, value] : saved_->values) {
    if (value) {
      SetVariable(name.c_str(), *value);
    } else {
      UnsetVariable(name.c_str());
    }
  }
  std::error_code ignored;
  // A test may have made parts read-only; give them back before removing.
  for (auto it = std::filesystem::recursive_directory_iterator(root_, ignored);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
    std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ignored);
  }
  std::filesystem::remove_all(root_, ignored);
}

std::filesystem::path Sandbox::WriteFile(std::string_view relative,
                                         std::string_view content) const {
  std::filesystem::path path = root_ / relative;
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  return path;
}

std::string Sandbox::ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

std::wstring Wide(const std::filesystem::path& path) {
  // Windows writes '\\' between the parts, and the service's paths are compared as written.
  std::filesystem::path preferred = path;
  preferred.make_preferred();
  return platform::PathToWide(preferred.string());
}

std::string HostFile(std::string_view name) {
  return std::string(name) + VVR_TEST_HOST_SUFFIX;
}

}  // namespace vvr::testing
