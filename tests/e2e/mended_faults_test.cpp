// Back-end trouble the service gets over without a restart: a failed download is tried again
// within the list's interval of a minute, against the real back end and its timers. A back end
// that fails the version check at the start, in each way, runs on the main window's moved
// clock.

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

}  // namespace
}  // namespace vvr::testing
