// The three online requests: what each asks the network library for, how completions end
// them and the length checks of slow answers. The requests against the reference back end are
// tried in online_config_backend_test.cpp, the failure reports in
// online_config_report_test.cpp, which needs the devkit address to itself.

#include "net/online_config.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "net/net_library_loader.h"
#include "platform/module.h"
#include "tests/net/fake_netlib.h"
#include "tests/net/net_test_support.h"

namespace {

using vvr::testing::CallbackRecorder;
using vvr::testing::FakeHttpTask;
using vvr::testing::KestrelProduct;
using vvr::testing::Wide;

using Calls = std::vector<std::pair<int, std::string>>;

constexpr char kAllBody[] = R"({"mid":"m","m2":"m2","pid":"7","data":[{"ids":"x","p":"1"}]})";
constexpr char kSlowBody[] =
    R"({"mid":"m","m2":"m2","app":"kestrel","appver":"1.0","pid":"7","modver":"2.0",)"
    R"("data":[{"ids":"x_slow","crc32":{"a":""}}]})";
constexpr char kModuleListUrl[] = "http://127.0.0.1:47821/kestrel/cfg_center/mod_list.js";
constexpr char kDetailUrl[] = "http://127.0.0.1:47821/cfg/kestrel_detail.php";

enum class Kind { kVersion, kAll, kSlow };

const char* KindName(Kind kind) {
  switch (kind) {
    case Kind::kVersion:
      return "version";
    case Kind::kAll:
      return "all";
    case Kind::kSlow:
      return "slow";
  }
  return "?";
}

int Fetch(COnlineConfig& config, Kind kind, COnlineConfig::Callback callback) {
  switch (kind) {
    case Kind::kVersion:
      return config.FetchVersionDoc(std::move(callback));
    case Kind::kAll:
      return config.FetchAllCfg(kAllBody, std::move(callback));
    case Kind::kSlow:
      return config.FetchSlowCfg(kSlowBody, std::move(callback));
  }
  return 0;
}

// A result record as the network library fills it; `data` must outlive its use and, as the
// library promises, have a NUL after its bytes (a std::string has).
HttpTaskResult Record(int status, const std::string* data, uint32_t length, uint32_t announced) {
  HttpTaskResult result{};
  result.status = status;
  result.pHttpData = data != nullptr ? data->c_str() : nullptr;
  result.dwHttpDataLen = length;
  result.dwHttpDataCntLen = announced;
  return result;
}

// A done answer of the bytes of `data`, which must outlive the record.
HttpTaskResult Answer(const std::string& data) {
  const auto length = static_cast<uint32_t>(data.size());
  return Record(vvr::kHttpTaskDone, &data, length, length);
}
HttpTaskResult Answer(std::string&&) = delete;  // the record would point into a temporary

TEST(OnlineConfigWithoutLibraryTest, NothingStarts) {
  KestrelProduct product;
  NetLibraryLoader::Instance()->ResetForTesting();
  ASSERT_EQ(NetLibraryLoader::Instance()->Load(1), FALSE);
  COnlineConfig config;
  CallbackRecorder recorder;
  for (Kind kind : {Kind::kVersion, Kind::kAll, Kind::kSlow}) {
    EXPECT_EQ(Fetch(config, kind, recorder.Callback()), 0) << KindName(kind);
  }
}

// The fake library installed as the product's network library: every request stays in
// flight until the test completes it.
class FakeLibraryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (vvr::testing::FakeNetworkLibrary().empty()) {
      GTEST_SKIP() << "this deployment does not trust the build's signatures";
    }
    fake_ = vvr::testing::LoadFakeNetworkLibrary(product_);
    ASSERT_NE(fake_, nullptr);
  }

  // Starts a request of `kind` and returns the task it made, or null when none was made.
  FakeHttpTask* Started(COnlineConfig& config, Kind kind, const CallbackRecorder& recorder) {
    const size_t before = fake_->task_count();
    EXPECT_NE(Fetch(config, kind, recorder.Callback()), 0) << KindName(kind);
    return fake_->task_count() > before ? fake_->last_task() : nullptr;
  }

  static std::string StartedUrl(const FakeHttpTask* task) {
    for (const std::string& call : task->calls()) {
      if (call.rfind("Start ", 0) == 0) {
        return call.substr(call.find(' ', 6) + 1);
      }
    }
    return "";
  }

  KestrelProduct product_;
  vvr::testing::FakeNetlib* fake_ = nullptr;
};

