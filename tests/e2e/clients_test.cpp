// What a client receives when it registers, with every part a real process: a client that
// crashes and comes back under its own or a new stub id, a late unregistration from a client
// that is gone, and a client that registers while the module list trickles in, which the
// cache serves at once. One that registers while a download fails runs on the main window's
// moved clock.

#include <chrono>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/e2e_fixture.h"

namespace vvr::testing {
namespace {

using Kind = BackendRequest::Kind;
using Clock = std::chrono::steady_clock;

class ClientsTest : public E2eTest {
 protected:
  // Starts stub `stubId` for `ids` and expects its first push, event 1 with `data`, within
  // `within` of the start of its process.
  std::unique_ptr<StubProcess> StartAndExpectServed(const std::string& stubId,
                                                    const std::string& ids, const std::string& data,
                                                    std::chrono::milliseconds within = 2500ms) {
    Clock::time_point started = Clock::now();
    std::unique_ptr<StubProcess> stub = StartStub(stubId, ids);
    std::optional<Push> push = stub->NextPush(10s, 4);
    EXPECT_TRUE(push.has_value()) << stubId << " was not served";
    if (push) {
      auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
      EXPECT_LE(took, within) << stubId << " waited for its push";
      std::cout << stubId << " served " << took.count() << " ms after its start\n";
      EXPECT_EQ(push->event, 1);
      EXPECT_EQ(push->data, data);
    }
    return stub;
  }
};

// About 8 s: a crashed client comes back under its own stub id and then under a new one, and
// is served each time at once; a late unregistration from the gone one changes nothing.
TEST_F(ClientsTest, CrashedClientsAreServedAgainUnderTheSameOrANewStubId) {
  LayOutKnownClients(R"({"a":1,"t":1,"t2":10})", {{"a", R"({"v":"a"})"}});
  StartBackend();
  StartHost();
  std::vector<std::unique_ptr<StubProcess>> stubs = StartStubsAndAwaitDownload({"a"});
  stubs[0]->Kill();

  std::unique_ptr<StubProcess> same = StartAndExpectServed("sa", "a", R"({"v":"a"})");
  same->Kill();
  std::unique_ptr<StubProcess> next = StartAndExpectServed("sa-new", "a", R"({"v":"a"})");
  EXPECT_EQ(CountInLog("take over client [a] from stub [sa], stub [sa-new]"), 1);

  // The gone client's stub id comes back only to unregister: the record stays with sa-new.
  std::string out;
  EXPECT_EQ(RunCli({"stub", "--stub-id", "sa", "--ids", "a", "--edition", "kestrel", "--timeout",
                    "1", "--unregister"},
                   &out),
            3);
  EXPECT_EQ(out, "") << "the stale client was pushed something";
  ASSERT_TRUE(WaitForLog("unregister client [a] from stub [sa] ignored, held by stub [sa-new]"));
  EXPECT_EQ(CountInLog("client [a] held by stub [sa-new], stub [sa] not registered"), 1);
  EXPECT_EQ(CountInLog("end delete client"), 0);
  // sa-new still holds it: a third client under another stub id gets nothing.
  std::unique_ptr<StubProcess> third = StartStub("sa-third", "a");
  ASSERT_TRUE(WaitForLog("client [a] held by stub [sa-new], stub [sa-third] not registered"));
  EXPECT_TRUE(third->PushesWithin(1s).empty());
  EXPECT_TRUE(next->PushesWithin(100ms).empty());
  EXPECT_EQ(Registration("a"), "1");
  StopHost();
}

// About 4 s: the module list trickles in (held for 30 s); a client that registers meanwhile is
// served from the cache at once instead of waiting for it.
TEST_F(ClientsTest, ARegistrationBeforeATricklingModuleListIsServedFromTheCache) {
  WriteServiceFile("ver.json", R"({"a":1,"t":1,"t2":10})");
  WriteServiceFile("cfg.json", R"({"errno":0,"a":{"v":1}})");
  WriteServiceFile("regclient.dat", "[VevovuRereraIDS]\na=1\n");
  backend().WriteModuleList(R"({"a":1,"t":1,"t2":10})");
  backend().WriteFaults(R"({"faults":[{"kind":"version","delay_ms":30000}]})");
  StartBackend();
  StartHost();
  ASSERT_TRUE(WaitUntil([&] { return !backend().Requests(Kind::kVersion).empty(); }, 20s));
  std::unique_ptr<StubProcess> a = StartAndExpectServed("sa", "a", R"({"v":1})");
  EXPECT_EQ(CountInLog("online ver config"), 0) << "the module list was not held";
  EXPECT_EQ(CountInLog("CMainWnd::RegClient ids=a VS_Init=0"), 1);
  EXPECT_TRUE(a->PushesWithin(500ms).empty());
  StopHost();
}

}  // namespace
}  // namespace vvr::testing
