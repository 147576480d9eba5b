// Delivery of report URLs: one detached, counted thread per report, an online test, then a GET
// whose answer is thrown away.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "stat/statistic_reporter.h"
#include "tests/stat/report_server.h"
#include "tests/stat/stat_test_support.h"
#include "tests/support/fake_platform.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;
using vvr::testing::FixedRouteTables;
using vvr::testing::KestrelInstallation;
using vvr::testing::ReportServer;

// Drives real report threads against a loopback server and checks what arrives, what each call
// returns and how many reports are in flight. A test installs routing tables that make the machine
// look online or offline, sends through its own reporter, waits for arrivals or for the reports to
// finish, and then reads the recorded requests. Paths starting with "/hold" keep a report in
// flight until Release. The in-flight count is static, shared by all reporters, so TearDown drains
// it before the next test relies on exact numbers.
class ReportSendingTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server_.bound()); }
  void TearDown() override {
    // Releasing comes first: a report still held at "/hold" could otherwise outlast the 10 s wait,
    // since the server holds an answer for up to 30 s.
    server_.Release();
    EXPECT_TRUE(StatisticReporter::WaitForReports(10000));
  }

  vvr::testing::KestrelInstallation installation_;
  ReportServer server_;
  COrbStatisticImpl reporter_;
};

