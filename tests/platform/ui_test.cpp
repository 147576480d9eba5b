#include "platform/ui.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <latch>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/sync.h"
#include "platform/thread.h"
#include "tests/support/eventually.h"

namespace vvr::platform {
namespace {

using vvr::testing::Eventually;
using vvr::testing::MsSince;

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kStop = WM_USER + 100;  // ends the loop
constexpr uint32_t kCall = WM_USER + 101;  // runs the std::function<void()>* in wParam

void RunLoop() {
  Message message;
  while (GetMessage(&message)) {
    TranslateMessage(message);
    DispatchMessage(message);
  }
}

// A thread that owns one window and runs its loop until Stop. `handler` is the window's; a
// second, private window takes the control messages, so that the test's window may be
// destroyed by the test. kCall runs a function on the owner thread, for the set-up that only
// the owner may do (timers).
class WindowThread {
 public:
  explicit WindowThread(WindowProc handler) {
    thread_ = NativeThread::Start([this, handler] {
      control_ = CreateWindow(L"", L"", [](WindowHandle w, uint32_t m, uintptr_t wp, intptr_t lp) {
        if (m == kStop) {
          DestroyWindow(w);
          PostQuitMessage(0);
          return intptr_t{0};
        }
        if (m == kCall) {
          (*reinterpret_cast<std::function<void()>*>(wp))();
          return intptr_t{0};
        }
        return DefWindowProc(w, m, wp, lp);
      });
      window_ = CreateWindow(L"", L"", handler);
      ready_.Set();
      RunLoop();
    });
    WaitForEvent(ready_, kInfinite);
  }
  ~WindowThread() { Stop(); }
  WindowThread(const WindowThread&) = delete;
  WindowThread& operator=(const WindowThread&) = delete;

  WindowHandle window() const { return window_; }
  ThreadId id() const { return thread_->id(); }
  // Runs `body` on the owner thread and waits for it.
  void Call(std::function<void()> body) {
    SendMessage(control_, kCall, reinterpret_cast<uintptr_t>(&body), 0);
  }
  void Stop() {
    if (!stopped_) {
      stopped_ = true;
      PostMessage(control_, kStop, 0, 0);
      thread_->Wait(kInfinite);
    }
  }

