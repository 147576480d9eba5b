// The message loop's timers and the timed waits on a clock the test moves: a minute-long timer
// or wait ends as soon as the clock has moved a minute, and not a millisecond sooner, however
// long it takes in real time.

#include <atomic>
#include <memory>

#include <gtest/gtest.h>

#include "platform/sync.h"
#include "platform/thread.h"
#include "platform/ui.h"
#include "tests/support/eventually.h"
#include "tests/support/fake_platform.h"

namespace vvr::platform {
namespace {

using vvr::testing::Eventually;
using vvr::testing::FakeClock;

constexpr uint32_t kMinute = 60000;
// Real time given to a timer or wait that must not end, to show that it does not.
constexpr uint32_t kQuietMs = 50;

TEST(ClockDrivenTest, ALoopTimerFiresWhenTheClockReachesIt) {
  FakeClock clock(true);
  std::atomic<int> fired{0};
  Event ready(Event::ResetMode::kManual);
  WindowHandle window;
  auto thread = NativeThread::Start([&] {
    window = CreateWindow(L"", L"", [&](WindowHandle w, uint32_t m, uintptr_t wp, intptr_t lp) {
      if (m == WM_TIMER) {
        ++fired;
      }
      if (m == WM_USER) {
        DestroyWindow(w);
        PostQuitMessage(0);
      }
      return DefWindowProc(w, m, wp, lp);
    });
    SetTimer(window, 1, kMinute);
    ready.Set();
    Message message;
    while (GetMessage(&message)) {
      DispatchMessage(message);
    }
  });
  ASSERT_TRUE(WaitForEvent(ready, kInfinite));

  clock.Advance(kMinute - 1);
  SleepMs(kQuietMs);
  EXPECT_EQ(fired, 0) << "a millisecond early";
  clock.Advance(1);
  EXPECT_TRUE(Eventually([&] { return fired == 1; }));
  // The next period counts from the last one.
  clock.Advance(kMinute - 1);
  SleepMs(kQuietMs);
  EXPECT_EQ(fired, 1);
  clock.Advance(1);
  EXPECT_TRUE(Eventually([&] { return fired == 2; }));

  PostMessage(window, WM_USER, 0, 0);
  EXPECT_TRUE(thread->Wait(5000));
}

TEST(ClockDrivenTest, ATimedWaitEndsWhenTheClockPassesItsTimeout) {
  FakeClock clock(true);
  Event never(Event::ResetMode::kManual);
  Event set(Event::ResetMode::kAuto);
  std::atomic<int> result{-2};
  auto waiting = NativeThread::Start([&] { result = WaitForAnyEvent({&never}, kMinute); });
  SleepMs(kQuietMs);
  clock.Advance(kMinute - 1);
  SleepMs(kQuietMs);
  EXPECT_EQ(result, -2) << "ended before its time";
  clock.Advance(1);
  ASSERT_TRUE(waiting->Wait(5000));
  EXPECT_EQ(result, kWaitTimeout);

  // An event set meanwhile still ends the wait at once, with the clock standing still.
  auto woken = NativeThread::Start([&] { result = WaitForAnyEvent({&never, &set}, kMinute); });
  SleepMs(kQuietMs);
  set.Set();
  ASSERT_TRUE(woken->Wait(5000));
  EXPECT_EQ(result, 1);
}

}  // namespace
}  // namespace vvr::platform
