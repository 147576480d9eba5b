// Whole-file reads, replacements and appends against real files in the test's sandbox: the
// modes the files are left with, whatever the umask of the process, and non-regular files in the
// place of the files read, which must be refused at once instead of holding the caller.

#include "platform/file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/notices.h"
#include "platform/paths.h"
#include "platform/posix/scoped_fd.h"
#include "platform/profile.h"
#include "platform/registry.h"
#include "tests/support/fifo_files.h"
#include "tests/support/sandbox.h"

namespace vvr::platform {
namespace {

namespace fs = std::filesystem;
using vvr::testing::MakeFifo;
using vvr::testing::ReturnsWithin;
using vvr::testing::Sandbox;
using vvr::testing::SandboxTest;
using vvr::testing::Wide;
using namespace std::chrono_literals;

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

// Collects the platform's notices for the life of the object.
class NoticeRecorder {
 public:
  NoticeRecorder() {
    SetNoticeHandler([this](const std::string& text) { notices_.push_back(text); });
  }
  ~NoticeRecorder() { SetNoticeHandler(nullptr); }
  NoticeRecorder(const NoticeRecorder&) = delete;
  NoticeRecorder& operator=(const NoticeRecorder&) = delete;

  const std::vector<std::string>& notices() const { return notices_; }

 private:
  std::vector<std::string> notices_;  // written by the calls under test, read once they ended
};

// A FIFO in the place of each kind of file the service reads or writes through these calls.
// Before, each of them waited in its open until another process opened the FIFO's other end:
// for good, on the thread that runs the service's window.
TEST_F(SandboxTest, AFifoInPlaceOfAFileIsRefusedAtOnceAndNamed) {
  const fs::path fifo = sandbox_.Path("folder/cfg.json");
  struct Case {
    const char* label;
    std::function<Status()> call;
    bool noticed;  // the refusal reaches the notice handler (the log)
  } cases[] = {
      {"ReadFile",
       [&] {
         std::string content;
         return ReadFile(Wide(fifo), 1 << 20, &content);
       },
       true},
      // A settings file or the registration file: read, and never replaced when unreadable.
      {"ProfileGetString",
       [&] {
         std::wstring value = ProfileGetString(Wide(fifo), L"VevovuRerera", L"PhpRequest", L"d");
         return value == L"d" ? Status::Error(ErrorKind::kInvalidInput, "default") : Status::Ok();
       },
       true},
      {"ProfileWriteString",
       [&] { return ProfileWriteString(Wide(fifo), L"VevovuRereraIDS", L"a", L"1"); }, true},
      // The log: a FIFO nobody reads fails its open (ENXIO), one with a reader is refused after.
      {"AppendFile", [&] { return AppendFile(Wide(fifo), "line\n"); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_TRUE(MakeFifo(fifo));
    NoticeRecorder recorder;
    Status status;
    ASSERT_TRUE(ReturnsWithin([&] { status = c.call(); }, 2s, {fifo}))
        << "the call waited for the FIFO's other end";
    EXPECT_FALSE(status.ok());
    EXPECT_TRUE(fs::is_fifo(fs::symlink_status(fifo))) << "the FIFO was replaced";
    const std::string refusal = fifo.string() + " is a FIFO, not a regular file";
    if (c.noticed) {
      ASSERT_FALSE(recorder.notices().empty());
      EXPECT_EQ(recorder.notices().front(), "not read: " + refusal);
    } else {
      EXPECT_EQ(status.message(), refusal);
    }
  }

  // A FIFO someone reads takes an append without waiting too; it is still no log file.
  ASSERT_TRUE(MakeFifo(fifo));
  ScopedFd reader(open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(reader.valid());
  Status status;
  ASSERT_TRUE(ReturnsWithin([&] { status = AppendFile(Wide(fifo), "line\n"); }, 2s, {fifo}));
  EXPECT_EQ(status.message(), fifo.string() + " is a FIFO, not a regular file");
  char byte;
  EXPECT_LE(read(reader.get(), &byte, 1), 0) << "a line reached the FIFO";
}

TEST_F(SandboxTest, OtherFilesThatAreNoRegularFilesAreRefusedByTheirKind) {
  struct Case {
    fs::path path;
    const char* kind;
  } cases[] = {
      {sandbox_.root(), "a folder"},
      {"/dev/null", "a character device"},
  };
  for (const Case& c : cases) {
    std::string content;
    Status status;
    ASSERT_TRUE(ReturnsWithin([&] { status = ReadFile(Wide(c.path), 1 << 20, &content); }, 2s, {}));
    EXPECT_TRUE(status.Is(ErrorKind::kInvalidInput)) << c.path;
    EXPECT_EQ(status.message(), c.path.string() + " is " + c.kind + ", not a regular file");
  }
}

// The registry store opens its files itself, with waiting opens: a FIFO as the store or as the
// journal a read would roll back is refused before it is opened.
TEST_F(SandboxTest, AFifoInPlaceOfTheRegistryStoreOrItsJournalIsRefusedAtOnce) {
  {
    std::unique_ptr<RegistryKey> key;
    ASSERT_TRUE(
        RegistryKey::Open(Hive::kCurrentUser, L"Software\\Kept", RegistryKey::Access::kCreate, &key)
            .ok());
    ASSERT_TRUE(key->SetValue(L"v", kRegDword, std::string(4, '\1')).ok());
  }
  const fs::path store = sandbox_.config() / "vevovurerera/registry.db";
  for (const fs::path& fifo : {fs::path(store.string() + "-journal"), store}) {
    SCOPED_TRACE(fifo.filename().string());
    ASSERT_TRUE(MakeFifo(fifo));
    NoticeRecorder recorder;
    Status status;
    std::unique_ptr<RegistryKey> key;
    ASSERT_TRUE(ReturnsWithin(
        [&] {
          status = RegistryKey::Open(Hive::kCurrentUser, L"Software\\Kept",
                                     RegistryKey::Access::kRead, &key);
          RegValue value;
          if (status.ok()) {
            status = key->QueryValue(L"v", &value);
          }
        },
        2s, {fifo}));
    EXPECT_TRUE(status.Is(ErrorKind::kInvalidInput)) << status.message();
    ASSERT_FALSE(recorder.notices().empty());
    EXPECT_EQ(recorder.notices().front(),
              "not read: " + fifo.string() + " is a FIFO, not a regular file");
  }
}

}  // namespace
}  // namespace vvr::platform
