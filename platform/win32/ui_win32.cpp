// The window system is Windows's own: a window is a hidden top-level popup window whose class
// and title are the names it was created with, so that FindWindowW in any process of the
// desktop finds it; sent and posted messages, timers, registered messages and copy-data are the
// Win32 calls themselves. The handler of a window lives in its GWLP_USERDATA from WM_NCCREATE to
// WM_NCDESTROY; only the messages the service knows reach it, the rest go to DefWindowProcW.

#include "platform/win32/windows_ui_headers.h"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "platform/text.h"
#include "platform/ui.h"
#include "platform/win32/win32_util.h"
#include "platform/window_protocol.h"

namespace vvr::platform {

namespace {

// The class of windows created without a class name: private, so nothing outside finds them.
constexpr wchar_t kPrivateClass[] = L"VevovuRereraPrivateWindow";

struct WindowData {
  WindowProc handler;
  std::atomic<bool> refuseSends{false};
  bool* adopted = nullptr;  // set at WM_NCCREATE, while CreateWindow still runs
  // WM_DESTROY has reached the handler: it gets it once, and a destroy from inside it does
  // nothing more (the system would start the destruction over, and notify again).
  bool destroyNotified = false;
};

HWND ToHwnd(WindowHandle window) {
  return reinterpret_cast<HWND>(static_cast<uintptr_t>(window.value()));
}

WindowHandle FromHwnd(HWND window) {
  return WindowHandle(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(window)));
}

HINSTANCE ThisInstance() {
  HMODULE module = nullptr;
  GetModuleHandleExW(
      GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
      reinterpret_cast<LPCWSTR>(reinterpret_cast<void*>(&ThisInstance)), &module);
  return module;
}

bool RoutedToHandler(UINT message) {
  return message == WM_CREATE || message == WM_DESTROY || message == WM_CLOSE ||
         message == WM_COPYDATA || message == WM_TIMER || message >= WM_USER;
}

// The system's ReplyMessage and InSendMessageEx speak of the send this thread is receiving
// from another thread, even from inside a send of the thread's own nested in its handler (seen
// under Wine): answering there would release the outer sender early. So each handler knows
// whether it runs for a send of its own thread: such a send marks itself just before the call,
// and the procedure takes the mark on entry and keeps it for the length of the handler. The
// system's ReplyMessage also says it answered when it was called again (seen under Wine); each
// handler keeps whether it has.
thread_local bool tOwnThreadSendStarting = false;
thread_local bool tInOwnThreadSend = false;
thread_local bool tReplied = false;

// A send from another thread of the process. The system's own send between two threads blocks its
// sender where nothing else can release it: RefuseSends could not free a sender while the owner is
// busy outside any wait that runs sends. So such a send is queued to the owner as a notification
// (SendNotifyMessageW, which the owner runs where it would run a send: in its message loop and in
// the waits of its own sends), and the sender waits for its answer on an event while it runs the
// sends made to its own thread, as a sender in the system's send does. The table below holds the
// sends not yet finished; whoever finishes one (the owner with its handler's result or
// ReplyMessage, RefuseSends or the window's end with 0) takes it out under the lock, so it finishes
// once.
struct CrossThreadSend {
  HWND window = nullptr;
  UINT message = 0;
  WPARAM wParam = 0;
  LPARAM lParam = 0;
  LRESULT result = 0;
  bool running = false;  // the owner has taken it: only its answer finishes it now
  win32::ScopedHandle finished;
};

std::mutex& CrossThreadSendsMutex() {
  static std::mutex mutex;
  return mutex;
}

std::map<uint64_t, std::shared_ptr<CrossThreadSend>>& CrossThreadSends() {
  static std::map<uint64_t, std::shared_ptr<CrossThreadSend>> sends;
  return sends;
}

// The notification that carries a send's number to its window.
UINT CrossThreadSendMessage() {
  static const UINT message = ::RegisterWindowMessageW(L"VevovuRerera.CrossThreadSend");
  return message;
}

// Takes a send out of the table with `result` and wakes its sender. With the lock held.
void FinishLocked(std::map<uint64_t, std::shared_ptr<CrossThreadSend>>::iterator entry,
                  LRESULT result) {
  entry->second->result = result;
  SetEvent(entry->second->finished.get());
  CrossThreadSends().erase(entry);
}

// Finishes with 0 every send to `window` that its owner has not taken yet.
void ReleaseWaitingSends(HWND window) {
  std::lock_guard<std::mutex> lock(CrossThreadSendsMutex());
  auto& sends = CrossThreadSends();
  for (auto entry = sends.begin(); entry != sends.end();) {
    auto next = std::next(entry);
    if (entry->second->window == window && !entry->second->running) {
      FinishLocked(entry, 0);
    }
    entry = next;
  }
}

// The send whose handler runs on this thread now, for ReplyMessage; 0 when none.
thread_local uint64_t tCrossThreadSendStarting = 0;
thread_local uint64_t tCrossThreadSend = 0;

class HandlerFrame {
 public:
  HandlerFrame()
      : outerOwnSend_(tInOwnThreadSend),
        outerReplied_(tReplied),
        outerCrossThreadSend_(tCrossThreadSend) {
    tInOwnThreadSend = tOwnThreadSendStarting;
    tOwnThreadSendStarting = false;
    tCrossThreadSend = tCrossThreadSendStarting;
    tCrossThreadSendStarting = 0;
    tReplied = false;
  }
  ~HandlerFrame() {
    tInOwnThreadSend = outerOwnSend_;
    tReplied = outerReplied_;
    tCrossThreadSend = outerCrossThreadSend_;
  }
  HandlerFrame(const HandlerFrame&) = delete;
  HandlerFrame& operator=(const HandlerFrame&) = delete;

