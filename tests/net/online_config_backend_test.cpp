// The three online requests with the build's network library against the reference back end,
// reached through the OEM host override: the module list on one address of this process's own,
// the detail URL on another.

#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "net/net_library_loader.h"
#include "net/online_config.h"
#include "tests/net/net_test_support.h"
#include "tests/net/test_backend.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;
using vvr::testing::CallbackRecorder;
using vvr::testing::KestrelProduct;
using vvr::testing::LoggedRequest;
using vvr::testing::TestBackend;

using Calls = std::vector<std::pair<int, std::string>>;

constexpr char kAllBody[] = R"({"mid":"m","m2":"m2","pid":"7","data":[{"ids":"x","p":"1"}]})";
constexpr char kSlowBody[] =
    R"({"mid":"m","m2":"m2","app":"kestrel","appver":"1.0","pid":"7","modver":"2.0",)"
    R"("data":[{"ids":"x_slow","crc32":{"a":""}}]})";

class RealLibraryTest : public ::testing::Test {
 protected:
  RealLibraryTest()
      : version_(product_.sandbox(), "cdn", vvr::testing::OwnLoopbackAddress(0)),
        detail_(product_.sandbox(), "detail", vvr::testing::OwnLoopbackAddress(1)) {}

  void SetUp() override {
    if (vvr::testing::BuiltNetworkLibrary().empty()) {
      GTEST_SKIP() << "this deployment does not trust the build's signatures";
    }
    product_.InstallLibrary(vvr::testing::BuiltNetworkLibrary(), "RavArovud.so");
    NetLibraryLoader::Instance()->ResetForTesting();
    ASSERT_EQ(NetLibraryLoader::Instance()->Load(1), TRUE);
    ASSERT_TRUE(version_.Start());
    ASSERT_TRUE(detail_.Start());
    product_.SetOemHost("vevovurerera_ver", version_.address());
    product_.SetOemHost("vevovurerera_detail", detail_.address());
    version_.Write("mod_list.js", R"({"t2":"5","modules":[]})");
    detail_.Write("entries/x.json", R"({"p": 1})");
    detail_.Write("slow/x_slow.json", R"({"v":1})");
  }

  KestrelProduct product_;
  TestBackend version_;
  TestBackend detail_;
};

TEST_F(RealLibraryTest, EachKindIsAnswered) {
  COnlineConfig config;
  CallbackRecorder version;
  CallbackRecorder all;
  CallbackRecorder slow;
  const std::string before = vvr::testing::MinuteStamp();
  EXPECT_NE(config.FetchVersionDoc(version.Callback()), 0);
  const std::string after = vvr::testing::MinuteStamp();
  EXPECT_NE(config.FetchAllCfg(kAllBody, all.Callback()), 0);
  EXPECT_NE(config.FetchSlowCfg(kSlowBody, slow.Callback()), 0);
  ASSERT_TRUE(version.WaitFor(1) && all.WaitFor(1) && slow.WaitFor(1));

  EXPECT_EQ(version.Calls(), (Calls{{1, R"({"t2":"5","modules":[]})"}}));
  EXPECT_EQ(all.Calls(), (Calls{{1, R"({"errno":0,"x":{"p": 1}})"}}));
  EXPECT_EQ(
      slow.Calls(),
      (Calls{{1, R"({"errno":0,"x_slow":{"v":1},"crc32":{"x_slow":{"a":2,"o":"84dbe73d"}}})"}}));

  const std::vector<LoggedRequest> cdn = version_.Requests();
  ASSERT_EQ(cdn.size(), 1u);
  EXPECT_EQ(cdn[0].method, "GET");
  EXPECT_EQ(cdn[0].path, "/kestrel/cfg_center/mod_list.js");
  EXPECT_TRUE(cdn[0].query == "t=" + before || cdn[0].query == "t=" + after) << cdn[0].query;
  EXPECT_TRUE(std::regex_match(cdn[0].query, std::regex("t=[0-9]{10}:[0-9]{2}")));

  std::vector<LoggedRequest> posts = detail_.Requests();
  ASSERT_EQ(posts.size(), 2u);
  if (posts[0].body != kAllBody) {
    std::swap(posts[0], posts[1]);  // the two requests ran at once
  }
  const std::pair<LoggedRequest, std::string> expected[] = {{posts[0], kAllBody},
                                                            {posts[1], kSlowBody}};
  for (const auto& [request, body] : expected) {
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.path, "/cfg/kestrel_detail.php");
    EXPECT_EQ(request.body, body);
  }
}

