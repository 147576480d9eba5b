#include "tests/net/net_test_support.h"

#include <stdlib.h>
#include <unistd.h>

#include <cjson/cJSON.h>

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
#include "tests/support/port_holder.h"

namespace vvr::testing {

namespace {

using platform::Hive;
using platform::RegistryKey;

constexpr wchar_t kOemAppKey[] =
    L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\KestrelDesk";
constexpr wchar_t kOemConfigKey[] =
    L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\KestrelDesk\\oemconfig";

const char* const kProxyVariables[] = {"http_proxy",  "https_proxy", "all_proxy",
                                       "HTTPS_PROXY", "ALL_PROXY",   "HTTP_PROXY"};

// `plain` enciphered with the deployment's OEM key, as an installer stores it.
std::wstring Encipher(std::string_view plain) {
  std::string text;
  EXPECT_TRUE(
      BlowfishEncryptToBase64(plain, platform::WideToUtf8(vvr::CurrentDeployment().oemKey), text));
  return platform::Utf8ToWide(text);
}

void SetMachineValue(const std::wstring& key, const std::wstring& name, const std::string& data) {
  std::unique_ptr<RegistryKey> opened;
  ASSERT_TRUE(
      RegistryKey::Open(Hive::kLocalMachine, key, RegistryKey::Access::kCreate, &opened).ok());
  ASSERT_TRUE(opened->SetValue(name, platform::kRegSz, data).ok());
}

std::string StringMember(const cJSON* object, const char* name) {
  const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, name);
  return cJSON_IsString(item) ? item->valuestring : "";
}

}  // namespace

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
  sandbox_.WriteFile("product/KestrelDesk", "host");
  previousModulePath_ = platform::SetThisModulePathForTesting(
      Wide(sandbox_.Path("product/VevovuRerera/VevovuRerera.so")));
  for (const char* name : kProxyVariables) {
    const char* value = getenv(name);
    savedProxies_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    unsetenv(name);
  }
}

KestrelProduct::~KestrelProduct() {
  for (const auto& [name, value] : savedProxies_) {
    if (value) {
      setenv(name.c_str(), value->c_str(), 1);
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
  if (withSignature) {
    std::filesystem::copy_file(library.string() + ".p7s", target.string() + ".p7s",
                               std::filesystem::copy_options::overwrite_existing);
  }
  return target;
}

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
  SetMachineValue(kOemConfigKey, Encipher(service), platform::RegSzBytes(Encipher(host)));
}

void KestrelProduct::ClearOemHosts() const {
  RegistryKey::Delete(Hive::kLocalMachine, kOemConfigKey);
}

void KestrelProduct::SwitchLogOn() const {
  const std::filesystem::path data = GetDataDirectory(1);
  ASSERT_FALSE(data.empty());
  sandbox_.WriteFile(
      std::filesystem::relative(data / "Log/VevovuRerera.log.on", sandbox_.root()).string(), "");
  SmartLogger().Init(data.wstring());
  ASSERT_TRUE(IsSmartLogOn());
}

std::string KestrelProduct::LogText() const {
  return Sandbox::ReadFile(platform::WideToUtf8(SmartLogger().file_path()));
}

FakeNetlib* LoadFakeNetworkLibrary(const KestrelProduct& product) {
  const auto path = product.InstallLibrary(FakeNetworkLibrary(), "RavArovud.so");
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

std::string OwnLoopbackAddress(int n) {
  const unsigned pid = static_cast<unsigned>(getpid());
  // Unique among the processes running at once: pids stay below 2^22.
  return "127." + std::to_string(1 + 64 * (n & 3) + ((pid >> 16) & 63)) + "." +
         std::to_string((pid >> 8) & 255) + "." + std::to_string(pid & 255);
}

TestBackend::TestBackend(const Sandbox& sandbox, std::string name, std::string address, int port)
    : dir_(sandbox.root() / name), address_(std::move(address)), port_(port) {
  std::filesystem::create_directories(dir_);
}

TestBackend::~TestBackend() {
  Stop();
}

bool TestBackend::Start() {
  std::string error;
  backend_ = std::make_unique<vvr::Backend>(vvr::BackendOptions{dir_.string(), address_, port_});
  if (backend_->Start(&error)) {
    return true;
  }
  backend_.reset();
  std::string holders = port_ != 0 ? PortHolders(port_) : std::string();
  ADD_FAILURE() << "no back end on " << address_ << ":" << port_ << ": " << error
                << (holders.empty() ? "" : "; the port is held by " + holders);
  return false;
}

int TestBackend::port() const {
  return backend_ ? backend_->port() : 0;
}

void TestBackend::Stop() {
  if (backend_) {
    backend_->Stop();
    backend_.reset();
  }
}

void TestBackend::Write(const std::string& relative, std::string_view content) const {
  const std::filesystem::path path = dir_ / relative;
  std::filesystem::create_directories(path.parent_path());
  // Whole files only: the back end may read at any moment.
  const std::filesystem::path partial = path.string() + ".partial";
  {
    std::FILE* out = std::fopen(partial.c_str(), "wb");
    ASSERT_NE(out, nullptr) << partial;
    std::fwrite(content.data(), 1, content.size(), out);
    std::fclose(out);
  }
  std::filesystem::rename(partial, path);
}

void TestBackend::WriteFaults(std::string_view json) const {
  Write("faults.json", json);
}

std::vector<LoggedRequest> TestBackend::Requests() const {
  std::istringstream log(Sandbox::ReadFile(dir_ / "requests.log"));
  std::vector<LoggedRequest> requests;
  for (std::string line; std::getline(log, line);) {
    cJSON* json = cJSON_ParseWithLength(line.data(), line.size());
    if (json == nullptr) {
      ADD_FAILURE() << "not a JSON line in requests.log: " << line;
      continue;
    }
    requests.push_back({StringMember(json, "method"), StringMember(json, "path"),
                        StringMember(json, "query"), StringMember(json, "body")});
    cJSON_Delete(json);
  }
  return requests;
}

bool TestBackend::WaitForRequests(size_t count, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (Requests().size() < count) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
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

bool CallbackRecorder::WaitFor(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(state_->mutex);
  return state_->changed.wait_for(lock, timeout, [&] { return state_->calls.size() >= count; });
}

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
  localtime_r(&now, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%d%H:%M", &local);
  return text;
}

}  // namespace vvr::testing