TEST_F(FakeLibraryTest, RequestsAreMadeAsTheBackEndExpects) {
  COnlineConfig config;
  CallbackRecorder recorder;
  const std::vector<std::string> made = {"SetOption ungzip 0", "SetOption gzip 0", "SetCallback"};
  const std::vector<std::string> headers = {
      "SetHeader Cookie: ", "SetHeader User-Agent: ", "SetHeader Referer: "};
  const std::vector<std::string> options = {"SetOption gzip 1", "SetOption ungzip 1"};
  struct Case {
    Kind kind;
    std::vector<std::vector<std::string>> parts;
  } cases[] = {
      {Kind::kVersion, {made, options, headers}},
      {Kind::kAll, {made, headers, options, {std::string("SetPostData 0 ") + kAllBody}}},
      {Kind::kSlow, {made, headers, options, {std::string("SetPostData 0 ") + kSlowBody}}},
  };
  for (const Case& c : cases) {
    const std::string before = vvr::testing::MinuteStamp();
    FakeHttpTask* task = Started(config, c.kind, recorder);
    const std::string after = vvr::testing::MinuteStamp();
    ASSERT_NE(task, nullptr) << KindName(c.kind);
    std::vector<std::string> expected;
    for (const auto& part : c.parts) {
      expected.insert(expected.end(), part.begin(), part.end());
    }
    std::vector<std::string> calls = task->calls();
    ASSERT_FALSE(calls.empty());
    const std::string start = calls.back();
    calls.pop_back();
    EXPECT_EQ(calls, expected) << KindName(c.kind);
    if (c.kind == Kind::kVersion) {
      // The module list carries the minute it was asked for.
      const std::string url = std::string("Start 0 ") + kModuleListUrl + "?t=";
      EXPECT_TRUE(start == url + before || start == url + after) << start;
    } else {
      EXPECT_EQ(start, std::string("Start 1 ") + kDetailUrl) << KindName(c.kind);
    }
    EXPECT_EQ(task->callback(), &config);
  }
}

TEST_F(FakeLibraryTest, OemOverrideChangesTheHostOfItsOwnService) {
  struct Case {
    const char* label;
    const char* versionHost;  // the "vevovurerera_ver" entry, or null
    const char* detailHost;   // the "vevovurerera_detail" entry, or null
    const char* versionUrl;   // without the time suffix
    const char* detailUrl;
  } cases[] = {
      {"no entry", nullptr, nullptr, kModuleListUrl, kDetailUrl},
      {"detail", nullptr, "127.9.8.7", kModuleListUrl,
       "http://127.9.8.7:47821/cfg/kestrel_detail.php"},
      {"version", "cdn.example.test", nullptr,
       "http://cdn.example.test:47821/kestrel/cfg_center/mod_list.js", kDetailUrl},
      {"both", "127.6.5.4", "127.9.8.7", "http://127.6.5.4:47821/kestrel/cfg_center/mod_list.js",
       "http://127.9.8.7:47821/cfg/kestrel_detail.php"},
  };
  for (const Case& c : cases) {
    product_.ClearOemHosts();
    product_.SetOemHost("vevovurerera_other", "127.1.1.1");  // switches the override on
    if (c.versionHost != nullptr) {
      product_.SetOemHost("vevovurerera_ver", c.versionHost);
    }
    if (c.detailHost != nullptr) {
      product_.SetOemHost("vevovurerera_detail", c.detailHost);
    }
    COnlineConfig config;  // reads the override now
    CallbackRecorder recorder;
    FakeHttpTask* version = Started(config, Kind::kVersion, recorder);
    FakeHttpTask* all = Started(config, Kind::kAll, recorder);
    FakeHttpTask* slow = Started(config, Kind::kSlow, recorder);
    ASSERT_TRUE(version != nullptr && all != nullptr && slow != nullptr) << c.label;
    const std::string versionUrl = StartedUrl(version);
    EXPECT_EQ(versionUrl.substr(0, versionUrl.find('?')), c.versionUrl) << c.label;
    EXPECT_NE(versionUrl.find("?t="), std::string::npos) << c.label;
    EXPECT_EQ(StartedUrl(all), c.detailUrl) << c.label;
    EXPECT_EQ(StartedUrl(slow), c.detailUrl) << c.label;
  }
}

