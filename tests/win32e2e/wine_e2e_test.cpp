// The main end-to-end cases with the Windows host, service and clients under Wine against the
// reference back end: a restart from the cache, a first start without one, a raised entry
// reaching only its client, a client registering after the download, and a slow push. The
// service downloads nothing without a network library it may trust, so the cases that need a
// download are skipped, saying so, while the edition tree holds no signed RavArovud.dll. Each
// case notes how long its schedule makes it.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/win32e2e/wine_fixture.h"

namespace vvr::testing {
namespace {

using Kind = BackendRequest::Kind;

constexpr int kStatusRunning = 0;
constexpr int kStatusNotRunning = 3;

#define SKIP_WITHOUT_NETWORK_LIBRARY()                                                       \
  if (!TreeHoldsSignedNetworkLibrary()) {                                                    \
    GTEST_SKIP() << "the edition tree holds no signed RavArovud.dll, and without a trusted " \
                    "network library the service downloads nothing";                         \
  }

std::string ExpectedOutcome() {
  // A library in the tree that is not signed is refused by the signer check.
  if (WineE2eTest::TreeHoldsSignedNetworkLibrary()) {
    return "loaded";
  }
  return std::filesystem::exists(WineE2eTest::NetworkLibraryPath()) ? "refused" : "missing";
}

// About 5 s: a cache laid down before the start, as a last run leaves it, with the clients of
// that run named in regclient.dat. Each client gets its cached text once (event 1), whatever the
// back end would send now, and `status` and `quit` tell and end the run. Without a network
// library this is all the service does; with one it also finds the list unchanged.
TEST_F(WineE2eTest, RestartFromTheCacheServesEachClientItsCachedEntryOnce) {
  const std::string moduleList = R"({"a":1,"b":1,"t":1,"t2":10})";
  const std::string cachedA = R"({"v":"first"})";
  LayOutKnownClients(moduleList, {{"a", R"({"v":"second"})"}, {"b", "[1,2]"}});
  WriteServiceFile("ver.json", moduleList);
  const std::string cache = R"({"errno":0,"a":)" + cachedA + R"(,"b":[1,2]})";
  WriteServiceFile("cfg.json", cache);
  StartBackend();
  StartHost();
  std::unique_ptr<StubProcess> a = StartStub("sa", "a");
  std::unique_ptr<StubProcess> b = StartStub("sb", "b");

  std::optional<Push> push = a->NextPush();
  ASSERT_TRUE(push.has_value()) << "no push reached sa";
  EXPECT_EQ(push->type, 4);
  EXPECT_EQ(push->stub, "sa");
  EXPECT_EQ(push->ids, "a");
  EXPECT_EQ(push->event, 1);
  EXPECT_EQ(push->data, cachedA);
  push = b->NextPush();
  ASSERT_TRUE(push.has_value()) << "no push reached sb";
  EXPECT_EQ(push->event, 1);
  EXPECT_EQ(push->data, "[1,2]");
  if (TreeHoldsSignedNetworkLibrary()) {
    ASSERT_TRUE(WaitForLog("content is the same."));
    EXPECT_EQ(Requests(Kind::kVersion).size(), 1u);
  } else {
    EXPECT_TRUE(Requests(Kind::kVersion).empty()) << "a request went out without a library";
  }
  // Once: nothing else follows.
  EXPECT_TRUE(a->PushesWithin(3s).empty());
  EXPECT_TRUE(b->PushesWithin(100ms).empty());
  EXPECT_TRUE(Requests(Kind::kAll).empty()) << "the unchanged list was downloaded";

  std::string out;
  EXPECT_EQ(RunCli({"status", "--edition", "kestrel", "--json"}, &out), kStatusRunning);
  Json running = ParseJson(out);
  ASSERT_NE(running.get(), nullptr) << out;
  EXPECT_EQ(MemberText(running.get(), "running"), "true");
  const cJSON* library = cJSON_GetObjectItemCaseSensitive(running.get(), "network_library");
  EXPECT_EQ(MemberText(library, "outcome"), ExpectedOutcome()) << out;
  const std::string port = std::to_string(backendPort());
  EXPECT_EQ(MemberText(running.get(), "backend"),
            R"({"module_list":"http://127.0.0.1:)" + port +
                R"(/kestrel/cfg_center/mod_list.js","detail":"http://127.0.0.1:)" + port +
                R"(/cfg/kestrel_detail.php","oem_override":true})");
  QuitHost();
  // A service without its network library says why: the host once on standard error, and the
  // loader in the log for a library it refused.
  if (ExpectedOutcome() == "loaded") {
    EXPECT_EQ(hostErrors().find("network library"), std::string::npos) << hostErrors();
  } else {
    EXPECT_NE(hostErrors().find("network library: " + ExpectedOutcome()), std::string::npos)
        << hostErrors();
  }
  EXPECT_EQ(CountInLog("\\RavArovud.dll refused: "), ExpectedOutcome() == "refused" ? 1 : 0);

