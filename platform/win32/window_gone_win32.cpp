// NotifyWhenWindowGoes on Windows: a window gives no word of its end to other threads, so a
// thread of this file's own looks at each watched window every 20 ms and calls the window's
// notifications once it is gone. The thread runs only while something is watched.

#include "platform/win32/windows_ui_headers.h"

#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/ui.h"

namespace vvr::platform {

namespace {

constexpr DWORD kLookMs = 20;

struct Watched {
  WindowHandle window;
  std::function<void()> notify;
};

std::mutex gMutex;
std::vector<Watched> gWatched;  // guarded by gMutex
bool gLooking = false;          // guarded by gMutex

void Look() {
  for (;;) {
    Sleep(kLookMs);
    std::vector<std::function<void()>> due;
    {
      std::lock_guard<std::mutex> lock(gMutex);
      for (auto it = gWatched.begin(); it != gWatched.end();) {
        if (!IsWindow(it->window)) {
          due.push_back(std::move(it->notify));
          it = gWatched.erase(it);
        } else {
          ++it;
        }
      }
      if (gWatched.empty() && due.empty()) {
        gLooking = false;
        return;
      }
    }
    for (const auto& call : due) {
      call();
    }
  }
}

}  // namespace

bool NotifyWhenWindowGoes(WindowHandle window, std::function<void()> notify) {
  HWND hwnd = reinterpret_cast<HWND>(static_cast<uintptr_t>(window.value()));
  DWORD process = 0;
  if (!IsWindow(window) || GetWindowThreadProcessId(hwnd, &process) == 0 ||
      process != GetCurrentProcessId()) {
    return false;
  }
  std::lock_guard<std::mutex> lock(gMutex);
  gWatched.push_back({window, std::move(notify)});
  if (!gLooking) {
    gLooking = true;
    std::thread(Look).detach();
  }
  return true;
}

}  // namespace vvr::platform