 private:
  bool outerOwnSend_;
  bool outerReplied_;
  uint64_t outerCrossThreadSend_;
};

// A send to a window of this thread: the system calls its procedure directly.
template <typename Send>
auto SendOnOwnThread(HWND window, Send send) {
  const bool own = GetWindowThreadProcessId(window, nullptr) == GetCurrentThreadId();
  tOwnThreadSendStarting = own;
  auto result = send();
  tOwnThreadSendStarting = false;
  return result;
}

bool OwnedByThisThread(HWND window) {
  return ::IsWindow(window) && GetWindowThreadProcessId(window, nullptr) == GetCurrentThreadId();
}

LRESULT CALLBACK WindowProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

// The owner's side of a send from another thread: runs it through the window procedure, as the
// system would have, unless it was finished already or the window refuses sends now.
LRESULT RunCrossThreadSend(HWND window, const WindowData* data, uint64_t id) {
  std::shared_ptr<CrossThreadSend> send;
  {
    std::lock_guard<std::mutex> lock(CrossThreadSendsMutex());
    auto entry = CrossThreadSends().find(id);
    if (entry == CrossThreadSends().end()) {
      return 0;
    }
    if (entry->second->window != window || data == nullptr ||
        data->refuseSends.load(std::memory_order_acquire)) {
      FinishLocked(entry, 0);
      return 0;
    }
    entry->second->running = true;
    send = entry->second;
  }
  tCrossThreadSendStarting = id;
  const LRESULT result = WindowProcedure(window, send->message, send->wParam, send->lParam);
  tCrossThreadSendStarting = 0;
  std::lock_guard<std::mutex> lock(CrossThreadSendsMutex());
  auto entry = CrossThreadSends().find(id);
  if (entry != CrossThreadSends().end()) {
    FinishLocked(entry, result);  // not answered early by ReplyMessage
  }
  return 0;
}

// Sends to `window`, another thread's of this process, and waits for the answer while running
// the sends made to this thread. 0 when the window refuses sends or goes before it answers.
LRESULT SendToOtherThread(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  static std::atomic<uint64_t> lastId{0};
  auto send = std::make_shared<CrossThreadSend>();
  send->window = window;
  send->message = message;
  send->wParam = wParam;
  send->lParam = lParam;
  send->finished.Reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!send->finished.valid() || CrossThreadSendMessage() == 0) {
    return 0;
  }
  const uint64_t id = ++lastId;
  {
    std::lock_guard<std::mutex> lock(CrossThreadSendsMutex());
    CrossThreadSends()[id] = send;
  }
  if (::SendNotifyMessageW(window, CrossThreadSendMessage(), static_cast<WPARAM>(id), 0) == 0) {
    std::lock_guard<std::mutex> lock(CrossThreadSendsMutex());
    CrossThreadSends().erase(id);
    return 0;
  }
  const HANDLE finished = send->finished.get();
  for (;;) {
    // The sends already queued to this thread run first: the wait below wakes for those that
    // arrive while it waits.
    MSG ignored;
    ::PeekMessageW(&ignored, nullptr, 0, 0, PM_NOREMOVE | PM_QS_SENDMESSAGE);
    const DWORD woken =
        MsgWaitForMultipleObjectsEx(1, &finished, 200, QS_SENDMESSAGE, MWMO_INPUTAVAILABLE);
    if (woken == WAIT_OBJECT_0) {
      break;
    }
    // A window that ends with its thread may never see the notification: looked at now and
    // then while waiting.
    if (woken == WAIT_TIMEOUT && !::IsWindow(window)) {
      ReleaseWaitingSends(window);
      if (WaitForSingleObject(finished, 0) == WAIT_OBJECT_0) {
        break;
      }
    }
  }
  std::lock_guard<std::mutex> lock(CrossThreadSendsMutex());
  return send->result;
}

