// Threads on CreateThread: the handle is the thread's, waited on with WaitForSingleObject, and
// closed when the last holder of the NativeThread lets it go.

#include "platform/win32/windows_headers.h"

#include <string>

#include "platform/thread.h"
#include "platform/win32/win32_util.h"

namespace vvr::platform {

namespace {

class Win32Thread : public NativeThread {
 public:
  explicit Win32Thread(std::function<void()> body) : body_(std::move(body)) {}
  Win32Thread(const Win32Thread&) = delete;
  Win32Thread& operator=(const Win32Thread&) = delete;

  ThreadId id() const override { return id_; }

  // The handle is signalled once the thread has left, its thread-local destructors included, so
  // a waiter that then exits the process or unloads code never races it. While it waits, the
  // caller runs the messages other threads send to its windows, as a thread waiting in a send
  // does: a thread being waited for may itself be blocked sending to the waiter (a window that
  // refuses sends then answers it with 0), and would otherwise never end.
  bool Wait(uint32_t timeoutMs) override {
    if (CurrentThreadId() == id_) {
      return false;
    }
    const ULONGLONG start = GetTickCount64();
    for (;;) {
      DWORD remaining = INFINITE;
      if (timeoutMs != 0xFFFFFFFFu) {
        const ULONGLONG elapsed = GetTickCount64() - start;
        remaining = elapsed >= timeoutMs ? 0 : static_cast<DWORD>(timeoutMs - elapsed);
      }
      HANDLE handle = handle_.get();
      const DWORD result = MsgWaitForMultipleObjectsEx(1, &handle, remaining, QS_SENDMESSAGE, 0);
      if (result == WAIT_OBJECT_0) {
        return true;
      }
      if (result != WAIT_OBJECT_0 + 1) {
        return false;  // timed out, or the wait failed
      }
      // Looking at the queue runs the sent messages; nothing posted is taken.
      MSG message;
      PeekMessageW(&message, nullptr, 0, 0, PM_NOREMOVE | PM_QS_SENDMESSAGE);
    }
  }

  bool HasEnded() const override { return WaitForSingleObject(handle_.get(), 0) == WAIT_OBJECT_0; }

  // Runs on the new thread. `self` keeps this object alive until the body has returned.
  static DWORD WINAPI Main(void* argument) {
    std::shared_ptr<Win32Thread> self;
    {
      std::unique_ptr<std::shared_ptr<Win32Thread>> handedOver(
          static_cast<std::shared_ptr<Win32Thread>*>(argument));
      self = std::move(*handedOver);
    }
    std::function<void()> body = std::move(self->body_);
    body();
    return 0;
  }

  win32::ScopedHandle handle_;
  ThreadId id_ = 0;  // written by Start, which the new thread waits for before its body runs

 private:
  std::function<void()> body_;
};

}  // namespace

uint32_t CurrentProcessId() {
  return GetCurrentProcessId();
}

ThreadId CurrentThreadId() {
  return GetCurrentThreadId();
}

void SleepMs(uint32_t milliseconds) {
  Sleep(milliseconds);
}

void SetCurrentThreadName(const char* name) {
  // Found at run time: systems before Windows 10 1607 lack it, and a thread without a name
  // runs just the same.
  using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  static const auto setDescription = reinterpret_cast<SetDescription>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
  if (setDescription == nullptr) {
    return;
  }
  std::wstring wide;
  for (const char* c = name; *c != '\0'; ++c) {
    wide.push_back(static_cast<wchar_t>(static_cast<unsigned char>(*c)));
  }
  setDescription(GetCurrentThread(), wide.c_str());
}

std::shared_ptr<NativeThread> NativeThread::Start(std::function<void()> body) {
  auto thread = std::make_shared<Win32Thread>(std::move(body));
  auto handedOver = std::make_unique<std::shared_ptr<Win32Thread>>(thread);
  // Created suspended, so that the handle and id are stored before the body can ask for them.
  DWORD id = 0;
  HANDLE handle =
      CreateThread(nullptr, 0, &Win32Thread::Main, handedOver.get(), CREATE_SUSPENDED, &id);
  if (handle == nullptr) {
    return nullptr;
  }
  handedOver.release();  // the thread owns it now
  thread->handle_.Reset(handle);
  thread->id_ = id;
  ResumeThread(handle);
  return thread;
}

}  // namespace vvr::platform
