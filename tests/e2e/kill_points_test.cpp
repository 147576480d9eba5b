// The host killed (SIGKILL) at the moments that matter most: while a cache file is being
// replaced, while the registration file is being written, and between a detected change and
// its download. Each time the files on disk are whole, the next start serves the clients from
// them, and whatever was left to do is done. The clients keep running across the kill, as a
// product's processes would, and register again with the new service by themselves.
//
// Durations: 1 to 7 s each.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/fault_fixture.h"

namespace vvr::testing {
namespace {

namespace fs = std::filesystem;

constexpr char kRaisedList[] = R"({"a":2,"b":1,"t":1,"t2":1})";
// Large enough that replacing the file takes a while (and within the 5 MiB a cache file may
// have).
const std::string kBig = "\"" + std::string(4 << 20, 'x') + "\"";
const std::string kBigText = kBig.substr(1, kBig.size() - 2);

class KillPointTest : public FaultTest {
 protected:
  fs::path Folder() const { return DataDir() / "VevovuRerera"; }
  // How many pushes of `ids` with event 1 the service has sent, over every run so far.
  int CachedPushes(const std::string& ids, const std::string& stub) {
    return CountInLog("send cfg to stub,ids=" + ids + ",stub=" + stub + ",event=1");
  }
};

struct ReplacedFile {
  const char* name;
  const char* file;  // the cache file being replaced when the host is killed
};

std::ostream& operator<<(std::ostream& out, const ReplacedFile& row) {
  return out << row.name;
}

class KillWhileReplacingTest : public KillPointTest,
                               public ::testing::WithParamInterface<ReplacedFile> {};

TEST_P(KillWhileReplacingTest, TheCacheStaysWholeAndTheNextStartServesAndCompletesIt) {
  const std::string file = GetParam().file;
  const bool slow = file == "slowcfg.json";
  SeedEarlierRun();
  // The all configuration is replaced after a download, the slow one after each slow answer.
  backend().WriteModuleList(slow ? EarlierRun().ver : kRaisedList);
  backend().WriteEntry("a", slow ? kOldA : kBig);
  backend().WriteEntry("b", kOldB);
  backend().WriteSlowEntry("a_slow", slow ? kBig : kOldSlowA);
  if (slow) {
    SetSlowCfgTest(2000);
  }
  StartBackend();
  FolderWatch watch(Folder());
  StartHost();
  std::unique_ptr<StubProcess> a = StartStub("sa", "a");
  std::unique_ptr<StubProcess> b = StartStub("sb", "b");
  ASSERT_TRUE(watch.WaitForWrite(file + ".tmp-", ScaledWait(30s))) << file << " was never replaced";
  KillHost();

  // The kill came before the new file took the old one's place: the old one is there, whole.
  EXPECT_FALSE(FilesStartingWith(Folder(), file + ".tmp-").empty())
      << "the kill came after the replacement";
  EXPECT_EQ(ReadCache(), EarlierRun());

  StartHost();
  // Served from the cache again; then the interrupted update arrives.
  ASSERT_TRUE(WaitUntil([&] { return CachedPushes("b", "sb") == 2; }, ScaledWait(30s)))
      << "the restart did not serve sb from the cache";
  if (slow) {
    EXPECT_TRUE(WaitForPush(*a, 5, kBigText)) << "the slow answer did not arrive after the restart";
    EXPECT_TRUE(WaitForLog("Cache slow config to file, 1"));
    EXPECT_NE(ServiceFile("slowcfg.json").find(kBig), std::string::npos);
  } else {
    EXPECT_TRUE(WaitForPush(*a, 4, kBigText)) << "the download did not arrive after the restart";
    EXPECT_TRUE(WaitForLog("Cache all config to file, 1"));
    EXPECT_NE(ServiceFile("cfg.json").find(kBig), std::string::npos);
    EXPECT_EQ(ServiceFile("ver.json"), kRaisedList);
  }
  StopHost();
}

INSTANTIATE_TEST_SUITE_P(Faults, KillWhileReplacingTest,
                         ::testing::Values(ReplacedFile{"AllConfiguration", "cfg.json"},
                                           ReplacedFile{"SlowConfiguration", "slowcfg.json"}),
                         [](const ::testing::TestParamInfo<ReplacedFile>& row) {
                           return std::string(row.param.name);
                         });

// Killed while it records one of many new clients: the registration file holds every client
// whose write had ended and nothing torn, and the next start waits for exactly those.
TEST_F(KillPointTest, KilledWhileWritingTheRegistrationFileKeepsItWhole) {
  constexpr int kClients = 300;
  SeedEarlierRun();
  backend().WriteModuleList(EarlierRun().ver);
  StartBackend();
  FolderWatch watch(Folder());
  StartHost();
  std::unique_ptr<StubProcess> a = StartStub("sa", "a");
  std::unique_ptr<StubProcess> b = StartStub("sb", "b");
  ASSERT_TRUE(WaitUntil([&] { return CachedPushes("b", "sb") == 1; }, 20s));

  // Registrations that come together are written together: groups of a few, each after the
  // service's 50 ms write window of the one before, make one write each.
  constexpr int kGroup = 5;
  static constexpr auto kPastTheWriteWindow = std::chrono::milliseconds(80);
  std::atomic<bool> stop = false;
  std::thread sender([&stop] {
    for (int i = 0; i < kClients && !stop; ++i) {
      std::wstring name = L"r" + std::to_wstring(i);
      if (SendToService(RegistrationBlock(name, name)) != 1) {
        return;  // the service is gone
      }
      if (i % kGroup == kGroup - 1) {
        std::this_thread::sleep_for(kPastTheWriteWindow);
      }
    }
  });
  // Each write shows as a temporary file created and written: kill some twenty writes in.
  for (int events = 0; events < 40; ++events) {
    ASSERT_TRUE(watch.WaitForWrite("regclient.dat.tmp-", 20s));
  }
  KillHost();
  stop = true;
  sender.join();

  // Whole: the section, then one "<ids>=1" line per client, the new ones in the order they came.
  EXPECT_FALSE(FilesStartingWith(Folder(), "regclient.dat.tmp-").empty())
      << "the kill came after the replacement";
  std::istringstream lines(ServiceFile("regclient.dat"));
  std::string line;
  std::getline(lines, line);
  EXPECT_EQ(line, "[VevovuRereraIDS]");
  std::vector<std::string> keys;
  while (std::getline(lines, line)) {
    ASSERT_TRUE(line.size() > 2 && line.ends_with("=1")) << "a torn line: " << line;
    keys.push_back(line.substr(0, line.size() - 2));
  }
  ASSERT_GE(keys.size(), 12u);
  EXPECT_EQ(keys[0], "a");
  EXPECT_EQ(keys[1], "b");
  for (size_t i = 2; i < keys.size(); ++i) {
    EXPECT_EQ(keys[i], "r" + std::to_string(i - 2));
  }
  const int recorded = static_cast<int>(keys.size()) - 2;
  std::cout << "the kill left " << recorded << " new clients recorded\n";

  // The next start waits for every recorded client, and for nothing more.
  StartHost();
  for (int i = 0; i < recorded; ++i) {
    std::wstring name = L"r" + std::to_wstring(i);
    ASSERT_EQ(SendToService(RegistrationBlock(name, name)), 1);
  }
  EXPECT_TRUE(WaitForLog("Signal to StartUpdateAllConfig", 1, 20s))
      << "the start still waits for a client";
  // The two pushes go out one after the other: wait for each.
  EXPECT_TRUE(WaitUntil([&] { return CachedPushes("a", "sa") == 2; }, 20s))
      << "the restart did not serve sa from the cache";
  EXPECT_TRUE(WaitUntil([&] { return CachedPushes("b", "sb") == 2; }, 20s))
      << "the restart did not serve sb from the cache";
  EXPECT_EQ(ReadCache(), EarlierRun());
  StopHost();
}

// A burst of new clients costs one or two replacements of the registration file, not one each,
// and every one of them is in it once the burst has settled.
TEST_F(KillPointTest, ABurstOfNewClientsIsWrittenInAFewReplacements) {
  constexpr int kClients = 100;
  SeedEarlierRun();
  backend().WriteModuleList(EarlierRun().ver);
  StartBackend();
  StartHost();
  std::unique_ptr<StubProcess> b = StartStub("sb", "b");
  ASSERT_TRUE(WaitUntil([&] { return CachedPushes("b", "sb") == 1; }, 20s));

  FolderWatch watch(Folder());
  const auto sending = std::chrono::steady_clock::now();
  for (int i = 0; i < kClients; ++i) {
    std::wstring name = L"n" + std::to_wstring(i);
    ASSERT_EQ(SendToService(RegistrationBlock(name, name)), 1);
  }
  const auto sent = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - sending);
  const int replacements = watch.CountCreated("regclient.dat.tmp-", 500ms);
  std::cout << kClients << " new clients sent in " << sent.count() << " ms took " << replacements
            << " replacements\n";
  EXPECT_GE(replacements, 1);
  // Registrations are gathered for 50 ms: one replacement for each such window the sending
  // spans, and one more for the window the last one opened, however slow the machine is; one
  // replacement per client would be 100.
  EXPECT_LE(replacements, 2 + sent.count() / 50);
  EXPECT_LT(replacements, kClients / 4);
  for (int i = 0; i < kClients; ++i) {
    EXPECT_EQ(Registration("n" + std::to_string(i)), "1") << i;
  }
  StopHost();
}

// Killed after a newer list was seen and before its download: the old files stay, the
// download stays due, and the next start makes it.
TEST_F(KillPointTest, KilledBetweenAChangeAndItsDownloadFetchesAtTheNextStart) {
  SeedEarlierRun();
  backend().WriteModuleList(kRaisedList);
  backend().WriteEntry("a", R"({"v":"a-new"})");
  backend().WriteEntry("b", kOldB);
  StartBackend();
  StartHost();
  // No client is back yet, so the start waits for them and the download waits with it.
  ASSERT_TRUE(WaitForLog("load online ver config 1, changed."));
  ASSERT_TRUE(WaitUntil([&] { return PhpRequest() == "1"; }, 10s));
  KillHost();
  EXPECT_EQ(ReadCache(), EarlierRun());
  EXPECT_EQ(PhpRequest(), "1");
  EXPECT_TRUE(backend().Requests(BackendRequest::Kind::kAll).empty());

  StartHost();
  std::unique_ptr<StubProcess> a = StartStub("sa", "a");
  std::unique_ptr<StubProcess> b = StartStub("sb", "b");
  EXPECT_TRUE(WaitForPush(*b, 4, kOldB)) << "sb was not served from the cache";
  EXPECT_TRUE(WaitForPush(*a, 4, R"({"v":"a-new"})")) << "the download was not made";
  EXPECT_EQ(ServiceFile("ver.json"), kRaisedList);
  EXPECT_EQ(PhpRequest(), "0");
  StopHost();
}

}  // namespace
}  // namespace vvr::testing
