// The relay through which other threads run work on the user-interface thread: a hidden
// window of that thread, reached through one process-wide instance. A bound call sent to it
// runs on the user-interface thread while the sending thread waits, so everything with state
// is touched by that one thread only.
//
// The main window creates the relay while it is created and destroys it in its close handling;
// before and after that, hand-overs are skipped. The close handling first marks the relay
// closing: from then on no hand-over runs any more, and those already waiting return at once,
// so that the user-interface thread may wait for threads that might be handing work to it.

#ifndef VVR_BASE_UI_THREAD_WINDOW_H_
#define VVR_BASE_UI_THREAD_WINDOW_H_

#include <cstdint>

#include "base/bind.h"
#include "platform/ui.h"

// The relay's messages. wParam is an ISimpleBind*; the result is 1 when it was invoked, 0 for a
// null pointer. With WM_UI_INVOKE_DELETE the object's ownership passes to the window, which
// frees it after the call. The relay is never published, so no other process can reach it.
inline constexpr uint32_t WM_UI_INVOKE = 3002;
inline constexpr uint32_t WM_UI_INVOKE_DELETE = 3003;

class CUIThreadWindow {
 public:
  // Only Create makes instances that take effect; one made otherwise relays nothing.
  explicit CUIThreadWindow(vvr::platform::WindowHandle window) : window_(window) {}
  CUIThreadWindow(const CUIThreadWindow&) = delete;
  CUIThreadWindow& operator=(const CUIThreadWindow&) = delete;

  // Creates the process's relay, owned by the calling thread, which becomes the thread that
  // bound calls run on. False when a relay of a live thread exists already (there is one per
  // process) or the window cannot be created; a relay whose thread has ended is replaced.
  static bool Create();
  // Refuses further hand-overs and releases those waiting, without running them. Any thread.
  static void MarkClosing();
  // Destroys the relay's window and the instance. On the relay's own thread only; elsewhere
  // the window stays until its thread ends, but the instance is gone all the same.
  static void Destroy();
  // True while a relay exists that is not closing and whose window is alive.
  static bool IsOpen();

  // The window's handler: runs the bound call of WM_UI_INVOKE and WM_UI_INVOKE_DELETE.
  static intptr_t WindowProc(vvr::platform::WindowHandle window, uint32_t message, uintptr_t wParam,
                             intptr_t lParam);

 private:
  friend bool RunOnUIThread(ISimpleBind* bind);

  // The relay's window when one is open, else the null handle.
  static vvr::platform::WindowHandle OpenWindow();

  const vvr::platform::WindowHandle window_;
  bool closing_ = false;  // guarded by the process-wide lock of the instance
};

// Runs bind->Invoke() on the user-interface thread: in place when called there, otherwise by a
// send that blocks the caller until Invoke has returned. Skipped (nothing runs, false) when no
// relay exists or it is closing, and when the relay closes before the call could start. True
// when Invoke ran. The bind object stays the caller's; it must stay valid until this returns.
bool RunOnUIThread(ISimpleBind* bind);

#endif  // VVR_BASE_UI_THREAD_WINDOW_H_
