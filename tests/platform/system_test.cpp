// The system's own clock, randomness, module paths and file locks.

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "platform/clock.h"
#include "platform/file.h"
#include "platform/module.h"
#include "platform/random.h"
#include "platform/system_info.h"
#include "platform/text.h"
#include "tests/support/fake_platform.h"
#include "tests/support/fifo_files.h"
#include "tests/support/sandbox.h"

namespace vvr::platform {
namespace {

using vvr::testing::SandboxTest;
using vvr::testing::Wide;

TEST(CrtRandTest, FollowsTheRuntimeSequencePerThread) {
  // The runtime's well-known first values for the default seed 1 and for seed 0.
  const int seedOne[] = {41, 18467, 6334, 26500, 19169};
  // These values hold only if nothing has called CrtRand or CrtSeed on this thread before the
  // test, because the loop expects the untouched default state.
  for (int expected : seedOne) {
    EXPECT_EQ(CrtRand(), expected);
  }
  CrtSeed(0);
  EXPECT_EQ(CrtRand(), 38);
  EXPECT_EQ(CrtRand(), 7719);

  // Another thread starts from its own state, untouched by this one's.
  int other = -1;
  // By now this thread has been reseeded and advanced, so a state shared between threads would not
  // give 41. The join comes before the read, which is why a plain int is enough.
  std::thread([&] { other = CrtRand(); }).join();
  EXPECT_EQ(other, 41);
}

TEST(RandomSourceTest, GuidsAreVersionFourAndDistinct) {
  std::set<Guid> seen;
  for (int i = 0; i < 64; ++i) {
    Guid guid;
    ASSERT_TRUE(RandomSource().NewGuid(&guid));
    // Version 4 sits in the high half of byte 7, not byte 6, because the third GUID field is
    // stored low byte first. For example, 0x4B passes since 0x4B & 0xF0 is 0x40. Byte 8 must begin
    // with the bits 10, so 0x80 to 0xBF pass.
    EXPECT_EQ(guid[7] & 0xF0, 0x40);
    EXPECT_EQ(guid[8] & 0xC0, 0x80);
    seen.insert(guid);
  }
  // The set drops duplicates, so one repeated GUID would leave fewer than 64 entries.
  EXPECT_EQ(seen.size(), 64u);
}

TEST(ClockTest, TickIsMonotonicAndLocalTimeIsPlausible) {
  uint32_t before = Clock().TickCount();
  Clock().Sleep(20);
  // Unsigned subtraction stays right when the counter wraps: from 0xFFFFFFF6 to 10 gives 20.
  uint32_t elapsed = Clock().TickCount() - before;
  EXPECT_GE(elapsed, 20u);
  EXPECT_LT(elapsed, 2000u);
  LocalTime now = Clock().Now();
  EXPECT_GE(now.year, 2024);
  EXPECT_TRUE(now.month >= 1 && now.month <= 12);
}

TEST(SeamTest, DoublesReplaceTheSystemAndRestoreIt) {
  // The address is kept so that the end of the inner scope can be shown to bring back the very
  // same clock object, not merely a similar one.
  IClock* system = &Clock();
  {
    vvr::testing::FakeClock fake;
    fake.SetTick(5);
    EXPECT_EQ(Clock().TickCount(), 5u);
    // Sleeping moves the fake's own tick, 5 + 10 = 15, so code using the seam sees time pass under
    // the test's control.
    Clock().Sleep(10);
    EXPECT_EQ(fake.TickCount(), 15u);
  }
  EXPECT_EQ(&Clock(), system);

  vvr::testing::FakeSystemInfo info;
  info.elevated = false;
  EXPECT_FALSE(SystemInfo().IsElevated());
}

TEST(SystemInfoTest, AnswersAsACurrentSystem) {
  EXPECT_TRUE(SystemInfo().IsWindows10OrLater());
  EXPECT_FALSE(SystemInfo().IsWindows7OrOlder());
  EXPECT_EQ(SystemInfo().Is64BitWindows(), sizeof(void*) == 8);
  // The expected value follows the effective user, so the test holds both for root and for an
  // ordinary account.
  EXPECT_EQ(SystemInfo().IsElevated(), geteuid() == 0);
  EXPECT_FALSE(SystemInfo().KernelRelease().empty());
}

TEST(ModuleTest, PathsOfThisProgram) {
  std::wstring exe = HostExecutablePath();
  ASSERT_FALSE(exe.empty());
  // The name this program was started by, made absolute: the file that runs, links unresolved.
  EXPECT_EQ(exe.front(), L'/');
  // This compares file identity, not path text, because /proc/self/exe is resolved while the path
  // under test may still go through a link.
  EXPECT_TRUE(std::filesystem::equivalent(WideToUtf8(exe), "/proc/self/exe"));
  // The platform layer is linked into this test program itself.
  EXPECT_EQ(ThisModulePath(), exe);
  EXPECT_EQ(SharedLibrarySuffix(), L".so");
}

TEST_F(SandboxTest, DynamicLibraryLoadFailures) {
  std::unique_ptr<DynamicLibrary> library;
  EXPECT_TRUE(DynamicLibrary::Load(L"libc.so.6", &library).Is(ErrorKind::kInvalidInput))
      << "a bare name must not start a search of the loader's path";
  Status status = DynamicLibrary::Load(Wide(sandbox_.Path("missing.so")), &library);
  EXPECT_FALSE(status.ok());
  EXPECT_NE(status.message().find("missing.so"), std::string::npos);
  EXPECT_FALSE(
      DynamicLibrary::Load(Wide(sandbox_.WriteFile("garbage.so", "not a library")), &library).ok());
  // The pointer started null, and none of the three failed loads may have stored anything in it.
  EXPECT_EQ(library, nullptr);
}

TEST_F(SandboxTest, FileLockIsExclusiveEvenInOneProcess) {
  std::wstring path = Wide(sandbox_.Path("guard.lock"));
  std::unique_ptr<FileLock> first;
  ASSERT_TRUE(FileLock::Acquire(path, FileLock::Mode::kTry, &first).ok());
  std::unique_ptr<FileLock> second;
  // The second attempt comes from the same process on purpose. Classic POSIX record locks belong
  // to the process and would let it through.
  EXPECT_TRUE(FileLock::Acquire(path, FileLock::Mode::kTry, &second).Is(ErrorKind::kBusy));
  EXPECT_EQ(second, nullptr);

  std::atomic<bool> acquired{false};
  std::thread waiter([&] {
    std::unique_ptr<FileLock> third;
    acquired = FileLock::Acquire(path, FileLock::Mode::kWait, &third).ok();
  });
  // The pause gives the waiter time to block. If it has not been scheduled yet the check still
  // passes, so a slow machine cannot cause a false failure.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(acquired);
  // The lock must be dropped before the join, or the waiter would block on it for good and the
  // join with it.
  first.reset();
  waiter.join();
  EXPECT_TRUE(acquired);
}

// A holder that never lets go holds a waiter for the wait's bound, not for good.
TEST_F(SandboxTest, AFileLockWaitEndsAtItsBound) {
  std::wstring path = Wide(sandbox_.Path("guard.lock"));
  std::unique_ptr<FileLock> held;
  ASSERT_TRUE(FileLock::Acquire(path, FileLock::Mode::kTry, &held).ok());
  std::unique_ptr<FileLock> waiter;
  Status status;
  auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(vvr::testing::ReturnsWithin(
      [&] { status = FileLock::Acquire(path, FileLock::Mode::kWait, &waiter, 300); },
      std::chrono::seconds(5), {}))
      << "the wait had no bound";
  auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_TRUE(status.Is(ErrorKind::kTimedOut)) << status.message();
  EXPECT_EQ(waiter, nullptr);
  EXPECT_GE(waited, std::chrono::milliseconds(300));
}

TEST_F(SandboxTest, FileLockRefusesALinkedLockFile) {
  // The target exists as a regular file, so a refusal cannot be put down to a dangling link.
  sandbox_.WriteFile("target", "x");
  std::filesystem::create_symlink(sandbox_.Path("target"), sandbox_.Path("link.lock"));
  std::unique_ptr<FileLock> lock;
  EXPECT_FALSE(
      FileLock::Acquire(Wide(sandbox_.Path("link.lock")), FileLock::Mode::kTry, &lock).ok());
}

}  // namespace
}  // namespace vvr::platform
