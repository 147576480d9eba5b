// The update cycle's minutes on a clock the test moves: the start's wait for the clients of a
// last run, a later version check that raises one entry and removes another, one that adds an
// entry while a download is held, the retry of a download that failed, and a download that
// was due when the service stopped.

#include <chrono>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "tests/mainwnd/clocked_service.h"

namespace vvr::testing {
namespace {

using std::chrono::milliseconds;

class MainWndUpdateCycleTest : public ClockedServiceTest {
 protected:
  // Whether `peer` receives nothing within half a second.
  static bool NothingPushed(StubPeer& peer) { return !peer.NextPush(milliseconds(500)); }
  // The data of the first push of a download (event 3) `peer` receives, passing over what a
  // registration got before it; nullopt when none came.
  static std::optional<std::string> DownloadedData(StubPeer& peer) {
    while (std::optional<ReceivedPush> push = peer.NextPush()) {
      if (push->push.event == 3) {
        return push->push.data;
      }
    }
    return std::nullopt;
  }
};

// How the start meets the clients of a last run, and whom it holds the download for.
struct StartWait {
  const char* name;
  const char* registrations;  // regclient.dat as the last run left it; nullptr for none
  const char* timeoutLines;   // the log's line of who did not come back; nullptr for none
  const char* report;         // "ex1" of the fail_regclient_ids report; nullptr for none
};

std::ostream& operator<<(std::ostream& out, const StartWait& row) {
  return out << row.name;
}

const StartWait kStartWaits[] = {
    // A first start knows no clients of a last run, so it waits the whole minute for them.
    {"FirstStart", nullptr, nullptr, nullptr},
    // "gone" stays away: it holds the start for the minute and is marked gone and reported.
    {"ClientStaysAway", "[VevovuRereraIDS]\na=1\ngone=1\n",
     "CMainWnd::StartUpdAllCfgThreadProc, Timeout ids: [gone]", "gone"},
};

class MainWndStartWaitTest : public MainWndUpdateCycleTest,
                             public ::testing::WithParamInterface<StartWait> {};

TEST_P(MainWndStartWaitTest, DownloadWaitsTheMinuteAndServesWhoCame) {
  const StartWait& row = GetParam();
  if (row.registrations != nullptr) {
    WriteCache("regclient.dat", row.registrations);
  }
  Start();
  StubPeer a(L"sa");
  ASSERT_TRUE(a.Register(L"a"));
  Answer(NextRequest("mod_list.js"), R"({"a":1,"t":1,"t2":10})");
  // Known and changed, nothing cached yet: the download is due.
  ASSERT_TRUE(Eventually([&] { return PhpRequest() == "1"; }));
  EXPECT_EQ(ReadCache("ver.json"), "(none)");

  FakeHttpTask* all = NextRequest("_detail.php", true);
  ASSERT_NE(all, nullptr) << "no download after the wait";
  EXPECT_GE(MsSinceStart(), 59000) << "the start did not wait for the clients of a last run";
  EXPECT_NE(Body(all).find(R"("data":[{"ids":"a"}])"), std::string::npos) << Body(all);
  EXPECT_EQ(CountInLog("CMainWnd::StartUpdAllCfgThreadProc, Timeout to StartUpdateAllConfig"), 1);
  if (row.timeoutLines != nullptr) {
    EXPECT_EQ(CountInLog(row.timeoutLines), 1);
    EXPECT_EQ(Registration("gone"), "0");
  }
  Answer(all, R"({"errno":0,"a":{"v":"a"}})");
  ExpectPush(a, 3, R"({"v":"a"})");
  EXPECT_EQ(Registration("a"), "1");
  EXPECT_TRUE(Eventually([&] { return PhpRequest() == "0"; }));
  EXPECT_EQ(ReadCache("cfg.json"), R"({"errno":0,"a":{"v":"a"}})");
  if (row.report != nullptr) {
    std::optional<std::string> ex1 = ReportEx1("fail_regclient_ids");
    ASSERT_TRUE(ex1.has_value()) << "no fail_regclient_ids report came";
    EXPECT_EQ(*ex1, row.report);
  }
}

INSTANTIATE_TEST_SUITE_P(Starts, MainWndStartWaitTest, ::testing::ValuesIn(kStartWaits),
                         [](const ::testing::TestParamInfo<StartWait>& row) {
                           return std::string(row.param.name);
                         });

// With "t2" at 1 the next check comes a minute after the start; the entry it raises is fetched
// alone, the one it drops is pushed as deleted, and the one it keeps is not pushed again.
TEST_F(MainWndUpdateCycleTest, RaisedEntryIsFetchedAloneAndRemovedEntryIsPushedAsDeleted) {
  constexpr char kList[] = R"({"a":1,"b":1,"c":1,"t":1,"t2":1})";
  WriteCache("ver.json", kList);
  WriteCache("cfg.json", R"({"errno":0,"a":{"v":1},"b":{"v":1},"c":{"v":1}})");
  WriteCache("regclient.dat", "[VevovuRereraIDS]\na=1\nb=1\nc=1\n");
  Start();
  StubPeer a(L"sa");
  StubPeer b(L"sb");
  StubPeer c(L"sc");
  ASSERT_TRUE(a.Register(L"a"));
  ASSERT_TRUE(b.Register(L"b"));
  ASSERT_TRUE(c.Register(L"c"));
  Answer(NextRequest("mod_list.js"), kList);
  ExpectPush(a, 1, R"({"v":1})");
  ExpectPush(b, 1, R"({"v":1})");
  ExpectPush(c, 1, R"({"v":1})");

  constexpr char kChanged[] = R"({"a":2,"b":1,"t":1,"t2":1})";
  FakeHttpTask* check = NextRequest("mod_list.js", true);
  ASSERT_NE(check, nullptr) << "no second version check";
  EXPECT_GE(MsSinceStart(), 55000) << "the next check came before its minute";
  Answer(check, kChanged);
  std::optional<ReceivedPush> deleted = c.NextPush();
  ASSERT_TRUE(deleted.has_value()) << "sc heard nothing of its entry's removal";
  EXPECT_EQ(deleted->push.event, 2) << deleted->Text();
  EXPECT_EQ(deleted->push.ids, L"c") << deleted->Text();

  FakeHttpTask* download = NextRequest("_detail.php", true);
  ASSERT_NE(download, nullptr) << "the raised entry was not fetched";
  EXPECT_NE(Body(download).find(R"("data":[{"ids":"a"}])"), std::string::npos) << Body(download);
  Answer(download, R"({"errno":0,"a":{"v":2}})");
  ExpectPush(a, 3, R"({"v":2})");
  EXPECT_TRUE(NothingPushed(b)) << "the unchanged entry was pushed again";
  EXPECT_TRUE(NothingPushed(c));
  EXPECT_TRUE(Eventually([&] { return ReadCache("ver.json") == kChanged; }));
  EXPECT_EQ(ReadCache("cfg.json"), R"({"errno":0,"a":{"v":2},"b":{"v":1}})");
}

// The list that adds "b" comes with the version check a minute after the start, while the
// download of "a" is still out: the cache's list must not name "b" before "b" is fetched, or
// the next start would find the list unchanged and never fetch it.
TEST_F(MainWndUpdateCycleTest, AnEntryAddedWhileADownloadIsHeldIsFetchedAfterIt) {
  constexpr char kFirst[] = R"({"a":1,"t":1,"t2":1})";
  constexpr char kSecond[] = R"({"a":1,"b":1,"t":1,"t2":1})";
  WriteCache("regclient.dat", "[VevovuRereraIDS]\na=1\nb=1\n");
  Start();
  StubPeer a(L"sa");
  StubPeer b(L"sb");
  ASSERT_TRUE(a.Register(L"a"));
  ASSERT_TRUE(b.Register(L"b"));
  Answer(NextRequest("mod_list.js"), kFirst);
  FakeHttpTask* held = NextRequest("_detail.php", true);
  ASSERT_NE(held, nullptr) << "no download";

  FakeHttpTask* check = NextRequest("mod_list.js", true);
  ASSERT_NE(check, nullptr) << "no version check while the download was held";
  Answer(check, kSecond);
  ASSERT_TRUE(WaitForLog("[b] added to CDN file."));
  Answer(held, R"({"errno":0,"a":{"v":"a"}})");
  EXPECT_EQ(DownloadedData(a), R"({"v":"a"})") << "the held answer did not arrive";
  EXPECT_TRUE(Eventually([&] { return ReadCache("cfg.json") == R"({"errno":0,"a":{"v":"a"}})"; }))
      << ReadCache("cfg.json");
  EXPECT_EQ(ReadCache("ver.json"), kFirst) << "ver.json lists an entry cfg.json lacks";

  FakeHttpTask* next = NextRequest("_detail.php", true);
  ASSERT_NE(next, nullptr) << "b was never fetched";
  EXPECT_NE(Body(next).find(R"("data":[{"ids":"b"}])"), std::string::npos) << Body(next);
  Answer(next, R"({"errno":0,"b":{"v":"b"}})");
  EXPECT_EQ(DownloadedData(b), R"({"v":"b"})");
  EXPECT_TRUE(Eventually([&] { return ReadCache("ver.json") == kSecond; }));
}

// While the download of a changed list fails, a client that registers gets the cached text at
// once, and the update once the retry, 30 to 60 s after the failure with "t2" at 1, gets it.
TEST_F(MainWndUpdateCycleTest, ARegistrationWhileTheDownloadFailsIsServedFromTheCache) {
  WriteCache("ver.json", R"({"a":1,"z":1,"t":1,"t2":1})");
  WriteCache("cfg.json", R"({"errno":0,"a":{"v":1},"z":{"v":1}})");
  // "z" comes back first and ends the start-up wait; "a" comes later.
  WriteCache("regclient.dat", "[VevovuRereraIDS]\nz=1\n");
  Start();
  StubPeer z(L"sz");
  ASSERT_TRUE(z.Register(L"z"));
  Answer(NextRequest("mod_list.js"), R"({"a":2,"z":1,"t":1,"t2":1})");
  ExpectPush(z, 1, R"({"v":1})");
  FakeHttpTask* failing = NextRequest("_detail.php", true);
  ASSERT_NE(failing, nullptr) << "no download";
  Finish(failing, {kHttpTaskHttpError, 0, 500, ""});
  ASSERT_TRUE(WaitForLog("request php failed, retry timer seconds="));
  const int64_t failed = MsSinceStart();

  StubPeer a(L"sa");
  ASSERT_TRUE(a.Register(L"a"));
  ExpectPush(a, 1, R"({"v":1})");
  FakeHttpTask* retry = NextRequest("_detail.php", true);
  ASSERT_NE(retry, nullptr) << "no retry";
  EXPECT_GE(MsSinceStart() - failed, 29000);
  EXPECT_LE(MsSinceStart() - failed, 61000);
  EXPECT_EQ(Body(retry), Body(failing)) << "the retry asked for other entries";
  EXPECT_NE(Body(retry).find(R"("data":[{"ids":"a"}])"), std::string::npos) << Body(retry);
  Answer(retry, R"({"errno":0,"a":{"v":2}})");
  ExpectPush(a, 3, R"({"v":2})");
  EXPECT_TRUE(NothingPushed(z));
}

// The first run stops right after it saw the change; the second knows no clients of the first,
// so it waits its minute, and then fetches.
TEST_F(MainWndUpdateCycleTest, StopBeforeTheDownloadKeepsItDueForTheNextStart) {
  constexpr char kList[] = R"({"a":1,"t":1,"t2":10})";
  Start();
  Answer(NextRequest("mod_list.js"), kList);
  // The flag is written right after the log line that tells of the change.
  ASSERT_TRUE(Eventually([&] { return PhpRequest() == "1"; }));
  Stop();
  EXPECT_EQ(PhpRequest(), "1");
  EXPECT_EQ(ReadCache("ver.json"), "(none)") << "a list whose download is due was cached";
  EXPECT_EQ(StartedRequests("_detail.php"), 0u) << "the first run downloaded";

  StartAgain();
  StubPeer a(L"sa");
  ASSERT_TRUE(a.Register(L"a"));
  Answer(NextRequest("mod_list.js"), kList);
  FakeHttpTask* download = NextRequest("_detail.php", true);
  ASSERT_NE(download, nullptr) << "the due download did not come";
  EXPECT_GE(MsSinceStart(), 59000);
  Answer(download, R"({"errno":0,"a":{"v":"a"}})");
  ExpectPush(a, 3, R"({"v":"a"})");
  EXPECT_TRUE(Eventually([&] { return PhpRequest() == "0"; }));
  EXPECT_TRUE(Eventually([&] { return ReadCache("ver.json") == kList; }));
}

}  // namespace
}  // namespace vvr::testing
