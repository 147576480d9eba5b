// The relay to the user-interface thread on real threads: a hand-over from another thread runs
// there and blocks its caller, one on the thread itself runs in place, and none runs without a
// relay or once it is closing, including those already waiting.

#include "base/ui_thread_window.h"

#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/sync.h"
#include "platform/thread.h"
#include "platform/ui.h"
#include "tests/mainwnd/service_fixture.h"

namespace vvr::testing {
namespace {

using platform::WindowHandle;

// Runs the std::function<void()>* in wParam on the owner thread.
constexpr uint32_t kRun = platform::WM_USER + 1;
// Ends the loop.
constexpr uint32_t kQuit = platform::WM_USER + 2;

// A thread with the process's relay and a control window of the test's own, through which the
// test runs code on the thread whatever state the relay is in.
class RelayThread {
 public:
  RelayThread() {
    thread_ = platform::NativeThread::Start([this] {
      id_ = platform::CurrentThreadId();
      control_ = platform::CreateWindow(
          L"", L"", [](WindowHandle window, uint32_t message, uintptr_t wParam, intptr_t lParam) {
            if (message == kRun) {
              (*reinterpret_cast<std::function<void()>*>(wParam))();
              return intptr_t{1};
            }
            if (message == kQuit) {
              platform::PostQuitMessage(0);
              return intptr_t{1};
            }
            return platform::DefWindowProc(window, message, wParam, lParam);
          });
      created_ = CUIThreadWindow::Create();
      ready_.Set();
      platform::Message message;
      while (platform::GetMessage(&message)) {
        platform::DispatchMessage(message);
      }
    });
    EXPECT_TRUE(platform::WaitForEvent(ready_, 10000));
  }
  ~RelayThread() { End(); }
  RelayThread(const RelayThread&) = delete;
  RelayThread& operator=(const RelayThread&) = delete;

  bool created() const { return created_; }
  platform::ThreadId id() const { return id_; }
  void RunThere(std::function<void()> body) {
    platform::SendMessage(control_, kRun, reinterpret_cast<uintptr_t>(&body), 0);
  }
  // Ends the thread; the relay is destroyed first unless `keepRelay`, which leaves a stale one.
  void End(bool keepRelay = false) {
    if (thread_ == nullptr || thread_->HasEnded()) {
      return;
    }
    if (!keepRelay) {
      RunThere([] { CUIThreadWindow::Destroy(); });
    }
    platform::SendMessage(control_, kQuit, 0, 0);
    EXPECT_TRUE(thread_->Wait(10000));
  }

