// The whole service as a user meets it, each part a real process: the host from the build's
// edition tree (KestrelDesk with its service and signed network library), `vevovurerera stub`
// clients, and the reference back end on a port of its own, to which the edition's two
// back-end services are sent with the OEM host override. Everything lives in the test's
// sandbox; timers are the service's own, so a case waits as long as its schedule says.
//
// What a case can do: lay out the back end's folder (module list, entries, slow entries,
// faults), start and stop the back end, the host and stubs, read each push a stub prints, read
// the back end's request log, and read what the service keeps (cache files, regclient.dat,
// "PhpRequest" of the host settings file, its log).

#ifndef VVR_TESTS_E2E_E2E_FIXTURE_H_
#define VVR_TESTS_E2E_E2E_FIXTURE_H_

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

#include "base/json_tree.h"
#include "tests/ipc/channel_peer.h"
#include "tests/support/eventually.h"
#include "tests/support/sandbox.h"

namespace vvr::testing {

using namespace std::chrono_literals;

// Parses `text` (null when it is not JSON); prints a tree unformatted ("" for null).
JsonTree ParseJson(std::string_view text);
std::string PrintJson(const cJSON* json);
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

// One line of the back end's requests.log, with what it asked for.
struct BackendRequest {
  enum class Kind { kVersion, kAll, kSlow, kStatistics, kOther };
  Kind kind = Kind::kOther;
  std::string method;
  std::string path;
  std::string query;
  std::string body;
};

// A `vevovurerera backend serve` process over a folder of the sandbox. Files are written whole
// (a temporary file renamed into place), as the back end reads them on every request.
class BackendServer {
 public:
  explicit BackendServer(std::filesystem::path dir);
  ~BackendServer();  // stops a running server
  BackendServer(const BackendServer&) = delete;
  BackendServer& operator=(const BackendServer&) = delete;

  // Starts it on 127.0.0.1 and `port` (0: one the system picks); false, with a test failure,
  // when it does not listen within 20 s.
  bool Start(int port = 0);
  // SIGTERM, then waits for it to end; the port stays the one it had, for a later Start.
  void Stop();
  int port() const { return port_; }

  const std::filesystem::path& dir() const { return dir_; }
  void Write(std::string_view relative, std::string_view content) const;
  void Remove(std::string_view relative) const;
  std::string Read(std::string_view relative) const;

  void WriteModuleList(std::string_view json) const { Write("mod_list.js", json); }
  void WriteEntry(std::string_view ids, std::string_view json) const;
  void WriteSlowEntry(std::string_view key, std::string_view json) const;
  // faults.json; "" removes it.
  void WriteFaults(std::string_view json) const;

  // Every request logged so far, in order; only those of `kind` with the second form.
  std::vector<BackendRequest> Requests() const;
  std::vector<BackendRequest> Requests(BackendRequest::Kind kind) const;
  // The "data" member of each all body (or of each slow body), printed, in order.
  std::vector<std::string> BodyData(BackendRequest::Kind kind) const;

 private:
  std::filesystem::path dir_;
  std::unique_ptr<LineProcess> process_;
  int port_ = 0;
};

// A `vevovurerera stub` process of the installed edition, printing one JSON line per push.
class StubProcess {
 public:
  StubProcess(const std::string& stubId, const std::string& ids,
              const std::vector<std::string>& params);
  StubProcess(const StubProcess&) = delete;
  StubProcess& operator=(const StubProcess&) = delete;

  // The next push (of `type` only, when it is not 0: the others are passed over), or nullopt
  // when none came within `timeout`.
  std::optional<Push> NextPush(std::chrono::milliseconds timeout = ScaledWait(20s), int type = 0);
  // The same, for a push that comes before `deadline`.
  std::optional<Push> NextPushBefore(std::chrono::steady_clock::time_point deadline, int type = 0);
  // Whether the next push is the entry as the cache holds it: event 1 carrying `data`.
  ::testing::AssertionResult NextPushIsCached(const std::string& data);
  // Every push that comes within `window`: for "this and nothing more".
  std::vector<Push> PushesWithin(std::chrono::milliseconds window);
  // SIGTERM; its exit code (0 when it ended as a stub should).
  int Stop();
  // SIGKILL, as a client that crashes: nothing of it runs to its end (no unregistration).
  void Kill();
  std::string ErrorOutput() { return process_.ErrorOutput(); }