 private:
  std::shared_ptr<NativeThread> thread_;
  WindowHandle control_;
  WindowHandle window_;
  Event ready_{Event::ResetMode::kManual};
  bool stopped_ = false;
};

intptr_t Default(WindowHandle w, uint32_t m, uintptr_t wp, intptr_t lp) {
  return DefWindowProc(w, m, wp, lp);
}

// ---- Sends ----

TEST(SendMessageTest, RunsOnTheOwnerThreadAndHoldsTheSenderUntilTheHandlerReturns) {
  std::atomic<ThreadId> ranOn{0};
  std::atomic<bool> finished{false};
  WindowThread owner([&](WindowHandle w, uint32_t m, uintptr_t wp, intptr_t lp) -> intptr_t {
    if (m != WM_USER) {
      return Default(w, m, wp, lp);
    }
    ranOn = CurrentThreadId();
    SleepMs(100);
    finished = true;
    return static_cast<intptr_t>(wp) * 2 + lp;
  });

  intptr_t result = 0;
  bool finishedWhenReturned = false;
  int64_t elapsed = 0;
  ThreadId workerId = 0;
  auto worker = NativeThread::Start([&] {
    workerId = CurrentThreadId();
    auto start = Clock::now();
    result = SendMessage(owner.window(), WM_USER, 20, 2);
    elapsed = MsSince(start);
    finishedWhenReturned = finished;
  });
  ASSERT_TRUE(worker->Wait(10000));

  EXPECT_EQ(result, 42);
  EXPECT_TRUE(finishedWhenReturned);
  EXPECT_GE(elapsed, 100);
  EXPECT_EQ(ranOn.load(), owner.id());
  EXPECT_NE(ranOn.load(), workerId);
}

TEST(SendMessageTest, ReturnsZeroForAWindowWhoseThreadHasEnded) {
  std::atomic<int> calls{0};
  WindowHandle window;
  // The thread creates a window and ends without destroying it or running a loop.
  auto thread = NativeThread::Start([&] {
    window = CreateWindow(L"", L"", [&](WindowHandle, uint32_t m, uintptr_t, intptr_t) {
      if (m == WM_USER) {
        ++calls;
      }
      return intptr_t{5};
    });
  });
  ASSERT_TRUE(thread->Wait(10000));
  ASSERT_TRUE(window);
  ASSERT_TRUE(Eventually([&] { return !IsWindow(window); }));

  auto start = Clock::now();
  EXPECT_EQ(SendMessage(window, WM_USER, 0, 0), 0);
  EXPECT_LT(MsSince(start), 100);
  EXPECT_FALSE(PostMessage(window, WM_USER, 0, 0));
  EXPECT_EQ(calls.load(), 0);
}

TEST(SendMessageTest, ASenderWaitingWhileTheOwnerEndsIsReleasedWithZero) {
  std::atomic<int> calls{0};
  WindowHandle window;
  Event created(Event::ResetMode::kManual);
  Event release(Event::ResetMode::kManual);
  // The owner never runs a loop: it waits, then ends with the send still queued.
  auto owner = NativeThread::Start([&] {
    window = CreateWindow(L"", L"", [&](WindowHandle, uint32_t, uintptr_t, intptr_t) {
      ++calls;
      return intptr_t{5};
    });
    created.Set();
    WaitForEvent(release, kInfinite);
  });
  WaitForEvent(created, kInfinite);
  calls = 0;  // WM_CREATE

  std::atomic<bool> returned{false};
  intptr_t result = -1;
  auto sender = NativeThread::Start([&] {
    result = SendMessage(window, WM_USER, 0, 0);
    returned = true;
  });
  SleepMs(100);
  EXPECT_FALSE(returned.load());
  release.Set();
  ASSERT_TRUE(sender->Wait(10000));
  EXPECT_EQ(result, 0);
  EXPECT_EQ(calls.load(), 0);
  owner->Wait(kInfinite);
}

TEST(SendMessageTest, ASenderWaitingWhileTheWindowIsDestroyedIsReleasedWithZero) {
  std::atomic<int> userCalls{0};
  Event busy(Event::ResetMode::kManual);
  Event proceed(Event::ResetMode::kManual);
  WindowThread owner([&](WindowHandle w, uint32_t m, uintptr_t wp, intptr_t lp) -> intptr_t {
    if (m == WM_USER + 1) {  // posted: hold the thread, then destroy the window
      busy.Set();
      WaitForEvent(proceed, kInfinite);
      DestroyWindow(w);
      return 0;
    }
    if (m == WM_USER) {
      ++userCalls;
      return 9;
    }
    return Default(w, m, wp, lp);
  });
  WindowHandle window = owner.window();
  ASSERT_TRUE(PostMessage(window, WM_USER + 1, 0, 0));
  WaitForEvent(busy, kInfinite);

  intptr_t result = -1;
  auto sender = NativeThread::Start([&] { result = SendMessage(window, WM_USER, 0, 0); });
  SleepMs(50);
  proceed.Set();
  ASSERT_TRUE(sender->Wait(10000));
  EXPECT_EQ(result, 0);
  EXPECT_EQ(userCalls.load(), 0);
  EXPECT_FALSE(IsWindow(window));
  EXPECT_EQ(SendMessage(window, WM_USER, 0, 0), 0);
}

TEST(SendMessageTest, NestedSendsBetweenTwoThreadsDoNotDeadlock) {
  std::unique_ptr<WindowThread> a;
  std::unique_ptr<WindowThread> b;
  // Each thread waits for the other before it sends. Not a std::latch: the cross toolchain's C++
  // runtime (GCC 12 for Windows, where atomic waits fall back to a condition variable) was seen
  // to leave the first arrival waiting for good once the second had passed.
  Event aSending(Event::ResetMode::kManual);
  Event bSending(Event::ResetMode::kManual);
  std::atomic<intptr_t> crossResults[2] = {0, 0};
  // a: WM_USER asks b, whose handler asks a back while a is still waiting for b.
  a = std::make_unique<WindowThread>(
      [&](WindowHandle w, uint32_t m, uintptr_t wp, intptr_t lp) -> intptr_t {
        switch (m) {
          case WM_USER:
            return SendMessage(b->window(), WM_USER, wp + 1, 0) * 10;
          case WM_USER + 1:
            return static_cast<intptr_t>(wp) + 1;
          case WM_USER + 2:  // both threads send to each other at the same moment
            aSending.Set();
            WaitForEvent(bSending, kInfinite);
            crossResults[0] = SendMessage(b->window(), WM_USER + 3, 0, 0);
            return 0;
          case WM_USER + 3:
            return 111;
          default:
            return Default(w, m, wp, lp);
        }
      });
  b = std::make_unique<WindowThread>(
      [&](WindowHandle w, uint32_t m, uintptr_t wp, intptr_t lp) -> intptr_t {
        switch (m) {
          case WM_USER:
            return SendMessage(a->window(), WM_USER + 1, wp + 1, 0) + 1;
          case WM_USER + 2:
            bSending.Set();
            WaitForEvent(aSending, kInfinite);
            crossResults[1] = SendMessage(a->window(), WM_USER + 3, 0, 0);
            return 0;
          case WM_USER + 3:
            return 222;
          default:
            return Default(w, m, wp, lp);
        }
      });

  // main -> a(1) -> b(2) -> a(3): a answers 4, b adds 1, a multiplies by 10.
  EXPECT_EQ(SendMessage(a->window(), WM_USER, 1, 0), 50);

  PostMessage(a->window(), WM_USER + 2, 0, 0);
  PostMessage(b->window(), WM_USER + 2, 0, 0);
  EXPECT_TRUE(Eventually([&] { return crossResults[0] != 0 && crossResults[1] != 0; }));
  EXPECT_EQ(crossResults[0].load(), 222);
  EXPECT_EQ(crossResults[1].load(), 111);
  a->Stop();
  b->Stop();
}

TEST(SendMessageTest, RefusedSendsReturnZeroWithoutRunningWhileTheOwnerStillWorks) {
  std::atomic<int> userCalls{0};
  std::atomic<int> posted{0};
  Event busy(Event::ResetMode::kManual);
  Event proceed(Event::ResetMode::kManual);
  std::atomic<intptr_t> ownSend{0};
  WindowThread owner([&](WindowHandle w, uint32_t m, uintptr_t wp, intptr_t lp) -> intptr_t {
    switch (m) {
      case WM_USER:
        ++userCalls;
        return 7;
      case WM_USER + 1:  // holds the owner, as a close handling waiting for a thread would
        busy.Set();
        WaitForEvent(proceed, kInfinite);
        ownSend = SendMessage(w, WM_USER, 0, 0);
        return 0;
      case WM_USER + 2:
        ++posted;
        return 0;
      default:
        return Default(w, m, wp, lp);
    }
  });
  WindowHandle window = owner.window();
  PostMessage(window, WM_USER + 1, 0, 0);
  WaitForEvent(busy, kInfinite);

  intptr_t pending = -1;
  auto sender = NativeThread::Start([&] { pending = SendMessage(window, WM_USER, 0, 0); });
  SleepMs(50);
  EXPECT_TRUE(RefuseSends(window));
  // Released while the owner is still held: nothing waits on the owner any more.
  ASSERT_TRUE(sender->Wait(5000));
  EXPECT_EQ(pending, 0);
  auto start = Clock::now();
  EXPECT_EQ(SendMessage(window, WM_USER, 0, 0), 0);
  EXPECT_LT(MsSince(start), 100);

  proceed.Set();
  EXPECT_TRUE(PostMessage(window, WM_USER + 2, 0, 0));
  EXPECT_TRUE(Eventually([&] { return posted == 1; }));
  EXPECT_EQ(ownSend.load(), 7);
  EXPECT_EQ(userCalls.load(), 1);  // only the owner's own send ran
}

TEST(SendCopyDataTest, BetweenThreadsCarriesTheBytesAndTimesOutOnABusyOwner) {
  Event busy(Event::ResetMode::kManual);
  Event proceed(Event::ResetMode::kManual);
  WindowThread owner([&](WindowHandle w, uint32_t m, uintptr_t wp, intptr_t lp) -> intptr_t {
    if (m == WM_COPYDATA) {
      const auto* data = reinterpret_cast<const CopyDataStruct*>(lp);
      std::string bytes(static_cast<const char*>(data->lpData), data->cbData);
      return bytes == "hello" ? static_cast<intptr_t>(data->dwData) : -1;
    }
    if (m == WM_USER) {
      busy.Set();
      WaitForEvent(proceed, kInfinite);
      return 0;
    }
    return Default(w, m, wp, lp);
  });
  intptr_t result = 0;
  ASSERT_TRUE(SendCopyData(owner.window(), 0x8888, "hello", 5, 5000, &result).ok());
  EXPECT_EQ(result, 0x8888);

  PostMessage(owner.window(), WM_USER, 0, 0);
  WaitForEvent(busy, kInfinite);
  auto start = Clock::now();
  {
    // The bytes go out of scope before the owner gets to them; the send owns its copy.
    std::string bytes = "hello";
    Status status = SendCopyData(owner.window(), 1, bytes.data(), bytes.size(), 150, &result);
    EXPECT_TRUE(status.Is(ErrorKind::kTimedOut)) << status.message();
  }
  int64_t elapsed = MsSince(start);
  EXPECT_GE(elapsed, 150);
  EXPECT_LT(elapsed, 1000);
  proceed.Set();
  ASSERT_TRUE(SendCopyData(owner.window(), 3, "hello", 5, 5000, &result).ok());
  EXPECT_EQ(result, 3);
}

// A handler that answers early goes on running after its sender has returned; the value it
// returns then goes nowhere. Only a send from another thread can be answered so: a posted
// message, a send from the owner's own thread, and a send nested in an answered one cannot.
TEST(ReplyMessageTest, AnswersASendFromAnotherThreadWhileTheHandlerGoesOn) {
  constexpr uint32_t kInner = WM_USER + 1;
  Event senderBack(Event::ResetMode::kAuto);
  std::mutex mutex;
  std::vector<std::string> seen;  // guarded by mutex
  auto note = [&](std::string what) {
    std::lock_guard<std::mutex> lock(mutex);
    seen.push_back(std::move(what));
  };
  WindowThread owner([&](WindowHandle w, uint32_t m, uintptr_t wp, intptr_t lp) -> intptr_t {
    if (m == kInner) {
      note(ReplyMessage(5) ? "inner replied" : "inner could not reply");
      return 5;
    }
    if (m != WM_USER && m != WM_COPYDATA) {
      return Default(w, m, wp, lp);
    }
    SendMessage(w, kInner, 0, 0);  // from the owner's own thread: nothing to answer early
    bool first = ReplyMessage(7);
    bool second = ReplyMessage(8);
    note(std::string(first ? "replied" : "could not reply") + (second ? ", twice" : ""));
    // The sender has its answer and returns; it says so, which it could not if the handler
    // still held it.
    note(WaitForEvent(senderBack, 5000) ? "sender went on" : "sender held");
    return 9;
  });

  const struct {
    const char* what;
    std::function<intptr_t()> send;
  } cases[] = {
      {"SendMessage", [&] { return SendMessage(owner.window(), WM_USER, 0, 0); }},
      {"SendCopyData",
       [&] {
         intptr_t result = 0;
         return SendCopyData(owner.window(), 1, "abc", 3, 5000, &result).ok() ? result : -1;
       }},
  };
  for (const auto& c : cases) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      seen.clear();
    }
    intptr_t result = 0;
    auto sender = NativeThread::Start([&] {
      result = c.send();
      senderBack.Set();
    });
    ASSERT_TRUE(sender->Wait(10000)) << c.what;
    owner.Call([] {});  // the handler has ended
    EXPECT_EQ(result, 7) << c.what;
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(seen,
              (std::vector<std::string>{"inner could not reply", "replied", "sender went on"}))
        << c.what;
  }

