#include "base/file_util.h"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "tests/support/sandbox.h"

namespace {

using vvr::testing::Sandbox;
using vvr::testing::SandboxTest;
using vvr::testing::Wide;

// Accepted sizes run from 1 to kMaxWholeFileSize - 1; an empty file is refused just like one of
// exactly the limit.
TEST_F(SandboxTest, ReadWholeFileSizeLimits) {
  struct Case {
    const char* name;
    size_t size;
    bool readable;
  } cases[] = {
      {"empty", 0, false},
      {"one byte", 1, true},
      {"just under the limit", kMaxWholeFileSize - 1, true},
      {"at the limit", kMaxWholeFileSize, false},
      {"over the limit", kMaxWholeFileSize + 1, false},
  };
  for (const Case& c : cases) {
    std::string content(c.size, 'x');
    std::wstring path = Wide(sandbox_.WriteFile(c.name, content));
    std::string read;
    EXPECT_EQ(ReadWholeFile(path, &read), c.readable) << c.name;
    if (c.readable) {
      EXPECT_EQ(read, content) << c.name;
    }
  }
  std::string read;
  EXPECT_FALSE(ReadWholeFile(Wide(sandbox_.Path("missing")), &read));
  EXPECT_FALSE(ReadWholeFile(Wide(sandbox_.root()), &read)) << "a folder is not a file";
}

TEST_F(SandboxTest, WriteWholeFileReplacesAndKeepsNoTemporaries) {
  std::wstring path = Wide(sandbox_.Path("cache.json"));
  ASSERT_TRUE(WriteWholeFile(path, "first, and longer"));
  // 6 bytes over 17: any tail of the first text that survived would show in the comparison.
  ASSERT_TRUE(WriteWholeFile(path, "second"));
  EXPECT_EQ(Sandbox::ReadFile(sandbox_.Path("cache.json")), "second");

  ASSERT_TRUE(WriteWholeFile(path, ""));
  EXPECT_TRUE(std::filesystem::exists(sandbox_.Path("cache.json")));
  EXPECT_EQ(std::filesystem::file_size(sandbox_.Path("cache.json")), 0u);

  size_t entries = 0;
  for (const auto& entry : std::filesystem::directory_iterator(sandbox_.root())) {
    // Matches the target and any sibling whose name merely extends it, so a count of 1 means the
    // target alone.
    entries += entry.path().filename().string().starts_with("cache.json") ? 1 : 0;
  }
  EXPECT_EQ(entries, 1u) << "a temporary file was left behind";
}

TEST_F(SandboxTest, WriteWholeFileLeavesTheFileItReplacesTheUsersAlone) {
  std::filesystem::path file = sandbox_.WriteFile("private", "old");
  chmod(file.c_str(), 0644);
  ASSERT_TRUE(WriteWholeFile(Wide(file), "new"));
  struct stat info;
  ASSERT_EQ(stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(SandboxTest, WriteWholeFileFailureLeavesTheOldContent) {
  std::wstring missingFolder = Wide(sandbox_.Path("no/such/folder/file"));
  EXPECT_FALSE(WriteWholeFile(missingFolder, "data"));

  // A writer that cannot finish (here: the target is a folder, so the rename fails) must not
  // leave its temporary file or touch what is there.
  std::filesystem::create_directories(sandbox_.Path("target"));
  sandbox_.WriteFile("target/keep", "kept");
  EXPECT_FALSE(WriteWholeFile(Wide(sandbox_.Path("target")), "data"));
  EXPECT_EQ(Sandbox::ReadFile(sandbox_.Path("target/keep")), "kept");
  for (const auto& entry : std::filesystem::directory_iterator(sandbox_.root())) {
    EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos);
  }
}

}  // namespace
