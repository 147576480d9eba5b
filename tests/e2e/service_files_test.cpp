// What the service makes in the user's folders, and what it finds there: the folders and files
// it writes are the user's alone whatever the umask of its host, and what it keeps from an
// earlier run keeps its content; a FIFO where it reads a file (the network library, a cache
// file) is refused at once, and the service serves its clients and stops as it would without.

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/fault_fixture.h"
#include "tests/support/fifo_files.h"

namespace vvr::testing {
namespace {

namespace fs = std::filesystem;

// Runs the host with no umask at all: whatever the service makes would be open to everyone if
// it left its modes to the umask.
const std::vector<std::string> kNoUmask = {"/bin/sh", "-c", "umask 000; exec \"$0\""};

class ServiceFilesTest : public E2eTest {
 protected:
  // Mode and owner of each path, as "<path> <mode> uid <uid>" lines for one comparison.
  static std::string Modes(const std::vector<fs::path>& paths) {
    std::string lines;
    for (const fs::path& path : paths) {
      struct stat info;
      lines += path.filename().string() + " ";
      if (lstat(path.c_str(), &info) != 0) {
        lines += "missing\n";
        continue;
      }
      char mode[8];
      snprintf(mode, sizeof(mode), "%04o", static_cast<unsigned>(info.st_mode & 07777));
      lines += std::string(mode) + " uid " + std::to_string(info.st_uid) + "\n";
    }
    return lines;
  }
  static std::string Expected(const std::vector<fs::path>& paths, const char* mode) {
    std::string lines;
    for (const fs::path& path : paths) {
      lines += path.filename().string() + " " + mode + " uid " + std::to_string(geteuid()) + "\n";
    }
    return lines;
  }
};

// About 6 s: two runs, the second of which knows its client from the first.
TEST_F(ServiceFilesTest, FoldersAndFilesAreTheUsersAloneWhateverTheUmask) {
  backend().WriteModuleList(R"({"a":1,"t":1,"t2":10})");
  backend().WriteEntry("a", R"({"v":"a"})");
  backend().WriteSlowEntry("a_slow", R"({"s":1})");
  SetSlowCfgTest(2000);
  StartBackend();
  // The log of an earlier version, which left it open to everyone.
  const fs::path log = DataDir() / "Log/KestrelDesk_cfgcenter.log";
  sandbox_.WriteFile("home/.config/Kestrel/Log/KestrelDesk_cfgcenter.log", "earlier run\r\n");
  ASSERT_EQ(chmod(log.c_str(), 0644), 0);

  // The first run makes the service's folder, registers the client and marks the download due.
  StartHost(kNoUmask);
  std::unique_ptr<StubProcess> a = StartStub("sa", "a");
  ASSERT_TRUE(WaitUntil([&] { return Registration("a") == "1" && PhpRequest() == "1"; }, 20s));
  StopHost();
  // The second finds the client it waits for, downloads and stores everything.
  StartHost(kNoUmask);
  std::optional<Push> push = a->NextPush(30s, 4);
  ASSERT_TRUE(push.has_value() && push->event == 3) << "the download did not arrive";
  ASSERT_TRUE(WaitForLog("Cache slow config to file, 1"));
  StopHost();

  const fs::path folder = DataDir() / "VevovuRerera";
  // The user's registry store, made by the first `vevovurerera reg` call of the test.
  const fs::path registryFolder = sandbox_.config() / "vevovurerera";
  EXPECT_EQ(Modes({folder, registryFolder}), Expected({folder, registryFolder}, "0700"));
  const std::vector<fs::path> files = {folder / "ver.json",           folder / "cfg.json",
                                       folder / "slowcfg.json",       folder / "regclient.dat",
                                       DataDir() / "config.ini",      log,
                                       registryFolder / "registry.db"};
  EXPECT_EQ(Modes(files), Expected(files, "0600"));
  EXPECT_EQ(Log().rfind("earlier run\r\n", 0), 0u) << "the earlier log lost its content";
  EXPECT_EQ(ServiceFile("cfg.json"), R"({"errno":0,"a":{"v":"a"}})");
}

class FifoFilesTest : public FaultTest {};

// About 6 s: two runs, one ended by `quit`, the other by SIGTERM. Before, the first open of
// either FIFO held the thread of the service's window for good: the clients were never served,
// `quit` reported the service still running after 10 s, and only SIGKILL ended the host.
TEST_F(FifoFilesTest, FifosAsTheNetworkLibraryAndACacheFileLeaveClientsServedFromTheCache) {
  SeedEarlierRun();
  const fs::path library = sandbox_.Path("product/RavArovud.so");
  const fs::path slowCache = DataDir() / "VevovuRerera/slowcfg.json";
  ASSERT_TRUE(MakeFifo(library));
  ASSERT_TRUE(MakeFifo(slowCache));
  struct End {
    const char* label;
    bool quit;  // else SIGTERM
  } ends[] = {{"quit", true}, {"SIGTERM", false}};
  int run = 0;
  for (const End& end : ends) {
    SCOPED_TRACE(end.label);
    ++run;
    StartHost();
    std::unique_ptr<StubProcess> a = StartStub("sa", "a");
    std::unique_ptr<StubProcess> b = StartStub("sb", "b");
    ASSERT_TRUE(a->NextPushIsCached(kOldA));
    ASSERT_TRUE(b->NextPushIsCached(kOldB));
    // Without its network library the service runs from its cache, and says why.
    EXPECT_TRUE(WaitForLog("network library " + library.string() + " refused: " + library.string() +
                               " is a FIFO, not a regular file",
                           run));
    EXPECT_TRUE(
        WaitForLog("not read: " + slowCache.string() + " is a FIFO, not a regular file", run));
    EXPECT_EQ(CountInLog("Load local cache cfg, ver=1, allraw=1, slowcfg=0"), run);

    const auto stopping = std::chrono::steady_clock::now();
    if (end.quit) {
      std::string said;
      EXPECT_EQ(RunCli({"quit"}, &said), 0);
      EXPECT_EQ(said, "closed 1 service: kestrel\n");
    }
    StopHost();
    const auto stopped = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - stopping);
    EXPECT_LT(stopped, 10s);
    std::cout << "ended by " << end.label << " in " << stopped.count() << " ms\n";
    RecordProperty(std::string("ended_by_") + (end.quit ? "quit" : "sigterm") + "_ms",
                   static_cast<int>(stopped.count()));
    EXPECT_EQ(a->Stop(), 0);
    EXPECT_EQ(b->Stop(), 0);
  }
  EXPECT_TRUE(fs::is_fifo(fs::symlink_status(library)));
  EXPECT_TRUE(fs::is_fifo(fs::symlink_status(slowCache)));
  EXPECT_EQ(ServiceFile("cfg.json"), EarlierRun().cfg);
  EXPECT_EQ(ServiceFile("ver.json"), EarlierRun().ver);
}

}  // namespace
}  // namespace vvr::testing