  // Outside any send from another thread there is no one to answer.
  {
    std::lock_guard<std::mutex> lock(mutex);
    seen.clear();
  }
  PostMessage(owner.window(), kInner, 0, 0);
  owner.Call([&] { SendMessage(owner.window(), kInner, 0, 0); });
  EXPECT_FALSE(ReplyMessage(1));
  EXPECT_TRUE(Eventually([&] {
    std::lock_guard<std::mutex> lock(mutex);
    return seen.size() == 2;
  }));
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(seen, (std::vector<std::string>{"inner could not reply", "inner could not reply"}));
}

// ---- Creation and destruction ----

struct CreateCase {
  intptr_t createResult;
  bool created;
};

class CreateNotificationTest : public ::testing::TestWithParam<CreateCase> {};

TEST_P(CreateNotificationTest, RunsDuringCreationOnTheCreatingThread) {
  std::vector<uint32_t> seen;
  bool validDuringCreate = false;
  bool timerDuringCreate = false;
  intptr_t sendDuringCreate = 0;
  ThreadId ranOn = 0;
  WindowHandle inside;
  WindowHandle window =
      CreateWindow(L"", L"", [&](WindowHandle w, uint32_t m, uintptr_t, intptr_t) -> intptr_t {
        seen.push_back(m);
        if (m == WM_CREATE) {
          inside = w;
          ranOn = CurrentThreadId();
          validDuringCreate = IsWindow(w);
          timerDuringCreate = SetTimer(w, 1, 1000);
          sendDuringCreate = SendMessage(w, WM_USER, 0, 0);  // runs in place
          return GetParam().createResult;
        }
        return m == WM_USER ? 77 : 0;
      });
  EXPECT_TRUE(validDuringCreate);
  EXPECT_TRUE(timerDuringCreate);
  EXPECT_EQ(sendDuringCreate, 77);
  EXPECT_EQ(ranOn, CurrentThreadId());
  if (GetParam().created) {
    EXPECT_EQ(window, inside);
    EXPECT_TRUE(IsWindow(window));
    EXPECT_EQ(seen, (std::vector<uint32_t>{WM_CREATE, WM_USER}));
    EXPECT_TRUE(DestroyWindow(window));
  } else {
    EXPECT_FALSE(window);
    EXPECT_FALSE(IsWindow(inside));
    EXPECT_EQ(seen, (std::vector<uint32_t>{WM_CREATE, WM_USER, WM_DESTROY}));
  }
}

