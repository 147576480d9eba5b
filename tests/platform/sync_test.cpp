#include "platform/sync.h"

#include <atomic>
#include <chrono>
#include <vector>

#include <gtest/gtest.h>

#include "platform/thread.h"

namespace vvr::platform {
namespace {

using Mode = Event::ResetMode;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kLongMs = 10000;  // "never" for a test; reached only when something hangs

int64_t MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

TEST(EventTest, ResetModes) {
  struct Case {
    const char* name;
    Mode mode;
    bool initially;
    bool setFirst;
    bool firstWait;
    bool secondWait;
  } cases[] = {
      {"manual, set", Mode::kManual, false, true, true, true},
      {"auto, set", Mode::kAuto, false, true, true, false},
      {"manual, initially signalled", Mode::kManual, true, false, true, true},
      {"auto, initially signalled", Mode::kAuto, true, false, true, false},
      {"manual, never set", Mode::kManual, false, false, false, false},
  };
  for (const Case& c : cases) {
    Event event(c.mode, c.initially);
    if (c.setFirst) {
      event.Set();
    }
    EXPECT_EQ(WaitForEvent(event, 0), c.firstWait) << c.name;
    EXPECT_EQ(WaitForEvent(event, 0), c.secondWait) << c.name;
    EXPECT_EQ(event.IsSignalled(), c.secondWait) << c.name;
  }
}

TEST(EventTest, ResetClearsAndSetTwiceIsStillOneSignal) {
  Event manual(Mode::kManual, true);
  manual.Reset();
  EXPECT_FALSE(manual.IsSignalled());
  EXPECT_FALSE(WaitForEvent(manual, 0));

  Event automatic(Mode::kAuto);
  automatic.Set();
  automatic.Set();
  EXPECT_TRUE(WaitForEvent(automatic, 0));
  EXPECT_FALSE(WaitForEvent(automatic, 0));
}

TEST(WaitForAnyEventTest, FirstListedSignalledEventWins) {
  struct Case {
    const char* name;
    std::vector<bool> signalled;  // before the wait, for events [auto, manual, auto]
    int winner;
    std::vector<bool> after;
  } cases[] = {
      {"none", {false, false, false}, kWaitTimeout, {false, false, false}},
      {"only the last", {false, false, true}, 2, {false, false, false}},
      {"manual before auto", {false, true, true}, 1, {false, true, true}},
      {"auto before auto", {true, false, true}, 0, {false, false, true}},
      {"all", {true, true, true}, 0, {false, true, true}},
  };
  for (const Case& c : cases) {
    Event a(Mode::kAuto, c.signalled[0]);
    Event m(Mode::kManual, c.signalled[1]);
    Event b(Mode::kAuto, c.signalled[2]);
    EXPECT_EQ(WaitForAnyEvent({&a, &m, &b}, 0), c.winner) << c.name;
    EXPECT_EQ(a.IsSignalled(), c.after[0]) << c.name;
    EXPECT_EQ(m.IsSignalled(), c.after[1]) << c.name;
    EXPECT_EQ(b.IsSignalled(), c.after[2]) << c.name;
  }
}

TEST(WaitForAnyEventTest, EmptyListTimesOutAtOnce) {
  auto start = Clock::now();
  EXPECT_EQ(WaitForAnyEvent(std::span<Event* const>(), kLongMs), kWaitTimeout);
  EXPECT_LT(MsSince(start), 1000);
}

TEST(WaitForAnyEventTest, TimeoutsAreRoughlyHonoured) {
  Event a(Mode::kAuto);
  Event m(Mode::kManual);
  for (uint32_t timeout : {0u, 50u, 200u}) {
    auto start = Clock::now();
    EXPECT_EQ(WaitForAnyEvent({&a, &m}, timeout), kWaitTimeout) << timeout;
    int64_t elapsed = MsSince(start);
    EXPECT_GE(elapsed, static_cast<int64_t>(timeout)) << timeout;
    EXPECT_LT(elapsed, static_cast<int64_t>(timeout) + 1000) << timeout;
  }
}

TEST(WaitForAnyEventTest, SetDuringTheWaitReleasesWithItsIndex) {
  Event a(Mode::kAuto);
  Event b(Mode::kAuto);
  std::atomic<int> result{-2};
  auto waiter = NativeThread::Start([&] { result = WaitForAnyEvent({&a, &b}, kInfinite); });
  ASSERT_NE(waiter, nullptr);
  SleepMs(20);
  EXPECT_EQ(result.load(), -2);
  b.Set();
  ASSERT_TRUE(waiter->Wait(kLongMs));
  EXPECT_EQ(result.load(), 1);
  EXPECT_FALSE(b.IsSignalled());  // consumed by its winner
  EXPECT_FALSE(a.IsSignalled());
}

// Waiters blocked on one event, each through a wait of its own.
class BlockedWaiters {
 public:
  BlockedWaiters(Event* event, int count) {
    for (int i = 0; i < count; ++i) {
      threads_.push_back(NativeThread::Start([this, event] {
        if (WaitForEvent(*event, kLongMs)) {
          ++released_;
        }
      }));
    }
  }
  ~BlockedWaiters() { WaitAll(); }
  BlockedWaiters(const BlockedWaiters&) = delete;
  BlockedWaiters& operator=(const BlockedWaiters&) = delete;