TEST_F(RealLibraryTest, ASecondRequestOfAKindInFlightIsRefused) {
  detail_.WriteFaults(R"({"faults": [{"kind": "all", "delay_ms": 1000, "times": 1}]})");
  COnlineConfig config;
  CallbackRecorder first;
  CallbackRecorder second;
  CallbackRecorder slow;
  ASSERT_NE(config.FetchAllCfg(kAllBody, first.Callback()), 0);
  EXPECT_EQ(config.FetchAllCfg(kAllBody, second.Callback()), 0);
  EXPECT_NE(config.FetchSlowCfg(kSlowBody, slow.Callback()), 0) << "the kinds are independent";
  ASSERT_TRUE(first.WaitFor(1));
  ASSERT_TRUE(slow.WaitFor(1));
  EXPECT_EQ(first.Calls(), (Calls{{1, R"({"errno":0,"x":{"p": 1}})"}}));
  EXPECT_EQ(second.count(), 0u) << "the refused request's callback never replaced the first's";

  // The kind is free once its slot is emptied, which follows the callback on the library's
  // thread: a moment after the callback has been seen here.
  CallbackRecorder third;
  int started = 0;
  for (int attempt = 0; attempt < 200 && started == 0; ++attempt) {
    started = config.FetchAllCfg(kAllBody, third.Callback());
    if (started == 0) {
      std::this_thread::sleep_for(milliseconds(5));
    }
  }
  EXPECT_NE(started, 0) << "free once the first ended";
  ASSERT_TRUE(third.WaitFor(1));
  EXPECT_EQ(detail_.Requests().size(), 3u) << "the refused request sent nothing";
  EXPECT_EQ(second.count(), 0u);
}

// Ending with a request held by the back end: returns at once, and no callback follows, not
// even when the back end answers afterwards (the address sanitizer would see a call into the
// destroyed object).
TEST_F(RealLibraryTest, DestructionWithARequestInFlight) {
  version_.WriteFaults(R"({"faults": [{"kind": "version", "delay_ms": 600000}]})");
  CallbackRecorder recorder;
  auto config = std::make_unique<COnlineConfig>();
  ASSERT_NE(config->FetchVersionDoc(recorder.Callback()), 0);
  ASSERT_TRUE(version_.WaitForRequests(1)) << "the request reached the back end";
  const auto start = steady_clock::now();
  config.reset();
  EXPECT_LT(steady_clock::now() - start, milliseconds(2000));
  version_.Stop();  // answers the held request
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_EQ(recorder.count(), 0u);
}

TEST_F(RealLibraryTest, CancelAllWithARequestInFlight) {
  version_.WriteFaults(R"({"faults": [{"kind": "version", "delay_ms": 600000, "times": 1}]})");
  COnlineConfig config;
  CallbackRecorder cancelled;
  ASSERT_NE(config.FetchVersionDoc(cancelled.Callback()), 0);
  ASSERT_TRUE(version_.WaitForRequests(1));
  const auto start = steady_clock::now();
  config.CancelAll();
  EXPECT_LT(steady_clock::now() - start, milliseconds(2000));

  CallbackRecorder next;
  ASSERT_NE(config.FetchVersionDoc(next.Callback()), 0) << "the kind is free again";
  ASSERT_TRUE(next.WaitFor(1));
  EXPECT_EQ(next.Calls(), (Calls{{1, R"({"t2":"5","modules":[]})"}}));
  EXPECT_EQ(cancelled.count(), 0u);
}

}  // namespace