INSTANTIATE_TEST_SUITE_P(Results, CreateNotificationTest,
                         ::testing::Values(CreateCase{0, true}, CreateCase{1, true},
                                           CreateCase{-1, false}));

TEST(DestroyWindowTest, NotifiesWhileValidThenWithdrawsEverything) {
  std::vector<uint32_t> seen;
  bool validDuringDestroy = false;
  WindowHandle window =
      CreateWindow(L"", L"", [&](WindowHandle w, uint32_t m, uintptr_t wp, intptr_t lp) {
        seen.push_back(m);
        if (m == WM_DESTROY) {
          validDuringDestroy = IsWindow(w);
          DestroyWindow(w);  // a nested destroy is harmless
        }
        return DefWindowProc(w, m, wp, lp);
      });
  ASSERT_TRUE(window);
  EXPECT_FALSE(FindWindow(L"", L""));  // a window without a class name is private
  ASSERT_TRUE(SetTimer(window, 1, 10));
  ASSERT_TRUE(PostMessage(window, WM_USER, 0, 0));

  // Another thread may neither destroy the window nor arm its timers.
  bool foreignDestroy = true;
  bool foreignTimer = true;
  NativeThread::Start([&] {
    foreignDestroy = DestroyWindow(window);
    foreignTimer = SetTimer(window, 2, 10);
  })->Wait(kInfinite);
  EXPECT_FALSE(foreignDestroy);
  EXPECT_FALSE(foreignTimer);

  EXPECT_EQ(SendMessage(window, WM_CLOSE, 0, 0), 0);  // the default handling destroys
  EXPECT_TRUE(validDuringDestroy);
  EXPECT_FALSE(IsWindow(window));
  EXPECT_FALSE(DestroyWindow(window));
  EXPECT_FALSE(KillTimer(window, 1));
  EXPECT_EQ(seen, (std::vector<uint32_t>{WM_CREATE, WM_CLOSE, WM_DESTROY}));

  // Neither the posted message nor the timer reaches the destroyed window.
  WindowHandle probe = CreateWindow(L"", L"", &Default);
  ASSERT_TRUE(SetTimer(probe, 9, 50));
  Message message;
  ASSERT_TRUE(GetMessage(&message));
  EXPECT_EQ(message.window, probe);
  EXPECT_EQ(message.message, WM_TIMER);
  EXPECT_EQ(seen.size(), 3u);
  // A handle is never handed out again.
  EXPECT_NE(probe, window);
  DestroyWindow(probe);
}

