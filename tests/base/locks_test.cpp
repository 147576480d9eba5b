#include "base/locks.h"

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using _BaseModule::CAutoLocker;
using _BaseModule::CCriticalSection;
using _BaseModule::ILocker;

class CountingLocker : public ILocker {
 public:
  virtual ~CountingLocker() = default;
  int Lock() override {
    ++locks;
    return 1;
  }
  int Unlock() override {
    ++unlocks;
    return 1;
  }
  int locks = 0;
  int unlocks = 0;
};

TEST(AutoLockerTest, LocksForItsScopeOnly) {
  CountingLocker locker;
  {
    CAutoLocker lock(&locker);
    EXPECT_EQ(locker.locks, 1);
    EXPECT_EQ(locker.unlocks, 0);
  }
  EXPECT_EQ(locker.locks, 1);
  EXPECT_EQ(locker.unlocks, 1);
}

// A thread that tries to take `section` and reports when it has it.
class Contender {
 public:
  // The thread starts while the object is still being built, so acquired_ must stay declared
  // before thread_: members are initialised in declaration order.
  explicit Contender(CCriticalSection* section)
      : thread_([this, section] {
          CAutoLocker lock(section);
          acquired_ = true;
        }) {}
  // Joining blocks until the section has been taken, so a test must release its own hold before a
  // Contender goes out of scope.
  ~Contender() { thread_.join(); }
  Contender(const Contender&) = delete;
  Contender& operator=(const Contender&) = delete;

  bool AcquiredWithin(std::chrono::milliseconds limit) const {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!acquired_ && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return acquired_;
  }

 private:
  std::atomic<bool> acquired_{false};
  std::thread thread_;
};

TEST(CriticalSectionTest, RecursiveForItsOwnerAndHeldUntilTheLastUnlock) {
  CCriticalSection section;
  EXPECT_EQ(section.Lock(), 1);
  EXPECT_EQ(section.Lock(), 1);  // the owner again: must not deadlock
  { CAutoLocker nested(&section); }
  // Two Locks and a balanced nested pair, less this Unlock, leave one hold.
  EXPECT_EQ(section.Unlock(), 1);

  // Still held once: another thread must wait for the last unlock.
  Contender other(&section);
  EXPECT_FALSE(other.AcquiredWithin(std::chrono::milliseconds(50)));
  EXPECT_EQ(section.Unlock(), 1);
  EXPECT_TRUE(other.AcquiredWithin(std::chrono::seconds(10)));
}

TEST(CriticalSectionTest, ExcludesOtherThreads) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 20000;
  CCriticalSection section;
  int64_t counter = 0;  // deliberately not atomic: only the lock protects it
  int inside = 0;
  int maxInside = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        CAutoLocker lock(&section);
        // Entry is counted under the lock; two threads inside together could push this to 2.
        maxInside = std::max(maxInside, ++inside);
        ++counter;
        --inside;
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  // 8 threads times 20000 rounds is 160000; updates lost to a race would leave less.
  EXPECT_EQ(counter, int64_t{kThreads} * kRounds);
  EXPECT_EQ(maxInside, 1);
}

}  // namespace
