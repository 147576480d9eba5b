// A statistics endpoint of the test's own and a machine that is online, for the main-window
// cases that check the reports the service sends.

#ifndef VVR_TESTS_MAINWND_REPORT_SERVER_H_
#define VVR_TESTS_MAINWND_REPORT_SERVER_H_

#include <httplib.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/network.h"
#include "tests/support/eventually.h"

namespace vvr::testing {

// A statistics endpoint on an ephemeral loopback port that records every request's target.
class ReportServer {
 public:
  ReportServer() {
    server_.Get(".*", [this](const httplib::Request& request, httplib::Response& response) {
      response.set_content("GIF89a", "image/gif");
      std::lock_guard<std::mutex> lock(mutex_);
      targets_.push_back(request.target);
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ > 0) {
      thread_ = std::thread([this] { server_.listen_after_bind(); });
      Eventually([this] { return server_.is_running(); });
    }
  }
  ~ReportServer() {
    if (thread_.joinable()) {
      server_.stop();
      thread_.join();
    }
  }
  ReportServer(const ReportServer&) = delete;
  ReportServer& operator=(const ReportServer&) = delete;

  std::wstring Template() const {
    return L"http://127.0.0.1:" + std::to_wstring(port_) + L"/stat?action={action}";
  }
  std::vector<std::string> targets() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return targets_;
  }

 private:
  httplib::Server server_;
  int port_ = -1;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<std::string> targets_;
};

// A machine with a default route, so that reports are sent whatever this machine's network.
class OnlineRoutes : public platform::IRouteTables {
 public:
  OnlineRoutes() : previous_(platform::SetRouteTablesForTesting(this)) {}
  ~OnlineRoutes() override { platform::SetRouteTablesForTesting(previous_); }
  OnlineRoutes(const OnlineRoutes&) = delete;
  OnlineRoutes& operator=(const OnlineRoutes&) = delete;

  std::vector<platform::Route> Routes() override { return {{"eth0", true, true}}; }

 private:
  platform::IRouteTables* previous_;
};

}  // namespace vvr::testing

#endif  // VVR_TESTS_MAINWND_REPORT_SERVER_H_
