// The service's folder refusing its writes: a folder it may not write to, a file-size limit on
// the host's process, a disk that is full. The download and the slow answer still reach the
// clients, the cache files of the earlier run stay whole and no temporary file is left behind;
// the next run, with the folder writable again, finds the update still due and completes it.
//
// Duration: about 6 s each (two runs of the host, neither waits for clients).

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "tests/e2e/fault_fixture.h"
#include "tests/support/child_process.h"

namespace vvr::testing {
namespace {

namespace fs = std::filesystem;

constexpr char kRaisedList[] = R"({"a":2,"b":1,"t":1,"t2":1})";
// Answers larger than any limit below (and smaller than the 5 MiB a cache file may have), so
// that storing them must fail.
const std::string kBigA = "\"" + std::string(4 << 20, 'a') + "\"";
const std::string kBigSlowA = "\"" + std::string(4 << 20, 's') + "\"";
constexpr char kTmpfsSize[] = "size=256k";

enum class Refusal { kReadOnlyFolder, kFileSizeLimit, kFullDisk };

struct DiskFault {
  const char* name;
  Refusal refusal;
};

std::ostream& operator<<(std::ostream& out, const DiskFault& row) {
  return out << row.name;
}

// The full path of a program in one of the usual folders; empty when there is none.
std::string ProgramOnPath(const std::string& name) {
  for (const char* folder : {"/usr/bin/", "/bin/", "/usr/sbin/", "/sbin/"}) {
    if (access((folder + name).c_str(), X_OK) == 0) {
      return folder + name;
    }
  }
  return "";
}

// Mounts over the service's folder in a mount namespace of the test's own, which the host and
// every other process the test starts inherit; the test sees what they see.
class FolderMount {
 public:
  explicit FolderMount(fs::path folder) : folder_(std::move(folder)) {}
  ~FolderMount() {
    if (mounted_) {
      umount2(folder_.c_str(), MNT_DETACH);
    }
  }
  FolderMount(const FolderMount&) = delete;
  FolderMount& operator=(const FolderMount&) = delete;

  // The folder bound onto itself, read-only.
  bool BindReadOnly(std::string* why) {
    return Private(why) && Mount(folder_.c_str(), nullptr, MS_BIND, nullptr, why) &&
           Mount(nullptr, nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr, why);
  }
  // A small tmpfs in the folder's place: it starts empty.
  bool SmallTmpfs(std::string* why) {
    return Private(why) && Mount("tmpfs", "tmpfs", 0, kTmpfsSize, why);
  }
  // Makes the folder writable (and roomy) again, keeping what it holds.
  bool Release(Refusal refusal, std::string* why) {
    if (refusal == Refusal::kReadOnlyFolder) {
      return Mount(nullptr, nullptr, MS_REMOUNT | MS_BIND, nullptr, why);
    }
    return Mount(nullptr, "tmpfs", MS_REMOUNT, "size=16m", why);
  }

 private:
  static bool Private(std::string* why) {
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr)) {
      *why = std::string("no mount namespace of our own: ") + strerror(errno);
      return false;
    }
    return true;
  }
  bool Mount(const char* source, const char* type, unsigned long flags, const char* data,
             std::string* why) {
    if (mount(source, folder_.c_str(), type, flags, data) != 0) {
      *why = "mount on " + folder_.string() + ": " + strerror(errno);
      return false;
    }
    mounted_ = true;
    return true;
  }

  fs::path folder_;
  bool mounted_ = false;
};

class DiskFaultTest : public FaultTest, public ::testing::WithParamInterface<DiskFault> {
 protected:
  fs::path Folder() const { return DataDir() / "VevovuRerera"; }
};

