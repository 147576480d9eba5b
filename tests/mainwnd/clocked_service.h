// The main window with its real parts on the edition "KestrelDesk", the network library faked
// and the loop's timers on a clock the test moves: a service run whose minutes cost a test no
// time. The test answers each request the service starts, reads the cache files, the log and
// the statistics reports.

#ifndef VVR_TESTS_MAINWND_CLOCKED_SERVICE_H_
#define VVR_TESTS_MAINWND_CLOCKED_SERVICE_H_

#include <cstdint>
#include <filesystem>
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
#include "platform/profile.h"
#include "platform/text.h"
#include "stat/statistic_reporter.h"
#include "tests/mainwnd/report_server.h"
#include "tests/mainwnd/service_fixture.h"
#include "tests/mainwnd/stub_peer.h"
#include "tests/net/fake_netlib.h"
#include "tests/net/net_test_support.h"
#include "tests/support/fake_platform.h"

namespace vvr::testing {

// What the library hands the service for one answer.
struct Delivered {
  int32_t status;
  int32_t firstError;   // libcurl's code
  int32_t secondError;  // the HTTP status
  const char* body;
};

class ClockedServiceTest : public ::testing::Test {
 protected:
  ClockedServiceTest() : reportsBefore_(Reports().targets().size()) {
    product_.SwitchLogOn();
    StatisticReporter::Init(1, L"links", Reports().Template().c_str());
  }
  ~ClockedServiceTest() override {
    ui_.reset();
    StatisticReporter::WaitForReports(10000);
  }

  // One endpoint for every case of the process: the reporter keeps the address it was first
  // given. Each case reads only the reports that came after it began.
  static ReportServer& Reports() {
    static ReportServer server;
    return server;
  }

  std::filesystem::path CacheFile(const std::string& name) const {
    return std::filesystem::path(platform::WideToUtf8(GetDataDirectory(1))) / "VevovuRerera" / name;
  }
  void WriteCache(const std::string& name, const std::string& text) const {
    product_.sandbox().WriteFile(
        std::filesystem::relative(CacheFile(name), product_.sandbox().root()).string(), text);
  }
  std::string ReadCache(const std::string& name) const {
    return std::filesystem::exists(CacheFile(name)) ? Sandbox::ReadFile(CacheFile(name)) : "(none)";
  }
  std::string Setting(const wchar_t* section, const wchar_t* key) const {
    return platform::WideToUtf8(
        platform::ProfileGetString(GetHostSettingsFilePath(1), section, key, L""));
  }
  std::string PhpRequest() const { return Setting(L"VevovuRerera", L"PhpRequest"); }
  // The mark regclient.dat keeps for `ids`, "" when it has none.
  std::string Registration(const std::string& ids) const {
    return platform::WideToUtf8(
        platform::ProfileGetString(platform::Utf8ToWide(CacheFile("regclient.dat").string()),
                                   L"VevovuRereraIDS", platform::Utf8ToWide(ids), L""));
  }
  int CountInLog(const std::string& text) const {
    return EditionInstallation::Count(product_.LogText(), text);
  }
  bool WaitForLog(const std::string& text) const {
    return Eventually([&] { return CountInLog(text) > 0; });
  }

  void Start() {
    fake_ = LoadFakeNetworkLibrary(product_);
    ASSERT_NE(fake_, nullptr);
    ui_ = std::make_unique<MainWndThread>(*wnd_);
    ASSERT_TRUE(ui_->created());
    started_ = clock_.MonotonicMs();
  }
  // Closes the window, as the host's stop does, and leaves its threads ended.
  void Stop() {
    ui_.reset();
    wnd_ = std::make_unique<CMainWnd>();
  }
  // A second run on what the first left: the same files and the library that stayed loaded.
  void StartAgain() {
    ui_ = std::make_unique<MainWndThread>(*wnd_);
    ASSERT_TRUE(ui_->created());
    started_ = clock_.MonotonicMs();
  }
  // Milliseconds the clock moved since Start.
  int64_t MsSinceStart() { return clock_.MonotonicMs() - started_; }

  // The next started request whose calls include `call`, not answered before. With `move`, the
  // clock moves a second at a time meanwhile, up to ten minutes, for a request a timer makes.
  FakeHttpTask* NextRequest(const std::string& call, bool move = false) {
    FakeHttpTask* found = nullptr;
    uint32_t moved = 0;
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
      if (move && moved < 600000) {
        clock_.Advance(1000);
        moved += 1000;
      }
      return false;
    });
    return found;
  }
  // How many requests whose calls include `call` were started, answered or not.
  size_t StartedRequests(const std::string& call) const {
    size_t count = 0;
    for (size_t i = 0; i < fake_->task_count(); ++i) {
      bool started = false;
      bool matches = false;
      for (const std::string& made : fake_->task(i)->calls()) {
        started = started || made.rfind("Start ", 0) == 0;
        matches = matches || made.find(call) != std::string::npos;
      }
      count += started && matches ? 1 : 0;
    }
    return count;
  }
  void Finish(FakeHttpTask* task, const Delivered& delivered) {
    ASSERT_NE(task, nullptr);
    answered_.insert(task);
    HttpTaskResult result{};
    result.status = delivered.status;
    result.firstError = delivered.firstError;
    result.secondError = delivered.secondError;
    const std::string body = delivered.body;
    result.pHttpData = body.c_str();
    result.dwHttpDataLen = static_cast<uint32_t>(body.size());
    result.dwHttpDataCntLen = result.dwHttpDataLen;
    task->callback()->OnTaskComplete(task, &result);
  }
  // A whole answer with HTTP 200.
  void Answer(FakeHttpTask* task, const std::string& body) {
    Finish(task, {kHttpTaskDone, 0, 200, body.c_str()});
  }
  static std::string Body(FakeHttpTask* task) {
    const std::string prefix = "SetPostData 0 ";
    for (const std::string& made : task->calls()) {
      if (made.rfind(prefix, 0) == 0) {
        return made.substr(prefix.size());
      }
    }
    return std::string();
  }
  // The "ex1" of the first report of `action`, once it came.
  std::optional<std::string> ReportEx1(const std::string& action) {
    std::optional<std::string> ex1;
    Eventually([&] {
      const std::vector<std::string> targets = Reports().targets();
      for (size_t i = reportsBefore_; i < targets.size(); ++i) {
        const std::string& target = targets[i];
        if (target.find("action=" + action) == std::string::npos) {
          continue;
        }
        std::smatch match;
        ex1 = std::regex_search(target, match, std::regex("[?&]ex1=([^&]*)")) ? match[1].str() : "";
        return true;
      }
      return false;
    });
    return ex1;
  }
  static void ExpectPush(StubPeer& peer, int event, const std::string& data) {
    std::optional<ReceivedPush> push = peer.NextPush();
    ASSERT_TRUE(push.has_value()) << "no push";
    EXPECT_EQ(push->push.event, event) << push->Text();
    EXPECT_EQ(push->push.data, data) << push->Text();
  }

  // First: installed before the window starts its threads, removed after they have ended.
  FakeClock clock_{true};
  OnlineRoutes routes_;
  KestrelProduct product_;
  const size_t reportsBefore_;
  FakeNetlib* fake_ = nullptr;
  std::set<FakeHttpTask*> answered_;
  std::unique_ptr<CMainWnd> wnd_ = std::make_unique<CMainWnd>();
  std::unique_ptr<MainWndThread> ui_;
  int64_t started_ = 0;
};

}  // namespace vvr::testing

#endif  // VVR_TESTS_MAINWND_CLOCKED_SERVICE_H_
