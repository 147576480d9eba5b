/*
 * Runs the service's programs as real processes for a test and reads back what they did. The back
 * end and the client stubs are started through the command-line tool, the host from a copy of the
 * product tree in the sandbox. A test lays out entries and service files, starts the back end,
 * whose port is then written into the service's settings, and starts the host, which counts as up
 * once its window exists. Results come back through the stubs' output lines, the back end's
 * request log, and the files and log in the host's data folder.
 */
#include "tests/e2e/e2e_fixture.h"

#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <ostream>
#include <thread>

#include "platform/profile.h"
#include "platform/text.h"
#include "platform/ui.h"

namespace vvr::testing {

namespace fs = std::filesystem;

namespace {

const fs::path kTrees = VVR_EDITION_TREES;
const std::string kCli = VVR_CLI_PATH;

// Serves as both class name and title when StartHost looks for the window.
constexpr wchar_t kServiceWindow[] = L"KestrelVevovuRereraWndClassName";
constexpr char kLogName[] = "Log/KestrelDesk_cfgcenter.log";
// The edition's statistics address, which only a private network may take.
constexpr int kStatisticsPort = 47821;

// The size test must come first: with a longer `end` the unsigned subtraction would wrap round and
// substr would throw.
bool EndsWith(std::string_view text, std::string_view end) {
  return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

// Sorts a logged request by method, end of path and body. A POST to a path ending in "_detail.php"
// with the body {"data":1} is kAll; with an "app" member beside it, it is kSlow. A body that does
// not parse has no members and so counts as kAll.
BackendRequest::Kind KindOf(const BackendRequest& request) {
  using Kind = BackendRequest::Kind;
  if (request.method == "GET" && EndsWith(request.path, "mod_list.js")) {
    return Kind::kVersion;
  }
  if (request.method == "POST" && EndsWith(request.path, "_detail.php")) {
    // The back end's own rule: a body naming any of these is a slow one.
    JsonTree body = ParseJson(request.body);
    for (const char* member : {"app", "appver", "modver"}) {
      if (cJSON_GetObjectItemCaseSensitive(body.get(), member) != nullptr) {
        return Kind::kSlow;
      }
    }
    return Kind::kAll;
  }
  // The module list's GET has returned above, so whatever GET is left counts as a statistics
  // report.
  return request.method == "GET" ? Kind::kStatistics : Kind::kOther;
}

// The `ip` tool, where distributions put it; empty when there is none.
std::string IpTool() {
  for (const char* path : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
    if (access(path, X_OK) == 0) {
      return path;
    }
  }
  return "";
}

}  // namespace

// Takes the length from the view, so the text needs no terminating zero. Text that does not parse
// gives a null tree, which the cJSON lookups accept and answer with null.
JsonTree ParseJson(std::string_view text) {
  return JsonTree(cJSON_ParseWithLength(text.data(), text.size()));
}

std::string PrintJson(const cJSON* json) {
  if (json == nullptr) {
    return "";
  }
  // cJSON allocates this buffer and the caller must release it, hence the copy before cJSON_free.
  char* text = cJSON_PrintUnformatted(json);
  std::string printed = text != nullptr ? text : "";
  cJSON_free(text);
  return printed;
}

// A string member comes back without its quotes, any other value as compact JSON, a missing one as
// "": {"type":4,"data":"x"} gives "4" for type and "x" for data.
std::string MemberText(const cJSON* object, const char* name) {
  const cJSON* value = cJSON_GetObjectItemCaseSensitive(object, name);
  return cJSON_IsString(value) ? value->valuestring : PrintJson(value);
}

std::ostream& operator<<(std::ostream& out, const Push& push) {
  return out << "{type " << push.type << ", stub " << push.stub << ", ids " << push.ids
             << ", event " << push.event << ", data " << push.data << "}";
}

// ---- BackendServer ----

BackendServer::BackendServer(fs::path dir) : dir_(std::move(dir)) {
  fs::create_directories(dir_);
}

BackendServer::~BackendServer() {
  Stop();
}

// Replaces a back end that still runs. The port is read back from the address the process prints,
// after its last colon, so port() tells where it really listens; when the start fails, port_ keeps
// its earlier value.
bool BackendServer::Start(int port) {
  Stop();
  process_ = std::make_unique<LineProcess>(
      kCli,
      std::vector<std::string>{"backend", "serve", dir_.string(), "--port", std::to_string(port)});
  std::optional<std::string> address = process_->ReadUntil("listening on ", 20s);
  size_t colon = address ? address->rfind(':') : std::string::npos;
  if (colon == std::string::npos) {
    ADD_FAILURE() << "the back end over " << dir_ << " did not listen on port " << port << ": "
                  << process_->ErrorOutput();
    process_.reset();
    return false;
  }
  port_ = std::stoi(address->substr(colon + 1));
  return true;
}

// Does nothing when no back end runs. Otherwise it must end with 0 on SIGTERM, so one that crashed
// during the test is reported here at the latest, if need be from the destructor.
void BackendServer::Stop() {
  if (process_ == nullptr) {
    return;
  }
  process_->Signal(SIGTERM);
  EXPECT_EQ(process_->Wait(10s), 0) << "the back end: " << process_->ErrorOutput();
  process_.reset();
}

// Puts the content in place by a rename within one folder, so a running back end reads either the
// old file or the new one, not half of it. "entries/a.json" is first written as
// "entries/.a.json.new".
void BackendServer::Write(std::string_view relative, std::string_view content) const {
  fs::path path = dir_ / relative;
  fs::create_directories(path.parent_path());
  fs::path temporary = path.parent_path() / ("." + path.filename().string() + ".new");
  {
    // The block closes the stream before the rename; otherwise buffered content could still be
    // missing from the file under its final name.
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
  }
  fs::rename(temporary, path);
}

// A file that is not there is no error, so faults can be cleared without having been set.
void BackendServer::Remove(std::string_view relative) const {
  std::error_code ignored;
  fs::remove(dir_ / relative, ignored);
}

std::string BackendServer::Read(std::string_view relative) const {
  return Sandbox::ReadFile(dir_ / relative);
}

void BackendServer::WriteEntry(std::string_view ids, std::string_view json) const {
  Write("entries/" + std::string(ids) + ".json", json);
}

void BackendServer::WriteSlowEntry(std::string_view key, std::string_view json) const {
  Write("slow/" + std::string(key) + ".json", json);
}

void BackendServer::WriteFaults(std::string_view json) const {
  if (json.empty()) {
    Remove("faults.json");
  } else {
    Write("faults.json", json);
  }
}

// Reads the whole log anew on each call and keeps its order. A line that does not parse yields a
// request with empty fields and kind kOther.
std::vector<BackendRequest> BackendServer::Requests() const {
  std::vector<BackendRequest> requests;
  std::string log = Read("requests.log");
  size_t start = 0;
  // Only whole lines: the back end may be appending the last one.
  for (size_t end = log.find('\n'); end != std::string::npos; end = log.find('\n', start)) {
    JsonTree line = ParseJson(std::string_view(log).substr(start, end - start));
    start = end + 1;
    BackendRequest request;
    request.method = MemberText(line.get(), "method");
    request.path = MemberText(line.get(), "path");
    request.query = MemberText(line.get(), "query");
    request.body = MemberText(line.get(), "body");
    // Needs method, path and body, so it comes after they are filled in.
    request.kind = KindOf(request);
    requests.push_back(std::move(request));
  }
  return requests;
}

std::vector<BackendRequest> BackendServer::Requests(BackendRequest::Kind kind) const {
  std::vector<BackendRequest> chosen;
  for (BackendRequest& request : Requests()) {
    if (request.kind == kind) {
      chosen.push_back(std::move(request));
    }
  }
  return chosen;
}

// Gives one element per request of the kind, "" where the body has no "data", so the positions
// match those of Requests(kind).
std::vector<std::string> BackendServer::BodyData(BackendRequest::Kind kind) const {
  std::vector<std::string> data;
  for (const BackendRequest& request : Requests(kind)) {
    JsonTree body = ParseJson(request.body);
    data.push_back(PrintJson(cJSON_GetObjectItemCaseSensitive(body.get(), "data")));
  }
  return data;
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

// Turns the timeout into a fixed deadline, so that pushes of other types, skipped on the way, do
// not prolong the wait.
std::optional<Push> StubProcess::NextPush(std::chrono::milliseconds timeout, int type) {
  return NextPushBefore(std::chrono::steady_clock::now() + timeout, type);
}

// Type 0 accepts any push. Pushes of another type are read and dropped: a later call cannot get
// them back.
std::optional<Push> StubProcess::NextPushBefore(std::chrono::steady_clock::time_point deadline,
                                                int type) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    std::optional<std::string> line = process_.ReadLine(std::max(left, 0ms));
    if (!line) {
      return std::nullopt;
    }
    JsonTree json = ParseJson(*line);
    if (json == nullptr) {
      ADD_FAILURE() << "a stub printed a line that is not JSON: " << *line;
      return std::nullopt;
    }
    Push push;
    // The leading "0" keeps stoi from throwing on a missing member: "" becomes "0", while "4"
    // becomes "04" and still reads as 4.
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

::testing::AssertionResult StubProcess::NextPushIsCached(const std::string& data) {
  std::optional<Push> push = NextPush();
  if (!push) {
    return ::testing::AssertionFailure() << "a client got nothing from the cache";
  }
  // Event 1 marks an entry served from the cache; one that comes from a download carries event 3,
  // as StartStubsAndAwaitDownload expects.
  if (push->event != 1 || push->data != data) {
    return ::testing::AssertionFailure() << "not the cached entry " << data << ": " << *push;
  }
  return ::testing::AssertionSuccess();
}

// Collects pushes until the window closes, not just until the first one. They are consumed, so a
// later NextPush does not see them.
std::vector<Push> StubProcess::PushesWithin(std::chrono::milliseconds window) {
  std::vector<Push> pushes;
  auto deadline = std::chrono::steady_clock::now() + window;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Without this check a stub that keeps printing could hold the loop past the deadline, since
    // NextPushBefore still tries a read with a zero wait.
    if (left.count() <= 0) {
      return pushes;
    }
    std::optional<Push> push = NextPushBefore(deadline);
    if (!push) {
      return pushes;
    }
    pushes.push_back(*push);
  }
}

int StubProcess::Stop() {
  process_.Signal(SIGTERM);
  return process_.Wait(20s);
}

// SIGKILL cannot be caught, so the stub gets no chance to unregister: this is how tests play a
// crashed client. Stop, by contrast, lets it end by itself and returns its exit code.
void StubProcess::Kill() {
  process_.Signal(SIGKILL);
  process_.Wait(20s);
}

// ---- E2eTest ----

E2eTest::E2eTest() : backend_(sandbox_.Path("backend")), statistics_(sandbox_.Path("statistics")) {
  fs::copy(kTrees / "kestrel", sandbox_.Path("product"), fs::copy_options::recursive);
  sandbox_.WriteFile("home/.config/Kestrel/Log/VevovuRerera.log.on", "");
}

E2eTest::~E2eTest() {
  // A host is still here when a failed assertion cut the test short. It is ended before the log is
  // read, so the log no longer grows while it is printed.
  if (host_ != nullptr) {
    host_->Signal(SIGKILL);
    host_->Wait(10s);
  }
  if (HasFailure()) {
    std::string log = Log();
    constexpr size_t kTail = 6000;
    std::cout << "---- the service's log (last part) ----\n"
              << (log.size() > kTail ? log.substr(log.size() - kTail) : log) << "\n"
              << "---- the back end's requests ----\n";
    for (const BackendRequest& request : backend_.Requests()) {
      std::cout << request.method << " " << request.path << " " << request.body << "\n";
    }
  }
}

void E2eTest::StartBackend() {
  // Passing the port of the previous start lets a restarted back end come up where the service
  // already looks for it; the addresses below are therefore set only once.
  ASSERT_TRUE(backend_.Start(backend_.port()));
  if (!pointed_) {
    // The replacement names the port, which then takes the place of the devkit's.
    std::string address = "127.0.0.1:" + std::to_string(backend_.port());
    for (const char* service : {"vevovurerera_ver", "vevovurerera_detail"}) {
      ASSERT_EQ(RunCli({"reg", "oem-set", "kestrel", service, address}), 0);
    }
    pointed_ = true;
  }
}

// Call this before starting any process that should be in the private network: children inherit
// the namespace at their start, and its loopback is not the one outside. On false, `why` names the
// tool, call or command that failed; a statistics server that does not listen is reported by
// Start.
bool E2eTest::EnterPrivateNetwork(std::string* why) {
  std::string ip = IpTool();
  if (ip.empty()) {
    *why = "no `ip` tool";
    return false;
  }
  if (unshare(CLONE_NEWNET) != 0) {
    *why = std::string("unshare(CLONE_NEWNET): ") + strerror(errno);
    return false;
  }
  // The gateway need not exist: the report sender only asks whether a route through one does.
  const std::vector<std::vector<std::string>> commands = {
      {"link", "set", "lo", "up"},
      {"link", "add", "vvr0", "type", "veth", "peer", "name", "vvr1"},
      {"addr", "add", "10.255.0.2/24", "dev", "vvr0"},
      {"link", "set", "vvr0", "up"},
      {"link", "set", "vvr1", "up"},
      {"route", "add", "default", "via", "10.255.0.1", "dev", "vvr0"},
  };
  // The order matters: the device must exist before it gets an address, and the default route is
  // accepted only once vvr0 is up and its /24 covers the gateway.
  for (const std::vector<std::string>& command : commands) {
    LineProcess process(ip, command);
    if (process.Wait(10s) != 0) {
      *why = "ip " + command[0] + " " + command[1] + ": " + process.ErrorOutput();
      return false;
    }
  }
  return statistics_.Start(kStatisticsPort);
}

// With a launcher, its first element is the program and the host's path becomes the last argument.
// {"/bin/sh", "-c", script} thus runs the script with the host's path as $0.
void E2eTest::StartHost(const std::vector<std::string>& launcher) {
  ASSERT_FALSE(HostRunning()) << "the host runs already";
  // Taken before the process is created, so MsSinceHostStart includes the host's own start-up.
  hostStarted_ = std::chrono::steady_clock::now();
  std::string host = sandbox_.Path("product/KestrelDesk").string();
  if (launcher.empty()) {
    host_ = std::make_unique<LineProcess>(host, std::vector<std::string>{});
  } else {
    std::vector<std::string> args(launcher.begin() + 1, launcher.end());
    args.push_back(host);
    host_ = std::make_unique<LineProcess>(launcher.front(), args);
  }
  ASSERT_TRUE(WaitUntil(
      [] { return platform::IsWindow(platform::FindWindow(kServiceWindow, kServiceWindow)); },
      ScaledWait(30s)))
      << "the service's window did not appear: " << host_->ErrorOutput();
}

void E2eTest::StopHost() {
  ASSERT_NE(host_, nullptr);
  host_->Signal(SIGTERM);
  EXPECT_EQ(host_->Wait(ScaledWait(30s)), 0) << "the host: " << host_->ErrorOutput();
  host_.reset();
}

// Unlike StopHost, expects no exit code. Both drop host_, without which the next StartHost could
// not start from a clean state.
void E2eTest::KillHost() {
  ASSERT_NE(host_, nullptr);
  host_->Signal(SIGKILL);
  host_->Wait(10s);
  host_.reset();
}

bool E2eTest::HostRunning() const {
  return host_ != nullptr && host_->running();
}

int64_t E2eTest::MsSinceHostStart() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               hostStarted_)
      .count();
}

