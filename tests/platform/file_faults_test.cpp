// Whole-file replacements, profile edits and reads on a disk that fails: each system call of a
// replacement made to fail in turn, as a full disk (ENOSPC), a broken one (EIO), a signal
// (EINTR) or writes taken piecemeal would. A file is either the old text or the new one, never
// a part, no temporary file is left beside it, and a failure names the file and its reason.

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "platform/file.h"
#include "platform/profile.h"
#include "tests/support/failing_system_calls.h"
#include "tests/support/sandbox.h"

namespace vvr::platform {
namespace {

namespace fs = std::filesystem;
using vvr::testing::FailingSystemCalls;
using vvr::testing::Sandbox;
using vvr::testing::SandboxTest;
using vvr::testing::Wide;
using Call = FailingSystemCalls::Call;

struct FaultCase {
  Call call;
  int error;      // 0 with kWrite: every write takes half of what it is given
  int times;      // -1: every matching call
  bool replaced;  // whether the new text is in place afterwards
};

std::string Label(const FaultCase& c) {
  return std::string(FailingSystemCalls::Name(c.call)) + " " +
         (c.error == 0 ? "short" : strerrorname_np(c.error)) +
         (c.times < 0 ? "" : " x" + std::to_string(c.times));
}

// Every step of a replacement, failing for good, interrupted or taken piecemeal.
const FaultCase kReplaceCases[] = {
    {Call::kOpen, ENOSPC, -1, false},  {Call::kOpen, EIO, -1, false},
    {Call::kFchmod, EIO, -1, false},   {Call::kWrite, ENOSPC, -1, false},
    {Call::kWrite, EIO, -1, false},    {Call::kWrite, 0, -1, true},
    {Call::kWrite, EINTR, 3, true},    {Call::kFsync, EIO, -1, false},
    {Call::kFsync, ENOSPC, -1, false}, {Call::kFsync, EINTR, 2, true},
    {Call::kClose, EIO, -1, false},    {Call::kClose, ENOSPC, -1, false},
    {Call::kRename, EIO, -1, false},   {Call::kRename, ENOSPC, -1, false},
};

// Names in `folder` other than `keep`: what a failed replacement must not leave behind.
std::string Leftovers(const fs::path& folder, const std::string& keep) {
  std::string names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().filename() != keep) {
      names += entry.path().filename().string() + " ";
    }
  }
  return names;
}

class FileFaultsTest : public SandboxTest {};

TEST_F(FileFaultsTest, AReplacementIsWholeOrNotAtAll) {
  const std::string oldText = "old text\n";
  const std::string newText(100000, 'n');  // many writes when they are taken piecemeal
  for (const FaultCase& c : kReplaceCases) {
    SCOPED_TRACE(Label(c));
    const fs::path path = sandbox_.WriteFile("files/cfg.json", oldText);
    Status status;
    int hits;
    {
      FailingSystemCalls faults("cfg.json", {c.call, c.error, c.times});
      status = ReplaceFile(Wide(path), newText);
      hits = faults.hits();
    }
    EXPECT_GT(hits, 0) << "the fault was never met";
    EXPECT_EQ(status.ok(), c.replaced) << status.message();
    const std::string text = Sandbox::ReadFile(path);
    EXPECT_TRUE(text == (c.replaced ? newText : oldText))
        << text.size() << " bytes, starting " << text.substr(0, 20);
    EXPECT_EQ(Leftovers(path.parent_path(), "cfg.json"), "");
    if (!c.replaced) {
      EXPECT_NE(status.message().find(path.string()), std::string::npos) << status.message();
      EXPECT_NE(status.message().find(strerror(c.error)), std::string::npos) << status.message();
      EXPECT_EQ(status.system_code(), c.error);
    }
  }
}

// A profile edit (the registration file's) is a read followed by a replacement: a fault in
// either keeps the file as it was, and an interrupted read is read again.
TEST_F(FileFaultsTest, AProfileEditKeepsTheFileWhole) {
  const std::string oldText = "[S]\r\nold=1\r\n";
  FaultCase cases[std::size(kReplaceCases) + 2];
  std::copy(std::begin(kReplaceCases), std::end(kReplaceCases), cases);
  cases[std::size(kReplaceCases)] = {Call::kRead, EIO, -1, false};
  cases[std::size(kReplaceCases) + 1] = {Call::kRead, EINTR, 2, true};
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(Label(c));
    const fs::path path = sandbox_.WriteFile("files/regclient.dat", oldText);
    Status status;
    {
      // Opens of the profile's lock file stay whole: only the file itself and its temporary.
      FailingSystemCalls faults("regclient.dat", {c.call, c.error, c.times});
      status = ProfileWriteString(Wide(path), L"S", L"new", L"1");
    }
    EXPECT_EQ(status.ok(), c.replaced) << status.message();
    const std::string text = Sandbox::ReadFile(path);
    EXPECT_EQ(text, c.replaced ? "[S]\r\nold=1\r\nnew=1\r\n" : oldText);
    if (!c.replaced) {
      EXPECT_NE(status.message().find(strerror(c.error)), std::string::npos) << status.message();
    }
  }
}

}  // namespace
}  // namespace vvr::platform
