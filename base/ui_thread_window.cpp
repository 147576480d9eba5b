#include "base/ui_thread_window.h"

#include <memory>
#include <mutex>

#include "platform/no_destructor.h"

namespace platform = vvr::platform;

namespace {

// The process-wide instance. Callers on other threads read only the window handle under the
// lock and then send to the handle, never through the object, so the object may go at any
// moment: a send to a window that has gone returns 0 without running anything.
struct Relay {
  std::mutex mutex;
  std::unique_ptr<CUIThreadWindow> instance;  // guarded by mutex
};

Relay& TheRelay() {
  // Never destroyed: a thread still handing work over while the process exits finds it intact.
  static vvr::NoDestructor<Relay> relay;
  return *relay;
}

}  // namespace

bool CUIThreadWindow::Create() {
  Relay& relay = TheRelay();
  {
    std::lock_guard<std::mutex> lock(relay.mutex);
    if (relay.instance != nullptr && platform::IsWindow(relay.instance->window_)) {
      return false;
    }
  }
  // Unpublished (no class name): the messages carry raw pointers, so the window must never be
  // reachable from another process.
  platform::WindowHandle window = platform::CreateWindow(L"", L"", &CUIThreadWindow::WindowProc);
  if (!window) {
    return false;
  }
  auto created = std::make_unique<CUIThreadWindow>(window);
  std::unique_ptr<CUIThreadWindow> replaced;
  {
    std::lock_guard<std::mutex> lock(relay.mutex);
    if (relay.instance != nullptr && platform::IsWindow(relay.instance->window_)) {
      // Another thread made one meanwhile; it keeps the place.
      platform::DestroyWindow(window);
      return false;
    }
    replaced = std::move(relay.instance);
    relay.instance = std::move(created);
  }
  return true;
}

void CUIThreadWindow::MarkClosing() {
  platform::WindowHandle window;
  {
    Relay& relay = TheRelay();
    std::lock_guard<std::mutex> lock(relay.mutex);
    if (relay.instance == nullptr) {
      return;
    }
    relay.instance->closing_ = true;
    window = relay.instance->window_;
  }
  // Sends that read the handle before the flag was set are refused here, and those already
  // queued are released with 0; the flag keeps later calls on this thread from running too.
  platform::RefuseSends(window);
}

void CUIThreadWindow::Destroy() {
  std::unique_ptr<CUIThreadWindow> instance;
  {
    Relay& relay = TheRelay();
    std::lock_guard<std::mutex> lock(relay.mutex);
    instance = std::move(relay.instance);
  }
  if (instance != nullptr) {
    platform::DestroyWindow(instance->window_);
  }
}

bool CUIThreadWindow::IsOpen() {
  platform::WindowHandle window = OpenWindow();
  return window && platform::IsWindow(window);
}

platform::WindowHandle CUIThreadWindow::OpenWindow() {
  Relay& relay = TheRelay();
  std::lock_guard<std::mutex> lock(relay.mutex);
  if (relay.instance == nullptr || relay.instance->closing_) {
    return platform::WindowHandle();
  }
  return relay.instance->window_;
}

intptr_t CUIThreadWindow::WindowProc(platform::WindowHandle window, uint32_t message,
                                     uintptr_t wParam, intptr_t lParam) {
  if (message == WM_UI_INVOKE || message == WM_UI_INVOKE_DELETE) {
    if (wParam == 0) {
      return 0;
    }
    auto* bind = reinterpret_cast<ISimpleBind*>(wParam);
    if (message == WM_UI_INVOKE_DELETE) {
      std::unique_ptr<ISimpleBind> owned(bind);
      owned->Invoke();
    } else {
      bind->Invoke();
    }
    return 1;
  }
  return platform::DefWindowProc(window, message, wParam, lParam);
}

bool RunOnUIThread(ISimpleBind* bind) {
  platform::WindowHandle relay = CUIThreadWindow::OpenWindow();
  if (!relay || bind == nullptr) {
    return false;
  }
  return platform::SendMessage(relay, WM_UI_INVOKE, reinterpret_cast<uintptr_t>(bind), 0) == 1;
}
