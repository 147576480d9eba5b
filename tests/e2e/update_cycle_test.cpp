// The update cycle as the clients see it, on real timers and processes: the first start's
// download, a restart that finds its cache current, and the slow configuration with its
// checksum. Each case notes how long its schedule makes it. The later version checks, which
// raise and remove entries, run a minute apart on the main window's moved clock.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/e2e_fixture.h"

namespace vvr::testing {
namespace {

using Kind = BackendRequest::Kind;

class UpdateCycleTest : public E2eTest {};

// About 62 s: a first start knows no clients of a last run, so it waits the whole minute for
// them before it downloads.
TEST_F(UpdateCycleTest, FirstStartWithoutCacheDownloadsAndCachesEveryEntry) {
  const std::string moduleList = R"({"a":1,"b":2,"t":1,"t2":10})";
  backend().WriteModuleList(moduleList);
  backend().WriteEntry("a", R"({"v": "a1"})");
  backend().WriteEntry("b", R"("quoted")");
  StartBackend();
  StartHost();
  std::unique_ptr<StubProcess> a = StartStub("sa", "a");
  std::unique_ptr<StubProcess> b = StartStub("sb", "b", {"k=v"});
  ASSERT_TRUE(WaitForLog("stub[sb] client[b] add k=v"));
  // The list is known and changed, the download is due and nothing is cached yet.
  ASSERT_TRUE(WaitUntil([&] { return PhpRequest() == "1"; }, 20s));
  EXPECT_FALSE(ServiceFileExists("ver.json"));
  EXPECT_FALSE(ServiceFileExists("cfg.json"));

  std::optional<Push> push = a->NextPush(90s);
  ASSERT_TRUE(push.has_value()) << "no push reached sa";
  EXPECT_GE(MsSinceHostStart(), 59000) << "the start did not wait for the clients of a last run";
  EXPECT_EQ(push->type, 4);
  EXPECT_EQ(push->stub, "sa");
  EXPECT_EQ(push->ids, "a");
  EXPECT_EQ(push->event, 3);
  EXPECT_EQ(push->data, R"({"v":"a1"})");  // the compact text the service stored
  push = b->NextPush();
  ASSERT_TRUE(push.has_value()) << "no push reached sb";
  EXPECT_EQ(push->event, 3);
  EXPECT_EQ(push->data, "quoted");  // one pair of enclosing quotes stripped

  EXPECT_EQ(backend().BodyData(Kind::kAll),
            std::vector<std::string>{R"([{"ids":"a"},{"ids":"b","k":"v"}])"});
  EXPECT_EQ(CountInLog("Timeout to StartUpdateAllConfig"), 1);
  EXPECT_EQ(ServiceFile("ver.json"), moduleList);  // exactly as the CDN sent it
  EXPECT_EQ(ServiceFile("cfg.json"), R"({"errno":0,"a":{"v":"a1"},"b":"quoted"})");
  EXPECT_EQ(Registration("a"), "1");
  EXPECT_EQ(Registration("b"), "1");
  EXPECT_EQ(PhpRequest(), "0");
  StopHost();
}

// About 8 s: both runs know their clients, so neither start waits.
TEST_F(UpdateCycleTest, RestartWithUnchangedListServesEachClientItsCachedEntryOnce) {
  LayOutKnownClients(R"({"a":1,"b":1,"t":1,"t2":10})", {{"a", R"({"v":"first"})"}, {"b", "[1,2]"}});
  StartBackend();
  StartHost();
  for (std::unique_ptr<StubProcess>& stub : StartStubsAndAwaitDownload({"a", "b"})) {
    EXPECT_EQ(stub->Stop(), 0);
  }
  StopHost();
  // What the back end would send now differs: what the clients get comes from the cache.
  backend().WriteEntry("a", R"({"v":"second"})");
  const size_t versionRequests = backend().Requests(Kind::kVersion).size();

  StartHost();
  std::unique_ptr<StubProcess> a = StartStub("sa2", "a");
  std::unique_ptr<StubProcess> b = StartStub("sb2", "b");
  std::optional<Push> push = a->NextPush();
  ASSERT_TRUE(push.has_value()) << "no push reached sa2";
  EXPECT_EQ(push->stub, "sa2");
  EXPECT_EQ(push->event, 1);
  EXPECT_EQ(push->data, R"({"v":"first"})");
  push = b->NextPush();
  ASSERT_TRUE(push.has_value()) << "no push reached sb2";
  EXPECT_EQ(push->event, 1);
  EXPECT_EQ(push->data, "[1,2]");
  ASSERT_TRUE(WaitForLog("content is the same."));
  // Once: nothing else follows.
  EXPECT_TRUE(a->PushesWithin(3s).empty());
  EXPECT_TRUE(b->PushesWithin(100ms).empty());
  EXPECT_EQ(backend().Requests(Kind::kVersion).size(), versionRequests + 1);
  EXPECT_EQ(backend().Requests(Kind::kAll).size(), 1u) << "the unchanged list was downloaded";
  StopHost();
}

// About 8 s: "slowcfg_test" at 2000 brings the first slow request 2 s after the first
// registration and repeats it every 2 s.
TEST_F(UpdateCycleTest, SlowConfigurationIsPushedCachedAndItsChecksumSentBack) {
  SetSlowCfgTest(2000);
  LayOutKnownClients(R"({"a":1,"t":1,"t2":10})", {{"a", R"({"v":1})"}});
  backend().WriteSlowEntry("a_slow", R"({"s":1})");  // checksum 4c3b684d
  StartBackend();
  StartHost();
  std::unique_ptr<StubProcess> a = StartStub("sa", "a", {"k=v"});

  std::optional<Push> push = a->NextPush(20s, 5);
  ASSERT_TRUE(push.has_value()) << "no slow push reached sa";
  EXPECT_EQ(push->stub, "sa");
  EXPECT_EQ(push->ids, "a");
  EXPECT_EQ(push->event, 3);
  EXPECT_EQ(push->data, R"({"s":1})");
  ASSERT_TRUE(WaitUntil([&] { return ServiceFileExists("slowcfg.json"); }, 5s));
  EXPECT_EQ(ServiceFile("slowcfg.json"),
            R"({"errno":0,"a_slow":{"s":1},"crc32":{"a_slow":{"o":"4c3b684d"}}})");

  // The next answer finds the checksum current: the same text comes with event 1.
  push = a->NextPush(20s, 5);
  ASSERT_TRUE(push.has_value()) << "no second slow push";
  EXPECT_EQ(push->event, 1);
  EXPECT_EQ(push->data, R"({"s":1})");
  std::vector<std::string> bodies = backend().BodyData(Kind::kSlow);
  ASSERT_GE(bodies.size(), 2u);
  EXPECT_EQ(bodies[0], R"([{"ids":"a_slow","k":"v","crc32":{"a":""}}])");
  EXPECT_EQ(bodies[1], R"([{"ids":"a_slow","k":"v","crc32":{"a":"4c3b684d"}}])");
  StopHost();
}

}  // namespace
}  // namespace vvr::testing
