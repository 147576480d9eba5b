/*
 * Tests the life cycle of CThread: starting, requesting a stop, waiting for the end and starting
 * again. TestThread supplies the body and two events: entered tells the test that the body is
 * running, and release lets a held body go on. With these the tests pin the body at a known point
 * and check the handle, id and stop flag there, rather than relying on timing.
 */
#include "base/thread.h"

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "platform/sync.h"
#include "platform/thread.h"

namespace {

using vvr::platform::CurrentThreadId;
using vvr::platform::Event;
using vvr::platform::kInfinite;
using vvr::platform::WaitForEvent;

constexpr uint32_t kLongMs = 10000;  // "never" for a test; reached only when something hangs

// A thread whose body runs `body` (if any) and counts its runs. The body can be held inside
// until the test releases it.
class TestThread : public CThread {
 public:
  // Release comes first, since Stop(true) would otherwise wait forever for a held body. Stopping
  // here rather than in the base class keeps the members that Run uses alive until it has
  // returned.
  ~TestThread() override {
    release.Set();
    Stop(true);
  }

  void Run() override {
    ++runs;
    bodyThreadId = CurrentThreadId();
    flagInBody = stop_flag();
    entered.Set();
    if (holdInBody) {
      WaitForEvent(release, kInfinite);
    }
    if (body) {
      body();
    }
  }

