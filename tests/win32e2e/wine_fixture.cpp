#include "tests/win32e2e/wine_fixture.h"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <iostream>
#include <ostream>
#include <sstream>
#include <thread>

namespace vvr::testing {

namespace fs = std::filesystem;

namespace {

const fs::path kBuild = VVR_WIN32_BUILD_DIR;
const fs::path kTree = kBuild / "editions" / "kestrel";
const fs::path kCli = kBuild / "vevovurerera.exe";

constexpr char kChannelOpen[] = "Init VevovuRerera channel";

bool EndsWith(std::string_view text, std::string_view end) {
  return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

void WriteWhole(const fs::path& path, std::string_view content) {
  fs::create_directories(path.parent_path());
  fs::path temporary = path.parent_path() / ("." + path.filename().string() + ".new");
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
  }
  fs::rename(temporary, path);
}

// The prefix scripts/wine-run gives a run: VVR_WINE_PREFIX, else build/win32/wine of the
// source tree. Every Windows program of a case runs there, with the settings that script sets.
fs::path PrefixRoot() {
  const char* chosen = getenv("VVR_WINE_PREFIX");
  return chosen != nullptr && *chosen != '\0' ? fs::path(chosen)
                                              : fs::path(VVR_SOURCE_DIR) / "build/win32/wine";
}

void PointWineAtThePrefix() {
  static const bool done = [] {
    setenv("WINEPREFIX", (PrefixRoot() / "prefix").c_str(), 1);
    setenv("HOME", (PrefixRoot() / "home").c_str(), 1);
    setenv("WINEARCH", "win32", 1);
    setenv("WINEDEBUG", "-all", 1);
    setenv("WINEDLLOVERRIDES", "mscoree,mshtml=", 1);
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    return true;
  }();
  (void)done;
}

// Wine's launcher from PATH; a Windows program's process keeps its id.
std::string WineLauncher() {
  const char* path = getenv("PATH");
  std::stringstream folders(path != nullptr ? path : "/usr/bin");
  for (std::string folder; std::getline(folders, folder, ':');) {
    fs::path candidate = fs::path(folder) / "wine";
    if (access(candidate.c_str(), X_OK) == 0) {
      return candidate.string();
    }
  }
  return "wine";
}

// The user's roaming application-data folder of the prefix (Wine names the user after the
// Linux account).
fs::path RoamingAppData() {
  fs::path users = PrefixRoot() / "prefix/drive_c/users";
  std::error_code error;
  for (const fs::directory_entry& user : fs::directory_iterator(users, error)) {
    if (user.path().filename() != "Public" && fs::is_directory(user.path() / "AppData/Roaming")) {
      return user.path() / "AppData/Roaming";
    }
  }
  return users / "unknown/AppData/Roaming";
}

// The value of `key` in `section` of an INI file as the profile functions write it (ANSI, or
// UTF-16LE after its mark: the texts read here are ASCII); nullopt when it is not there.
std::optional<std::string> IniValue(const fs::path& file, std::string_view section,
                                    std::string_view key) {
  std::string bytes = ReadFile(file);
  if (bytes.size() >= 2 && bytes[0] == '\xff' && bytes[1] == '\xfe') {
    std::string narrow;
    for (size_t i = 2; i + 1 < bytes.size(); i += 2) {
      narrow += bytes[i];
    }
    bytes = std::move(narrow);
  }
  auto lower = [](std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
  };
  std::stringstream lines(bytes);
  bool inside = false;
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') {
      line.pop_back();
    }
    if (!line.empty() && line.front() == '[') {
      inside = lower(line) == lower("[" + std::string(section) + "]");
      continue;
    }
    size_t equals = line.find('=');
    if (inside && equals != std::string::npos &&
        lower(line.substr(0, equals)) == lower(std::string(key))) {
      return line.substr(equals + 1);
    }
  }
  return std::nullopt;
}

BackendRequest::Kind KindOf(const BackendRequest& request) {
  using Kind = BackendRequest::Kind;
  if (request.method == "GET" && EndsWith(request.path, "mod_list.js")) {
    return Kind::kVersion;
  }
  if (request.method == "POST" && EndsWith(request.path, "_detail.php")) {
    // The back end's own rule: a body naming any of these is a slow one.
    Json body = ParseJson(request.body);
    for (const char* member : {"app", "appver", "modver"}) {
      if (cJSON_GetObjectItemCaseSensitive(body.get(), member) != nullptr) {
        return Kind::kSlow;
      }
    }
    return Kind::kAll;
  }
  return Kind::kOther;
}

std::string PrintJson(const cJSON* json) {
  if (json == nullptr) {
    return "";
  }
  char* text = cJSON_PrintUnformatted(json);
  std::string printed = text != nullptr ? text : "";
  cJSON_free(text);
  return printed;
}

}  // namespace