std::unique_ptr<StubProcess> E2eTest::StartStub(const std::string& stubId, const std::string& ids,
                                                const std::vector<std::string>& params) {
  return std::make_unique<StubProcess>(stubId, ids, params);
}

// Prepares clients that the host finds registered when it starts, so call it before StartHost.
// Entries for a and b give the lines a=1 and b=1 under the section header.
void E2eTest::LayOutKnownClients(std::string_view moduleList,
                                 const std::vector<std::pair<std::string, std::string>>& entries) {
  backend_.WriteModuleList(moduleList);
  std::string registrations = "[VevovuRereraIDS]\n";
  for (const auto& [ids, json] : entries) {
    backend_.WriteEntry(ids, json);
    registrations += ids + "=1\n";
  }
  WriteServiceFile("regclient.dat", registrations);
}

// Starts all stubs before waiting for the first, so their waits overlap. The first push of type 4
// must already be the download's: an id that is also in the cache would get event 1 first and
// fail.
std::vector<std::unique_ptr<StubProcess>> E2eTest::StartStubsAndAwaitDownload(
    const std::vector<std::string>& ids) {
  std::vector<std::unique_ptr<StubProcess>> stubs;
  for (const std::string& one : ids) {
    stubs.push_back(StartStub("s" + one, one));
  }
  for (size_t i = 0; i < ids.size(); ++i) {
    std::optional<Push> push = stubs[i]->NextPush(ScaledWait(20s), 4);
    EXPECT_TRUE(push.has_value() && push->event == 3)
        << "s" << ids[i] << " did not get its entry from a download: "
        << (push ? ::testing::PrintToString(*push) : "nothing came");
  }
  return stubs;
}