  std::atomic<int> runs{0};
  std::atomic<uint32_t> bodyThreadId{0};
  std::atomic<int32_t> flagInBody{-1};
  // holdInBody and body are plain members that the new thread reads, so set them before Start.
  bool holdInBody = false;
  std::function<void()> body;
  // Auto-reset: a successful wait consumes the signal, so the next wait needs another run of the
  // body.
  Event entered{Event::ResetMode::kAuto};
  Event release{Event::ResetMode::kManual};
};

TEST(ThreadTest, IdleStateAndRequestStopReturnsThePreviousFlag) {
  TestThread thread;
  EXPECT_EQ(thread.stop_flag(), 1);
  EXPECT_EQ(thread.thread_handle(), nullptr);
  EXPECT_EQ(thread.thread_id(), 0u);
  // On an idle object the flag is already 1, so the request reports 1; after Start has cleared it,
  // the first request reports 0 and the second 1.
  EXPECT_EQ(thread.RequestStop(), 1);

  thread.holdInBody = true;
  thread.Start();
  ASSERT_TRUE(WaitForEvent(thread.entered, kLongMs));
  EXPECT_EQ(thread.stop_flag(), 0);
  EXPECT_EQ(thread.RequestStop(), 0);
  EXPECT_EQ(thread.stop_flag(), 1);
  EXPECT_EQ(thread.RequestStop(), 1);
}

TEST(ThreadTest, StartHoldsTheRunningThread) {
  TestThread thread;
  thread.holdInBody = true;
  thread.Start();
  ASSERT_TRUE(WaitForEvent(thread.entered, kLongMs));
  ASSERT_NE(thread.thread_handle(), nullptr);
  EXPECT_EQ(thread.thread_id(), thread.bodyThreadId.load());
  EXPECT_EQ(thread.thread_handle()->id(), thread.bodyThreadId.load());
  EXPECT_NE(thread.bodyThreadId.load(), CurrentThreadId());
}

TEST(ThreadTest, SecondStartWhileRunningCreatesNoThread) {
  TestThread thread;
  thread.holdInBody = true;
  thread.Start();
  ASSERT_TRUE(WaitForEvent(thread.entered, kLongMs));
  auto first = thread.thread_handle();
  thread.Start();
  EXPECT_EQ(thread.thread_handle(), first);
  thread.release.Set();
  thread.Stop(true);
  EXPECT_EQ(thread.runs.load(), 1);
}

TEST(ThreadTest, AfterTheBodyReturnsNothingIsHeld) {
  TestThread thread;
  thread.holdInBody = true;
  thread.Start();
  // Taken while the body is held, so the handle cannot have been forgotten yet.
  auto handle = thread.thread_handle();
  thread.release.Set();
  ASSERT_TRUE(thread.Wait(kLongMs));
  EXPECT_EQ(thread.thread_handle(), nullptr);
  EXPECT_EQ(thread.thread_id(), 0u);
  EXPECT_EQ(thread.stop_flag(), 1);
  ASSERT_NE(handle, nullptr);  // a copy taken before stays usable
  EXPECT_TRUE(handle->HasEnded());
  EXPECT_TRUE(thread.Wait(0));  // nothing left to wait for
}

// The body may end before Start has even returned; the handle must still be forgotten, or
// the object would refuse every later Start.
TEST(ThreadTest, EveryStartAfterTheEndRunsTheBodyAgain) {
  TestThread thread;
  for (int i = 0; i < 200; ++i) {
    thread.Start();
    // A successful Wait promises more than the end of the body: the handle is already cleared, so
    // the next round can start at once.
    ASSERT_TRUE(thread.Wait(kLongMs)) << "round " << i;
    ASSERT_EQ(thread.thread_handle(), nullptr) << "round " << i;
    ASSERT_EQ(thread.runs.load(), i + 1);
  }
}

TEST(ThreadTest, StopWithoutWaitReturnsWhileTheBodyRuns) {
  TestThread thread;
  thread.holdInBody = true;
  thread.Start();
  ASSERT_TRUE(WaitForEvent(thread.entered, kLongMs));
  thread.Stop(false);  // the body is blocked: a wait here would hang the test
  EXPECT_EQ(thread.stop_flag(), 1);
  EXPECT_NE(thread.thread_handle(), nullptr);
  // The body is still held, so this wait runs out of time and reports false.
  EXPECT_FALSE(thread.Wait(20));
  thread.release.Set();
  EXPECT_TRUE(thread.Wait(kLongMs));
}

TEST(ThreadTest, StopWithWaitReturnsAfterTheBody) {
  TestThread thread;
  std::atomic<bool> bodyDone{false};
  thread.body = [&] {
    // The delay gives a Stop that failed to wait time to return first, with bodyDone still false.
    vvr::platform::SleepMs(50);
    bodyDone = true;
  };
  thread.Start();
  ASSERT_TRUE(WaitForEvent(thread.entered, kLongMs));
  thread.Stop(true);
  EXPECT_TRUE(bodyDone.load());
  EXPECT_EQ(thread.thread_handle(), nullptr);
  EXPECT_EQ(thread.thread_id(), 0u);
}

TEST(ThreadTest, StopWithWaitFromTheBodyReturnsAtOnce) {
  TestThread thread;
  std::atomic<bool> stopReturned{false};
  // Starts as true so that the false checked below can only come from the call in the body.
  std::atomic<bool> waitFromBody{true};
  thread.body = [&] {
    // Waiting here would be the thread waiting for its own end, which could never come.
    thread.Stop(true);
    stopReturned = true;
    waitFromBody = thread.Wait(kLongMs);
  };
  thread.Start();
  ASSERT_TRUE(thread.Wait(kLongMs));
  EXPECT_TRUE(stopReturned.load());
  EXPECT_FALSE(waitFromBody.load());  // a thread cannot wait for itself
  EXPECT_EQ(thread.runs.load(), 1);
}

// A stop requested right after Start, before the body has begun, must reach the body.
TEST(ThreadTest, StopRequestedBeforeTheBodyBeginsIsSeen) {
  for (int i = 0; i < 50; ++i) {
    TestThread thread;
    Event gate{Event::ResetMode::kManual};
    std::atomic<int32_t> flagAfterGate{-1};
    // The gate holds back the read of the flag until the stop has been requested. Were the flag
    // cleared again on the new thread after the request, the body would read 0 instead of 1.
    thread.body = [&] {
      WaitForEvent(gate, kInfinite);
      flagAfterGate = thread.stop_flag();
    };
    thread.Start();
    EXPECT_EQ(thread.RequestStop(), 0);
    gate.Set();
    ASSERT_TRUE(thread.Wait(kLongMs));
    EXPECT_EQ(flagAfterGate.load(), 1) << "round " << i;
  }
}

TEST(ThreadTest, SeveralThreadsMayWaitForTheEnd) {
  TestThread thread;
  thread.holdInBody = true;
  thread.Start();
  ASSERT_TRUE(WaitForEvent(thread.entered, kLongMs));
  std::atomic<int> released{0};
  std::vector<std::shared_ptr<vvr::platform::NativeThread>> waiters;
  for (int i = 0; i < 4; ++i) {
    waiters.push_back(vvr::platform::NativeThread::Start([&] {
      if (thread.Wait(kLongMs)) {
        ++released;
      }
    }));
  }
  // Gives the waiters time to block; none may get through while the body is held.
  vvr::platform::SleepMs(20);
  EXPECT_EQ(released.load(), 0);
  thread.release.Set();
  for (auto& waiter : waiters) {
    ASSERT_TRUE(waiter->Wait(kLongMs));
  }
  // The one end must release all four waiters, not just the first.
  EXPECT_EQ(released.load(), 4);
}

}  // namespace