// ---- Posted messages and the quit message ----

TEST(PostMessageTest, ArriveInOrderAndAllBeforeTheQuit) {
  constexpr uintptr_t kCount = 1000;
  std::vector<uintptr_t> received;
  WindowHandle window;
  Event created(Event::ResetMode::kManual);
  Event allPosted(Event::ResetMode::kManual);
  int exitCode = -1;
  auto owner = NativeThread::Start([&] {
    window = CreateWindow(L"", L"", [&](WindowHandle w, uint32_t m, uintptr_t wp, intptr_t lp) {
      if (m == WM_USER) {
        received.push_back(wp);
        if (wp == kCount / 2) {
          PostQuitMessage(3);  // the messages posted after it still come first
        }
        return intptr_t{0};
      }
      return DefWindowProc(w, m, wp, lp);
    });
    created.Set();
    WaitForEvent(allPosted, kInfinite);
    Message message;
    while (GetMessage(&message)) {
      DispatchMessage(message);
    }
    EXPECT_EQ(message.message, WM_QUIT);
    exitCode = static_cast<int>(message.wParam);
  });
  WaitForEvent(created, kInfinite);
  bool allAccepted = true;
  for (uintptr_t i = 0; i < kCount; ++i) {
    allAccepted = PostMessage(window, WM_USER, i, 0) && allAccepted;
  }
  allPosted.Set();
  EXPECT_TRUE(allAccepted);
  ASSERT_TRUE(owner->Wait(10000));
  EXPECT_EQ(exitCode, 3);
  ASSERT_EQ(received.size(), kCount);
  for (uintptr_t i = 0; i < kCount; ++i) {
    ASSERT_EQ(received[i], i);
  }
}

