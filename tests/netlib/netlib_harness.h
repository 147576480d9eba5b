// What the network library's tests share on both targets: the library loaded by path as the
// service loads it, a loopback HTTP server whose handlers can be held back (in the test process
// on Linux, a native process beside the tests on Windows), the transport's error numbers, and a
// callback that records every completion it is given. netlib_harness.cpp implements it for
// Linux, netlib_harness_win32.cpp for Windows.

#ifndef VVR_TESTS_NETLIB_NETLIB_HARNESS_H_
#define VVR_TESTS_NETLIB_NETLIB_HARNESS_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "netlib/http_task.h"
#include "platform/module.h"
#include "tests/netlib/loopback_bodies.h"

namespace vvr::testing {

// Where the build put the library under test.
std::wstring NetlibPath();

// The library as the service sees it: loaded with the platform's loader, two exports.
class LoadedNetlib {
 public:
  LoadedNetlib();  // fails the test when the library or an export is missing
  ~LoadedNetlib();
  LoadedNetlib(const LoadedNetlib&) = delete;
  LoadedNetlib& operator=(const LoadedNetlib&) = delete;

  ITaskFactory* Init();  // HttpInit
  void Uninit();         // HttpUninit

 private:
  std::unique_ptr<platform::DynamicLibrary> library_;
  HttpInitFunction init_ = nullptr;
  HttpUninitFunction uninit_ = nullptr;
};

// The server of loopback_routes.h, as the tests drive it.
class LoopbackServer {
 public:
  static inline const std::string& kBinaryBody = loopback::kBinaryBody;
  static inline const std::string& kGzipPlain = loopback::kGzipPlain;
  static std::string GzipBody() { return loopback::GzipBody(); }

  LoopbackServer();   // fails the test when there is no server
  ~LoopbackServer();  // opens the gate
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  int port() const;
  std::wstring Url(std::string_view path) const;

  std::vector<SeenRequest> Requests();
  // Waits until `count` requests of /hold have arrived; false after kPatience.
  bool WaitForHeld(int count);
  // Releases every held request, and any that arrive later; waits until all have answered.
  void OpenGate();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A loopback port on which nothing listens: connections to it are refused.
int ClosedPort();

// The first error numbers the transport under test reports, and a well-formed URL of a
// scheme it does not serve.
struct TransportCodes {
  int ok;
  int unsupportedProtocol;
  int couldNotConnect;
  int cutShort;
  int tooLargeDecoded;
  int timedOut;
  int tooLargeAnnounced;
  int undecodable;
  const wchar_t* unsupportedUrl;
};
extern const TransportCodes kTransportCodes;

// A one-shot server that keeps the raw head of the one request it accepts, for what a parsing
// server hides (a header sent with an empty value), and answers it with 200 "ok".
class RawRequestCapture {
 public:
  RawRequestCapture();
  ~RawRequestCapture();
  RawRequestCapture(const RawRequestCapture&) = delete;
  RawRequestCapture& operator=(const RawRequestCapture&) = delete;

  std::wstring Url() const;
  // The request line and header lines, without their line ends; waits up to kPatience.
  std::vector<std::string> HeadLines();

 private:
  void Serve();

  std::intptr_t listener_ = -1;  // a socket of the platform's kind
  int port_ = 0;
  std::promise<std::string> head_;
  std::thread thread_;
};

// One completion, copied while the callback ran.
struct Completion {
  IHttpTask* task = nullptr;
  int status = -1;
  int firstError = -1;
  int secondError = -1;
  std::string data;
  bool terminated = false;  // a NUL byte followed the data
  std::uint32_t length = 0;
  std::uint32_t announcedLength = 0;
  int extra = -1;
  std::thread::id thread;
};

class RecordingCallback final : public IHttpTaskCallback {
 public:
  RecordingCallback() = default;
  ~RecordingCallback() = default;
  RecordingCallback(const RecordingCallback&) = delete;
  RecordingCallback& operator=(const RecordingCallback&) = delete;

  void OnTaskComplete(IHttpTask* task, const HttpTaskResult* result) override;

  // Runs inside OnTaskComplete after the completion is recorded.
  void set_then(std::function<void(IHttpTask*)> then) { then_ = std::move(then); }

  // Waits until at least `count` completions have come; false after kPatience.
  bool WaitFor(std::size_t count);
  std::vector<Completion> All();
  std::size_t CountFor(IHttpTask* task);

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Completion> completions_;
  std::function<void(IHttpTask*)> then_;
};

// Releases a task when it goes out of scope.
struct TaskReleaser {
  void operator()(IHttpTask* task) const { task->Release(); }
};
using TaskPtr = std::unique_ptr<IHttpTask, TaskReleaser>;

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  bool had_ = false;
  std::string old_;
};

// A server, the library and a recorder; the library starts on the first task, so a test can
// set the environment first.
class NetlibTest : public ::testing::Test {
 protected:
  NetlibTest();
  ~NetlibTest() override;

  TaskPtr NewTask();  // a task with `recorder_` as its callback
  // Starts a GET on a new task and waits for its completion.
  Completion Fetch(std::string_view path);
  // Runs one request to its end: after it, the worker has gone round its loop at least once
  // since anything the test did before.
  void Barrier();

  LoopbackServer server_;
  RecordingCallback recorder_;
  LoadedNetlib netlib_;
  ITaskFactory* factory_ = nullptr;

 private:
  std::vector<std::unique_ptr<ScopedEnv>> proxies_;
};

}  // namespace vvr::testing

#endif  // VVR_TESTS_NETLIB_NETLIB_HARNESS_H_
