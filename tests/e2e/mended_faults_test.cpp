// Back-end trouble the service gets over without a restart: a failed download is tried again
// within the list's interval of a minute, and a back end that is down at the start leaves the
// clients with the cache until it returns.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/e2e_fixture.h"

namespace vvr::testing {
namespace {

using Kind = BackendRequest::Kind;
using Clock = std::chrono::steady_clock;

class MendedFaultsTest : public E2eTest {};

// At most about 62 s: the retry waits 30 to 60 s, the second half of the interval of 1 minute.
TEST_F(MendedFaultsTest, FailedDownloadIsRetriedWithinAMinuteAndArrives) {
  LayOutKnownClients(R"({"a":1,"t":1,"t2":1})", {{"a", R"({"v":"a"})"}});
  backend().WriteFaults(R"({"faults":[{"kind":"all","status":500,"times":1}]})");
  StartBackend();
  StartHost();
  std::unique_ptr<StubProcess> a = StartStub("sa", "a");

  ASSERT_TRUE(WaitUntil([&] { return backend().Requests(Kind::kAll).size() == 1; }, 20s));
  const Clock::time_point failed = Clock::now();
  ASSERT_TRUE(WaitForLog("request php failed, retry timer seconds="));
  EXPECT_EQ(PhpRequest(), "1");
  EXPECT_FALSE(ServiceFileExists("cfg.json"));
  EXPECT_TRUE(a->PushesWithin(1s).empty()) << "a failed download was pushed";

  std::optional<Push> push = a->NextPush(90s);
  ASSERT_TRUE(push.has_value()) << "the update did not arrive after the back end recovered";
  EXPECT_GE(Clock::now() - failed, 29s);
  EXPECT_EQ(push->event, 3);
  EXPECT_EQ(push->data, R"({"v":"a"})");
  // The retry asks for the same entries again.
  EXPECT_EQ(backend().BodyData(Kind::kAll),
            (std::vector<std::string>{R"([{"ids":"a"}])", R"([{"ids":"a"}])"}));
  EXPECT_EQ(PhpRequest(), "0");
  EXPECT_EQ(ServiceFile("cfg.json"), R"({"errno":0,"a":{"v":"a"}})");
  // The fault was used once, and the back end counted it down.
  EXPECT_EQ(PrintJson(ParseJson(backend().Read("faults.json")).get()),
            R"({"faults":[{"kind":"all","status":500,"times":0}]})");
  StopHost();
}

// About 66 s: the cached "t2" of 1 brings the next check a minute after the start.
TEST_F(MendedFaultsTest, BackendDownAtStartServesTheCacheThenTheChangeArrives) {
  LayOutKnownClients(R"({"a":1,"b":1,"t":1,"t2":1})", {{"a", R"({"v":1})"}, {"b", R"({"v":1})"}});
  StartBackend();
  StartHost();
  std::vector<std::unique_ptr<StubProcess>> stubs = StartStubsAndAwaitDownload({"a", "b"});
  StubProcess& a = *stubs[0];
  StubProcess& b = *stubs[1];
  StopHost();
  backend().Stop();

  // The clients keep running and register again with the next service.
  StartHost();
  for (StubProcess* stub : {&a, &b}) {
    ASSERT_TRUE(stub->NextPushIsCached(R"({"v":1})"));
  }
  EXPECT_EQ(PhpRequest(), "0");

  backend().WriteModuleList(R"({"a":2,"b":1,"t":1,"t2":1})");
  backend().WriteEntry("a", R"({"v":2})");
  StartBackend();  // on the port the edition is pointed at
  std::optional<Push> push = a.NextPush(90s);
  ASSERT_TRUE(push.has_value()) << "the change did not arrive once the back end was back";
  EXPECT_GE(MsSinceHostStart(), 55000);
  EXPECT_EQ(push->event, 3);
  EXPECT_EQ(push->data, R"({"v":2})");
  EXPECT_TRUE(b.PushesWithin(1s).empty());
  EXPECT_EQ(backend().BodyData(Kind::kAll),
            (std::vector<std::string>{R"([{"ids":"a"},{"ids":"b"}])", R"([{"ids":"a"}])"}));
  EXPECT_EQ(ServiceFile("cfg.json"), R"({"errno":0,"a":{"v":2},"b":{"v":1}})");
  StopHost();
}

}  // namespace
}  // namespace vvr::testing