// ---- Timers ----

TEST(TimerTest, FiresPeriodicallyOnTheOwnerThreadAndNeverAfterItIsKilled) {
  std::mutex mutex;
  std::vector<uintptr_t> fired;  // timer ids in order
  std::vector<ThreadId> firedOn;
  WindowThread owner([&](WindowHandle w, uint32_t m, uintptr_t wp, intptr_t lp) -> intptr_t {
    if (m == WM_TIMER) {
      std::lock_guard<std::mutex> lock(mutex);
      fired.push_back(wp);
      firedOn.push_back(CurrentThreadId());
      return 0;
    }
    return Default(w, m, wp, lp);
  });
  const auto count = [&](uintptr_t id) {
    std::lock_guard<std::mutex> lock(mutex);
    return std::count(fired.begin(), fired.end(), id);
  };
  WindowHandle window = owner.window();

  owner.Call([&] { EXPECT_TRUE(SetTimer(window, 1, 20)); });
  EXPECT_TRUE(Eventually([&] { return count(1) >= 3; }));
  owner.Call([&] { EXPECT_TRUE(KillTimer(window, 1)); });
  auto killedAt = count(1);
  SleepMs(150);
  EXPECT_EQ(count(1), killedAt);

  // A timer already due when it is killed does not fire either.
  owner.Call([&] {
    SetTimer(window, 2, 10);
    SleepMs(50);
    EXPECT_TRUE(KillTimer(window, 2));
    EXPECT_FALSE(KillTimer(window, 2));
  });
  SleepMs(100);
  EXPECT_EQ(count(2), 0);

  // Setting an existing id again re-arms it with the new period.
  owner.Call([&] {
    SetTimer(window, 3, 60000);
    SetTimer(window, 3, 20);
  });
  EXPECT_TRUE(Eventually([&] { return count(3) >= 2; }, 2000));
  owner.Call([&] { KillTimer(window, 3); });

  std::lock_guard<std::mutex> lock(mutex);
  for (ThreadId id : firedOn) {
    EXPECT_EQ(id, owner.id());
  }
}