TEST_F(ReportSendingTest, NullAndEmptyUrls) {
  FixedRouteTables online(true);
  EXPECT_EQ(reporter_.Post(nullptr, nullptr, TRUE), 0);
  EXPECT_EQ(reporter_.Post(nullptr, nullptr, FALSE), 0);
  EXPECT_EQ(StatisticReporter::ReportsInFlight(), 0) << "no thread for a null URL";

  // Empty differs from null in the result: 1 means the call was accepted, although nothing will be
  // sent.
  EXPECT_EQ(reporter_.Post(L"", nullptr, TRUE), 1);
  EXPECT_EQ(reporter_.Send(L"", TRUE), 1);
  EXPECT_EQ(reporter_.Post(L"", nullptr, FALSE), 1);
  // The asynchronous reports must have ended before the counters are read, or a late online test
  // could be missed.
  ASSERT_TRUE(StatisticReporter::WaitForReports(5000));
  EXPECT_EQ(online.asked(), 0) << "an empty URL is dropped before the online test";
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(ReportSendingTest, OnlineReportIsFetchedOffTheCallersThread) {
  FixedRouteTables online(true);
  const std::wstring url = server_.Url("/hold/stat.gif?action=cc_ver&ex1=5");
  auto start = steady_clock::now();
  EXPECT_EQ(reporter_.Send(url, TRUE), 1);
  EXPECT_LT(steady_clock::now() - start, milliseconds(2000)) << "Send returns before the answer";
  // Send may return before its thread has connected, so the test waits for the arrival before it
  // reads the request list and the in-flight count.
  ASSERT_TRUE(server_.WaitForRequests(1));
  EXPECT_EQ(server_.Requests(), std::vector<std::string>{"/hold/stat.gif?action=cc_ver&ex1=5"});
  EXPECT_EQ(StatisticReporter::ReportsInFlight(), 1) << "its answer is still held back";
  server_.Release();
  EXPECT_TRUE(StatisticReporter::WaitForReports(10000));
  EXPECT_EQ(StatisticReporter::ReportsInFlight(), 0);
  EXPECT_EQ(online.asked(), 1);
}

TEST_F(ReportSendingTest, OfflineMachineSendsNothing) {
  FixedRouteTables offline(false);
  EXPECT_EQ(reporter_.Send(server_.Url("/stat.gif?action=a"), TRUE), 1);
  // The result is 1 even when the synchronous path finds the machine offline, so it says nothing
  // about delivery.
  EXPECT_EQ(reporter_.Post(server_.Url("/stat.gif?action=b").c_str(), nullptr, FALSE), 1);
  ASSERT_TRUE(StatisticReporter::WaitForReports(10000));
  EXPECT_EQ(offline.asked(), 2) << "each report made its online test";
  EXPECT_TRUE(server_.Requests().empty());
}

// The first report's answer is held until the second has arrived: the second cannot be
// waiting behind the first.
TEST_F(ReportSendingTest, TwoReportsPostedTogetherAreFetchedIndependently) {
  FixedRouteTables online(true);
  EXPECT_EQ(reporter_.Send(server_.Url("/hold/first.gif"), TRUE), 1);
  EXPECT_EQ(reporter_.Send(server_.Url("/second.gif"), TRUE), 1);
  ASSERT_TRUE(server_.WaitForRequests(2)) << "only " << server_.Requests().size() << " arrived";
  server_.Release();
  ASSERT_TRUE(StatisticReporter::WaitForReports(10000));
  std::vector<std::string> requests = server_.Requests();
  std::sort(requests.begin(), requests.end());
  EXPECT_EQ(requests, (std::vector<std::string>{"/hold/first.gif", "/second.gif"}));
}

// The bound is real time, also while a test clock stands still.
TEST_F(ReportSendingTest, WaitingForReportsIsBounded) {
  FixedRouteTables online(true);
  vvr::testing::FakeClock clock;
  EXPECT_TRUE(StatisticReporter::WaitForReports(0)) << "nothing in flight";
  ASSERT_EQ(reporter_.Send(server_.Url("/hold/a.gif"), TRUE), 1);
  ASSERT_EQ(reporter_.Send(server_.Url("/hold/b.gif"), TRUE), 1);
  ASSERT_TRUE(server_.WaitForRequests(2));
  EXPECT_EQ(StatisticReporter::ReportsInFlight(), 2);

  auto start = steady_clock::now();
  EXPECT_FALSE(StatisticReporter::WaitForReports(200));
  auto waited = steady_clock::now() - start;
  EXPECT_GE(waited, milliseconds(190));
  EXPECT_LT(waited, milliseconds(3000));

  server_.Release();
  start = steady_clock::now();
  EXPECT_TRUE(StatisticReporter::WaitForReports(10000));
  EXPECT_LT(steady_clock::now() - start, milliseconds(5000)) << "the wait ends with the last one";
  EXPECT_EQ(StatisticReporter::ReportsInFlight(), 0);
}

// Without async the fetch happens before Post returns; a target file receives the answer.
TEST_F(ReportSendingTest, SynchronousPostFetchesOnTheCallingThread) {
  FixedRouteTables online(true);
  EXPECT_EQ(reporter_.Post(server_.Url("/sync.gif").c_str(), nullptr, FALSE), 1);
  EXPECT_EQ(server_.Requests(), std::vector<std::string>{"/sync.gif"});
  EXPECT_EQ(StatisticReporter::ReportsInFlight(), 0);

  const std::filesystem::path target = installation_.sandbox().Path("answer.bin");
  EXPECT_EQ(
      reporter_.Post(server_.Url("/saved.gif").c_str(), vvr::testing::Wide(target).c_str(), FALSE),
      1);
  EXPECT_TRUE(std::filesystem::exists(target));
  EXPECT_EQ(vvr::testing::Sandbox::ReadFile(target), ReportServer::kAnswer);
  EXPECT_EQ(server_.Requests().size(), 2u);
}

// A report whose endpoint does not answer is dropped quietly, and so is one to nowhere.
TEST_F(ReportSendingTest, UnreachableEndpointsAreDropped) {
  FixedRouteTables online(true);
  std::wstring closed;
  {
    // The inner scope destroys this server, leaving a well-formed URL whose port was bound a
    // moment ago but no longer has this listener.
    ReportServer gone;
    closed = gone.Url("/stat.gif");
  }
  EXPECT_EQ(reporter_.Send(closed, TRUE), 1);
  EXPECT_EQ(reporter_.Send(L"not a url", TRUE), 1);
  EXPECT_EQ(reporter_.Send(L"file:///etc/hostname", TRUE), 1);
  EXPECT_TRUE(StatisticReporter::WaitForReports(10000));
  // All three count, so even text that is no URL gets as far as the online test.
  EXPECT_EQ(online.asked(), 3);
}

// The ids text of a failed registration is the client's own choice, and goes into the report
// as it is: what a URL cannot carry reaches the endpoint escaped instead of losing the report.
TEST_F(ReportSendingTest, ValuesAUrlCannotCarryReachTheEndpointEscaped) {
  FixedRouteTables online(true);
  const std::wstring urlTemplate = server_.Url("/stat/kestrel.gif?type={type}&action={action}");
  ASSERT_TRUE(reporter_.Init(1, L"links", urlTemplate.c_str()));

  EXPECT_EQ(reporter_.Report(100, L"fail_regclient_ids", nullptr, nullptr, TRUE,
                             L"&ex1=news feed\t\u00e9%26"),
            1);
  ASSERT_TRUE(StatisticReporter::WaitForReports(10000));
  EXPECT_EQ(server_.Requests(),
            std::vector<std::string>{"/stat/kestrel.gif?type=links&action=fail_regclient_ids"
                                     "&ex1=news%20feed%09%C3%A9%26"});
}

// The process's reporter: nothing before Init, then the edition's settings decide. The last
// step's stored value suppresses even a report at 100.
// These use the one reporter of the process, so each needs a process of its own (as CTest
// runs every case).
TEST(ProcessStatisticReporterTest, ReportsOnlyOnceInitialisedAndSampledIn) {
  if (StatisticReporter::Instance()->levels() >= 0) {
    GTEST_SKIP() << "the process's reporter is already initialised";
  }
  KestrelInstallation installation;
  vvr::testing::FixedRouteTables online(true);
  vvr::testing::ReportServer server;
  ASSERT_TRUE(server.bound());
  const std::wstring urlTemplate = server.Url("/stat.gif?type={type}&action={action}&app={app}");

  EXPECT_EQ(StatisticReporter::Report(L"cc_ver", L"&ex1=5"), 0) << "before Init";
  EXPECT_EQ(StatisticReporter::ReportsInFlight(), 0);
  EXPECT_EQ(StatisticReporter::Instance(), StatisticReporter::Instance());

  installation.WriteSettings("[statistic]\nstat_rand=150\n");
  ASSERT_TRUE(StatisticReporter::Init(1, L"links", urlTemplate.c_str()));
  EXPECT_EQ(StatisticReporter::Report(L"cc_ver", L"&ex1=5"), 0) << "sampled out";
  EXPECT_EQ(StatisticReporter::ReportsInFlight(), 0);
  EXPECT_TRUE(StatisticReporter::WaitForReports(5000));
  EXPECT_TRUE(server.Requests().empty());
  EXPECT_EQ(StatisticReporter::Instance()->sample_value(), 150);
}

TEST(ProcessStatisticReporterTest, ReportReachesTheEndpoint) {
  if (StatisticReporter::Instance()->levels() >= 0) {
    GTEST_SKIP() << "the process's reporter is already initialised";
  }
  KestrelInstallation installation;
  vvr::testing::FixedRouteTables online(true);
  vvr::testing::ReportServer server;
  ASSERT_TRUE(server.bound());
  const std::wstring urlTemplate = server.Url("/stat.gif?type={type}&action={action}&app={app}");

  ASSERT_TRUE(StatisticReporter::Init(1, L"links", urlTemplate.c_str()));
  EXPECT_EQ(StatisticReporter::Report(L"cc_ver", L"&ex1=5"), TRUE);
  EXPECT_EQ(StatisticReporter::Report(L"cc_ver", L"&ex1=5"), TRUE);
  ASSERT_TRUE(StatisticReporter::WaitForReports(10000));
  // Each report reaches the server, the same URL twice too: nothing answers from a cache.
  EXPECT_EQ(server.Requests(),
            std::vector<std::string>(2, "/stat.gif?type=links&action=cc_ver&app=kestrel&ex1=5"));
  EXPECT_EQ(online.asked(), 2);
}

}  // namespace
