// The window system the service's threads talk through: a message queue per thread with its
// loop, windows owned by the thread that creates them, sent and posted messages, timers and
// registered messages, and windows that other processes of the same user find by class name
// and title and reach with copy-data and broadcasts.
//
// Threads. Every thread gets its queue on first use. A window belongs to the thread that
// created it: its handler runs only there, from DispatchMessage, from a send made on that
// thread, or while that thread waits in SendMessage (sends made to a waiting thread are run, so
// two threads sending to each other never deadlock). When a thread ends, its windows are
// destroyed without notifications and every send still waiting for it returns 0.
//
// Processes. A window created with a class name is published in the user's runtime folder, so
// that FindWindow in another process returns a handle to it; SendCopyData to such a handle
// arrives at the owner as WM_COPYDATA, on the owner thread, and the handler's result travels
// back. A process that forked from one that used this window system must exec before using it.

#ifndef VVR_PLATFORM_UI_H_
#define VVR_PLATFORM_UI_H_

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

#include "platform/status.h"

namespace vvr::platform {

// Message numbers with the values Windows gives them, so that hosts and peers built for either
// target agree on them.
inline constexpr uint32_t WM_CREATE = 0x0001;
inline constexpr uint32_t WM_DESTROY = 0x0002;
inline constexpr uint32_t WM_CLOSE = 0x0010;
inline constexpr uint32_t WM_QUIT = 0x0012;
inline constexpr uint32_t WM_COPYDATA = 0x004A;
inline constexpr uint32_t WM_TIMER = 0x0113;
inline constexpr uint32_t WM_USER = 0x0400;

// The first and last id RegisterWindowMessage hands out.
inline constexpr uint32_t kFirstRegisteredMessage = 0xC000;
inline constexpr uint32_t kLastRegisteredMessage = 0xFFFF;

// An opaque handle to a window of this process or of another. Handles are never reused within
// a process, so a stale copy can never reach a newer window. The null handle is no window.
class WindowHandle {
 public:
  constexpr WindowHandle() = default;
  constexpr explicit WindowHandle(uint64_t value) : value_(value) {}
  constexpr uint64_t value() const { return value_; }
  constexpr explicit operator bool() const { return value_ != 0; }
  friend constexpr auto operator<=>(WindowHandle, WindowHandle) = default;

