// The window-message filter of Windows since Vista: a message from a process of lower integrity
// reaches our windows only once ChangeWindowMessageFilter has admitted it. The function is looked
// up at run time, once, since older systems lack it; its absence means there is no filter.

#include "platform/win32/windows_ui_headers.h"

#include <atomic>

#include "platform/ui.h"

namespace vvr::platform {

namespace {

using ChangeWindowMessageFilterFunction = BOOL(WINAPI*)(UINT, DWORD);
constexpr DWORD kMessageFilterAdd = 1;  // MSGFLT_ADD

}  // namespace

bool AdmitWindowMessage(uint32_t message) {
  // user32 stays loaded: the service's windows live in it anyway.
  HMODULE user32 = LoadLibraryW(L"user32.dll");
  if (user32 == nullptr) {
    return false;
  }
  // Looked up on the first call only, a missing function remembered as such; two first calls
  // at once find the same address.
  static std::atomic<bool> lookedUp{false};
  static std::atomic<ChangeWindowMessageFilterFunction> change{nullptr};
  if (!lookedUp.load(std::memory_order_acquire)) {
    change.store(reinterpret_cast<ChangeWindowMessageFilterFunction>(
                     reinterpret_cast<void*>(GetProcAddress(user32, "ChangeWindowMessageFilter"))),
                 std::memory_order_release);
    lookedUp.store(true, std::memory_order_release);
  }
  ChangeWindowMessageFilterFunction function = change.load(std::memory_order_acquire);
  if (function == nullptr) {
    return true;
  }
  return function(message, kMessageFilterAdd) != FALSE;
}

}  // namespace vvr::platform
