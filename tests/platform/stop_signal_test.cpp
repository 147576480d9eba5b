// The stop signal: a request wakes every wait and stays, an interruption ends waits without a
// request, a request wins over an interruption, only one holder at a time takes the requests,
// and the handling in place before comes back when it goes.

#include "platform/stop_signal.h"

#include <signal.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/sync.h"

namespace vvr::platform {
namespace {

using Woken = StopSignal::Woken;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

TEST(StopSignalTest, ARequestWakesEveryWaiterAndEveryLaterWait) {
  StopSignal stop;
  ASSERT_TRUE(stop.ok());
  EXPECT_FALSE(stop.Requested());
  EXPECT_EQ(stop.Wait(0), Woken::kTimedOut);
  Clock::time_point start = Clock::now();
  EXPECT_EQ(stop.Wait(30), Woken::kTimedOut);
  EXPECT_GE(Clock::now() - start, 30ms);

  std::vector<std::thread> waiters;
  std::atomic<int> requested{0};
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&] {
      if (stop.Wait(kInfinite) == Woken::kStopRequested) {
        ++requested;
      }
    });
  }
  for (int signal : {SIGTERM, SIGINT}) {
    ASSERT_EQ(raise(signal), 0);
  }
  for (std::thread& waiter : waiters) {
    waiter.join();
  }
  EXPECT_EQ(requested.load(), 3);
  EXPECT_TRUE(stop.Requested());
  EXPECT_EQ(stop.Wait(kInfinite), Woken::kStopRequested);
  stop.Interrupt();
  EXPECT_EQ(stop.Wait(kInfinite), Woken::kStopRequested);
}

TEST(StopSignalTest, AnInterruptionEndsWaitsWithoutARequest) {
  StopSignal stop;
  ASSERT_TRUE(stop.ok());
  std::thread waiter([&] { EXPECT_EQ(stop.Wait(kInfinite), Woken::kInterrupted); });
  stop.Interrupt();
  waiter.join();
  EXPECT_EQ(stop.Wait(kInfinite), Woken::kInterrupted);
  EXPECT_FALSE(stop.Requested());
}

std::atomic<int> gPreviousCalls{0};
extern "C" void CountingHandler(int) {
  ++gPreviousCalls;
}

TEST(StopSignalTest, OneHolderAtATimeAndThePreviousHandlingComesBack) {
  struct sigaction counting {};
  counting.sa_handler = CountingHandler;
  sigemptyset(&counting.sa_mask);
  struct sigaction before {};
  ASSERT_EQ(sigaction(SIGTERM, &counting, &before), 0);
  {
    StopSignal first;
    ASSERT_TRUE(first.ok());
    StopSignal second;
    EXPECT_FALSE(second.ok());
    EXPECT_EQ(second.Wait(kInfinite), Woken::kTimedOut);  // holds nothing to wait for
    ASSERT_EQ(raise(SIGTERM), 0);
    EXPECT_TRUE(first.Requested());
    EXPECT_FALSE(second.Requested());
    EXPECT_EQ(gPreviousCalls.load(), 0);
  }
  ASSERT_EQ(raise(SIGTERM), 0);
  EXPECT_EQ(gPreviousCalls.load(), 1);
  StopSignal later;  // the place is free again
  EXPECT_TRUE(later.ok());
  EXPECT_FALSE(later.Requested());
  sigaction(SIGTERM, &before, nullptr);
}

}  // namespace
}  // namespace vvr::platform