Json ParseJson(std::string_view text) {
  return Json(cJSON_ParseWithLength(text.data(), text.size()));
}

std::string MemberText(const cJSON* object, const char* name) {
  const cJSON* value = cJSON_GetObjectItemCaseSensitive(object, name);
  return cJSON_IsString(value) ? value->valuestring : PrintJson(value);
}

std::ostream& operator<<(std::ostream& out, const Push& push) {
  return out << "{type " << push.type << ", stub " << push.stub << ", ids " << push.ids
             << ", event " << push.event << ", data " << push.data << "}";
}

// ---- WineProcess ----

WineProcess::WineProcess(const fs::path& program, const std::vector<std::string>& args)
    : process_(
          [] {
            PointWineAtThePrefix();
            return WineLauncher();
          }(),
          [&] {
            std::vector<std::string> all = {program.string()};
            all.insert(all.end(), args.begin(), args.end());
            return all;
          }()) {}

std::optional<std::string> WineProcess::ReadLine(std::chrono::milliseconds timeout) {
  std::optional<std::string> line = process_.ReadLine(timeout);
  if (line && !line->empty() && line->back() == '\r') {
    line->pop_back();
  }
  return line;
}

void WineProcess::Kill() {
  if (process_.running()) {
    process_.Signal(SIGKILL);
    process_.Wait(10s);
  }
}

// ---- StubProcess ----

StubProcess::StubProcess(const std::string& stubId, const std::string& ids,
                         const std::vector<std::string>& params)
    : process_(kCli, [&] {
        std::vector<std::string> args = {"stub", "--stub-id", stubId,   "--ids",
                                         ids,    "--edition", "kestrel"};
        for (const std::string& param : params) {
          args.insert(args.end(), {"--param", param});
        }
        return args;
      }()) {}

std::optional<Push> StubProcess::NextPush(std::chrono::milliseconds timeout, int type) {
  return NextPushBefore(std::chrono::steady_clock::now() + timeout, type);
}

std::optional<Push> StubProcess::NextPushBefore(std::chrono::steady_clock::time_point deadline,
                                                int type) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    std::optional<std::string> line = process_.ReadLine(std::max(left, 0ms));
    if (!line) {
      return std::nullopt;
    }
    Json json = ParseJson(*line);
    if (json == nullptr) {
      ADD_FAILURE() << "a stub printed a line that is not JSON: " << *line;
      return std::nullopt;
    }
    Push push;
    push.type = std::stoi("0" + MemberText(json.get(), "type"));
    push.stub = MemberText(json.get(), "stub");
    push.ids = MemberText(json.get(), "ids");
    push.event = std::stoi("0" + MemberText(json.get(), "event"));
    push.data = MemberText(json.get(), "data");
    if (type == 0 || push.type == type) {
      return push;
    }
  }
}

std::vector<Push> StubProcess::PushesWithin(std::chrono::milliseconds window) {
  std::vector<Push> pushes;
  auto deadline = std::chrono::steady_clock::now() + window;
  while (std::chrono::steady_clock::now() < deadline) {
    std::optional<Push> push = NextPushBefore(deadline, 0);
    if (!push) {
      break;
    }
    pushes.push_back(*push);
  }
  return pushes;
}

// ---- WineE2eTest ----

WineE2eTest::WineE2eTest() {
  PointWineAtThePrefix();
}

void WineE2eTest::SetUp() {
  // Wine would make a prefix of its own where none is, without the null graphics driver the
  // host's windows need, and with no server kept for the run.
  const fs::path prefix = PrefixRoot() / "prefix";
  ASSERT_TRUE(fs::exists(prefix / "system.reg"))
      << "no Wine prefix in " << prefix << ": run scripts/wine-run --prepare first";
  std::string folder = (fs::temp_directory_path() / "vvr-wine-e2e.XXXXXX").string();
  ASSERT_NE(mkdtemp(folder.data()), nullptr) << "no folder for the back end in " << folder;
  backendDir_ = folder;
  ResetServiceState();
  WriteWhole(DataDir() / "Log" / "VevovuRerera.log.on", "");
  ready_ = true;
}

WineE2eTest::~WineE2eTest() {
  if (!ready_) {
    return;
  }
  if (host_ != nullptr && host_->running()) {
    RunCli({"quit"}, nullptr);
    if (host_->Wait(10s) == -1) {
      host_->Kill();
    }
  }
  host_.reset();
  if (HasFailure()) {
    std::string log = Log();
    constexpr size_t kTail = 6000;
    std::cout << "---- the service's log (last part) ----\n"
              << (log.size() > kTail ? log.substr(log.size() - kTail) : log) << "\n"
              << "---- the back end's requests ----\n"
              << ReadFile(backendDir_ / "requests.log");
  }
  StopBackend();
  ResetServiceState();
  std::error_code ignored;
  fs::remove_all(backendDir_, ignored);
}