TEST_P(DiskFaultTest, ClientsAreServedAndTheEarlierCacheStaysWhole) {
  const Refusal refusal = GetParam().refusal;
  backend().WriteModuleList(kRaisedList);
  backend().WriteEntry("a", kBigA);
  backend().WriteEntry("b", kOldB);
  backend().WriteSlowEntry("a_slow", kBigSlowA);
  SetSlowCfgTest(2000);
  StartBackend();

  FolderMount mount(Folder());
  std::vector<std::string> launcher;
  std::string why;
  fs::create_directories(Folder());
  switch (refusal) {
    case Refusal::kReadOnlyFolder:
      SeedEarlierRun();
      if (RunningAsRoot()) {
        // Permission bits do not stop root: only a read-only mount does.
        if (!mount.BindReadOnly(&why)) {
          GTEST_SKIP() << "a read-only folder needs a mount of our own: " << why;
        }
      } else {
        fs::permissions(Folder(), fs::perms::owner_read | fs::perms::owner_exec);
      }
      break;
    case Refusal::kFileSizeLimit: {
      std::string prlimit = ProgramOnPath("prlimit");
      if (prlimit.empty()) {
        GTEST_SKIP() << "a file-size limit for the host needs the prlimit tool";
      }
      SeedEarlierRun();
      // The loader copies the network library before it checks it, so the limit leaves room
      // for that copy, and for nothing as large as the answers. SIGXFSZ ignored: a write past
      // the limit fails with EFBIG instead of ending the host.
      const uintmax_t limit = fs::file_size(sandbox_.Path("product/RavArovud.so")) + (256 << 10);
      ASSERT_LT(limit, kBigA.size());
      launcher = {
          "/bin/sh", "-c",
          "trap '' XFSZ; exec " + prlimit + " --fsize=" + std::to_string(limit) + " -- \"$0\""};
      break;
    }
    case Refusal::kFullDisk:
      if (!mount.SmallTmpfs(&why)) {
        GTEST_SKIP() << "a full disk needs a small tmpfs of our own: " << why;
      }
      SeedEarlierRun();
      break;
  }

  StartHost(launcher);
  std::unique_ptr<StubProcess> a = StartStub("sa", "a");
  std::unique_ptr<StubProcess> b = StartStub("sb", "b");
  std::optional<Push> push = b->NextPush();
  ASSERT_TRUE(push.has_value());
  EXPECT_EQ(push->data, kOldB);
  // The download and the slow answer reach their client from memory, though neither could be
  // stored.
  const std::string bigA = kBigA.substr(1, kBigA.size() - 2);
  EXPECT_TRUE(WaitForPush(*a, 4, bigA)) << "the download did not reach sa";
  EXPECT_TRUE(WaitForLog("Cache all config to file, 0"));
  EXPECT_EQ(CountInLog("Cache ver config to file"), 0) << "ver.json was written without cfg.json";
  EXPECT_TRUE(WaitForPush(*a, 5, kBigSlowA.substr(1, kBigSlowA.size() - 2)))
      << "the slow answer did not reach sa";
  EXPECT_TRUE(WaitForLog("Cache slow config to file, 0"));

  EXPECT_EQ(ReadCache(), EarlierRun());
  EXPECT_EQ(FilesStartingWith(Folder(), "cfg.json.tmp"), std::vector<std::string>{});
  EXPECT_EQ(FilesStartingWith(Folder(), "slowcfg.json.tmp"), std::vector<std::string>{});
  EXPECT_EQ(PhpRequest(), "0") << "the answer was taken, if not stored";
  EXPECT_TRUE(HostRunning());
  StopHost();

  // The folder writable again: the next run finds the list newer than its cache, as it is.
  if (refusal == Refusal::kReadOnlyFolder && !RunningAsRoot()) {
    fs::permissions(Folder(), fs::perms::owner_all);
  } else if (refusal != Refusal::kFileSizeLimit) {
    ASSERT_TRUE(mount.Release(refusal, &why)) << why;
  }
  StartHost();
  EXPECT_TRUE(WaitForPush(*a, 4, bigA)) << "the next run did not download again";
  EXPECT_TRUE(WaitForLog("Cache all config to file, 1"));
  EXPECT_EQ(ServiceFile("ver.json"), kRaisedList);
  EXPECT_NE(ServiceFile("cfg.json").find(kBigA), std::string::npos);
  StopHost();
}

INSTANTIATE_TEST_SUITE_P(Faults, DiskFaultTest,
                         ::testing::Values(DiskFault{"ReadOnlyFolder", Refusal::kReadOnlyFolder},
                                           DiskFault{"FileSizeLimit", Refusal::kFileSizeLimit},
                                           DiskFault{"FullDisk", Refusal::kFullDisk}),
                         [](const ::testing::TestParamInfo<DiskFault>& row) {
                           return std::string(row.param.name);
                         });

}  // namespace
}  // namespace vvr::testing
