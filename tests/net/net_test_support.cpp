#include "tests/net/net_test_support.h"

#include <stdlib.h>

#include <cstdio>
#include <ctime>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/blowfish.h"
#include "base/log.h"
#include "edition/deployment.h"
#include "edition/identity.h"
#include "net/net_library_loader.h"
#include "platform/module.h"
#include "platform/registry.h"
#include "platform/text.h"

namespace vvr::testing {

namespace {

using platform::Hive;
using platform::RegistryKey;

constexpr wchar_t kOemAppKey[] =
    L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\KestrelDesk" VVR_TEST_HOST_SUFFIX;
const std::wstring kOemConfigKey = std::wstring(kOemAppKey) + L"\\oemconfig";

// Taken out of the environment while a KestrelProduct exists, so that the proxy settings of the
// machine running the tests do not steer the requests.
const char* const kProxyVariables[] = {"http_proxy",  "https_proxy", "all_proxy",
                                       "HTTPS_PROXY", "ALL_PROXY",   "HTTP_PROXY"};

void SetVariable(const char* name, const char* value) {
#ifdef _WIN32
  _putenv_s(name, value);
#else
  setenv(name, value, 1);
#endif
}

// The C runtime of Windows removes a variable that is set to nothing.
void UnsetVariable(const char* name) {
#ifdef _WIN32
  _putenv_s(name, "");
#else
  unsetenv(name);
#endif
}

// `plain` enciphered with the deployment's OEM key, as an installer stores it.
std::wstring Encipher(std::string_view plain) {
  // EXPECT rather than ASSERT, since ASSERT returns without a value and this function has to
  // return one.
  std::string text;
  EXPECT_TRUE(
      BlowfishEncryptToBase64(plain, platform::WideToUtf8(vvr::CurrentDeployment().oemKey), text));
  return platform::Utf8ToWide(text);
}

// A failed ASSERT leaves only this helper; the caller continues, with the test already marked as
// failed.
void SetMachineValue(const std::wstring& key, const std::wstring& name, const std::string& data) {
  std::unique_ptr<RegistryKey> opened;
  ASSERT_TRUE(
      RegistryKey::Open(Hive::kLocalMachine, key, RegistryKey::Access::kCreate, &opened).ok());
  ASSERT_TRUE(opened->SetValue(name, platform::kRegSz, data).ok());
}

}  // namespace

// Empty when the build defines no such library; the tests take an empty path as their cue to skip.
std::filesystem::path BuiltNetworkLibrary() {
#ifdef VVR_NETLIB_LIBRARY
  return VVR_NETLIB_LIBRARY;
#else
  return {};
#endif
}

std::filesystem::path FakeNetworkLibrary() {
#ifdef VVR_FAKE_NETLIB
  return VVR_FAKE_NETLIB;
#else
  return {};
#endif
}

std::filesystem::path SignedLibraryWithoutEntryPoints() {
#ifdef VVR_DEVKIT_SIGNED_FIXTURE
  return VVR_DEVKIT_SIGNED_FIXTURE;
#else
  return {};
#endif
}

KestrelProduct::KestrelProduct() {
  sandbox_.WriteFile("product/" + HostFile("KestrelDesk"), "host");
  previousModulePath_ = platform::SetThisModulePathForTesting(
      Wide(sandbox_.Path("product/VevovuRerera/VevovuRerera.so")));
  for (const char* name : kProxyVariables) {
    const char* value = getenv(name);
    savedProxies_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    UnsetVariable(name);
  }
}

KestrelProduct::~KestrelProduct() {
  for (const auto& [name, value] : savedProxies_) {
    if (value) {
      SetVariable(name.c_str(), value->c_str());
    }
  }
  platform::SetThisModulePathForTesting(previousModulePath_);
}

std::filesystem::path KestrelProduct::InstallLibrary(const std::filesystem::path& library,
                                                     std::string_view name,
                                                     bool withSignature) const {
  const std::filesystem::path target = folder() / name;
  std::filesystem::create_directories(target.parent_path());
  std::filesystem::copy_file(library, target, std::filesystem::copy_options::overwrite_existing);
#ifdef _WIN32
  static_cast<void>(withSignature);  // a Windows library carries its signature inside the file
#else
  if (withSignature) {
    std::filesystem::copy_file(library.string() + ".p7s", target.string() + ".p7s",
                               std::filesystem::copy_options::overwrite_existing);
  }
#endif
  return target;
}

// Changes the library but not its ".p7s", so the two no longer match. The byte is chosen where
// loading does not depend on it: the compiler's identification text if found, where 'G' (0x47)
// becomes 'g' (0x67). A refusal then comes from the signature and not from a broken file.
void KestrelProduct::AlterOneByte(std::string_view name) const {
  const std::filesystem::path path = folder() / name;
  std::string bytes = Sandbox::ReadFile(path);
  ASSERT_FALSE(bytes.empty()) << path;
  size_t at = bytes.find("GCC: (");
  if (at == std::string::npos) {
    at = bytes.size() - 1;  // the section headers' last byte, which the loader never reads
  }
  bytes[at] = static_cast<char>(bytes[at] ^ 0x20);
  sandbox_.WriteFile(std::filesystem::relative(path, sandbox_.root()).string(), bytes);
}

void KestrelProduct::SetOemHost(std::string_view service, std::string_view host) const {
  SetMachineValue(kOemAppKey, L"oem_f", platform::RegSzBytes(L"1"));
  // The value's name is enciphered as well as its data, so neither the service nor the host stands
  // in the registry as plain text.
  SetMachineValue(kOemConfigKey, Encipher(service), platform::RegSzBytes(Encipher(host)));
}

// Removes the host entries only; the "oem_f" value under the parent key stays "1".
void KestrelProduct::ClearOemHosts() const {
  RegistryKey::Delete(Hive::kLocalMachine, kOemConfigKey);
}

void KestrelProduct::SwitchLogOn() const {
  const std::filesystem::path data = GetDataDirectory(1);
  ASSERT_FALSE(data.empty());
  // The switch file is written before Init, and the check below confirms that logging is on, so a
  // later look at LogText does not search a log that was never started.
  sandbox_.WriteFile(
      std::filesystem::relative(data / "Log/VevovuRerera.log.on", sandbox_.root()).string(), "");
  SmartLogger().Init(data.wstring());
  ASSERT_TRUE(IsSmartLogOn());
}

std::string KestrelProduct::LogText() const {
  return Sandbox::ReadFile(platform::WideToUtf8(SmartLogger().file_path()));
}

FakeNetlib* LoadFakeNetworkLibrary(const KestrelProduct& product) {
  const auto path =
      product.InstallLibrary(FakeNetworkLibrary(), "RavArovud" VVR_TEST_LIBRARY_SUFFIX);
  // The loader keeps the library it loaded first; each test loads its own fake.
  NetLibraryLoader::Instance()->ResetForTesting();
  if (NetLibraryLoader::Instance()->Load(1) != TRUE) {
    ADD_FAILURE() << "the fake network library does not load from " << path;
    return nullptr;
  }
  // The loader's own instance: loading the file again by name would give a second one.
  auto state = reinterpret_cast<FakeNetlibStateFunction>(
      NetLibraryLoader::Instance()->Symbol(kFakeNetlibStateName));
  if (state == nullptr) {
    ADD_FAILURE() << path << " has no " << kFakeNetlibStateName;
    return nullptr;
  }
  return state();
}

CallbackRecorder::CallbackRecorder() : state_(std::make_shared<State>()) {}

COnlineConfig::Callback CallbackRecorder::Callback() const {
  return [state = state_](int ok, std::string_view text) {
    std::lock_guard<std::mutex> lock(state->mutex);
    state->calls.emplace_back(ok, text);
    state->changed.notify_all();
  };
}

std::vector<std::pair<int, std::string>> CallbackRecorder::Calls() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->calls;
}

size_t CallbackRecorder::count() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->calls.size();
}

// Counts all calls so far, so it returns at once if enough came before the wait. The result is
// false only if the count is still short at the timeout.
bool CallbackRecorder::WaitFor(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(state_->mutex);
  return state_->changed.wait_for(lock, timeout, [&] { return state_->calls.size() >= count; });
}

// Matches do not overlap: "aa" is found once in "aaa". `needle` must not be empty, or the search
// would never move forward.
size_t CountOf(std::string_view text, std::string_view needle) {
  size_t count = 0;
  for (size_t at = text.find(needle); at != std::string_view::npos;
       at = text.find(needle, at + needle.size())) {
    ++count;
  }
  return count;
}

std::string MinuteStamp() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
#ifdef _WIN32
  localtime_s(&local, &now);
#else
  localtime_r(&now, &local);
#endif
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%d%H:%M", &local);
  return text;
}

}  // namespace vvr::testing