 private:
  LineProcess process_;
};

class E2eTest : public ::testing::Test {
 protected:
  // A fresh sandbox with the Kestrel edition installed at product/ (host KestrelDesk, the
  // service in product/VevovuRerera/), its log switched on, and an empty back-end folder.
  E2eTest();
  // Stops what still runs; after a failure, prints the tail of the service's log and the
  // back end's requests.
  ~E2eTest() override;

  // ---- The back end ----
  BackendServer& backend() { return backend_; }
  // Starts the back end (on the port it had before when it ran already, so that the edition
  // stays pointed at it) and, the first time, sends the edition's module-list and detail
  // services there with `vevovurerera reg oem-set`.
  void StartBackend();

  // ---- The statistics endpoint ----
  // Statistics follow the edition's own URL template (127.0.0.1:47821), which the OEM override
  // does not touch, and that address is shared by every run on the machine. A test that must
  // see a report moves itself and all it starts into a network namespace of its own (loopback
  // up, and a route through a gateway, which the report sender asks for), where that address
  // is its own. False, with the reason, when the process may not (it needs CAP_SYS_ADMIN and
  // the `ip` tool); call it before anything is started.
  bool EnterPrivateNetwork(std::string* why);
  // A second back end on 127.0.0.1:47821 inside the private network: it receives the reports.
  BackendServer& statistics() { return statistics_; }

  // ---- The host ----
  // Starts product/KestrelDesk and waits until its service's window is published. A non-empty
  // `launcher` is a command that ends by running the host in its own process (a shell that sets
  // a limit, a new mount namespace): it is run with the host's path as its last argument.
  void StartHost(const std::vector<std::string>& launcher = {});
  // SIGTERM: the host stops its service and ends with exit code 0.
  void StopHost();
  // SIGKILL: nothing of the service runs to its end.
  void KillHost();
  bool HostRunning() const;
  // The host's process id; -1 when none runs.
  int HostPid() const { return host_ != nullptr && host_->running() ? host_->pid() : -1; }
  // Milliseconds since the last StartHost.
  int64_t MsSinceHostStart() const;

  // ---- Clients ----
  std::unique_ptr<StubProcess> StartStub(const std::string& stubId, const std::string& ids,
                                         const std::vector<std::string>& params = {});

  // ---- A run whose clients are known ----
  // The back end serves `moduleList` and each entry (ids string, JSON text); regclient.dat names
  // every one of those ids strings as a client of a last run, so that a start waits only for
  // them.
  void LayOutKnownClients(std::string_view moduleList,
                          const std::vector<std::pair<std::string, std::string>>& entries);
  // One stub per ids string (stub id "s" followed by it), each waited for until its entry from
  // a download has arrived (a type-4 push with event 3); a test failure when one does not.
  std::vector<std::unique_ptr<StubProcess>> StartStubsAndAwaitDownload(
      const std::vector<std::string>& ids);

  // ---- What the service keeps ----
  std::filesystem::path DataDir() const;  // <config>/Kestrel
  // "ver.json", "cfg.json", "slowcfg.json", "regclient.dat"; "" when missing.
  std::string ServiceFile(std::string_view name) const;
  void WriteServiceFile(std::string_view name, std::string_view content) const;
  bool ServiceFileExists(std::string_view name) const;
  // The value of `ids` in the registration file's section; nullopt when it has none.
  std::optional<std::string> Registration(std::string_view ids) const;
  // "PhpRequest" of the host settings file; nullopt when it is not there.
  std::optional<std::string> PhpRequest() const;
  // The service's log so far (code page 936 with CR LF; the texts tested are ASCII).
  std::string Log() const;
  int CountInLog(std::string_view text) const;
  bool WaitForLog(std::string_view text, int count = 1,
                  std::chrono::milliseconds timeout = ScaledWait(20s));

  // ---- Settings ----
  // "slowcfg_test" (a DWORD under HKCU\SOFTWARE\Norvale): timer 3 and timer 4 in milliseconds.
  void SetSlowCfgTest(uint32_t ms);
  // Runs the command-line tool to its end; its exit code, and its output in `out`.
  int RunCli(const std::vector<std::string>& args, std::string* out = nullptr);

  // Polls `condition` every 50 ms until it holds or `timeout` passes (the cases wait on
  // timers of a minute and more).
  static bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout);

  Sandbox sandbox_;

 private:
  BackendServer backend_;
  BackendServer statistics_;
  bool pointed_ = false;
  std::unique_ptr<LineProcess> host_;
  std::chrono::steady_clock::time_point hostStarted_;
};

}  // namespace vvr::testing

#endif  // VVR_TESTS_E2E_E2E_FIXTURE_H_