LRESULT CALLBACK WindowProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  HandlerFrame frame;
  if (message == WM_NCCREATE) {
    auto* create = reinterpret_cast<CREATESTRUCTW*>(lParam);
    auto* adopted = static_cast<WindowData*>(create->lpCreateParams);
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(adopted));
    if (adopted != nullptr && adopted->adopted != nullptr) {
      *adopted->adopted = true;
      adopted->adopted = nullptr;
    }
    return ::DefWindowProcW(window, message, wParam, lParam);
  }
  auto* data = reinterpret_cast<WindowData*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  if (message == WM_NCDESTROY) {
    ReleaseWaitingSends(window);
    SetWindowLongPtrW(window, GWLP_USERDATA, 0);
    delete data;  // owned by the window from WM_NCCREATE on
    return ::DefWindowProcW(window, message, wParam, lParam);
  }
  if (message == CrossThreadSendMessage() && message != 0) {
    return RunCrossThreadSend(window, data, static_cast<uint64_t>(wParam));
  }
  if (data == nullptr || !data->handler || !RoutedToHandler(message)) {
    return ::DefWindowProcW(window, message, wParam, lParam);
  }
  // A window that refuses sends answers those of other threads of the process with 0, unrun;
  // copy-data from other processes goes on.
  if (data->refuseSends.load(std::memory_order_acquire) && message != WM_COPYDATA &&
      !tInOwnThreadSend && (InSendMessageEx(nullptr) & ISMEX_SEND) != 0) {
    return 0;
  }
  if (message == WM_COPYDATA) {
    const auto* system = reinterpret_cast<const COPYDATASTRUCT*>(lParam);
    if (system == nullptr) {
      return data->handler(FromHwnd(window), message, wParam, 0);
    }
    CopyDataStruct copy;
    copy.dwData = system->dwData;
    copy.cbData = system->cbData;
    copy.lpData = system->lpData;
    return data->handler(FromHwnd(window), message, wParam, reinterpret_cast<intptr_t>(&copy));
  }
  if (message == WM_DESTROY) {
    if (data->destroyNotified) {
      return 0;
    }
    data->destroyNotified = true;
  }
  // The handler may destroy its window: it holds its own copy of the function while it runs.
  WindowProc handler = data->handler;
  const intptr_t result = handler(FromHwnd(window), message, wParam, lParam);
  // A window whose creation the handler refuses is destroyed by the system; the handler hears
  // of it as of any destruction, whether or not the system sends WM_DESTROY itself.
  if (message == WM_CREATE && result == -1 && !data->destroyNotified) {
    data->destroyNotified = true;
    handler(FromHwnd(window), WM_DESTROY, 0, 0);
  }
  return result;
}