 private:
  uint64_t value_ = 0;
};

struct Message {
  WindowHandle window;  // null for WM_QUIT
  uint32_t message = 0;
  uintptr_t wParam = 0;
  intptr_t lParam = 0;
};

// What WM_COPYDATA carries in lParam: a pointer to this, valid only during the handler call.
// The field names are those of Windows' COPYDATASTRUCT.
struct CopyDataStruct {
  uintptr_t dwData = 0;
  uint32_t cbData = 0;
  const void* lpData = nullptr;
};

// A window's handler: (window, message, wParam, lParam) -> result. It runs on the owner
// thread only. Messages it does not handle go to DefWindowProc.
using WindowProc = std::function<intptr_t(WindowHandle, uint32_t, uintptr_t, intptr_t)>;

// ---- Windows ----

// Creates a window owned by the calling thread. The handler receives WM_CREATE before this
// returns, with the window already valid (timers may be set, further windows created);
// WM_CREATE returning -1 destroys the window again (WM_DESTROY is delivered) and creation fails.
//
// A non-empty `className` publishes the window for other processes under (className, title),
// compared exactly. When a live window of another process already holds that name the window
// is created all the same, unpublished, and *status is kAlreadyExists: other processes keep
// finding the first one, as FindWindow finds one of two equal windows. Any other failure to
// publish fails the creation.
//
// Returns the null handle on failure, with the reason in *status when given.
WindowHandle CreateWindow(std::wstring_view className, std::wstring_view title, WindowProc handler,
                          Status* status = nullptr);

// Delivers WM_DESTROY (the window is still valid during it), then withdraws the window: its
// timers, its publication and its open connections go, sends waiting for it return 0, and the
// handle is no window from then on. Only the owner thread may destroy a window; anywhere else,
// and for a handle that is no window of this process, returns false.
bool DestroyWindow(WindowHandle window);

// True for a live window of this process, and for a handle from FindWindow whose window in the
// other process still exists.
bool IsWindow(WindowHandle window);

// Calls `notify` once when `window`, a live window of this process, goes (destroyed, or its
// owner thread ended), on the thread where it goes. For a thread that waits for a window of
// its process to go without looking at it now and then. `notify` must return quickly and must
// not call into the window system. False, calling nothing, for a handle that is no live window
// of this process (gone already, or another process's).
bool NotifyWhenWindowGoes(WindowHandle window, std::function<void()> notify);

// The default handling: WM_CLOSE destroys the window; everything else returns 0.
intptr_t DefWindowProc(WindowHandle window, uint32_t message, uintptr_t wParam, intptr_t lParam);

// ---- Sent and posted messages ----

// Runs the window's handler on its owner thread and returns its result. From the owner thread
// the handler runs in place; from any other the caller blocks until it has run, meanwhile
// running the sends made to it and handling copy-data for its own windows (never its posted
// messages or timers). Returns 0 at once for a handle that is no window of this process, and
// returns 0 without running the handler when the window goes, its owner thread ends or the
// window refuses sends before the handler has started.
intptr_t SendMessage(WindowHandle window, uint32_t message, uintptr_t wParam, intptr_t lParam);

// From a handler running for a send from another thread (SendMessage, SendCopyData) or for a
// copy-data from another process: answers that send with `result` now, as returning `result`
// would, and lets the handler go on; what the handler returns afterwards is dropped. The
// sender may go on at once, so after the reply the handler must not use memory the sender's
// lParam points to, copy-data's bytes excepted (they are the receiver's until the handler
// returns). Returns false, doing nothing, when the calling handler runs for no such send (a
// posted message, a timer, a send from its own thread) or has replied already.
bool ReplyMessage(intptr_t result);

// From now on, sends to `window` from other threads return 0 without running, and those
// already waiting are released with 0; its own thread's sends, posts and timers go on. This is
// what lets a thread that is shutting down wait for threads that might be sending to it.
// Any thread may call it. Returns false for a handle that is no window of this process.
bool RefuseSends(WindowHandle window);

// Queues a message for the window's owner thread; any thread may post. Returns false for a
// handle that is no window of this process or whose owner thread has ended.
bool PostMessage(WindowHandle window, uint32_t message, uintptr_t wParam, intptr_t lParam);

// ---- The loop (on the thread whose queue it is) ----

// Waits for the next message of the calling thread: sent messages and copy-data are handled
// inside (they never come out), then posted messages in the order of posting, then WM_QUIT once
// PostQuitMessage was called and no posted message remains, then a due timer. Returns false
// with *out holding WM_QUIT (wParam = exit code), true otherwise.
bool GetMessage(Message* out);
// Keyboard translation does not exist for hidden windows; kept so that loops read as usual.
inline void TranslateMessage(const Message&) {}
// Runs the handler of the message's window; 0 for a window gone or owned by another thread.
intptr_t DispatchMessage(const Message& message);
// Makes the calling thread's GetMessage return false once its posted messages are done.
void PostQuitMessage(int exitCode);

// ---- Timers (on the owner thread) ----

// Arms, or re-arms with the new period, the periodic timer `id` of `window`: WM_TIMER with
// wParam = id arrives through the owner's loop every `periodMs` (at least 10 ms), never more
// than once per period even when the loop was late. Returns false when `window` is not a window
// of the calling thread.
bool SetTimer(WindowHandle window, uintptr_t id, uint32_t periodMs);
// Stops the timer: no WM_TIMER for it is delivered afterwards, not even one already due.
// Returns false when there was no such timer.
bool KillTimer(WindowHandle window, uintptr_t id);

// ---- Registered messages ----

// The process-wide id for `name`, the same for every call with that name (ASCII letters
// compared without case), counted up from kFirstRegisteredMessage. 0 for an empty name or once
// the ids are used up.
uint32_t RegisterWindowMessage(std::wstring_view name);
// For tests that run one after another in one process: forgets every registered message, so
// that ids count from kFirstRegisteredMessage again. Only while nothing holds an id.
void ResetRegisteredMessagesForTesting();

// ---- Other processes ----

// The window named (className, title), compared exactly: a window of this process first, else a
// window another process of this user published. The null handle when there is none, and for
// an empty class name (windows without one are private). Handles to
// the same published window are shared, so calling this again costs no new connection.
WindowHandle FindWindow(std::wstring_view className, std::wstring_view title);

// A handle to a window of another process holds a connection to it until the window goes (its
// process hangs up) or until this is called. Afterwards the handle is no window, for every
// holder of it in this process, and a later FindWindow connects afresh. Waits for a send under
// way on the handle to end. Nothing happens for a window of this process or a null handle.
void ReleaseWindowHandle(WindowHandle window);

// Sends `size` bytes at `data` as WM_COPYDATA with `dwData` and stores the handler's result in
// *result. Blocks the caller, without running anything else on its thread, until the handler has
// returned or `timeoutMs` has passed. Fails with kTimedOut (the connection to another process
// is closed; a later send opens a new one), kNotFound (no such window, or it went away),
// kTooLarge (above 64 MiB less 8 bytes: kMaxCopyDataSize of window_protocol.h) or kIoError.
Status SendCopyData(WindowHandle window, uintptr_t dwData, const void* data, size_t size,
                    uint32_t timeoutMs, intptr_t* result);

// Posts the registered message `name` with wParam and lParam to every window of this process and
// of every other process of this user that has a window published; each receiving process posts
// it to all its windows. Allows each process `timeoutMs` to take the frame. Stores in *reached,
// when given, how many other processes took it.
Status BroadcastRegisteredMessage(std::wstring_view name, uintptr_t wParam, intptr_t lParam,
                                  uint32_t timeoutMs, int* reached = nullptr);

// Posts the registered message `name` to every window of the process that published `window`
// (a handle from FindWindow), as a broadcast would, and to no other process. This reaches a
// window system loaded twice into one process (a host and the library it loads each carry
// one), which a broadcast skips as its own. For a window of this process it posts to all this
// process's windows. Fails with kNotFound when the window is gone and kTimedOut when its process
// did not take the frame within `timeoutMs`.
Status PostRegisteredMessageToProcessOf(WindowHandle window, std::wstring_view name,
                                        uintptr_t wParam, intptr_t lParam, uint32_t timeoutMs);

// ---- The message filter ----

// Lets `message` reach this process's windows from processes of lower privilege, where the
// window system filters messages by privilege (ChangeWindowMessageFilter on Windows). True when
// the filter admitted it, or there is no filter to pass: a platform whose window system accepts
// only peers of the same user has nothing to admit.
bool AdmitWindowMessage(uint32_t message);

// ---- Trouble met while serving ----

// What the window system could not do on its own, outside any call made to it, such as a
// published window that cannot take new connections while the process is out of descriptors
// (it tries again every 100 ms meanwhile). Each episode is reported once, when it starts. The
// handler runs on the thread that met it, a window's owner thread, and must return quickly.
using TroubleHandler = std::function<void(const Status& trouble)>;
// Installs the process-wide handler (an empty one: none) and returns the previous one.
TroubleHandler SetTroubleHandler(TroubleHandler handler);

}  // namespace vvr::platform

#endif  // VVR_PLATFORM_UI_H_
