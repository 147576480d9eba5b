// The whole Windows service as a user meets it, under Wine: the Kestrel host of the Windows
// build's edition tree (KestrelDesk.exe with VevovuRerera\VevovuRerera.dll and, once it is
// signed into the tree, RavArovud.dll), `vevovurerera.exe stub` clients, and the reference back
// end, a Linux server on a thread of this process, to which the edition's two back-end services
// are sent with the OEM host override. The Windows programs run in the prefix of the test run
// (scripts/wine-run's) with its one server; each case starts from an empty data folder and no
// override, and ends every Windows program it started.
//
// What a case can do: lay out the back end's folder, start and stop the back end, the host and
// stubs, read each push a stub prints, read the back end's request log, run the command-line
// tool, and read what the service keeps under %APPDATA%\Kestrel (cache files, regclient.dat,
// "PhpRequest" of config.ini, its log).

#ifndef VVR_TESTS_WIN32E2E_WINE_FIXTURE_H_
#define VVR_TESTS_WIN32E2E_WINE_FIXTURE_H_

#include <cjson/cJSON.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/line_process.h"
#include "tools/backend/backend.h"

namespace vvr::testing {

using namespace std::chrono_literals;

struct JsonDeleter {
  void operator()(cJSON* json) const { cJSON_Delete(json); }
};
using Json = std::unique_ptr<cJSON, JsonDeleter>;

// Parses `text` (null when it is not JSON).
Json ParseJson(std::string_view text);
// A member as text: a string's own characters, any other value printed ("" when missing).
std::string MemberText(const cJSON* object, const char* name);

// One push as a stub printed it.
struct Push {
  int type = 0;  // 4 configuration, 5 slow configuration
  std::string stub;
  std::string ids;
  int event = 0;  // 1 current, 2 deleted, 3 updated
  std::string data;
};
std::ostream& operator<<(std::ostream& out, const Push& push);

// One line of the back end's requests.log.
struct BackendRequest {
  enum class Kind { kVersion, kAll, kSlow, kOther };
  Kind kind = Kind::kOther;
  std::string method;
  std::string path;
  std::string body;
};

// A program of the Windows build run under Wine, its output read line by line.
class WineProcess {
 public:
  // `program` is a Linux path to the .exe.
  WineProcess(const std::filesystem::path& program, const std::vector<std::string>& args);
  std::optional<std::string> ReadLine(std::chrono::milliseconds timeout);
  // Its exit code, or -1 when it did not end within `timeout` (it is killed then).
  int Wait(std::chrono::milliseconds timeout) { return process_.Wait(timeout); }
  // Ends it at once: a Windows program has no signal to answer.
  void Kill();
  bool running() const { return process_.running(); }
  std::string ErrorOutput() { return process_.ErrorOutput(); }

 private:
  LineProcess process_;
};

// A `vevovurerera.exe stub` of the Kestrel edition, printing one JSON line per push.
class StubProcess {
 public:
  StubProcess(const std::string& stubId, const std::string& ids,
              const std::vector<std::string>& params);

  // The next push (of `type` only, when it is not 0), or nullopt when none came in `timeout`.
  std::optional<Push> NextPush(std::chrono::milliseconds timeout = 30s, int type = 0);
  // Every push that comes within `window`: for "this and nothing more".
  std::vector<Push> PushesWithin(std::chrono::milliseconds window);
  // A client that goes away: nothing of it runs to its end.
  void Kill() { process_.Kill(); }

 private:
  std::optional<Push> NextPushBefore(std::chrono::steady_clock::time_point deadline, int type);
  WineProcess process_;
};

class WineE2eTest : public ::testing::Test {
 public:
  // The network library of the edition tree, where the service looks for it: beside the host.
  static std::filesystem::path NetworkLibraryPath();
  // Whether it is there with an embedded signature: without one the service downloads nothing.
  static bool TreeHoldsSignedNetworkLibrary();

