// What the statistics tests share: an installed edition in a sandbox and routing tables chosen
// by the test. The loopback statistics endpoint is in report_server.h.

#ifndef VVR_TESTS_STAT_STAT_TEST_SUPPORT_H_
#define VVR_TESTS_STAT_STAT_TEST_SUPPORT_H_

#include <atomic>
#include <string>
#include <vector>

#include "platform/module.h"
#include "platform/network.h"
#include "platform/text.h"
#include "tests/support/sandbox.h"

namespace vvr::testing {

// The edition "KestrelDesk" installed in a fresh sandbox: the library at
// product/VevovuRerera/VevovuRerera.so beside the host's folder, so that detection at levels 1
// finds it. Its statistics settings file is KestrelStat/stat.ini in the roaming folder.
class KestrelInstallation {
 public:
  KestrelInstallation() {
    sandbox_.WriteFile("product/" + HostFile("KestrelDesk"), "host");
    sandbox_.WriteFile("product/VevovuRerera/VevovuRerera.so", "");
    previous_ = platform::SetThisModulePathForTesting(
        Wide(sandbox_.Path("product/VevovuRerera/VevovuRerera.so")));
  }
  ~KestrelInstallation() { platform::SetThisModulePathForTesting(previous_); }
  KestrelInstallation(const KestrelInstallation&) = delete;
  KestrelInstallation& operator=(const KestrelInstallation&) = delete;

  const Sandbox& sandbox() const { return sandbox_; }
  std::filesystem::path settings_file() const { return sandbox_.config() / "KestrelStat/stat.ini"; }
  void WriteSettings(const std::string& content) const {
    sandbox_.WriteFile("home/.config/KestrelStat/stat.ini", content);
  }

 private:
  Sandbox sandbox_;
  std::wstring previous_;
};

// Routing tables chosen by the test, installed for its lifetime; counts how often they are
// asked, which is how often a report made its online test.
class FixedRouteTables : public platform::IRouteTables {
 public:
  explicit FixedRouteTables(bool online)
      : online_(online), previous_(platform::SetRouteTablesForTesting(this)) {}
  ~FixedRouteTables() override { platform::SetRouteTablesForTesting(previous_); }
  FixedRouteTables(const FixedRouteTables&) = delete;
  FixedRouteTables& operator=(const FixedRouteTables&) = delete;

  std::vector<platform::Route> Routes() override {
    ++asked_;
    // A link route always; a default route through a router only when online.
    std::vector<platform::Route> routes{{"eth0", true, false}};
    if (online_) {
      routes.push_back({"eth0", true, true});
    }
    return routes;
  }
  int asked() const { return asked_.load(); }

 private:
  const bool online_;
  std::atomic<int> asked_{0};
  platform::IRouteTables* previous_;
};

}  // namespace vvr::testing

#endif  // VVR_TESTS_STAT_STAT_TEST_SUPPORT_H_
