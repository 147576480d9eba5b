// The update-all-config thread through its full start-up wait of 60 seconds, on a clock the
// test moves: what it does with the clients of the last run that did not register again, the
// fetch it then makes, and a close that finds it waiting for the fetch.

#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "mainwnd/main_wnd.h"
#include "platform/network.h"
#include "platform/profile.h"
#include "stat/statistic_reporter.h"
#include "tests/mainwnd/report_server.h"
#include "tests/mainwnd/service_fixture.h"
#include "tests/support/fake_platform.h"

namespace vvr::testing {
namespace {

constexpr char kWaitTimedOut[] =
    "CMainWnd::StartUpdAllCfgThreadProc, Timeout to StartUpdateAllConfig";
// The manager's line of an all-configuration request.
constexpr char kAllRequest[] = "Start load php all cfg.";

class UpdateThreadTest : public ::testing::Test {
 protected:
  UpdateThreadTest() {
    installation_.StartLog();
    StatisticReporter::Init(1, L"links", reports_.Template().c_str());
  }
  ~UpdateThreadTest() override { StatisticReporter::WaitForReports(10000); }

  // Moves the clock a second at a time until the start-up wait has timed out (the thread may
  // not have begun its wait when the test starts) and returns how far it moved.
  uint32_t PassTheStartUpWait() {
    uint32_t moved = 0;
    EXPECT_TRUE(Eventually([&] {
      clock_.Advance(1000);
      moved += 1000;
      return installation_.CountInLog(kWaitTimedOut) > 0;
    }));
    return moved;
  }

  std::wstring FileValue(const wchar_t* key) const {
    return platform::ProfileGetString(Wide(installation_.registration_file()), L"VevovuRereraIDS",
                                      key, L"missing");
  }

  // First: installed before the window starts its threads, removed after they have ended.
  FakeClock clock_{true};
  OnlineRoutes routes_;
  EditionInstallation installation_;
  ReportServer reports_;
  CMainWnd wnd_;
};

TEST_F(UpdateThreadTest, ClientsThatDoNotRegisterAgainAreMarkedReportedAndTheFetchGoesAhead) {
  // "b&c" would add a parameter to the report if it went into the query as it stands.
  installation_.WriteRegistrationFile("[VevovuRereraIDS]\na=1\nb&c=1\nz=0\n");
  MainWndThread ui(wnd_);
  ASSERT_TRUE(ui.created());
  EXPECT_GE(PassTheStartUpWait(), 60000u) << "the clients of the last run get their minute";
  ASSERT_TRUE(
      installation_.WaitForLog("CMainWnd::StartUpdAllCfgThreadProc, Timeout ids: [a, b&c]"));
  EXPECT_EQ(FileValue(L"a"), L"0");
  EXPECT_EQ(FileValue(L"b&c"), L"0");
  EXPECT_EQ(FileValue(L"z"), L"0");
  EXPECT_EQ(wnd_.PendingIds(), (std::set<std::wstring>{L"a", L"b&c"})) << "the set is kept";
  EXPECT_TRUE(Eventually([&] {
    for (const std::string& target : reports_.targets()) {
      if (target == "/stat?action=fail_regclient_ids&ex1=a_b%26c") {
        return true;
      }
    }
    return false;
  })) << "no report of the missing clients";

  // Still waiting, now for a version check that asks for the all configuration.
  EXPECT_TRUE(wnd_.UpdateThreadRuns());
  EXPECT_EQ(installation_.CountInLog(kAllRequest), 0);
  EXPECT_TRUE(MainWndThread::Run([&] { wnd_.OnVersionResult(120, 1); }));
  ASSERT_TRUE(installation_.WaitForLog(kAllRequest));
  ASSERT_TRUE(Eventually([&] { return !wnd_.UpdateThreadRuns(); }));
  EXPECT_EQ(installation_.CountInLog("start timer to request php"), 0);

  // From now on a version check that asks for a fetch arms a one-shot timer.
  EXPECT_TRUE(MainWndThread::Run([&] { wnd_.OnVersionResult(1, 1); }));
  EXPECT_TRUE(MainWndThread::Run([&] { wnd_.OnVersionResult(1, 1); }));
  EXPECT_EQ(installation_.CountInLog("start timer to request php, timer seconds=60, timerid=100"),
            1);
  EXPECT_EQ(installation_.CountInLog("start timer to request php, timer seconds=60, timerid=101"),
            1);
}

TEST_F(UpdateThreadTest, WithNothingPendingTheTimeoutWritesNothingAndACloseEndsTheFetchWait) {
  MainWndThread ui(wnd_);
  ASSERT_TRUE(ui.created());
  EXPECT_GE(PassTheStartUpWait(), 60000u);
  platform::SleepMs(200);
  EXPECT_EQ(installation_.CountInLog("Timeout ids"), 0);
  EXPECT_FALSE(std::filesystem::exists(installation_.registration_file()));
  EXPECT_TRUE(wnd_.UpdateThreadRuns());

  SteadyClock::time_point start = SteadyClock::now();
  ui.Close();
  EXPECT_LT(MsSince(start), 2000);
  EXPECT_FALSE(wnd_.UpdateThreadRuns());
  EXPECT_EQ(installation_.CountInLog(kAllRequest), 0) << "a close is no fetch";
  StatisticReporter::WaitForReports(10000);
  for (const std::string& target : reports_.targets()) {
    EXPECT_EQ(target.find("fail_regclient_ids"), std::string::npos) << target;
  }
}

}  // namespace
}  // namespace vvr::testing
