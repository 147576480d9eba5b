// The main window's requests through the network library's contract, with the fake library the
// service's loader takes like the real one: the module list at creation, the start-up download
// once the client of the last run is back, its failure and the retry, and the answer reaching
// the client.

#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "edition/identity.h"
#include "mainwnd/main_wnd.h"
#include "netlib/http_task.h"
#include "platform/text.h"
#include "tests/mainwnd/service_fixture.h"
#include "tests/mainwnd/stub_peer.h"
#include "tests/net/fake_netlib.h"
#include "tests/net/net_test_support.h"

namespace vvr::testing {
namespace {

class MainWndNetworkTest : public ::testing::Test {
 protected:
  MainWndNetworkTest() { product_.SwitchLogOn(); }
  void SetUp() override {
    if (FakeNetworkLibrary().empty()) {
      GTEST_SKIP() << "this deployment does not trust the build's signatures";
    }
  }

  void Start() {
    fake_ = LoadFakeNetworkLibrary(product_);
    ASSERT_NE(fake_, nullptr);
    ui_ = std::make_unique<MainWndThread>(wnd_);
    ASSERT_TRUE(ui_->created());
  }

  // The next started request whose calls include `call`, not answered before; null after
  // 10 s. The body of a POST is its "SetPostData 0 " call.
  FakeHttpTask* NextRequest(const std::string& call) {
    FakeHttpTask* found = nullptr;
    Eventually([&] {
      for (size_t i = 0; i < fake_->task_count(); ++i) {
        FakeHttpTask* task = fake_->task(i);
        if (answered_.count(task) != 0) {
          continue;
        }
        bool started = false;
        bool matches = false;
        for (const std::string& made : task->calls()) {
          started = started || made.rfind("Start ", 0) == 0;
          matches = matches || made.find(call) != std::string::npos;
        }
        if (started && matches) {
          found = task;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  static std::string Body(FakeHttpTask* task) {
    const std::string prefix = "SetPostData 0 ";
    for (const std::string& call : task->calls()) {
      if (call.rfind(prefix, 0) == 0) {
        return call.substr(prefix.size());
      }
    }
    return std::string();
  }
  // Ends the request as the library's thread would; returns once its work is done.
  void Finish(FakeHttpTask* task, int status, const std::string& text) {
    ASSERT_NE(task, nullptr);
    answered_.insert(task);
    HttpTaskResult result{};
    result.status = status;
    result.secondError = status == vvr::kHttpTaskDone ? 200 : 0;
    result.firstError = status == vvr::kHttpTaskTransferError ? 7 : 0;
    result.pHttpData = text.c_str();
    result.dwHttpDataLen = static_cast<uint32_t>(text.size());
    result.dwHttpDataCntLen = result.dwHttpDataLen;
    task->callback()->OnTaskComplete(task, &result);
  }
  int CountInLog(const std::string& text) const {
    return EditionInstallation::Count(product_.LogText(), text);
  }

  KestrelProduct product_;
  FakeNetlib* fake_ = nullptr;
  std::set<FakeHttpTask*> answered_;
  CMainWnd wnd_;
  std::unique_ptr<MainWndThread> ui_;
};

TEST_F(MainWndNetworkTest, AFailedStartUpDownloadIsRetriedAndItsAnswerReachesTheClient) {
  product_.sandbox().WriteFile(
      std::filesystem::relative(std::filesystem::path(platform::WideToUtf8(GetDataDirectory(1))) /
                                    "VevovuRerera/regclient.dat",
                                product_.sandbox().root())
          .string(),
      "[VevovuRereraIDS]\na=1\n");
  Start();
  ASSERT_EQ(wnd_.PendingIds(), std::set<std::wstring>{L"a"});

  Finish(NextRequest("mod_list.js"), vvr::kHttpTaskDone, R"({"a":1,"t":30,"t2":4})");
  StubPeer peer(L"back");
  ASSERT_TRUE(peer.Register(L"a"));
  // Its return releases the update thread, which asks for the download at once.
  FakeHttpTask* all = NextRequest("_detail.php");
  ASSERT_NE(all, nullptr) << "no download after the client came back";
  const std::string identity = R"({"mid":")" + platform::WideToUtf8(GetCachedMid()) +
                               R"(","m2":")" + platform::WideToUtf8(GetCachedMid2()) +
                               R"(","pid":")" + platform::WideToUtf8(GetProductId(1)) + R"(",)";
  EXPECT_EQ(Body(all), identity + R"("data":[{"ids":"a"}]})");
  EXPECT_EQ(CountInLog("start timer to request php"), 0)
      << "the start-up download waits for no timer";

  Finish(all, vvr::kHttpTaskTransferError, "");
  // The retry waits on the first fetch timer, within the second half of the list's interval
  // of 4 minutes.
  const std::regex retryLine(R"(request php failed, retry timer seconds=(\d+), timerid=100\b)");
  std::string log;
  std::smatch armed;
  ASSERT_TRUE(Eventually([&] {
    log = product_.LogText();
    return std::regex_search(log, armed, retryLine);
  }));
  EXPECT_GE(std::stoi(armed[1].str()), 120);
  EXPECT_LE(std::stoi(armed[1].str()), 240);
  EXPECT_EQ(CountInLog("request php failed, retry timer"), 1);
  EXPECT_FALSE(peer.NextPush(std::chrono::milliseconds(300)).has_value());

  // The retry asks for the entry again and delivers it.
  ASSERT_TRUE(MainWndThread::Run([&] { wnd_.OnTimer(100); }));
  FakeHttpTask* retry = NextRequest("_detail.php");
  ASSERT_NE(retry, nullptr);
  EXPECT_EQ(Body(retry), identity + R"("data":[{"ids":"a"}]})");
  Finish(retry, vvr::kHttpTaskDone, R"({"errno":0,"a":"x"})");
  std::optional<ReceivedPush> push = peer.NextPush();
  ASSERT_TRUE(push.has_value());
  EXPECT_EQ(push->Text(), "type 4, route 1, stub back, ids a, event 3, data x");
}

// A download asked for while another is in flight is not sent: the entries its body took stay
// to be fetched, and the next download asks for them.
TEST_F(MainWndNetworkTest, ADownloadThatCannotStartKeepsItsEntriesToFetch) {
  Start();
  Finish(NextRequest("mod_list.js"), vvr::kHttpTaskDone, R"({"a":1})");
  ASSERT_TRUE(MainWndThread::Run([&] { wnd_.OnTimer(100); }));
  FakeHttpTask* first = NextRequest("_detail.php");
  ASSERT_NE(first, nullptr);
  EXPECT_NE(Body(first).find(R"("data":[{"ids":"a"}])"), std::string::npos) << Body(first);

  ASSERT_TRUE(MainWndThread::Run([&] { wnd_.OnTimer(TIMER_CHECK_VERSION); }));
  Finish(NextRequest("mod_list.js"), vvr::kHttpTaskDone, R"({"a":1,"b":1})");
  ASSERT_EQ(wnd_.config_mgr().GetVersionItem("b")->event(), VevovuRerera::CFG_EVENT_UPDATED);
  ASSERT_TRUE(MainWndThread::Run([&] { wnd_.OnTimer(101); }));
  EXPECT_EQ(CountInLog("request php all cfg not started, 1 ids kept to fetch"), 1);
  EXPECT_EQ(wnd_.config_mgr().GetVersionItem("b")->event(), VevovuRerera::CFG_EVENT_UPDATED);

  Finish(first, vvr::kHttpTaskDone, R"({"errno":0,"a":"x"})");
  ASSERT_TRUE(MainWndThread::Run([&] { wnd_.OnTimer(102); }));
  FakeHttpTask* next = NextRequest("_detail.php");
  ASSERT_NE(next, nullptr);
  EXPECT_NE(Body(next).find(R"("data":[{"ids":"b"}])"), std::string::npos) << Body(next);
}

}  // namespace
}  // namespace vvr::testing