TEST(TimerTest, ALateLoopGetsOneTimerMessageNotABurst) {
  int fired = 0;
  WindowHandle window =
      CreateWindow(L"", L"", [&](WindowHandle w, uint32_t m, uintptr_t wp, intptr_t lp) {
        if (m == WM_TIMER) {
          ++fired;
        }
        if (m == WM_USER) {
          PostQuitMessage(0);
        }
        return DefWindowProc(w, m, wp, lp);
      });
  ASSERT_TRUE(SetTimer(window, 1, 10));
  SleepMs(200);  // twenty periods pass with no loop running
  Message message;
  ASSERT_TRUE(GetMessage(&message));
  DispatchMessage(message);
  PostMessage(window, WM_USER, 0, 0);
  while (GetMessage(&message)) {
    DispatchMessage(message);
  }
  EXPECT_EQ(fired, 1);
  DestroyWindow(window);
}

// ---- Registered messages ----

TEST(RegisterWindowMessageTest, HandsOutOneStableIdPerNameFrom0xC000) {
  ResetRegisteredMessagesForTesting();
  EXPECT_EQ(RegisterWindowMessage(L"kestrel_update_quit"), kFirstRegisteredMessage);
  EXPECT_EQ(RegisterWindowMessage(L"second"), kFirstRegisteredMessage + 1);
  EXPECT_EQ(RegisterWindowMessage(L"KESTREL_Update_Quit"), kFirstRegisteredMessage);
  EXPECT_EQ(RegisterWindowMessage(L""), 0u);

  // Many threads asking for the same names at once agree on every id.
  constexpr int kThreads = 8;
  constexpr int kNames = 50;
  std::vector<std::vector<uint32_t>> ids(kThreads);
  std::latch start(kThreads);
  std::vector<std::shared_ptr<NativeThread>> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.push_back(NativeThread::Start([&, t] {
      start.arrive_and_wait();
      for (int n = 0; n < kNames; ++n) {
        ids[t].push_back(RegisterWindowMessage(L"name" + std::to_wstring(n)));
      }
    }));
  }
  for (auto& thread : threads) {
    thread->Wait(kInfinite);
  }
  std::vector<uint32_t> sorted = ids[0];
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(std::unique(sorted.begin(), sorted.end()), sorted.end());
  for (int t = 1; t < kThreads; ++t) {
    EXPECT_EQ(ids[t], ids[0]);
  }
  for (uint32_t id : sorted) {
    EXPECT_GE(id, kFirstRegisteredMessage + 2);
    EXPECT_LT(id, kFirstRegisteredMessage + 2 + kNames);
  }
}

}  // namespace
}  // namespace vvr::platform
