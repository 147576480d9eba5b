#include "platform/paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "tests/support/sandbox.h"

namespace vvr::platform {
namespace {

using vvr::testing::SandboxTest;
using vvr::testing::Wide;

TEST_F(SandboxTest, FoldersFollowTheEnvironment) {
  EXPECT_EQ(RoamingAppDataDir(), Wide(sandbox_.config()));
  EXPECT_EQ(LocalAppDataDir(), Wide(sandbox_.data()));
  EXPECT_EQ(MachineDir(), Wide(sandbox_.machine()));

  unsetenv("XDG_CONFIG_HOME");
  // XDG_CONFIG_HOME is now missing and XDG_DATA_HOME is relative; both fall back to the folders
  // below the home.
  setenv("XDG_DATA_HOME", "relative/is/ignored", 1);
  EXPECT_EQ(RoamingAppDataDir(), Wide(sandbox_.home() / ".config"));
  EXPECT_EQ(LocalAppDataDir(), Wide(sandbox_.home() / ".local/share"));
}

TEST_F(SandboxTest, RuntimeDirIsCreatedPrivate) {
  std::wstring dir;
  ASSERT_TRUE(RuntimeDir(&dir).ok());
  EXPECT_EQ(dir, Wide(sandbox_.runtime() / "vevovurerera"));
  struct stat info;
  ASSERT_EQ(stat((sandbox_.runtime() / "vevovurerera").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  std::wstring again;
  // An existing folder with the right owner and mode is accepted, so repeated calls work.
  EXPECT_TRUE(RuntimeDir(&again).ok());
  EXPECT_EQ(again, dir);
}

TEST_F(SandboxTest, RuntimeDirOpenToOthersIsRefused) {
  std::filesystem::create_directories(sandbox_.runtime() / "vevovurerera");
  chmod((sandbox_.runtime() / "vevovurerera").c_str(), 0777);
  std::wstring dir;
  Status status = RuntimeDir(&dir);
  EXPECT_TRUE(status.Is(ErrorKind::kAccessDenied)) << status.message();
  EXPECT_TRUE(dir.empty());
}

TEST_F(SandboxTest, RuntimeDirOwnedByAnotherUserIsRefused) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root to give the folder away";
  }
  std::filesystem::path dir = sandbox_.runtime() / "vevovurerera";
  std::filesystem::create_directories(dir);
  // With mode 0700 the owner is the only thing wrong, so the refusal cannot come from the
  // permission check.
  chmod(dir.c_str(), 0700);
  ASSERT_EQ(chown(dir.c_str(), 65534, 65534), 0);
  std::wstring out;
  EXPECT_TRUE(RuntimeDir(&out).Is(ErrorKind::kAccessDenied));
}

TEST_F(SandboxTest, RuntimeDirThatIsALinkIsRefused) {
  std::filesystem::create_directories(sandbox_.Path("elsewhere"));
  std::filesystem::create_directory_symlink(sandbox_.Path("elsewhere"),
                                            sandbox_.runtime() / "vevovurerera");
  std::wstring out;
  EXPECT_TRUE(RuntimeDir(&out).Is(ErrorKind::kAccessDenied));
}

// The host's name as the fallback runtime folder spells it (the tests' hosts have plain names).
std::string ShortHostName() {
  char name[256] = {};
  gethostname(name, sizeof(name) - 1);
  std::string host(name);
  return host.substr(0, host.find('.'));
}

// Without XDG_RUNTIME_DIR the folder lies in the user's own cache folder, where no other user
// can make it first: each level from the home folder down is the user's, and what the fallback
// makes is closed to others whatever the umask.
TEST_F(SandboxTest, WithoutASessionFolderTheRuntimeDirIsInTheUsersCacheFolder) {
  unsetenv("XDG_RUNTIME_DIR");
  struct Case {
    const char* label;
    const char* cacheHome;  // XDG_CACHE_HOME, relative to the sandbox; null: unset
    std::filesystem::path expectedCache;
  } cases[] = {
      {"default", nullptr, sandbox_.home() / ".cache"},
      {"relative XDG_CACHE_HOME is ignored", "", sandbox_.home() / ".cache"},
      {"XDG_CACHE_HOME", "home/elsewhere/cache", sandbox_.home() / "elsewhere/cache"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    if (c.cacheHome == nullptr) {
      unsetenv("XDG_CACHE_HOME");
    } else if (*c.cacheHome == '\0') {
      setenv("XDG_CACHE_HOME", "relative/cache", 1);
    } else {
      setenv("XDG_CACHE_HOME", sandbox_.Path(c.cacheHome).c_str(), 1);
    }
    mode_t saved = umask(0);
    std::wstring dir;
    Status status = RuntimeDir(&dir);
    umask(saved);
    ASSERT_TRUE(status.ok()) << status.message();
    const std::filesystem::path expected =
        c.expectedCache / "vevovurerera" / ("run-" + ShortHostName());
    EXPECT_EQ(dir, Wide(expected));
    for (std::filesystem::path level = expected; level != sandbox_.root();
         level = level.parent_path()) {
      struct stat info;
      ASSERT_EQ(lstat(level.c_str(), &info), 0) << level;
      EXPECT_EQ(info.st_uid, geteuid()) << level;
      EXPECT_EQ(info.st_mode & 022, 0u) << level << " may be written by others";
    }
    std::wstring again;
    EXPECT_TRUE(RuntimeDir(&again).ok());
    EXPECT_EQ(again, dir);
  }
  unsetenv("XDG_CACHE_HOME");
}

TEST_F(SandboxTest, TheFallbackRuntimeDirHasTheChecksOfTheSessionOne) {
  unsetenv("XDG_RUNTIME_DIR");
  unsetenv("XDG_CACHE_HOME");
  const std::filesystem::path dir =
      sandbox_.home() / ".cache/vevovurerera" / ("run-" + ShortHostName());
  std::filesystem::create_directories(dir.parent_path());
  std::wstring out;

  std::filesystem::create_directories(dir);
  ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
  Status status = RuntimeDir(&out);
  EXPECT_TRUE(status.Is(ErrorKind::kAccessDenied)) << status.message();
  EXPECT_NE(status.message().find("is open to other users"), std::string::npos);

  std::filesystem::remove(dir);
  std::filesystem::create_directory_symlink(sandbox_.Path("elsewhere"), dir);
  std::filesystem::create_directories(sandbox_.Path("elsewhere"));
  EXPECT_TRUE(RuntimeDir(&out).Is(ErrorKind::kAccessDenied));
  EXPECT_TRUE(out.empty());
}

TEST(PathTextTest, JoinAndSplit) {
  struct Case {
    std::wstring dir, name, joined;
  } joins[] = {
      {L"/a/b", L"c", L"/a/b/c"}, {L"/a/b/", L"c", L"/a/b/c"}, {L"", L"c", L"c"},
      {L"/a", L"/abs", L"/abs"},  {L"/", L"x", L"/x"},
  };
  for (const Case& c : joins) {
    EXPECT_EQ(JoinPath(c.dir, c.name), c.joined);
  }

  struct Strip {
    std::wstring before;
    bool removed;
    std::wstring after;
  } strips[] = {
      {L"/a/b/c.so", true, L"/a/b"}, {L"/a", true, L"/"}, {L"/", false, L"/"},
      {L"name", true, L""},          {L"", false, L""},
  };
  // "/a" strips to "/" and counts as removed, while "/" and "" have nothing to give up and stay as
  // they are.
  for (const Strip& c : strips) {
    std::wstring path = c.before;
    // The length is enough to tell the cases apart in a failure message: 9, 2, 1, 4 and 0.
    EXPECT_EQ(RemoveLastComponent(&path), c.removed) << c.before.size();
    EXPECT_EQ(path, c.after);
  }

  EXPECT_EQ(FileNameOf(L"/x/y/host"), L"host");
  EXPECT_EQ(ReplaceExtension(L"setup.exe", L"_cfgcenter.log"), L"setup_cfgcenter.log");
  EXPECT_EQ(ReplaceExtension(L"host", L"_cfgcenter.log"), L"host_cfgcenter.log");
  // This dot belongs to a folder, so the suffix is simply appended. In "setup.exe" the dot and
  // what follows it are replaced.
  EXPECT_EQ(ReplaceExtension(L"dir.d/host", L".x"), L"dir.d/host.x");
}

TEST_F(SandboxTest, CreateDirectoriesMakesParents) {
  std::wstring deep = Wide(sandbox_.Path("a/b/c"));
  EXPECT_FALSE(PathExists(deep));
  ASSERT_TRUE(CreateDirectories(deep).ok());
  EXPECT_TRUE(IsDirectory(deep));
  EXPECT_TRUE(CreateDirectories(deep).ok());

  std::wstring file = Wide(sandbox_.WriteFile("plain", "x"));
  EXPECT_TRUE(PathExists(file));
  EXPECT_FALSE(IsDirectory(file));
  EXPECT_FALSE(CreateDirectories(file + L"/below").ok());
}

}  // namespace
}  // namespace vvr::platform