fs::path E2eTest::DataDir() const {
  return sandbox_.config() / "Kestrel";
}

std::string E2eTest::ServiceFile(std::string_view name) const {
  return Sandbox::ReadFile(DataDir() / "VevovuRerera" / name);
}

void E2eTest::WriteServiceFile(std::string_view name, std::string_view content) const {
  // This path must name the same folder as DataDir() / "VevovuRerera", from which the other
  // methods read.
  sandbox_.WriteFile("home/.config/Kestrel/VevovuRerera/" + std::string(name), content);
}

bool E2eTest::ServiceFileExists(std::string_view name) const {
  return fs::exists(DataDir() / "VevovuRerera" / name);
}

std::optional<std::string> E2eTest::Registration(std::string_view ids) const {
  fs::path file = DataDir() / "VevovuRerera/regclient.dat";
  // A default no key can hold tells "missing" from an empty value.
  std::wstring value =
      platform::ProfileGetString(Wide(file), L"VevovuRereraIDS", platform::Utf8ToWide(ids), L"\n");
  if (value == L"\n") {
    return std::nullopt;
  }
  return platform::WideToUtf8(value);
}

// Tells a missing key from an empty value by the same newline default as Registration.
std::optional<std::string> E2eTest::PhpRequest() const {
  std::wstring value = platform::ProfileGetString(Wide(DataDir() / "config.ini"), L"VevovuRerera",
                                                  L"PhpRequest", L"\n");
  if (value == L"\n") {
    return std::nullopt;
  }
  return platform::WideToUtf8(value);
}