 private:
  std::shared_ptr<platform::NativeThread> thread_;
  platform::Event ready_{platform::Event::ResetMode::kManual};
  WindowHandle control_;       // written before ready_ is set
  platform::ThreadId id_ = 0;  // likewise
  bool created_ = false;       // likewise
};

TEST(RunOnUIThreadTest, FromAnotherThreadRunsThereAndWaitsForTheEnd) {
  Sandbox sandbox;
  RelayThread ui;
  ASSERT_TRUE(ui.created());
  platform::ThreadId ranOn = 0;
  std::atomic<bool> done{false};
  LambdaBind bind([&] {
    ranOn = platform::CurrentThreadId();
    platform::SleepMs(100);
    done = true;
  });
  EXPECT_TRUE(RunOnUIThread(&bind));
  EXPECT_TRUE(done) << "returned before the call had finished";
  EXPECT_EQ(ranOn, ui.id());
}

TEST(RunOnUIThreadTest, OnTheThreadItselfRunsInPlace) {
  Sandbox sandbox;
  RelayThread ui;
  ASSERT_TRUE(ui.created());
  // The outer call keeps the thread busy: the inner one can only run in place.
  bool innerRanBeforeReturn = false;
  platform::ThreadId innerThread = 0;
  LambdaBind outer([&] {
    bool ran = false;
    LambdaBind inner([&] {
      ran = true;
      innerThread = platform::CurrentThreadId();
    });
    EXPECT_TRUE(RunOnUIThread(&inner));
    innerRanBeforeReturn = ran;
  });
  EXPECT_TRUE(RunOnUIThread(&outer));
  EXPECT_TRUE(innerRanBeforeReturn);
  EXPECT_EQ(innerThread, ui.id());
}

TEST(RunOnUIThreadTest, WithoutARelayNothingRuns) {
  Sandbox sandbox;
  bool ran = false;
  LambdaBind bind([&] { ran = true; });
  EXPECT_FALSE(CUIThreadWindow::IsOpen());
  EXPECT_FALSE(RunOnUIThread(&bind));
  EXPECT_FALSE(ran);

  RelayThread ui;
  ASSERT_TRUE(ui.created());
  EXPECT_FALSE(RunOnUIThread(nullptr));
  ui.End();
  EXPECT_FALSE(CUIThreadWindow::IsOpen());
  EXPECT_FALSE(RunOnUIThread(&bind));
  EXPECT_FALSE(ran);
}

TEST(RunOnUIThreadTest, AClosingRelayRunsNothingFromAnyThread) {
  Sandbox sandbox;
  RelayThread ui;
  ASSERT_TRUE(ui.created());
  CUIThreadWindow::MarkClosing();
  EXPECT_FALSE(CUIThreadWindow::IsOpen());
  bool ran = false;
  LambdaBind bind([&] { ran = true; });
  EXPECT_FALSE(RunOnUIThread(&bind));
  bool resultThere = true;
  ui.RunThere([&] { resultThere = RunOnUIThread(&bind); });
  EXPECT_FALSE(resultThere);
  EXPECT_FALSE(ran);
}

// The relay's thread is busy while a worker's hand-over waits; marking the relay closing
// releases the worker without running its call.
TEST(RunOnUIThreadTest, MarkingClosingReleasesAWaitingHandOver) {
  Sandbox sandbox;
  RelayThread ui;
  ASSERT_TRUE(ui.created());
  std::atomic<bool> workerEntered{false};
  std::atomic<bool> workerRan{false};
  std::atomic<bool> workerResult{true};
  std::thread worker;
  ui.RunThere([&] {
    worker = std::thread([&] {
      LambdaBind bind([&] { workerRan = true; });
      workerEntered = true;
      workerResult = RunOnUIThread(&bind);
    });
    while (!workerEntered) {
      platform::SleepMs(1);
    }
    platform::SleepMs(100);  // the worker's send waits in the queue by now
    CUIThreadWindow::MarkClosing();
    worker.join();  // returns only because the hand-over was released
  });
  EXPECT_FALSE(workerRan);
  EXPECT_FALSE(workerResult);
}

TEST(RunOnUIThreadTest, HandOversFromManyThreadsRunOneAtATime) {
  Sandbox sandbox;
  RelayThread ui;
  ASSERT_TRUE(ui.created());
  constexpr int kThreads = 8;
  constexpr int kCalls = 50;
  int active = 0;  // touched on the relay's thread only
  int ran = 0;
  std::atomic<int> offThread{0};
  std::atomic<int> overlapping{0};
  std::atomic<int> refused{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&] {
      for (int i = 0; i < kCalls; ++i) {
        LambdaBind bind([&] {
          if (++active != 1) {
            ++overlapping;
          }
          if (platform::CurrentThreadId() != ui.id()) {
            ++offThread;
          }
          ++ran;
          --active;
        });
        if (!RunOnUIThread(&bind)) {
          ++refused;
        }
      }
    });
  }
  for (std::thread& worker : workers) {
    worker.join();
  }
  EXPECT_EQ(refused, 0);
  EXPECT_EQ(overlapping, 0);
  EXPECT_EQ(offThread, 0);
  int total = 0;
  ui.RunThere([&] { total = ran; });
  EXPECT_EQ(total, kThreads * kCalls);
}

class Recorded : public ISimpleBind {
 public:
  Recorded(bool* ran, bool* freed) : ran_(ran), freed_(freed) {}
  ~Recorded() override { *freed_ = true; }
  void Invoke() override { *ran_ = true; }

 private:
  bool* ran_;
  bool* freed_;
};

TEST(UIThreadWindowTest, InvokeMessages) {
  bool ran = false;
  bool freed = false;
  Recorded kept(&ran, &freed);
  EXPECT_EQ(CUIThreadWindow::WindowProc(WindowHandle(), WM_UI_INVOKE, 0, 0), 0);
  EXPECT_EQ(CUIThreadWindow::WindowProc(WindowHandle(), WM_UI_INVOKE,
                                        reinterpret_cast<uintptr_t>(&kept), 0),
            1);
  EXPECT_TRUE(ran);
  EXPECT_FALSE(freed) << "WM_UI_INVOKE leaves the object to its sender";

  bool ranOwned = false;
  bool freedOwned = false;
  auto owned = std::make_unique<Recorded>(&ranOwned, &freedOwned);
  EXPECT_EQ(CUIThreadWindow::WindowProc(WindowHandle(), WM_UI_INVOKE_DELETE,
                                        reinterpret_cast<uintptr_t>(owned.release()), 0),
            1);
  EXPECT_TRUE(ranOwned);
  EXPECT_TRUE(freedOwned);
  EXPECT_EQ(CUIThreadWindow::WindowProc(WindowHandle(), WM_UI_INVOKE_DELETE, 0, 0), 0);
  EXPECT_EQ(CUIThreadWindow::WindowProc(WindowHandle(), platform::WM_USER + 7, 1, 2), 0);
}

TEST(UIThreadWindowTest, OnePerProcessAndAStaleOneIsReplaced) {
  Sandbox sandbox;
  {
    RelayThread first;
    ASSERT_TRUE(first.created());
    EXPECT_FALSE(CUIThreadWindow::Create()) << "a live relay keeps its place";
    // Its thread ends without destroying it: the instance stays, its window is gone.
    first.End(true);
  }
  // The thread's windows go as its last act, just after its body has returned.
  EXPECT_TRUE(Eventually([] { return !CUIThreadWindow::IsOpen(); }));
  RelayThread second;
  EXPECT_TRUE(second.created());
  LambdaBind bind([] {});
  EXPECT_TRUE(RunOnUIThread(&bind));
}

}  // namespace
}  // namespace vvr::testing