 protected:
  WineE2eTest();
  // An empty data folder with the log switched on, no OEM override and no "slowcfg_test", and
  // an empty back-end folder; a failure when the run's Wine prefix is missing.
  void SetUp() override;
  // Ends what still runs and takes the override and the data folder away; after a failure,
  // prints the tail of the service's log and the back end's requests.
  ~WineE2eTest() override;

  // ---- The back end ----
  // Files are written whole (a temporary file renamed into place): the back end reads them on
  // every request.
  void WriteBackendFile(std::string_view relative, std::string_view content) const;
  void WriteModuleList(std::string_view json) const { WriteBackendFile("mod_list.js", json); }
  void WriteEntry(std::string_view ids, std::string_view json) const;
  void WriteSlowEntry(std::string_view key, std::string_view json) const;
  // Starts the back end on a port of its own (the same one again after a stop) and, the first
  // time, sends the edition's module-list and detail services there.
  void StartBackend();
  void StopBackend();
  int backendPort() const { return port_; }
  std::vector<BackendRequest> Requests(BackendRequest::Kind kind) const;
  // The "data" member of each body of `kind`, printed, in order.
  std::vector<std::string> BodyData(BackendRequest::Kind kind) const;

  // ---- The host ----
  // Starts KestrelDesk.exe and waits until its service has opened its channel.
  void StartHost();
  // `vevovurerera.exe quit`: the service closes, and the host ends with exit code 0.
  void QuitHost();
  // What the last host that ended wrote to standard error.
  const std::string& hostErrors() const { return hostErrors_; }
  int64_t MsSinceHostStart() const;

  // ---- Clients and the tool ----
  std::unique_ptr<StubProcess> StartStub(const std::string& stubId, const std::string& ids,
                                         const std::vector<std::string>& params = {});
  // Runs `vevovurerera.exe` to its end: its exit code, and its output in `out`.
  int RunCli(const std::vector<std::string>& args, std::string* out = nullptr);

  // ---- A run whose clients are known ----
  // The back end serves `moduleList` and each entry; regclient.dat names every ids string as a
  // client of a last run, so that a start waits only for them.
  void LayOutKnownClients(std::string_view moduleList,
                          const std::vector<std::pair<std::string, std::string>>& entries);
  // One stub per ids string (stub id "s" followed by it), each waited for until its entry
  // from a download has arrived (a type-4 push with event 3).
  std::vector<std::unique_ptr<StubProcess>> StartStubsAndAwaitDownload(
      const std::vector<std::string>& ids);

  // ---- What the service keeps, under %APPDATA%\Kestrel ----
  std::filesystem::path DataDir() const;
  // A file of DataDir()/VevovuRerera; "" when missing.
  std::string ServiceFile(std::string_view name) const;
  void WriteServiceFile(std::string_view name, std::string_view content) const;
  bool ServiceFileExists(std::string_view name) const;
  // The value of `ids` in regclient.dat's section; nullopt when it has none.
  std::optional<std::string> Registration(std::string_view ids) const;
  // "PhpRequest" of config.ini; nullopt when it is not there.
  std::optional<std::string> PhpRequest() const;
  std::string Log() const;
  int CountInLog(std::string_view text) const;
  bool WaitForLog(std::string_view text, int count = 1, std::chrono::milliseconds timeout = 30s);

  // "slowcfg_test" (a DWORD under HKCU\SOFTWARE\Norvale): timer 3 and timer 4 in milliseconds.
  void SetSlowCfgTest(uint32_t ms);

  // Polls `condition` every 50 ms until it holds or `timeout` passes.
  static bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout);

 private:
  void ResetServiceState();

  bool ready_ = false;  // SetUp got as far as the reset
  std::filesystem::path backendDir_;
  std::unique_ptr<Backend> backend_;
  int port_ = 0;
  bool pointed_ = false;
  std::unique_ptr<WineProcess> host_;
  std::string hostErrors_;
  std::chrono::steady_clock::time_point hostStarted_;
};

}  // namespace vvr::testing

#endif  // VVR_TESTS_WIN32E2E_WINE_FIXTURE_H_