  int released() const { return released_.load(); }
  // Polls until `count` have been released or a generous limit passes.
  bool ReleasedReaches(int count) const {
    auto start = Clock::now();
    while (released_.load() < count && MsSince(start) < kLongMs) {
      SleepMs(1);
    }
    return released_.load() >= count;
  }
  void WaitAll() {
    for (auto& thread : threads_) {
      thread->Wait(kInfinite);
    }
  }

 private:
  std::atomic<int> released_{0};
  std::vector<std::shared_ptr<NativeThread>> threads_;
};

TEST(EventTest, ManualSetReleasesEveryWaiter) {
  Event event(Mode::kManual);
  BlockedWaiters waiters(&event, 8);
  SleepMs(20);
  EXPECT_EQ(waiters.released(), 0);
  event.Set();
  EXPECT_TRUE(waiters.ReleasedReaches(8));
  EXPECT_TRUE(event.IsSignalled());
}

TEST(EventTest, AutoSetReleasesOneWaiterPerSet) {
  constexpr int kWaiters = 4;
  Event event(Mode::kAuto);
  BlockedWaiters waiters(&event, kWaiters);
  SleepMs(20);
  for (int set = 1; set <= kWaiters; ++set) {
    event.Set();
    ASSERT_TRUE(waiters.ReleasedReaches(set));
    SleepMs(20);  // give a wrongly released second waiter time to show up
    EXPECT_EQ(waiters.released(), set);
    EXPECT_FALSE(event.IsSignalled());
  }
}

// Two threads hand a turn back and forth over two auto-reset events, each also waiting on a
// stop event it never gets, so that every wait leaves through the other event than the one it
// could also have been woken by. A wake-up lost between a Set and the wait it is meant for
// stops the game at a wait's timeout; a waiter freed while a Set still reaches for it shows
// under the sanitizers.
TEST(WaitForAnyEventTest, TurnsHandedBackAndForthAreNeverLost) {
  constexpr int kTurns = 5000;
  Event ping(Mode::kAuto);
  Event pong(Mode::kAuto);
  Event stop(Mode::kManual);
  std::atomic<int> missed{0};
  auto player = [&](Event& mine, Event& theirs, bool serves) {
    return NativeThread::Start([&, serves] {
      for (int turn = 0; turn < kTurns; ++turn) {
        if (serves) {
          theirs.Set();
        }
        if (WaitForAnyEvent({&stop, &mine}, kLongMs) != 1) {
          ++missed;
          return;
        }
        if (!serves) {
          theirs.Set();
        }
      }
    });
  };
  auto first = player(ping, pong, true);
  auto second = player(pong, ping, false);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_TRUE(first->Wait(3 * kLongMs));
  EXPECT_TRUE(second->Wait(3 * kLongMs));
  EXPECT_EQ(missed.load(), 0);
}

TEST(SpinUntilTest, ReturnsWhatTheConditionLastSaid) {
  std::atomic<bool> flag{false};
  auto start = Clock::now();
  EXPECT_FALSE(SpinUntil([&] { return flag.load(); }, std::chrono::milliseconds(5)));
  EXPECT_GE(MsSince(start), 5);

  auto setter = NativeThread::Start([&] {
    SleepMs(2);
    flag = true;
  });
  ASSERT_NE(setter, nullptr);
  EXPECT_TRUE(SpinUntil([&] { return flag.load(); }, std::chrono::seconds(10)));
  EXPECT_TRUE(setter->Wait(kLongMs));
}

}  // namespace
}  // namespace vvr::platform