void WineE2eTest::ResetServiceState() {
  // The prefix outlives the case: what an earlier case or run left must not reach this one,
  // nor what this one leaves the next.
  std::string ignored;
  // A service of an earlier case that was cut short would hold the edition's instance.
  RunCli({"quit"}, &ignored);
  RunCli({"reg", "oem-unset", "kestrel"}, &ignored);
  RunCli({"reg", "delete", "HKCU", "SOFTWARE\\Norvale", "slowcfg_test"}, &ignored);
  std::error_code error;
  fs::remove_all(DataDir(), error);
}

fs::path WineE2eTest::NetworkLibraryPath() {
  return kTree / "RavArovud.dll";
}

bool WineE2eTest::TreeHoldsSignedNetworkLibrary() {
  // An Authenticode signature lies in the image's certificate table: the fifth data directory
  // of the optional header. Whether it is trusted is the service's own check.
  std::string image = ReadFile(NetworkLibraryPath());
  auto u16 = [&](size_t at) {
    return at + 2 <= image.size()
               ? static_cast<uint32_t>(static_cast<unsigned char>(image[at]) |
                                       static_cast<unsigned char>(image[at + 1]) << 8)
               : 0u;
  };
  auto u32 = [&](size_t at) { return u16(at) | u16(at + 2) << 16; };
  if (image.size() < 0x40 || image.compare(0, 2, "MZ") != 0) {
    return false;
  }
  const size_t pe = u32(0x3c);
  if (pe > image.size() || image.compare(pe, 4, std::string("PE\0\0", 4)) != 0) {
    return false;
  }
  const size_t optional = pe + 24;
  // PE32 (0x10b) keeps its data directories 96 bytes into the optional header, PE32+ 112.
  const size_t directories = optional + (u16(optional) == 0x20b ? 112 : 96);
  constexpr size_t kCertificateTable = 4;
  // A field beyond the end reads as 0: no signature.
  return u32(directories + kCertificateTable * 8 + 4) != 0;
}

void WineE2eTest::WriteBackendFile(std::string_view relative, std::string_view content) const {
  WriteWhole(backendDir_ / relative, content);
}

void WineE2eTest::WriteEntry(std::string_view ids, std::string_view json) const {
  WriteBackendFile("entries/" + std::string(ids) + ".json", json);
}

void WineE2eTest::WriteSlowEntry(std::string_view key, std::string_view json) const {
  WriteBackendFile("slow/" + std::string(key) + ".json", json);
}

void WineE2eTest::StartBackend() {
  StopBackend();
  backend_ = std::make_unique<Backend>(BackendOptions{backendDir_.string(), "127.0.0.1", port_});
  std::string error;
  ASSERT_TRUE(backend_->Start(&error)) << error;
  port_ = backend_->port();
  if (!pointed_) {
    // The replacement names the port, which then takes the place of the devkit's.
    std::string address = "127.0.0.1:" + std::to_string(port_);
    for (const char* service : {"vevovurerera_ver", "vevovurerera_detail"}) {
      ASSERT_EQ(RunCli({"reg", "oem-set", "kestrel", service, address}), 0);
    }
    pointed_ = true;
  }
}

void WineE2eTest::StopBackend() {
  if (backend_ != nullptr) {
    backend_->Stop();
    backend_.reset();
  }
}

std::vector<BackendRequest> WineE2eTest::Requests(BackendRequest::Kind kind) const {
  std::vector<BackendRequest> requests;
  std::string log = ReadFile(backendDir_ / "requests.log");
  size_t start = 0;
  // Only whole lines: the back end may be appending the last one.
  for (size_t end = log.find('\n'); end != std::string::npos; end = log.find('\n', start)) {
    Json line = ParseJson(std::string_view(log).substr(start, end - start));
    start = end + 1;
    BackendRequest request;
    request.method = MemberText(line.get(), "method");
    request.path = MemberText(line.get(), "path");
    request.body = MemberText(line.get(), "body");
    request.kind = KindOf(request);
    if (request.kind == kind) {
      requests.push_back(std::move(request));
    }
  }
  return requests;
}

std::vector<std::string> WineE2eTest::BodyData(BackendRequest::Kind kind) const {
  std::vector<std::string> data;
  for (const BackendRequest& request : Requests(kind)) {
    Json body = ParseJson(request.body);
    data.push_back(PrintJson(cJSON_GetObjectItemCaseSensitive(body.get(), "data")));
  }
  return data;
}