// Statuses 0 and 1 are not final: the request stays in flight. A final status ends it, hands
// a done answer to the callback, and frees the kind for the next request.
TEST_F(FakeLibraryTest, OnlyAFinalCompletionEndsARequest) {
  COnlineConfig config;
  const std::string text = R"({"errno":0})";
  for (Kind kind : {Kind::kVersion, Kind::kAll, Kind::kSlow}) {
    for (int status : {vvr::kHttpTaskDone, vvr::kHttpTaskHttpError, vvr::kHttpTaskTransferError}) {
      SCOPED_TRACE(std::string(KindName(kind)) + " ending with status " + std::to_string(status));
      CallbackRecorder first;
      FakeHttpTask* task = Started(config, kind, first);
      ASSERT_NE(task, nullptr);

      for (int pending : {vvr::kHttpTaskPending, vvr::kHttpTaskRunning}) {
        HttpTaskResult record = Answer(text);
        record.status = pending;
        config.OnTaskComplete(task, &record);
      }
      EXPECT_EQ(first.count(), 0u);
      EXPECT_EQ(task->releases(), 0);
      CallbackRecorder second;
      const size_t tasks = fake_->task_count();
      EXPECT_EQ(Fetch(config, kind, second.Callback()), 0) << "still in flight";
      EXPECT_EQ(fake_->task_count(), tasks) << "a refused request makes no task";

      HttpTaskResult record = Answer(text);
      record.status = status;
      record.secondError = status == vvr::kHttpTaskDone ? 200 : 503;
      config.OnTaskComplete(task, &record);
      EXPECT_EQ(first.Calls(), (status == vvr::kHttpTaskDone ? Calls{{1, text}} : Calls{}));
      EXPECT_EQ(task->releases(), 1) << "ended: its task is released";
      config.OnTaskComplete(task, &record);
      EXPECT_EQ(first.count(), status == vvr::kHttpTaskDone ? 1u : 0u) << "a stale completion";
      EXPECT_TRUE(second.Calls().empty()) << "the refused request's callback was never stored";

      CallbackRecorder next;
      FakeHttpTask* again = Started(config, kind, next);
      ASSERT_NE(again, nullptr) << "the kind is free again";
      config.OnTaskComplete(again, &record);
    }
  }
  // A task of no request of this object.
  FakeHttpTask stranger(nullptr);
  HttpTaskResult record = Answer(text);
  config.OnTaskComplete(&stranger, &record);
}

// A slow answer is delivered only when its text, up to the first NUL, is as long as both the
// delivered and the announced length.
TEST_F(FakeLibraryTest, SlowAnswerLengthChecks) {
  product_.SwitchLogOn();
  const std::string hundred(100, 's');
  std::string nulInside = hundred;
  nulInside[20] = '\0';
  std::string nulLast = hundred;
  nulLast[99] = '\0';
  const std::string empty;
  struct Case {
    const char* label;
    const std::string* data;
    uint32_t length;
    uint32_t announced;
    int extra;
    const char* logged;  // null: delivered
  } cases[] = {
      {"whole", &hundred, 100, 100, 100, nullptr},
      {"announced longer", &hundred, 100, 120, 100,
       "len(inf.pHttpData)=100, dwHttpDataLen=100,dwHttpDataCntLen=120"},
      {"announced shorter", &hundred, 100, 90, 90,
       "len(inf.pHttpData)=100, dwHttpDataLen=100,dwHttpDataCntLen=90"},
      {"NUL before the end", &nulInside, 100, 100, 60,
       "len(inf.pHttpData)=20, dwHttpDataLen=100,dwHttpDataCntLen=100"},
      {"NUL as the last byte", &nulLast, 100, 100, 100,
       "len(inf.pHttpData)=99, dwHttpDataLen=100,dwHttpDataCntLen=100"},
      {"empty", &empty, 0, 0, 0, nullptr},
      {"no data but a length", nullptr, 5, 5, 5,
       "len(inf.pHttpData)=0, dwHttpDataLen=5,dwHttpDataCntLen=5"},
  };
  COnlineConfig config;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    CallbackRecorder recorder;
    FakeHttpTask* task = Started(config, Kind::kSlow, recorder);
    ASSERT_NE(task, nullptr);
    const std::string logBefore = product_.LogText();
    HttpTaskResult record = Record(vvr::kHttpTaskDone, c.data, c.length, c.announced);
    record.extra = c.extra;
    config.OnTaskComplete(task, &record);
    const std::string logged = product_.LogText().substr(logBefore.size());
    if (c.logged == nullptr) {
      EXPECT_EQ(recorder.Calls(), (Calls{{1, c.data->substr(0, c.length)}}));
      EXPECT_EQ(logged, "");
    } else {
      EXPECT_TRUE(recorder.Calls().empty()) << "not delivered";
      EXPECT_EQ(vvr::testing::CountOf(logged, "load slow config length error, "), 1u) << logged;
      EXPECT_NE(logged.find(std::string("load slow config length error, ") + c.logged + "\r\n"),
                std::string::npos)
          << logged;
    }
    EXPECT_EQ(task->releases(), 1);
  }
}

