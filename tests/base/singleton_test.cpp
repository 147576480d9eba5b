/*
 * Releases a crowd of threads at once onto CSingletonT<Slow>::Instance and compares the pointers
 * they get. A global counter shows how often the constructor ran, and a flag set at its end shows
 * whether a caller got the object too early.
 */
#include "base/singleton.h"

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/sync.h"

namespace {

std::atomic<int> constructions{0};

// Slow to construct, so that racing callers pile up on the creation lock.
struct Slow {
  Slow() {
    ++constructions;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Set after the sleep, so a pointer handed out during construction would be seen with ready
    // still false.
    ready = true;
  }
  std::atomic<bool> ready{false};
};

TEST(SingletonTest, RacingCallersShareOneInstanceConstructedOnce) {
  constexpr int kThreads = 16;
  vvr::platform::Event go{vvr::platform::Event::ResetMode::kManual};
  std::vector<Slow*> seen(kThreads, nullptr);
  std::vector<int> readyWhenSeen(kThreads, 0);  // not vector<bool>: written concurrently
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // The manual-reset event stays set, so threads that arrive after Set pass as well.
      vvr::platform::WaitForEvent(go, vvr::platform::kInfinite);
      seen[t] = CSingletonT<Slow>::Instance();
      readyWhenSeen[t] = seen[t] != nullptr && seen[t]->ready.load();
    });
  }
  go.Set();
  for (std::thread& thread : threads) {
    thread.join();
  }
  ASSERT_NE(seen[0], nullptr);
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(seen[t], seen[0]) << "thread " << t;
    EXPECT_TRUE(readyWhenSeen[t]) << "thread " << t << " saw a half-built instance";
  }
  EXPECT_EQ(constructions.load(), 1);
  EXPECT_EQ(CSingletonT<Slow>::Instance(), seen[0]);
  EXPECT_EQ(constructions.load(), 1);
}

}  // namespace
