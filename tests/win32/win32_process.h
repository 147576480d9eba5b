// Processes and named events for the Win32 tests that need a second process.

#ifndef VVR_TESTS_WIN32_WIN32_PROCESS_H_
#define VVR_TESTS_WIN32_WIN32_PROCESS_H_

#include "platform/win32/windows_headers.h"

#include <string>

#include "platform/module.h"
#include "platform/paths.h"

namespace vvr::platform {

// A process running `program` (a path, or a name beside this test) with `arguments`; killed
// if not waited for.
class Peer {
 public:
  Peer(const std::wstring& program, const std::wstring& arguments) {
    std::wstring folder = ThisModulePath();
    RemoveLastComponent(&folder);
    std::wstring command = L"\"" + JoinPath(folder, program) + L"\" " + arguments;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                       &startup, &process)) {
      CloseHandle(process.hThread);
      process_ = process.hProcess;
    }
  }
  ~Peer() {
    if (process_ != nullptr) {
      if (WaitForSingleObject(process_, 0) != WAIT_OBJECT_0) {
        TerminateProcess(process_, 99);
      }
      CloseHandle(process_);
    }
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  bool started() const { return process_ != nullptr; }
  // The exit code, or -1 when it did not end within `timeoutMs`.
  int Wait(DWORD timeoutMs) {
    if (process_ == nullptr || WaitForSingleObject(process_, timeoutMs) != WAIT_OBJECT_0) {
      return -1;
    }
    DWORD code = 0;
    GetExitCodeProcess(process_, &code);
    return static_cast<int>(code);
  }

 private:
  HANDLE process_ = nullptr;
};

// A named manual-reset event shared with the peer.
class SharedEvent {
 public:
  explicit SharedEvent(const std::wstring& name)
      : handle_(CreateEventW(nullptr, TRUE, FALSE, name.c_str())) {}
  ~SharedEvent() { CloseHandle(handle_); }
  SharedEvent(const SharedEvent&) = delete;
  SharedEvent& operator=(const SharedEvent&) = delete;
  bool Wait(DWORD timeoutMs) { return WaitForSingleObject(handle_, timeoutMs) == WAIT_OBJECT_0; }
  void Set() { SetEvent(handle_); }

 private:
  HANDLE handle_;
};

}  // namespace vvr::platform

#endif  // VVR_TESTS_WIN32_WIN32_PROCESS_H_