// Registers the class once per process; a class another module of the process registered
// under the same name serves as well, as long as it is ours (the same procedure).
bool EnsureClass(const std::wstring& name) {
  static std::mutex mutex;
  static std::set<std::wstring> registered;
  std::lock_guard<std::mutex> lock(mutex);
  if (registered.count(name) != 0) {
    return true;
  }
  WNDCLASSEXW windowClass{};
  windowClass.cbSize = sizeof windowClass;
  windowClass.style = CS_HREDRAW | CS_VREDRAW;
  windowClass.lpfnWndProc = &WindowProcedure;
  windowClass.hInstance = ThisInstance();
  windowClass.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
  windowClass.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
  windowClass.lpszClassName = name.c_str();
  if (RegisterClassExW(&windowClass) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
    return false;
  }
  registered.insert(name);
  return true;
}

std::mutex& TroubleMutex() {
  static std::mutex mutex;
  return mutex;
}

TroubleHandler& InstalledTroubleHandler() {
  static TroubleHandler handler;
  return handler;
}

struct ProcessWindows {
  DWORD processId = 0;
  std::vector<HWND> windows;
};

BOOL CALLBACK CollectProcessWindows(HWND window, LPARAM context) {
  auto* wanted = reinterpret_cast<ProcessWindows*>(context);
  DWORD process = 0;
  GetWindowThreadProcessId(window, &process);
  if (process == wanted->processId) {
    wanted->windows.push_back(window);
  }
  return TRUE;
}

BOOL CALLBACK CollectOtherProcesses(HWND window, LPARAM context) {
  auto* processes = reinterpret_cast<std::set<DWORD>*>(context);
  DWORD process = 0;
  GetWindowThreadProcessId(window, &process);
  if (process != GetCurrentProcessId()) {
    processes->insert(process);
  }
  return TRUE;
}

}  // namespace

WindowHandle CreateWindow(std::wstring_view className, std::wstring_view title, WindowProc handler,
                          Status* status) {
  if (status != nullptr) {
    *status = Status::Ok();
  }
  const std::wstring classText = className.empty() ? kPrivateClass : std::wstring(className);
  const std::wstring titleText(title);
  if (!EnsureClass(classText)) {
    if (status != nullptr) {
      *status = win32::LastError("RegisterClassExW", classText);
    }
    return {};
  }
  // Another process's window of the same name keeps being the one others find, as FindWindowW
  // finds one of two equal windows; this one is made all the same.
  bool taken = false;
  if (!className.empty()) {
    HWND existing = FindWindowW(classText.c_str(), titleText.c_str());
    DWORD process = 0;
    if (existing != nullptr) {
      GetWindowThreadProcessId(existing, &process);
      taken = process != GetCurrentProcessId();
    }
  }
  auto data = std::make_unique<WindowData>();
  data->handler = std::move(handler);
  bool adopted = false;
  data->adopted = &adopted;
  WindowData* handed = data.get();
  HWND window = CreateWindowExW(0, classText.c_str(), titleText.c_str(), WS_POPUP, CW_USEDEFAULT,
                                CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, nullptr, nullptr,
                                ThisInstance(), handed);
  if (window == nullptr) {
    // A window that got as far as WM_NCCREATE took the data and freed it at WM_NCDESTROY.
    if (adopted) {
      data.release();
    }
    if (status != nullptr) {
      *status =
          Status::Error(ErrorKind::kIoError, "CreateWindowExW failed for " + WideToUtf8(classText));
    }
    return {};
  }
  data.release();  // the window owns it now
  if (taken && status != nullptr) {
    *status = Status::Error(ErrorKind::kAlreadyExists,
                            "another process has the window " + WideToUtf8(classText),
                            ERROR_ALREADY_EXISTS);
  }
  return FromHwnd(window);
}

bool DestroyWindow(WindowHandle window) {
  HWND handle = ToHwnd(window);
  if (!window || !OwnedByThisThread(handle)) {
    return false;
  }
  const auto* data = reinterpret_cast<const WindowData*>(GetWindowLongPtrW(handle, GWLP_USERDATA));
  if (data != nullptr && data->destroyNotified) {
    return false;  // being destroyed already
  }
  return ::DestroyWindow(handle) != FALSE;
}

