// Whole-file reads, replacements and appends against real files in the test's sandbox: the
// modes the files are left with, whatever the umask of the process.

#include "platform/file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "platform/paths.h"
#include "tests/support/sandbox.h"

namespace vvr::platform {
namespace {

namespace fs = std::filesystem;
using vvr::testing::Sandbox;
using vvr::testing::SandboxTest;
using vvr::testing::Wide;

// The umask of the process for the life of the object.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : saved_(umask(mask)) {}
  ~ScopedUmask() { umask(saved_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t saved_;
};

struct Owner {
  mode_t mode = 0;
  uid_t uid = 0;
};

Owner OwnerOf(const fs::path& path) {
  struct stat info;
  if (lstat(path.c_str(), &info) != 0) {
    ADD_FAILURE() << "cannot inspect " << path;
    return {};
  }
  return {info.st_mode & 07777, info.st_uid};
}

// The umasks a user may run the host with: none at all, the usual one, and one that would leave
// the owner no access to what is made.
constexpr mode_t kUmasks[] = {0, 022, 077, 0777};

TEST_F(SandboxTest, WrittenFilesAreTheUsersAloneWhateverTheUmask) {
  for (mode_t mask : kUmasks) {
    SCOPED_TRACE("umask " + std::to_string(mask));
    const fs::path folder = sandbox_.Path("umask-" + std::to_string(mask));
    fs::create_directories(folder);
    std::string read;
    {
      ScopedUmask scoped(mask);
      ASSERT_TRUE(ReplaceFile(Wide(folder / "new.json"), "new").ok());
      ASSERT_TRUE(AppendFile(Wide(folder / "new.log"), "one\n").ok());
      ASSERT_TRUE(AppendFile(Wide(folder / "new.log"), "two\n").ok())
          << "a log made under this umask refuses its next line";
    }
    for (const char* name : {"new.json", "new.log"}) {
      Owner owner = OwnerOf(folder / name);
      EXPECT_EQ(owner.mode, 0600u) << name;
      EXPECT_EQ(owner.uid, geteuid()) << name;
    }
    EXPECT_EQ(Sandbox::ReadFile(folder / "new.json"), "new");
    EXPECT_EQ(Sandbox::ReadFile(folder / "new.log"), "one\ntwo\n");
  }
}

TEST_F(SandboxTest, FilesOpenToOthersAreClosedWhenWrittenAndKeepTheirContent) {
  const fs::path replaced = sandbox_.WriteFile("cfg.json", "old");
  const fs::path appended = sandbox_.WriteFile("host_cfgcenter.log", "earlier line\n");
  for (const fs::path& file : {replaced, appended}) {
    ASSERT_EQ(chmod(file.c_str(), 0666), 0);
  }
  ASSERT_TRUE(ReplaceFile(Wide(replaced), "new").ok());
  ASSERT_TRUE(AppendFile(Wide(appended), "later line\n").ok());
  EXPECT_EQ(Sandbox::ReadFile(replaced), "new");
  EXPECT_EQ(Sandbox::ReadFile(appended), "earlier line\nlater line\n");
  EXPECT_EQ(OwnerOf(replaced).mode, 0600u);
  EXPECT_EQ(OwnerOf(appended).mode, 0600u);
}

TEST_F(SandboxTest, FoldersAreMadeWithTheirModeWhateverTheUmask) {
  struct Case {
    const char* label;
    Status (*create)(std::wstring_view);
    mode_t mode;
  } cases[] = {
      {"private", CreateDirectories, 0700},
      {"shared", CreateSharedDirectories, 0755},
  };
  for (const Case& c : cases) {
    for (mode_t mask : kUmasks) {
      SCOPED_TRACE(std::string(c.label) + ", umask " + std::to_string(mask));
      // An existing level keeps its mode: it may be the user's own, or another program's.
      const fs::path existing = sandbox_.Path(std::string(c.label) + std::to_string(mask));
      fs::create_directories(existing);
      ASSERT_EQ(chmod(existing.c_str(), 0750), 0);
      {
        ScopedUmask scoped(mask);
        ASSERT_TRUE(c.create(Wide(existing / "a/b/c")).ok());
      }
      EXPECT_EQ(OwnerOf(existing).mode, 0750u);
      for (const char* level : {"a", "a/b", "a/b/c"}) {
        Owner owner = OwnerOf(existing / level);
        EXPECT_EQ(owner.mode, c.mode) << level;
        EXPECT_EQ(owner.uid, geteuid()) << level;
      }
    }
  }
}

}  // namespace
}  // namespace vvr::platform