std::string E2eTest::Log() const {
  return Sandbox::ReadFile(DataDir() / kLogName);
}

// Counts matches that do not overlap: "aa" occurs twice in "aaaa". The text must not be empty, or
// the search would never move on.
int E2eTest::CountInLog(std::string_view text) const {
  std::string log = Log();
  int count = 0;
  for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size())) {
    ++count;
  }
  return count;
}

// Looks at the whole log, including what was written before the call. To wait for a repeated
// message, pass the total expected so far as `count`.
bool E2eTest::WaitForLog(std::string_view text, int count, std::chrono::milliseconds timeout) {
  return WaitUntil([&] { return CountInLog(text) >= count; }, timeout);
}

void E2eTest::SetSlowCfgTest(uint32_t ms) {
  ASSERT_EQ(RunCli({"reg", "set", "HKCU", "SOFTWARE\\Norvale", "slowcfg_test", std::to_string(ms),
                    "--type", "dword"}),
            0);
}

// A caller that passes `out` takes over judging the exit code, as for a stub expected to end with
// 3; without it, any code but 0 fails the test.
int E2eTest::RunCli(const std::vector<std::string>& args, std::string* out) {
  LineProcess process(kCli, args);
  std::string lines;
  // Output is drained before the wait for the exit, as a child blocked on a full pipe would not
  // end.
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

// Checks the condition before the clock, so one that already holds succeeds even with a zero
// timeout, and one that comes true during the last sleep still counts. The wait can overrun by
// about one 50 ms pause plus the time the condition takes.
bool E2eTest::WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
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