void WineE2eTest::StartHost() {
  ASSERT_FALSE(host_ != nullptr && host_->running()) << "the host runs already";
  ASSERT_TRUE(fs::exists(kTree / "KestrelDesk.exe"))
      << "no edition tree in " << kTree << ": build the edition_trees target";
  const int opened = CountInLog(kChannelOpen);
  hostStarted_ = std::chrono::steady_clock::now();
  host_ = std::make_unique<WineProcess>(kTree / "KestrelDesk.exe", std::vector<std::string>{});
  ASSERT_TRUE(
      WaitUntil([&] { return CountInLog(kChannelOpen) > opened || !host_->running(); }, 30s));
  ASSERT_TRUE(host_->running()) << "the host ended at once: " << host_->ErrorOutput();
  ASSERT_GT(CountInLog(kChannelOpen), opened) << "the service did not open its channel";
}

void WineE2eTest::QuitHost() {
  ASSERT_NE(host_, nullptr);
  EXPECT_EQ(RunCli({"quit"}), 0);
  EXPECT_EQ(host_->Wait(30s), 0) << "the host: " << host_->ErrorOutput();
  hostErrors_ = host_->ErrorOutput();
  host_.reset();
}

int64_t WineE2eTest::MsSinceHostStart() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               hostStarted_)
      .count();
}

std::unique_ptr<StubProcess> WineE2eTest::StartStub(const std::string& stubId,
                                                    const std::string& ids,
                                                    const std::vector<std::string>& params) {
  return std::make_unique<StubProcess>(stubId, ids, params);
}

int WineE2eTest::RunCli(const std::vector<std::string>& args, std::string* out) {
  WineProcess process(kCli, args);
  std::string lines;
  while (std::optional<std::string> line = process.ReadLine(30s)) {
    lines += *line + "\n";
  }
  int code = process.Wait(30s);
  EXPECT_TRUE(code == 0 || out != nullptr)
      << "vevovurerera " << args[0] << " ended with " << code << ": " << process.ErrorOutput();
  if (out != nullptr) {
    *out = std::move(lines);
  }
  return code;
}

void WineE2eTest::LayOutKnownClients(
    std::string_view moduleList, const std::vector<std::pair<std::string, std::string>>& entries) {
  WriteModuleList(moduleList);
  std::string registrations = "[VevovuRereraIDS]\r\n";
  for (const auto& [ids, json] : entries) {
    WriteEntry(ids, json);
    registrations += ids + "=1\r\n";
  }
  WriteServiceFile("regclient.dat", registrations);
}

std::vector<std::unique_ptr<StubProcess>> WineE2eTest::StartStubsAndAwaitDownload(
    const std::vector<std::string>& ids) {
  std::vector<std::unique_ptr<StubProcess>> stubs;
  for (const std::string& one : ids) {
    stubs.push_back(StartStub("s" + one, one));
  }
  for (size_t i = 0; i < ids.size(); ++i) {
    std::optional<Push> push = stubs[i]->NextPush(30s, 4);
    EXPECT_TRUE(push.has_value() && push->event == 3)
        << "s" << ids[i] << " did not get its entry from a download: "
        << (push ? ::testing::PrintToString(*push) : "nothing came");
  }
  return stubs;
}

fs::path WineE2eTest::DataDir() const {
  return RoamingAppData() / "Kestrel";
}

std::string WineE2eTest::ServiceFile(std::string_view name) const {
  return ReadFile(DataDir() / "VevovuRerera" / name);
}

void WineE2eTest::WriteServiceFile(std::string_view name, std::string_view content) const {
  WriteWhole(DataDir() / "VevovuRerera" / name, content);
}

bool WineE2eTest::ServiceFileExists(std::string_view name) const {
  return fs::exists(DataDir() / "VevovuRerera" / name);
}

std::optional<std::string> WineE2eTest::Registration(std::string_view ids) const {
  return IniValue(DataDir() / "VevovuRerera" / "regclient.dat", "VevovuRereraIDS", ids);
}

std::optional<std::string> WineE2eTest::PhpRequest() const {
  return IniValue(DataDir() / "config.ini", "VevovuRerera", "PhpRequest");
}

std::string WineE2eTest::Log() const {
  return ReadFile(DataDir() / "Log" / "KestrelDesk_cfgcenter.log");
}

int WineE2eTest::CountInLog(std::string_view text) const {
  std::string log = Log();
  int count = 0;
  for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size())) {
    ++count;
  }
  return count;
}

bool WineE2eTest::WaitForLog(std::string_view text, int count, std::chrono::milliseconds timeout) {
  return WaitUntil([&] { return CountInLog(text) >= count; }, timeout);
}

void WineE2eTest::SetSlowCfgTest(uint32_t ms) {
  ASSERT_EQ(RunCli({"reg", "set", "HKCU", "SOFTWARE\\Norvale", "slowcfg_test", std::to_string(ms),
                    "--type", "dword"}),
            0);
}

bool WineE2eTest::WaitUntil(const std::function<bool()>& condition,
                            std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

}  // namespace vvr::testing
