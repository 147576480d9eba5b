#include "platform/profile.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/text.h"
#include "tests/support/sandbox.h"

namespace vvr::platform {
namespace {

using vvr::testing::Sandbox;
using vvr::testing::Wide;

class ProfileTest : public vvr::testing::SandboxTest {
 protected:
  // sandbox_ is a member of the base class and already exists here; path_ is made from file_, so
  // the two must stay in this order.
  std::filesystem::path file_ = sandbox_.Path("product/settings.ini");
  std::wstring path_ = Wide(file_);

  void SetUp() override { std::filesystem::create_directories(file_.parent_path()); }

  void Write(std::string_view content) { sandbox_.WriteFile("product/settings.ini", content); }
  std::string Content() const { return Sandbox::ReadFile(file_); }
  // A replaced file normally gets another inode, so an unchanged number means the write was
  // skipped. 0 stands for a file that cannot be examined.
  ino_t Inode() const {
    struct stat info;
    return stat(file_.c_str(), &info) == 0 ? info.st_ino : 0;
  }
};

TEST_F(ProfileTest, MissingFileSectionOrKeyGivesTheDefault) {
  EXPECT_EQ(ProfileGetString(path_, L"VevovuRerera", L"PhpRequest", L"dflt"), L"dflt");
  // Trailing blanks are cut from the default as well.
  EXPECT_EQ(ProfileGetString(path_, L"s", L"k", L"with blanks  "), L"with blanks");
  EXPECT_EQ(ProfileGetInt(path_, L"VevovuRerera", L"PhpRequest", 7), 7);
  EXPECT_TRUE(ProfileGetSection(path_, L"VevovuRereraIDS").empty());

  Write("[statistic]\nother=1\n");
  EXPECT_EQ(ProfileGetString(path_, L"statistic", L"stat_rand", L""), L"");
  EXPECT_EQ(ProfileGetInt(path_, L"statistic", L"stat_rand", 0), 0);
  EXPECT_EQ(ProfileGetInt(path_, L"elsewhere", L"other", -3), -3);
  EXPECT_TRUE(ProfileGetSection(path_, L"elsewhere").empty());

  // A folder where the file should be reads as a missing file.
  EXPECT_EQ(ProfileGetString(Wide(file_.parent_path()), L"s", L"k", L"d"), L"d");
}

TEST_F(ProfileTest, WritesCreateFileSectionAndKey) {
  ASSERT_TRUE(ProfileWriteString(path_, L"VevovuRereraIDS", L"ids_a", L"1").ok());
  EXPECT_EQ(Content(), "[VevovuRereraIDS]\nids_a=1\n");
  ASSERT_TRUE(ProfileWriteString(path_, L"VevovuRereraIDS", L"ids_b", L"1").ok());
  // Section and key match without regard to case, so this changes ids_a to 0 and keeps the
  // spelling and place of the first write.
  ASSERT_TRUE(ProfileWriteString(path_, L"vevovurereraids", L"IDS_A", L"0").ok());
  ASSERT_TRUE(ProfileWriteString(path_, L"VevovuRerera", L"PhpRequest", L"1").ok());
  EXPECT_EQ(Content(), "[VevovuRereraIDS]\nids_a=0\nids_b=1\n[VevovuRerera]\nPhpRequest=1\n");

  EXPECT_EQ(ProfileGetSection(path_, L"VEVOVURERERAIDS"),
            (std::vector<std::wstring>{L"ids_a=0", L"ids_b=1"}));
  EXPECT_EQ(ProfileGetInt(path_, L"VevovuRerera", L"PhpRequest", 0), 1);

  const std::wstring wide = L"\u4e2d\u6587 \U0001F600";
  ASSERT_TRUE(ProfileWriteString(path_, wide, wide, wide).ok());
  EXPECT_EQ(ProfileGetString(path_, wide, wide, L""), wide);
}

TEST_F(ProfileTest, AWriteKeepsEveryOtherByte) {
  const std::string before =
      "\xEF\xBB\xBF; settings\r\n[statistic]\r\n  stat_rand = 17 \r\n\r\n[other]\r\nx=1";
  Write(before);
  ASSERT_TRUE(ProfileWriteString(path_, L"statistic", L"stat_rand", L"42").ok());
  ASSERT_TRUE(ProfileWriteString(path_, L"statistic", L"new", L"v").ok());
  ASSERT_TRUE(ProfileWriteString(path_, L"other", L"y", L"2").ok());
  // The value 17 turns into 42 with the blanks around it kept. "new" goes after the last key of
  // its section, before the blank line. "x=1" had no line end, so one is added before "y=2", and
  // new lines take the file's \r\n.
  EXPECT_EQ(Content(),
            "\xEF\xBB\xBF; settings\r\n[statistic]\r\n  stat_rand = 42 \r\nnew=v\r\n\r\n"
            "[other]\r\nx=1\r\ny=2\r\n");
  EXPECT_EQ(ProfileGetInt(path_, L"statistic", L"stat_rand", 0), 42);
}

TEST_F(ProfileTest, DeletesKeysAndSections) {
  Write("[a]\nk=1\nj=2\n[b]\nk=3\n");
  ASSERT_TRUE(ProfileWriteString(path_, L"a", L"K", std::nullopt).ok());
  EXPECT_EQ(Content(), "[a]\nj=2\n[b]\nk=3\n");
  ASSERT_TRUE(ProfileDeleteSection(path_, L"A").ok());
  EXPECT_EQ(Content(), "[b]\nk=3\n");
  EXPECT_EQ(ProfileGetString(path_, L"a", L"j", L"gone"), L"gone");

  // Deleting what is not there changes nothing and writes nothing.
  ino_t inode = Inode();
  EXPECT_TRUE(ProfileDeleteSection(path_, L"a").ok());
  EXPECT_TRUE(ProfileWriteString(path_, L"b", L"missing", std::nullopt).ok());
  EXPECT_EQ(Inode(), inode);

  std::wstring missing = Wide(sandbox_.Path("product/missing.ini"));
  EXPECT_TRUE(ProfileWriteString(missing, L"a", L"k", std::nullopt).ok());
  EXPECT_TRUE(ProfileDeleteSection(missing, L"a").ok());
  EXPECT_FALSE(std::filesystem::exists(sandbox_.Path("product/missing.ini")));
}

TEST_F(ProfileTest, WritingTheStoredValueWritesNothing) {
  ASSERT_TRUE(ProfileWriteString(path_, L"s", L"k", L"v").ok());
  ino_t inode = Inode();
  // The other spelling still finds the stored entry, and as the value is equal there is nothing to
  // write.
  ASSERT_TRUE(ProfileWriteString(path_, L"S", L"K", L"v").ok());
  EXPECT_EQ(Inode(), inode);
}

TEST_F(ProfileTest, IntegersReadAsGetPrivateProfileIntReadsThem) {
  // Digits are read up to the first other character and the result wraps at 32 bits: 4294967297 is
  // 2^32 + 1 and gives 1, and 2147483648 gives INT_MIN. Text without leading digits is 0, while an
  // empty value gives the default, here -1, so the two can be told apart. "0x10" stops at the x.
  struct Case {
    const char* value;
    int expected;
  } cases[] = {
      {"42", 42},
      {"-7", -7},
      {"+8", 8},
      {"  9  ", 9},
      {"12abc", 12},
      {"\"15\"", 15},
      {"abc", 0},
      {"-", 0},
      {"0x10", 0},
      {"- 5", 0},
      {"-0", 0},
      {"", -1},  // an empty value reads as a missing one
      {"2147483647", INT_MAX},
      {"2147483648", INT_MIN},
      {"4294967297", 1},
      {"-2147483648", INT_MIN},
  };
  for (const Case& c : cases) {
    Write(std::string("[statistic]\nstat_rand=") + c.value + "\n");
    EXPECT_EQ(ProfileGetInt(path_, L"statistic", L"stat_rand", -1), c.expected) << c.value;
  }
}

TEST_F(ProfileTest, AWriteIntoAMissingFolderFails) {
  std::filesystem::path file = sandbox_.Path("nowhere/settings.ini");
  Status status = ProfileWriteString(Wide(file), L"s", L"k", L"v");
  EXPECT_TRUE(status.Is(ErrorKind::kNotFound)) << status.message();
  EXPECT_FALSE(std::filesystem::exists(file.parent_path()));
}

TEST_F(ProfileTest, WhatCannotBeStoredIsRefusedAndTheFileKept) {
  Write("[VevovuRereraIDS]\na=1\n");
  // Written as they are, these would break the file's structure: a line break starts a new line,
  // '=' would end the key early and a leading ';' would make a comment.
  const wchar_t* keys[] = {L"x\n[Injected]\ny", L"x=y", L";x", L"x\r"};
  for (const wchar_t* key : keys) {
    Status status = ProfileWriteString(path_, L"VevovuRereraIDS", key, L"1");
    EXPECT_TRUE(status.Is(ErrorKind::kInvalidInput)) << WideToUtf8(key);
  }
  EXPECT_TRUE(ProfileWriteString(path_, L"s", L"k", L"1\n[x]").Is(ErrorKind::kInvalidInput));
  EXPECT_EQ(Content(), "[VevovuRereraIDS]\na=1\n");
}

TEST_F(ProfileTest, AFileThatCannotBeReadIsNotRewritten) {
  Write("[s]\nk=1\n");
  // 16 MiB is 16777216 bytes, and one more is past the limit. The old text still stands at the
  // front, so a value of "1" below would mean that the file had been read after all.
  std::filesystem::resize_file(file_, (16u << 20) + 1);  // past the read limit, sparse
  Status status = ProfileWriteString(path_, L"s", L"j", L"2");
  EXPECT_TRUE(status.Is(ErrorKind::kTooLarge)) << status.message();
  EXPECT_EQ(std::filesystem::file_size(file_), (16u << 20) + 1);
  EXPECT_EQ(ProfileGetString(path_, L"s", L"k", L"unread"), L"unread");
}

// A registration file in the Unicode form of the profile functions: read as it is, and every
// write keeps it UTF-16LE with its mark, changing only the entry written.
TEST_F(ProfileTest, AUtf16FileIsReadAndWrittenInItsOwnEncoding) {
  auto utf16 = [](const std::wstring& text) {
    return std::string("\xFF\xFE", 2) + WideToUtf16Le(text);
  };
  Write(utf16(L"[VevovuRereraIDS]\r\na=1\r\n\u4e2d=0\r\n"));
  EXPECT_EQ(ProfileGetString(path_, L"VevovuRereraIDS", L"a", L""), L"1");
  EXPECT_EQ(ProfileGetSection(path_, L"VevovuRereraIDS"),
            (std::vector<std::wstring>{L"a=1", L"\u4e2d=0"}));
  EXPECT_EQ(ProfileReadText(path_), "[VevovuRereraIDS]\r\na=1\r\n\xE4\xB8\xAD=0\r\n");

  ASSERT_TRUE(ProfileWriteString(path_, L"VevovuRereraIDS", L"b", L"1").ok());
  ASSERT_TRUE(ProfileWriteString(path_, L"VevovuRereraIDS", L"\u4e2d", L"1").ok());
  ASSERT_TRUE(ProfileWriteString(path_, L"VevovuRereraIDS", L"a", std::nullopt).ok());
  EXPECT_EQ(Content(), utf16(L"[VevovuRereraIDS]\r\n\u4e2d=1\r\nb=1\r\n"));
  ASSERT_TRUE(
      ProfileEdit(path_, [](std::string_view text) { return std::string(text) + "[x]\r\n"; }).ok());
  EXPECT_EQ(Content(), utf16(L"[VevovuRereraIDS]\r\n\u4e2d=1\r\nb=1\r\n[x]\r\n"));
}

// A file whose text the profile functions cannot read is never written to: a write would
// append lines in another encoding after what it could not read.
TEST_F(ProfileTest, AFileOfAnUnreadableEncodingIsNeverAppendedTo) {
  const std::string files[] = {
      WideToUtf16Le(L"[VevovuRereraIDS]\r\na=1\r\n"),  // no mark
      std::string("\xFE\xFF\0[\0s\0]", 8),             // big-endian
      std::string("\xFF\xFE", 2) + WideToUtf16Le(L"[s]") +
          std::string("\x00\xD8", 2),  // a lone surrogate
      std::string("[s]\nk=1\n\0", 9),  // a NUL byte
  };
  for (const std::string& bytes : files) {
    Write(bytes);
    EXPECT_EQ(ProfileReadText(path_), "");
    Status status = ProfileWriteString(path_, L"VevovuRereraIDS", L"b", L"1");
    EXPECT_TRUE(status.Is(ErrorKind::kInvalidInput)) << status.message();
    EXPECT_FALSE(ProfileDeleteSection(path_, L"s").ok());
    EXPECT_EQ(Content(), bytes);
  }
}

TEST_F(ProfileTest, AWriteThroughALinkKeepsTheLink) {
  Write("[s]\nk=1\n");
  std::filesystem::path link = sandbox_.Path("link.ini");
  std::filesystem::create_symlink(file_, link);
  // Replacing the given path itself would put a plain file where the link was; the target has to
  // be replaced.
  ASSERT_TRUE(ProfileWriteString(Wide(link), L"s", L"k", L"2").ok());
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(Content(), "[s]\nk=2\n");
}

// Each write reads, edits and replaces the whole file; without the lock, two writers would
// each replace the file with their own edit of the same old text and one change would be lost.
TEST_F(ProfileTest, ConcurrentWritersLoseNoKey) {
  constexpr int kWriters = 2;
  constexpr int kWrites = 150;
  std::vector<pid_t> children;
  for (int writer = 0; writer < kWriters; ++writer) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // A check that failed in the child would not reach the parent's results, so failures are
      // counted and reported through the exit code.
      int failures = 0;
      for (int i = 0; i < kWrites; ++i) {
        std::wstring key = L"w" + std::to_wstring(writer) + L"_" + std::to_wstring(i);
        failures += ProfileWriteString(path_, L"VevovuRereraIDS", key, L"1").ok() ? 0 : 1;
      }
      _exit(failures == 0 ? 0 : 1);
    }
    children.push_back(child);
  }
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }

  std::vector<std::wstring> entries = ProfileGetSection(path_, L"VevovuRereraIDS");
  std::set<std::wstring> unique(entries.begin(), entries.end());
  // 2 * 150 = 300 entries; with each expected entry found below, this count also rules out
  // duplicates.
  EXPECT_EQ(entries.size(), static_cast<size_t>(kWriters * kWrites));
  for (int writer = 0; writer < kWriters; ++writer) {
    for (int i = 0; i < kWrites; ++i) {
      std::wstring entry = L"w" + std::to_wstring(writer) + L"_" + std::to_wstring(i) + L"=1";
      EXPECT_EQ(unique.count(entry), 1u) << WideToUtf8(entry);
    }
  }
}

}  // namespace
}  // namespace vvr::platform