bool IsWindow(WindowHandle window) {
  return window && ::IsWindow(ToHwnd(window)) != FALSE;
}

intptr_t DefWindowProc(WindowHandle window, uint32_t message, uintptr_t wParam, intptr_t lParam) {
  return ::DefWindowProcW(ToHwnd(window), message, wParam, lParam);
}

intptr_t SendMessage(WindowHandle window, uint32_t message, uintptr_t wParam, intptr_t lParam) {
  if (!IsWindow(window)) {
    return 0;
  }
  DWORD process = 0;
  const DWORD owner = GetWindowThreadProcessId(ToHwnd(window), &process);
  if (process != GetCurrentProcessId()) {
    return 0;
  }
  // A window that refuses sends is not even waited for by another thread.
  const auto* data =
      reinterpret_cast<const WindowData*>(GetWindowLongPtrW(ToHwnd(window), GWLP_USERDATA));
  if (owner != GetCurrentThreadId() && data != nullptr &&
      data->refuseSends.load(std::memory_order_acquire)) {
    return 0;
  }
  if (owner != GetCurrentThreadId()) {
    return SendToOtherThread(ToHwnd(window), message, wParam, lParam);
  }
  return SendOnOwnThread(ToHwnd(window),
                         [&] { return ::SendMessageW(ToHwnd(window), message, wParam, lParam); });
}

bool ReplyMessage(intptr_t result) {
  if (tInOwnThreadSend || tReplied) {
    return false;
  }
  if (tCrossThreadSend != 0) {
    std::lock_guard<std::mutex> lock(CrossThreadSendsMutex());
    auto entry = CrossThreadSends().find(tCrossThreadSend);
    if (entry == CrossThreadSends().end()) {
      return false;
    }
    FinishLocked(entry, static_cast<LRESULT>(result));
    tReplied = true;
    return true;
  }
  if (::ReplyMessage(result) == FALSE) {
    return false;
  }
  tReplied = true;
  return true;
}

bool RefuseSends(WindowHandle window) {
  HWND handle = ToHwnd(window);
  DWORD process = 0;
  if (!IsWindow(window) ||
      (GetWindowThreadProcessId(handle, &process), process) != GetCurrentProcessId()) {
    return false;
  }
  auto* data = reinterpret_cast<WindowData*>(GetWindowLongPtrW(handle, GWLP_USERDATA));
  if (data == nullptr) {
    return false;
  }
  data->refuseSends.store(true, std::memory_order_release);
  ReleaseWaitingSends(handle);
  return true;
}

bool PostMessage(WindowHandle window, uint32_t message, uintptr_t wParam, intptr_t lParam) {
  return window && ::PostMessageW(ToHwnd(window), message, wParam, lParam) != FALSE;
}

bool GetMessage(Message* out) {
  MSG message;
  for (;;) {
    const BOOL result = ::GetMessageW(&message, nullptr, 0, 0);
    if (result == -1) {
      continue;  // an error of the wait: wait again
    }
    out->window = FromHwnd(message.hwnd);
    out->message = message.message;
    out->wParam = message.wParam;
    out->lParam = message.lParam;
    return result != 0;
  }
}

intptr_t DispatchMessage(const Message& message) {
  MSG system{};
  system.hwnd = ToHwnd(message.window);
  system.message = message.message;
  system.wParam = message.wParam;
  system.lParam = message.lParam;
  return ::DispatchMessageW(&system);
}

void PostQuitMessage(int exitCode) {
  ::PostQuitMessage(exitCode);
}

bool SetTimer(WindowHandle window, uintptr_t id, uint32_t periodMs) {
  HWND handle = ToHwnd(window);
  if (!window || !OwnedByThisThread(handle)) {
    return false;
  }
  return ::SetTimer(handle, id, periodMs < USER_TIMER_MINIMUM ? USER_TIMER_MINIMUM : periodMs,
                    nullptr) != 0;
}

bool KillTimer(WindowHandle window, uintptr_t id) {
  return window && ::KillTimer(ToHwnd(window), id) != FALSE;
}

