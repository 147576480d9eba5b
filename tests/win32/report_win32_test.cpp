// Reports on Windows against the system's own calls: the connection state and the adapter list
// decide whether a report is made, the URL moniker functions fetch it through the URL cache and
// leave no copy there, and the library that started a report stays loaded until it is done.
// ReportOnlineTest runs in a network with a default route, ReportOfflineTest in one with only
// loopback (private_network.sh makes each).

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/network.h"
#include "platform/text.h"
#include "stat/statistic_reporter.h"
#include "tests/win32/report_win32_support.h"

namespace {

using namespace vvr::testing;

class ReportOnlineTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server_.bound()); }
  void TearDown() override {
    server_.Release();
    EXPECT_TRUE(StatisticReporter::WaitForReports(20000));
  }

  ReportServer server_;
  COrbStatisticImpl reporter_;
};

TEST_F(ReportOnlineTest, AReportReachesTheServerAndLeavesNoCopyInTheUrlCache) {
  ASSERT_TRUE(vvr::platform::IsOnline()) << "this network has a default route";
  const std::string stem = UniqueStem();
  const std::string target = "/hold/" + stem + ".gif?action=cc_ver&ex1=5";
  EXPECT_EQ(reporter_.Send(server_.Url(target), TRUE), 1);
  ASSERT_TRUE(server_.WaitForRequests(1));
  EXPECT_EQ(StatisticReporter::ReportsInFlight(), 1) << "its answer is still held back";
  server_.Release();
  ASSERT_TRUE(StatisticReporter::WaitForReports(20000));
  EXPECT_EQ(server_.Requests(), std::vector<std::string>{target});
  EXPECT_EQ(UrlCacheFilesOf(stem), std::vector<std::string>{});
}

// The server marks its answer fresh for an hour, so a kept copy could answer a fetch of the
// same URL without asking it (Windows does; Wine's moniker functions ask the server anyway):
// Send removes the copy first.
TEST_F(ReportOnlineTest, ACachedCopyIsForgottenBeforeTheReport) {
  const std::wstring url = server_.Url("/" + UniqueStem() + ".gif");
  ASSERT_TRUE(DownloadIntoUrlCache(url));
  ASSERT_TRUE(HasUrlCacheEntry(url));
  vvr::platform::ForgetCachedCopy(vvr::platform::WideToUtf8(url));
  EXPECT_FALSE(HasUrlCacheEntry(url));
  vvr::platform::ForgetCachedCopy(vvr::platform::WideToUtf8(url));  // nothing left: no harm

  ASSERT_TRUE(DownloadIntoUrlCache(url));
  EXPECT_EQ(reporter_.Send(url, FALSE), 1);
  EXPECT_EQ(server_.Requests().size(), 3u) << "the report reached the server";
  RemoveFromUrlCache(url);
}

// Without async the fetch happens before Post returns; a target file receives the answer.
TEST_F(ReportOnlineTest, ATargetFileReceivesTheAnswer) {
  const std::wstring target = BesideThisTest(L"report_answer.bin");
  RemoveFile(target);
  EXPECT_EQ(reporter_.Post(server_.Url("/saved").c_str(), target.c_str(), FALSE), 1);
  EXPECT_EQ(FileContent(target), ReportServer::kAnswer);
  RemoveFile(target);
}

// The first report's answer is held until the second has arrived: the second cannot be
// waiting behind the first. (Every path here has a name extension, as every statistics
// template's has: Wine's URLDownloadToCacheFileW fails at once, without a request, for a URL
// whose path has none.)
TEST_F(ReportOnlineTest, TwoReportsPostedTogetherAreFetchedIndependently) {
  EXPECT_EQ(reporter_.Send(server_.Url("/hold/first.gif"), TRUE), 1);
  EXPECT_EQ(reporter_.Send(server_.Url("/second.gif"), TRUE), 1);
  ASSERT_TRUE(server_.WaitForRequests(2)) << "only " << server_.Requests().size() << " arrived";
  server_.Release();
  ASSERT_TRUE(StatisticReporter::WaitForReports(20000));
  std::vector<std::string> requests = server_.Requests();
  std::sort(requests.begin(), requests.end());
  EXPECT_EQ(requests, (std::vector<std::string>{"/hold/first.gif", "/second.gif"}));
}

// A library whose host frees it while one of its reports waits for an answer stays loaded: the
// report thread runs its code to the end. A library that started no report goes on the free,
// which shows that the free would unload it.
TEST_F(ReportOnlineTest, TheLibraryOfAReportInFlightStaysLoaded) {
  const std::wstring path = BesideThisTest(L"report_fixture.dll");
  using StartReport = int (*)(const wchar_t*);
  using WaitForReports = int (*)(unsigned);

  void* idle = LoadLibraryAt(path);
  ASSERT_NE(idle, nullptr);
  ASSERT_TRUE(FreeLoadedLibrary(idle));
  EXPECT_EQ(LoadedModuleNamed(L"report_fixture.dll"), nullptr) << "no report: it was unloaded";

  void* reporting = LoadLibraryAt(path);
  ASSERT_NE(reporting, nullptr);
  auto start = reinterpret_cast<StartReport>(ExportOf(reporting, "StartReport"));
  ASSERT_NE(start, nullptr);
  ASSERT_EQ(start(server_.Url("/hold/pinned.gif").c_str()), 1);
  ASSERT_TRUE(server_.WaitForRequests(1));
  ASSERT_TRUE(FreeLoadedLibrary(reporting));
  void* kept = LoadedModuleNamed(L"report_fixture.dll");
  ASSERT_EQ(kept, reporting) << "the library went while its report was in flight";

  server_.Release();
  auto wait = reinterpret_cast<WaitForReports>(ExportOf(kept, "WaitForReports"));
  ASSERT_NE(wait, nullptr);
  EXPECT_EQ(wait(20000), 1) << "the report thread ran to its end";
}

TEST(ReportOfflineTest, NoReportLeavesAMachineWithOnlyLoopback) {
  ReportServer server;
  ASSERT_TRUE(server.bound());
  EXPECT_FALSE(vvr::platform::IsOnline()) << "no connection state and no gateway";
  COrbStatisticImpl reporter;
  EXPECT_EQ(reporter.Send(server.Url("/stat.gif?action=a"), TRUE), 1);
  EXPECT_EQ(reporter.Post(server.Url("/stat.gif?action=b").c_str(), nullptr, FALSE), 1);
  ASSERT_TRUE(StatisticReporter::WaitForReports(20000));
  EXPECT_TRUE(server.Requests().empty());
}

}  // namespace