// A request that ends without an answer to hand on tells its failure callback, after its
// report; an answer goes to the callback alone. A refused request keeps neither.
TEST_F(FakeLibraryTest, FailuresAreToldToTheFailureCallback) {
  COnlineConfig config;
  const std::string text = R"({"errno":0})";
  struct Case {
    const char* label;
    int status;
    uint32_t announced;  // the slow length check compares it
    bool fails;
  } cases[] = {
      {"answer", vvr::kHttpTaskDone, 11, false},
      {"HTTP error", vvr::kHttpTaskHttpError, 11, true},
      {"transfer error", vvr::kHttpTaskTransferError, 11, true},
      {"length announced longer", vvr::kHttpTaskDone, 20, true},
  };
  for (Kind kind : {Kind::kVersion, Kind::kAll, Kind::kSlow}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(KindName(kind)) + ": " + c.label);
      CallbackRecorder answers;
      int failures = 0;
      int refusedFailures = 0;
      const size_t before = fake_->task_count();
      auto onFailure = [&failures] { ++failures; };
      int started = 0;
      switch (kind) {
        case Kind::kVersion:
          started = config.FetchVersionDoc(answers.Callback(), onFailure);
          EXPECT_EQ(config.FetchVersionDoc(nullptr, [&] { ++refusedFailures; }), 0);
          break;
        case Kind::kAll:
          started = config.FetchAllCfg(kAllBody, answers.Callback(), onFailure);
          EXPECT_EQ(config.FetchAllCfg(kAllBody, nullptr, [&] { ++refusedFailures; }), 0);
          break;
        case Kind::kSlow:
          started = config.FetchSlowCfg(kSlowBody, answers.Callback(), onFailure);
          EXPECT_EQ(config.FetchSlowCfg(kSlowBody, nullptr, [&] { ++refusedFailures; }), 0);
          break;
      }
      ASSERT_NE(started, 0);
      FakeHttpTask* task = fake_->task(before);
      ASSERT_NE(task, nullptr);
      HttpTaskResult record = Record(c.status, &text, 11, c.announced);
      config.OnTaskComplete(task, &record);
      // Only the slow answer's lengths are checked.
      const bool fails = c.fails && (kind == Kind::kSlow || c.status != vvr::kHttpTaskDone);
      EXPECT_EQ(failures, fails ? 1 : 0);
      EXPECT_EQ(answers.count(), fails ? 0u : 1u);
      EXPECT_EQ(refusedFailures, 0);
    }
  }
}

// A request the library refuses to start never completes, so it must not hold its kind.
TEST_F(FakeLibraryTest, RefusedStartLeavesTheKindFree) {
  COnlineConfig config;
  for (Kind kind : {Kind::kVersion, Kind::kAll, Kind::kSlow}) {
    SCOPED_TRACE(KindName(kind));
    CallbackRecorder refused;
    fake_->SetStartResult(0);
    EXPECT_EQ(Fetch(config, kind, refused.Callback()), 0);
    FakeHttpTask* task = fake_->last_task();
    ASSERT_NE(task, nullptr);
    EXPECT_EQ(task->releases(), 1) << "the refused task is released";

    fake_->SetStartResult(1);
    CallbackRecorder accepted;
    FakeHttpTask* next = Started(config, kind, accepted);
    ASSERT_NE(next, nullptr);
    const std::string text = "{}";
    HttpTaskResult record = Answer(text);
    config.OnTaskComplete(next, &record);
    EXPECT_EQ(accepted.Calls(), (Calls{{1, "{}"}}));
    EXPECT_TRUE(refused.Calls().empty());
  }
}

// The manager's callback hands its work to the user-interface thread and waits for it; that
// work may start another request. Were the requester's lock held during the callback, the two
// threads would wait for each other.
TEST_F(FakeLibraryTest, CallbackRunsWithoutTheLockHeld) {
  COnlineConfig config;
  std::promise<void> handedOver;
  std::promise<int> startedFromUiThread;
  std::future<int> startResult = startedFromUiThread.get_future();
  std::atomic<bool> finished{false};
  const size_t before = fake_->task_count();
  ASSERT_NE(config.FetchVersionDoc([&](int, std::string_view) {
    handedOver.set_value();
    finished = startResult.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  }),
            0);
  FakeHttpTask* task = fake_->task(before);
  ASSERT_NE(task, nullptr);

  const std::string text = "{}";
  std::thread worker([&] {
    HttpTaskResult record = Answer(text);
    config.OnTaskComplete(task, &record);
  });
  const bool wasHandedOver =
      handedOver.get_future().wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  startedFromUiThread.set_value(wasHandedOver ? config.FetchAllCfg(kAllBody, nullptr) : 0);
  worker.join();
  EXPECT_TRUE(wasHandedOver) << "the callback ran";
  EXPECT_TRUE(finished) << "the request from the other thread waited for the callback";
  EXPECT_NE(startResult.get(), 0);
}

}  // namespace