uint32_t RegisterWindowMessage(std::wstring_view name) {
  if (name.empty()) {
    return 0;
  }
  const std::wstring text(name);
  return ::RegisterWindowMessageW(text.c_str());
}

// Registered messages belong to the desktop session and cannot be forgotten.
void ResetRegisteredMessagesForTesting() {}

WindowHandle FindWindow(std::wstring_view className, std::wstring_view title) {
  if (className.empty()) {
    return {};
  }
  const std::wstring classText(className);
  const std::wstring titleText(title);
  return FromHwnd(FindWindowW(classText.c_str(), titleText.c_str()));
}

// A handle to another process's window holds nothing on Windows.
void ReleaseWindowHandle(WindowHandle) {}

Status SendCopyData(WindowHandle window, uintptr_t dwData, const void* data, size_t size,
                    uint32_t timeoutMs, intptr_t* result) {
  *result = 0;
  if (size > kMaxCopyDataSize) {
    return Status::Error(ErrorKind::kTooLarge, "copy-data of " + std::to_string(size) + " bytes");
  }
  if (!IsWindow(window)) {
    return Status::Error(ErrorKind::kNotFound, "no such window", ERROR_INVALID_WINDOW_HANDLE);
  }
  COPYDATASTRUCT copy{};
  copy.dwData = dwData;
  copy.cbData = static_cast<DWORD>(size);
  copy.lpData = const_cast<void*>(data);
  DWORD_PTR answer = 0;
  SetLastError(ERROR_SUCCESS);
  if (SendOnOwnThread(ToHwnd(window), [&] {
        return SendMessageTimeoutW(ToHwnd(window), WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&copy),
                                   SMTO_BLOCK, timeoutMs, &answer);
      }) == 0) {
    const DWORD error = GetLastError();
    if (error == ERROR_TIMEOUT || error == ERROR_SUCCESS) {
      return Status::Error(ErrorKind::kTimedOut, "copy-data not answered in time", ERROR_TIMEOUT);
    }
    if (!IsWindow(window) || error == ERROR_INVALID_WINDOW_HANDLE) {
      return Status::Error(ErrorKind::kNotFound, "the window went away", static_cast<int>(error));
    }
    return Status::Error(ErrorKind::kIoError, "SendMessageTimeoutW failed",
                         static_cast<int>(error));
  }
  *result = static_cast<intptr_t>(answer);
  return Status::Ok();
}

Status BroadcastRegisteredMessage(std::wstring_view name, uintptr_t wParam, intptr_t lParam,
                                  uint32_t, int* reached) {
  const uint32_t message = RegisterWindowMessage(name);
  if (message == 0) {
    return Status::Error(ErrorKind::kInvalidInput, "no message name");
  }
  std::set<DWORD> others;
  EnumWindows(&CollectOtherProcesses, reinterpret_cast<LPARAM>(&others));
  if (!::PostMessageW(HWND_BROADCAST, message, wParam, lParam)) {
    return win32::LastError("PostMessageW(HWND_BROADCAST)", name);
  }
  if (reached != nullptr) {
    *reached = static_cast<int>(others.size());
  }
  return Status::Ok();
}

Status PostRegisteredMessageToProcessOf(WindowHandle window, std::wstring_view name,
                                        uintptr_t wParam, intptr_t lParam, uint32_t) {
  const uint32_t message = RegisterWindowMessage(name);
  if (message == 0) {
    return Status::Error(ErrorKind::kInvalidInput, "no message name");
  }
  if (!IsWindow(window)) {
    return Status::Error(ErrorKind::kNotFound, "no such window", ERROR_INVALID_WINDOW_HANDLE);
  }
  ProcessWindows windows;
  GetWindowThreadProcessId(ToHwnd(window), &windows.processId);
  EnumWindows(&CollectProcessWindows, reinterpret_cast<LPARAM>(&windows));
  for (HWND each : windows.windows) {
    ::PostMessageW(each, message, wParam, lParam);
  }
  return Status::Ok();
}

TroubleHandler SetTroubleHandler(TroubleHandler handler) {
  std::lock_guard<std::mutex> lock(TroubleMutex());
  std::swap(InstalledTroubleHandler(), handler);
  return handler;
}

}  // namespace vvr::platform
