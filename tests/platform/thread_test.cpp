/*
 * Exercises starting, identifying, waiting for and letting go of native threads, plus the minimum
 * length of a sleep. Many bodies block on a manual-reset event, so the test decides when the
 * thread may end and can check its state before and after. Bodies that capture locals by reference
 * must have finished before the test returns, hence the waits at the end.
 */
#include "platform/thread.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "platform/sync.h"

namespace vvr::platform {
namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kLongMs = 10000;  // "never" for a test; reached only when something hangs

TEST(NativeThreadTest, IdIsKnownWhenStartReturns) {
  std::atomic<ThreadId> idInBody{0};
  Event release(Event::ResetMode::kManual);
  auto thread = NativeThread::Start([&] {
    idInBody = CurrentThreadId();
    WaitForEvent(release, kInfinite);
  });
  ASSERT_NE(thread, nullptr);
  EXPECT_NE(thread->id(), 0u);
  EXPECT_NE(thread->id(), CurrentThreadId());
  // This cannot race: the body is unable to return until release is set below.
  EXPECT_FALSE(thread->HasEnded());
  release.Set();
  ASSERT_TRUE(thread->Wait(kLongMs));
  // The body's own id is compared only after the wait, since the body may not have stored it when
  // Start returned.
  EXPECT_EQ(thread->id(), idInBody.load());
  EXPECT_TRUE(thread->HasEnded());
}

TEST(NativeThreadTest, WaitTimesOutWhileTheBodyRuns) {
  Event release(Event::ResetMode::kManual);
  auto thread = NativeThread::Start([&] { WaitForEvent(release, kInfinite); });
  ASSERT_NE(thread, nullptr);
  auto start = Clock::now();
  EXPECT_FALSE(thread->Wait(50));
  // Returning false is not enough; a wait that gave up early would fail here.
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(50));
  release.Set();
  EXPECT_TRUE(thread->Wait(kLongMs));
  EXPECT_TRUE(thread->Wait(0));  // and again, as often as anyone likes
}

TEST(NativeThreadTest, SeveralThreadsWaitForOne) {
  Event release(Event::ResetMode::kManual);
  auto target = NativeThread::Start([&] { WaitForEvent(release, kInfinite); });
  ASSERT_NE(target, nullptr);
  std::atomic<int> released{0};
  std::vector<std::shared_ptr<NativeThread>> waiters;
  for (int i = 0; i < 4; ++i) {
    waiters.push_back(NativeThread::Start([&] {
      if (target->Wait(kLongMs)) {
        ++released;
      }
    }));
  }
  SleepMs(20);
  // The target is still blocked on release, so a non-zero count means some Wait returned true too
  // soon. The sleep only gives such an error time to show.
  EXPECT_EQ(released.load(), 0);
  release.Set();
  for (auto& waiter : waiters) {
    ASSERT_TRUE(waiter->Wait(kLongMs));
  }
  EXPECT_EQ(released.load(), 4);
}

TEST(NativeThreadTest, WaitForItselfFailsAtOnce) {
  std::shared_ptr<NativeThread> self;
  Event handedOver(Event::ResetMode::kManual);
  std::atomic<bool> waitResult{true};
  std::atomic<int64_t> waitedMs{-1};
  auto thread = NativeThread::Start([&] {
    // The body cannot use self until the test has assigned it, which happens after Start returns.
    // The event orders that write before the read.
    WaitForEvent(handedOver, kInfinite);
    auto start = Clock::now();
    waitResult = self->Wait(kLongMs);
    waitedMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  });
  ASSERT_NE(thread, nullptr);
  self = thread;
  handedOver.Set();
  ASSERT_TRUE(thread->Wait(kLongMs));
  // The flag began as true, so false shows that the body really stored the result of waiting on
  // itself.
  EXPECT_FALSE(waitResult.load());
  EXPECT_LT(waitedMs.load(), 1000);
}

// An owner that waits and then frees what the body's closure holds must find the closure gone.
TEST(NativeThreadTest, BodyCapturesAreReleasedWhenTheWaitReturns) {
  auto shared = std::make_shared<int>(1);
  auto thread = NativeThread::Start([held = shared] { (void)held; });
  ASSERT_NE(thread, nullptr);
  ASSERT_TRUE(thread->Wait(kLongMs));
  // While the closure lives, its copy makes the count 2. The handle in thread is still held here,
  // so a count of 1 means the closure was destroyed by the time Wait returned, not along with the
  // thread object.
  EXPECT_EQ(shared.use_count(), 1);
}

TEST(NativeThreadTest, RunsOnWhenEveryReferenceIsDropped) {
  // Shared with the body, so they outlive whichever side finishes last.
  auto release = std::make_shared<Event>(Event::ResetMode::kManual);
  auto done = std::make_shared<Event>(Event::ResetMode::kManual);
  {
    auto thread = NativeThread::Start([release, done] {
      WaitForEvent(*release, kInfinite);
      done->Set();
    });
    ASSERT_NE(thread, nullptr);
  }
  // The only handle went away with the scope above while the body was still blocked. Setting
  // release now shows that the body carries on without an owner, and done is the one way left to
  // see it finish.
  release->Set();
  EXPECT_TRUE(WaitForEvent(*done, kLongMs));
}

TEST(ThreadIdTest, DistinctPerThreadAndNeverZero) {
  std::atomic<ThreadId> other{0};
  auto thread = NativeThread::Start([&] { other = CurrentThreadId(); });
  ASSERT_NE(thread, nullptr);
  ASSERT_TRUE(thread->Wait(kLongMs));
  EXPECT_NE(CurrentThreadId(), 0u);
  EXPECT_NE(other.load(), 0u);
  // This thread is still running, so its id cannot have been passed on to the other one.
  EXPECT_NE(other.load(), CurrentThreadId());
  EXPECT_EQ(CurrentThreadId(), CurrentThreadId());
}

TEST(SleepTest, SleepsAtLeastAsLongAsAsked) {
  auto start = Clock::now();
  SleepMs(30);
  auto elapsed = Clock::now() - start;
  EXPECT_GE(elapsed, std::chrono::milliseconds(30));
  // The upper bound is loose because a loaded machine may wake the thread late; only the lower
  // bound is exact.
  EXPECT_LT(elapsed, std::chrono::milliseconds(2000));
}

}  // namespace
}  // namespace vvr::platform
