#include "platform/named_mutex.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/sandbox.h"

namespace vvr::platform {
namespace {

using vvr::testing::SandboxTest;

constexpr wchar_t kName[] = L"VevovuRereraSinlgeInstance_0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0";

// Hands back null on failure; the reason reaches the caller through `status`, which may be left
// null when the test does not need it.
std::unique_ptr<NamedMutex> Take(std::wstring_view name, Status* status = nullptr) {
  std::unique_ptr<NamedMutex> mutex;
  Status result = NamedMutex::Create(name, &mutex);
  if (status != nullptr) {
    *status = result;
  }
  // Success and a non-null pointer have to go together, so a failure that still hands out a mutex
  // is caught in whichever test calls this.
  EXPECT_EQ(result.ok(), mutex != nullptr) << result.message();
  return mutex;
}

// Runs `Create(name)` in a child process and returns what the child saw: 0 when it got the
// mutex, 1 when it was already held, 2 on any other failure.
int CreateInChild(std::wstring_view name) {
  pid_t child = fork();
  if (child == 0) {
    std::unique_ptr<NamedMutex> mutex;
    Status status = NamedMutex::Create(name, &mutex);
    // _exit() skips destructors and the test framework's own exit work in the child, so a mutex it
    // got goes away with the process and not through ~NamedMutex.
    _exit(status.ok() ? 0 : status.Is(ErrorKind::kAlreadyExists) ? 1 : 2);
  }
  int wstatus = 0;
  // The order matters: after a failed fork, waitpid(-1) would wait for any child, so that test
  // comes first. A child killed by a signal also ends as -1, which none of the tests expects.
  if (child < 0 || waitpid(child, &wstatus, 0) != child || !WIFEXITED(wstatus)) {
    return -1;
  }
  return WEXITSTATUS(wstatus);
}

TEST_F(SandboxTest, SecondCreateInTheSameProcessIsRefused) {
  std::unique_ptr<NamedMutex> first = Take(kName);
  ASSERT_NE(first, nullptr);
  Status status;
  std::unique_ptr<NamedMutex> second = Take(kName, &status);
  EXPECT_EQ(second, nullptr);
  EXPECT_TRUE(status.Is(ErrorKind::kAlreadyExists)) << status.message();
  EXPECT_EQ(NamedMutexError(status), kErrorAlreadyExists);
}

TEST_F(SandboxTest, DestroyingTheHolderReleasesTheMutex) {
  std::unique_ptr<NamedMutex> first = Take(kName);
  ASSERT_NE(first, nullptr);
  first.reset();
  std::unique_ptr<NamedMutex> again = Take(kName);
  EXPECT_NE(again, nullptr);
}

TEST_F(SandboxTest, AnotherProcessIsRefusedWhileHeld) {
  std::unique_ptr<NamedMutex> held = Take(kName);
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(CreateInChild(kName), 1);
  EXPECT_EQ(CreateInChild(L"SomeOtherName"), 0);
  held.reset();
  EXPECT_EQ(CreateInChild(kName), 0);
}

// Whatever the umask: one that takes even the owner's bits must not leave folders the owner
// cannot use.
TEST_F(SandboxTest, MutexFolderIsPrivate) {
  for (mode_t mask : {mode_t{022}, mode_t{0777}}) {
    SCOPED_TRACE("umask " + std::to_string(mask));
    std::filesystem::remove_all(sandbox_.runtime() / "vevovurerera");
    mode_t saved = umask(mask);
    std::unique_ptr<NamedMutex> held = Take(kName);
    umask(saved);
    ASSERT_NE(held, nullptr);
    for (const char* folder : {"vevovurerera", "vevovurerera/mutex"}) {
      struct stat info;
      ASSERT_EQ(stat((sandbox_.runtime() / folder).c_str(), &info), 0) << folder;
      EXPECT_TRUE(S_ISDIR(info.st_mode)) << folder;
      EXPECT_EQ(info.st_mode & 0777, 0700u) << folder;
    }
  }
}

// Names that look like paths, and names that differ only in what escaping has to tell
// apart. Each must get a lock file of its own, directly inside the mutex folder.
TEST_F(SandboxTest, EveryNameStaysInsideTheMutexFolderAndKeepsItsOwnLock) {
  // Suppose '/' became "%2F" and '%' stayed as it is: "a/b" and "a%2Fb" would then share a file.
  // "Foo" and "foo" must differ too, as must the two lone surrogates.
  const std::vector<std::wstring> names = {
      L"../escape",     L"..",          L".",           L"a/b",         L"a%2Fb", L"a\\b",
      L"a%5Cb",         L"/etc/passwd", L"Global\\Foo", L"Local\\Foo",  L"Foo",   L"foo",
      L"x\x4e2d\x6587", L"x\xd800",     L"x\xdc00",     L"line\nbreak", L"%",     L"%25",
  };
  // Keeping the earlier mutexes alive makes a clash visible: if two names shared a lock, the
  // second would be refused.
  std::vector<std::unique_ptr<NamedMutex>> held;
  for (const std::wstring& name : names) {
    Status status;
    held.push_back(Take(name, &status));
    EXPECT_NE(held.back(), nullptr) << "name #" << held.size() - 1 << ": " << status.message();
  }

  std::filesystem::path folder = sandbox_.runtime() / "vevovurerera/mutex";
  std::set<std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    EXPECT_TRUE(entry.is_regular_file()) << entry.path();
    EXPECT_EQ(entry.path().parent_path(), folder) << entry.path();
    files.insert(entry.path().filename().string());
  }
  EXPECT_EQ(files.size(), names.size());
  // Nothing was created beside the mutex folder.
  std::vector<std::string> runtimeEntries;
  for (const auto& entry : std::filesystem::directory_iterator(sandbox_.runtime())) {
    runtimeEntries.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(runtimeEntries, std::vector<std::string>{"vevovurerera"});
  for (const auto& entry :
       std::filesystem::directory_iterator(sandbox_.runtime() / "vevovurerera")) {
    EXPECT_EQ(entry.path().filename(), "mutex");
  }
}

TEST_F(SandboxTest, UnusableNamesAndFoldersFailWithAReason) {
  Status empty;
  EXPECT_EQ(Take(L"", &empty), nullptr);
  EXPECT_TRUE(empty.Is(ErrorKind::kInvalidInput));
  EXPECT_NE(NamedMutexError(empty), 0u);

  Status tooLong;
  EXPECT_EQ(Take(std::wstring(300, L'n'), &tooLong), nullptr);
  EXPECT_TRUE(tooLong.Is(ErrorKind::kTooLarge));
  EXPECT_NE(NamedMutexError(tooLong), 0u);
  // 250 characters plus the 5 of the suffix make 255, the usual limit for one file name.
  EXPECT_NE(Take(std::wstring(250, L'n')), nullptr);  // the longest that fits, with ".lock"

  std::filesystem::create_directories(sandbox_.runtime() / "vevovurerera");
  // Mode 0755 lets other users read the folder, which is enough for a refusal although none of
  // them could write there.
  chmod((sandbox_.runtime() / "vevovurerera").c_str(), 0755);
  Status denied;
  EXPECT_EQ(Take(kName, &denied), nullptr);
  EXPECT_TRUE(denied.Is(ErrorKind::kAccessDenied)) << denied.message();
  EXPECT_NE(NamedMutexError(denied), 0u);
  EXPECT_NE(NamedMutexError(denied), kErrorAlreadyExists);
}

}  // namespace
}  // namespace vvr::platform
