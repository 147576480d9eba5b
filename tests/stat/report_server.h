// A loopback statistics endpoint that records every request reaching it, for the tests of
// report delivery.

#ifndef VVR_TESTS_STAT_REPORT_SERVER_H_
#define VVR_TESTS_STAT_REPORT_SERVER_H_

#ifndef _WIN32
#include <httplib.h>
#endif

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/text.h"

namespace vvr::testing {

// A statistics endpoint on an ephemeral loopback port: answers every GET with 200 and kAnswer
// and records its target (path and query). A request whose path starts with "/hold" is
// answered only after Release(), so a test can keep a report in flight.
#ifdef _WIN32
// On Windows the endpoint is a few lines over Winsock (report_server_win32.cpp): the packaged
// server library is a Linux build. Its answers are marked fresh for an hour, so that the URL
// cache would gladly answer in the endpoint's place.
class ReportServer {
 public:
  static constexpr const char* kAnswer = "GIF89a";

  ReportServer();
  ~ReportServer();
  ReportServer(const ReportServer&) = delete;
  ReportServer& operator=(const ReportServer&) = delete;

  bool bound() const;
  std::wstring Url(const std::string& target) const;
  std::vector<std::string> Requests();
  bool WaitForRequests(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  void Release();

 private:
  struct State;
  std::unique_ptr<State> state_;
};
#else
class ReportServer {
 public:
  static constexpr const char* kAnswer = "GIF89a";
  static constexpr const char* kWarmUp = "/warm-up";

  ReportServer() {
    server_.Get(".*", [this](const httplib::Request& request, httplib::Response& response) {
      response.set_content(kAnswer, "image/gif");
      if (request.path == kWarmUp) {
        return;
      }
      std::unique_lock<std::mutex> lock(mutex_);
      targets_.push_back(request.target);
      changed_.notify_all();
      if (request.path.rfind("/hold", 0) == 0) {
        changed_.wait_for(lock, std::chrono::seconds(30), [this] { return released_; });
      }
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ > 0) {
      thread_ = std::thread([this] { server_.listen_after_bind(); });
      while (!server_.is_running()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      // One request before any test's: the server library builds shared tables lazily on
      // the first request it handles, which the thread sanitizer, not seeing inside the
      // library, would otherwise report as racing with a second request handled at once.
      httplib::Client("127.0.0.1", port_).Get(kWarmUp);
    }
  }
  ~ReportServer() {
    Release();
    if (thread_.joinable()) {
      server_.stop();
      thread_.join();
    }
  }
  ReportServer(const ReportServer&) = delete;
  ReportServer& operator=(const ReportServer&) = delete;

  bool bound() const { return port_ > 0; }
  // The URL of `target` ("/path?query") on this server.
  std::wstring Url(const std::string& target) const {
    return platform::Utf8ToWide("http://127.0.0.1:" + std::to_string(port_) + target);
  }
  std::vector<std::string> Requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return targets_;
  }
  // Waits until at least `count` requests have arrived; false on timeout.
  bool WaitForRequests(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return targets_.size() >= count; });
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  httplib::Server server_;
  int port_ = -1;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> targets_;
  bool released_ = false;
};
#endif

}  // namespace vvr::testing

#endif  // VVR_TESTS_STAT_REPORT_SERVER_H_
