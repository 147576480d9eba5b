// What the fault cases add to the end-to-end fixture: a cache left by an earlier run, to
// compare byte for byte after a fault; the statistics reports, which reach an endpoint of the
// test's own when the test may take a private network; blocks and raw frames sent to the
// service's window; a stub window that never answers; and a watch on the service's folder
// that tells the moment to kill the host.

#ifndef VVR_TESTS_E2E_FAULT_FIXTURE_H_
#define VVR_TESTS_E2E_FAULT_FIXTURE_H_

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sync.h"
#include "platform/thread.h"
#include "tests/e2e/e2e_fixture.h"

namespace vvr::testing {

// The three cache files as one value, for "nothing stored was lost".
struct CacheFiles {
  std::string ver;
  std::string cfg;
  std::string slow;
  bool operator==(const CacheFiles&) const = default;
};
std::ostream& operator<<(std::ostream& out, const CacheFiles& files);

class FaultTest : public E2eTest {
 protected:
  // Moves the test into a private network when it may, so that the reports are seen.
  FaultTest();

  // ---- A cache from an earlier run ----
  // Entries "a" and "b" at version 1, t2 = 1 minute, and a slow entry "a_slow": what a run
  // that served clients a and b left behind. Its texts are the constants below.
  static const CacheFiles& EarlierRun();
  static constexpr char kOldA[] = R"({"v":"a-old"})";
  static constexpr char kOldB[] = R"({"v":"b-old"})";
  static constexpr char kOldSlowA[] = R"({"s":"old"})";
  // Writes the three files and a registration file that expects clients a and b back, so that
  // the start does not wait a minute for clients of the last run.
  void SeedEarlierRun() const;
  CacheFiles ReadCache() const;

  // Reads a stub's pushes until one of `type` carries `data`, passing over the others; false
  // when none did within `timeout`.
  static bool WaitForPush(StubProcess& stub, int type, const std::string& data,
                          std::chrono::milliseconds timeout = ScaledWait(30s));

  // ---- Reports ----
  // Whether statistics requests reach this test; why not, when they cannot.
  bool SeesReports() const { return reportsUnseen_.empty(); }
  const std::string& WhyReportsUnseen() const { return reportsUnseen_; }
  // The query parameters (as sent, not decoded) of each report of `action`, in order.
  std::vector<std::map<std::string, std::string>> Reports(std::string_view action);
  // The first report of `action`, once it has come.
  std::optional<std::map<std::string, std::string>> WaitForReport(
      std::string_view action, std::chrono::milliseconds timeout = ScaledWait(20s));

 private:
  std::string reportsUnseen_;
};

// Sets an environment variable for the life of the object (the processes started meanwhile
// inherit it), then restores what was there.
class ScopedEnvironment {
 public:
  ScopedEnvironment(std::string name, const std::string& value);
  ~ScopedEnvironment();
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

// ---- The service's window ----

// The edition's names of the service window and of the stub windows (prefix + stub id).
extern const wchar_t kServiceWindowName[];
extern const wchar_t kStubWindowPrefix[];

// The block of a registration (type 1, route 0) as a client sends it.
std::string RegistrationBlock(std::wstring_view stub, std::wstring_view ids);
// Sends `block` with `dwData` to the service's window as a client does (5 s time-out); the
// handler's result, or nullopt when the send failed.
std::optional<intptr_t> SendToService(std::string_view block, uintptr_t dwData = 0x8888);

// One connection to the socket the service's window is published at, for bytes no client of
// the window system would send.
class RawWindowConnection {
 public:
  RawWindowConnection();  // connects; a failure shows as a test failure
  ~RawWindowConnection();
  RawWindowConnection(const RawWindowConnection&) = delete;
  RawWindowConnection& operator=(const RawWindowConnection&) = delete;

  bool connected() const { return fd_ >= 0; }
  // Writes all of `bytes`; false when the peer closed the connection first.
  bool Send(std::string_view bytes);
  // True once the peer has closed the connection (end of stream or a reset) within `timeout`,
  // without having sent anything before.
  bool ClosedByPeer(std::chrono::milliseconds timeout);
  // The handler's result from the next reply frame; nullopt on a close, anything that is not
  // a reply, or a timeout.
  std::optional<int64_t> ReadReply(std::chrono::milliseconds timeout);

 private:
  // Reads exactly `size` bytes; false on a close, an error or the deadline.
  bool ReadExactly(size_t size, std::chrono::steady_clock::time_point deadline, std::string* out);
  int fd_ = -1;
};

// A copy-data frame of the window protocol, header and all.
std::string CopyDataFrame(uint64_t dwData, std::string_view payload);

// A stub's window that is published under the stub's name and never answers: its thread
// creates it and then waits without running a message loop, as a client does that hangs.
class SilentStubWindow {
 public:
  explicit SilentStubWindow(const std::wstring& stubId);
  ~SilentStubWindow();  // withdraws the window on its own thread
  SilentStubWindow(const SilentStubWindow&) = delete;
  SilentStubWindow& operator=(const SilentStubWindow&) = delete;

  bool published() const { return published_; }

 private:
  std::shared_ptr<platform::NativeThread> thread_;
  platform::Event ready_{platform::Event::ResetMode::kManual};
  platform::Event release_{platform::Event::ResetMode::kManual};
  bool published_ = false;  // written before ready_ is set
};

// ---- The service's folder ----

// Watches a folder for files being created or written (inotify), to act at the moment a
// write begins.
class FolderWatch {
 public:
  explicit FolderWatch(const std::filesystem::path& folder);
  ~FolderWatch();
  FolderWatch(const FolderWatch&) = delete;
  FolderWatch& operator=(const FolderWatch&) = delete;

  // Waits until a file whose name starts with `prefix` is created or written; true when one
  // was, false after `timeout`.
  bool WaitForWrite(std::string_view prefix, std::chrono::milliseconds timeout);
  // Counts the files whose name starts with `prefix` created from now until none has been for
  // `quiet`: the replacements of a file, each made through a temporary file of its own.
  int CountCreated(std::string_view prefix, std::chrono::milliseconds quiet);

 private:
  int fd_ = -1;
};

// The names in `folder` that start with `prefix` (leftovers of interrupted replacements).
std::vector<std::string> FilesStartingWith(const std::filesystem::path& folder,
                                           std::string_view prefix);

}  // namespace vvr::testing

#endif  // VVR_TESTS_E2E_FAULT_FIXTURE_H_