  // What `get` prints from the cache is what the client received.
  EXPECT_EQ(RunCli({"get", "a", "--edition", "kestrel"}, &out), 0);
  EXPECT_EQ(out, cachedA + "\n");
  EXPECT_EQ(RunCli({"status", "--edition", "kestrel", "--json"}, &out), kStatusNotRunning);
  Json stopped = ParseJson(out);
  ASSERT_NE(stopped.get(), nullptr) << out;
  EXPECT_EQ(MemberText(stopped.get(), "edition"), "kestrel");
  EXPECT_EQ(MemberText(stopped.get(), "running"), "false");
  EXPECT_EQ(MemberText(stopped.get(), "versions"), moduleList);
  EXPECT_EQ(
      MemberText(stopped.get(), "entries"),
      R"([{"ids":"a","size":)" + std::to_string(cachedA.size()) + R"(},{"ids":"b","size":5}])");
  EXPECT_EQ(MemberText(stopped.get(), "registrations"),
            R"([{"ids":"a","expected":true,"known":true},)"
            R"({"ids":"b","expected":true,"known":true}])");
  EXPECT_EQ(ServiceFile("cfg.json"), cache) << "the cache was rewritten";
  EXPECT_EQ(Registration("a"), "1");
  EXPECT_EQ(Registration("b"), "1");
}

// About 65 s: a first start knows no clients of a last run, so it waits the whole minute for
// them before it downloads.
TEST_F(WineE2eTest, FirstStartWithoutACacheDownloadsAndCachesEveryEntry) {
  SKIP_WITHOUT_NETWORK_LIBRARY();
  const std::string moduleList = R"({"a":1,"b":2,"t":1,"t2":10})";
  WriteModuleList(moduleList);
  WriteEntry("a", R"({"v": "a1"})");
  WriteEntry("b", R"("quoted")");
  StartBackend();
  StartHost();
  std::unique_ptr<StubProcess> a = StartStub("sa", "a");
  std::unique_ptr<StubProcess> b = StartStub("sb", "b", {"k=v"});
  ASSERT_TRUE(WaitForLog("stub[sb] client[b] add k=v"));
  // The list is known and changed, the download is due and nothing is cached yet.
  ASSERT_TRUE(WaitUntil([&] { return PhpRequest() == "1"; }, 30s));
  EXPECT_FALSE(ServiceFileExists("ver.json"));
  EXPECT_FALSE(ServiceFileExists("cfg.json"));

  std::optional<Push> push = a->NextPush(100s);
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

  EXPECT_EQ(BodyData(Kind::kAll), std::vector<std::string>{R"([{"ids":"a"},{"ids":"b","k":"v"}])"});
  EXPECT_EQ(CountInLog("Timeout to StartUpdateAllConfig"), 1);
  EXPECT_EQ(ServiceFile("ver.json"), moduleList);  // exactly as the back end sent it
  EXPECT_EQ(ServiceFile("cfg.json"), R"({"errno":0,"a":{"v":"a1"},"b":"quoted"})");
  EXPECT_EQ(Registration("a"), "1");
  EXPECT_EQ(Registration("b"), "1");
  EXPECT_EQ(PhpRequest(), "0");
  QuitHost();
}

// About 10 s: the back end raised "a" since the run the cache comes from. The restarted service
// offers each client its cached text, finds the list changed once its clients are back, fetches
// "a" alone, and only "a"'s client hears of it.
TEST_F(WineE2eTest, RaisedEntryIsFetchedAloneAndReachesOnlyItsClient) {
  SKIP_WITHOUT_NETWORK_LIBRARY();
  LayOutKnownClients(R"({"a":2,"b":1,"t":1,"t2":10})", {{"a", R"({"v":2})"}, {"b", R"({"v":1})"}});
  WriteServiceFile("ver.json", R"({"a":1,"b":1,"t":1,"t2":10})");
  WriteServiceFile("cfg.json", R"({"errno":0,"a":{"v":1},"b":{"v":1}})");
  StartBackend();
  StartHost();
  std::unique_ptr<StubProcess> a = StartStub("sa", "a");
  std::unique_ptr<StubProcess> b = StartStub("sb", "b");

  std::optional<Push> cached = a->NextPush();
  ASSERT_TRUE(cached.has_value()) << "sa was not served from the cache";
  EXPECT_EQ(cached->event, 1);
  EXPECT_EQ(cached->data, R"({"v":1})");
  cached = b->NextPush();
  ASSERT_TRUE(cached.has_value()) << "sb was not served from the cache";
  EXPECT_EQ(cached->event, 1);
  EXPECT_EQ(cached->data, R"({"v":1})");

  std::optional<Push> updated = a->NextPush(60s);
  ASSERT_TRUE(updated.has_value()) << "the raised entry did not arrive";
  EXPECT_EQ(updated->ids, "a");
  EXPECT_EQ(updated->event, 3);
  EXPECT_EQ(updated->data, R"({"v":2})");
  EXPECT_EQ(BodyData(Kind::kAll), std::vector<std::string>{R"([{"ids":"a"}])"});
  EXPECT_TRUE(b->PushesWithin(1s).empty()) << "the unchanged entry was pushed again";
  EXPECT_EQ(ServiceFile("cfg.json"), R"({"errno":0,"a":{"v":2},"b":{"v":1}})");
  EXPECT_EQ(ServiceFile("ver.json"), R"({"a":2,"b":1,"t":1,"t2":10})");
  QuitHost();
}

// About 10 s: once the download is made, a client that registers (here the one for "b", back
// under a new stub id after its first went away) is served the downloaded text from the cache
// at once, and nothing is fetched for it.
TEST_F(WineE2eTest, AClientRegisteringAfterTheDownloadIsServedFromTheCache) {
  SKIP_WITHOUT_NETWORK_LIBRARY();
  LayOutKnownClients(R"({"a":1,"b":1,"t":1,"t2":10})", {{"a", R"({"v":"a"})"}, {"b", "[1,2]"}});
  StartBackend();
  StartHost();
  std::vector<std::unique_ptr<StubProcess>> stubs = StartStubsAndAwaitDownload({"a", "b"});
  stubs[1]->Kill();

  const auto started = std::chrono::steady_clock::now();
  std::unique_ptr<StubProcess> late = StartStub("sb-late", "b");
  std::optional<Push> push = late->NextPush(20s, 4);
  ASSERT_TRUE(push.has_value()) << "sb-late was not served";
  // A stub under Wine takes a second or so to start; the bound leaves out any wait of the
  // service's timers.
  EXPECT_LE(std::chrono::steady_clock::now() - started, 8s) << "sb-late waited for its push";
  EXPECT_EQ(push->stub, "sb-late");
  EXPECT_EQ(push->event, 1);
  EXPECT_EQ(push->data, "[1,2]");
  EXPECT_EQ(CountInLog("take over client [b] from stub [sb], stub [sb-late]"), 1);
  EXPECT_EQ(Requests(Kind::kAll).size(), 1u) << "the late client was fetched for";
  EXPECT_TRUE(stubs[0]->PushesWithin(1s).empty()) << "sa was pushed again";
  QuitHost();
}

// About 12 s: "slowcfg_test" at 2000 brings the first slow request 2 s after the first
// registration and repeats it every 2 s.
TEST_F(WineE2eTest, SlowConfigurationIsPushedCachedAndItsChecksumSentBack) {
  SKIP_WITHOUT_NETWORK_LIBRARY();
  SetSlowCfgTest(2000);
  LayOutKnownClients(R"({"a":1,"t":1,"t2":10})", {{"a", R"({"v":1})"}});
  WriteSlowEntry("a_slow", R"({"s":1})");  // checksum 4c3b684d
  StartBackend();
  StartHost();
  std::unique_ptr<StubProcess> a = StartStub("sa", "a", {"k=v"});

  std::optional<Push> push = a->NextPush(30s, 5);
  ASSERT_TRUE(push.has_value()) << "no slow push reached sa";
  EXPECT_EQ(push->stub, "sa");
  EXPECT_EQ(push->ids, "a");
  EXPECT_EQ(push->event, 3);
  EXPECT_EQ(push->data, R"({"s":1})");
  ASSERT_TRUE(WaitUntil([&] { return ServiceFileExists("slowcfg.json"); }, 10s));
  EXPECT_EQ(ServiceFile("slowcfg.json"),
            R"({"errno":0,"a_slow":{"s":1},"crc32":{"a_slow":{"o":"4c3b684d"}}})");

  // The next answer finds the checksum current: the same text comes with event 1.
  push = a->NextPush(30s, 5);
  ASSERT_TRUE(push.has_value()) << "no second slow push";
  EXPECT_EQ(push->event, 1);
  EXPECT_EQ(push->data, R"({"s":1})");
  std::vector<std::string> bodies = BodyData(Kind::kSlow);
  ASSERT_GE(bodies.size(), 2u);
  EXPECT_EQ(bodies[0], R"([{"ids":"a_slow","k":"v","crc32":{"a":""}}])");
  EXPECT_EQ(bodies[1], R"([{"ids":"a_slow","k":"v","crc32":{"a":"4c3b684d"}}])");
  QuitHost();
}

}  // namespace
}  // namespace vvr::testing
