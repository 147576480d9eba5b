// NotifyWhenWindowGoes: a window's end, by DestroyWindow or by its owner thread's end, runs each
// notification once; a handle that is no live window of this process is refused.

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "platform/sync.h"
#include "platform/ui.h"

namespace vvr::platform {
namespace {

TEST(WindowGoneTest, EachNotificationRunsOnceWhenTheWindowGoes) {
  const struct {
    const char* name;
    bool destroy;  // else the owner thread ends with the window alive
  } kCases[] = {{"destroyed", true}, {"owner thread ended", false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> calls{0};
    WindowHandle window;
    Event created(Event::ResetMode::kManual);
    Event proceed(Event::ResetMode::kManual);
    std::thread owner([&] {
      window = CreateWindow(L"", L"", [](WindowHandle w, uint32_t m, uintptr_t wp, intptr_t lp) {
        return DefWindowProc(w, m, wp, lp);
      });
      created.Set();
      WaitForEvent(proceed, kInfinite);
      if (c.destroy) {
        DestroyWindow(window);
        EXPECT_EQ(calls.load(), 2);  // on this thread, before DestroyWindow returned
      }
    });
    WaitForEvent(created, kInfinite);
    ASSERT_TRUE(window);
    EXPECT_TRUE(NotifyWhenWindowGoes(window, [&] { ++calls; }));
    EXPECT_TRUE(NotifyWhenWindowGoes(window, [&] { ++calls; }));
    EXPECT_EQ(calls.load(), 0);
    proceed.Set();
    owner.join();
    EXPECT_EQ(calls.load(), 2);
    EXPECT_FALSE(NotifyWhenWindowGoes(window, [&] { ++calls; }));
    EXPECT_EQ(calls.load(), 2);
  }
  EXPECT_FALSE(NotifyWhenWindowGoes(WindowHandle(), [] {}));
}

}  // namespace
}  // namespace vvr::platform
