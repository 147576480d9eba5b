// How a start follows the last run: it waits for the clients that run left in regclient.dat
// and no longer once they are back, and after a crash serves every client from what it had
// cached. Who stays away the whole minute, and a download that was due when the service
// stopped, run on the main window's moved clock.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/e2e_fixture.h"

namespace vvr::testing {
namespace {

using Kind = BackendRequest::Kind;

class StartupTest : public E2eTest {};

// About 4 s: both clients of the last run are back at once.
TEST_F(StartupTest, WaitEndsAsSoonAsEveryPendingClientHasRegisteredAgain) {
  backend().WriteModuleList(R"({"a":1,"b":1,"t":1,"t2":10})");
  backend().WriteEntry("a", R"({"v":"a"})");
  backend().WriteEntry("b", R"({"v":"b"})");
  // "old" stayed away at the end of the last run: it is not waited for.
  WriteServiceFile("regclient.dat", "[VevovuRereraIDS]\na=1\nold=0\nb=1\n");
  StartBackend();
  StartHost();
  std::vector<std::unique_ptr<StubProcess>> stubs = StartStubsAndAwaitDownload({"a", "b"});
  EXPECT_LT(MsSinceHostStart(), 30000) << "the start waited for a client that was back";
  EXPECT_EQ(CountInLog("CMainWnd::StartUpdAllCfgThreadProc, Signal to StartUpdateAllConfig"), 1);
  EXPECT_EQ(CountInLog("Timeout"), 0);
  EXPECT_EQ(backend().BodyData(Kind::kAll),
            std::vector<std::string>{R"([{"ids":"a"},{"ids":"b"}])"});
  EXPECT_EQ(Registration("old"), "0");
  StopHost();
}

// About 8 s: killed while it asks for the slow configuration and rewrites slowcfg.json every
// 300 ms; the clients, still running, register again with the next service by themselves.
TEST_F(StartupTest, KilledServiceServesEveryClientFromItsCacheAfterTheRestart) {
  SetSlowCfgTest(300);
  LayOutKnownClients(R"({"a":1,"b":1,"t":1,"t2":10})",
                     {{"a", R"({"v":"a"})"}, {"b", R"({"v":"b"})"}});
  backend().WriteSlowEntry("a_slow", R"({"s":"a"})");
  StartBackend();
  StartHost();
  std::vector<std::unique_ptr<StubProcess>> stubs = StartStubsAndAwaitDownload({"a", "b"});
  StubProcess& a = *stubs[0];
  StubProcess& b = *stubs[1];
  ASSERT_TRUE(WaitUntil([&] { return backend().Requests(Kind::kSlow).size() >= 4; }, 20s));
  KillHost();

  // Whatever the back end would say now, the clients get what was cached.
  backend().WriteEntry("a", R"({"v":"new"})");
  StartHost();
  std::optional<Push> push = a.NextPush(20s, 4);
  ASSERT_TRUE(push.has_value()) << "sa got nothing after the restart";
  EXPECT_EQ(push->event, 1);
  EXPECT_EQ(push->data, R"({"v":"a"})");
  push = b.NextPush(20s, 4);
  ASSERT_TRUE(push.has_value()) << "sb got nothing after the restart";
  EXPECT_EQ(push->event, 1);
  EXPECT_EQ(push->data, R"({"v":"b"})");
  push = a.NextPush(20s, 5);
  ASSERT_TRUE(push.has_value()) << "the slow configuration did not resume";
  EXPECT_EQ(push->data, R"({"s":"a"})");
  EXPECT_EQ(backend().Requests(Kind::kAll).size(), 1u);
  EXPECT_EQ(ServiceFile("cfg.json"), R"({"errno":0,"a":{"v":"a"},"b":{"v":"b"}})");
  StopHost();
}

}  // namespace
}  // namespace vvr::testing
