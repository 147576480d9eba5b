// The other process of the Win32 platform tests: holds a named mutex or owns a named window,
// so that the tests see the calls work between two processes of one desktop.
//
//   platform_peer mutex NAME    creates the mutex; exit 0 after "NAME.release" is signalled
//                               (it signals "NAME.ready" once it holds it), 183 when another
//                               holder has it, 1 on any other failure
//   platform_peer window NAME   owns a window whose class and title are NAME: a copy-data is
//                               answered with the FNV-1a digest of its bytes (31 bits), the
//                               registered message "vvr_peer_quit" ends the loop; signals
//                               "NAME.ready" once the window exists; exit 0 when the loop ended
//                               on the quit message

#include "platform/win32/windows_ui_headers.h"

#include <cstdint>
#include <cwchar>
#include <memory>
#include <string>

#include "platform/named_mutex.h"
#include "platform/ui.h"

namespace {

namespace platform = vvr::platform;

HANDLE NamedEvent(const std::wstring& name) {
  return CreateEventW(nullptr, TRUE, FALSE, name.c_str());
}

int HoldMutex(const std::wstring& name) {
  std::unique_ptr<platform::NamedMutex> mutex;
  const platform::Status status = platform::NamedMutex::Create(name, &mutex);
  if (!status.ok()) {
    return platform::NamedMutexError(status) == platform::kErrorAlreadyExists ? 183 : 1;
  }
  HANDLE ready = NamedEvent(name + L".ready");
  HANDLE release = NamedEvent(name + L".release");
  SetEvent(ready);
  const DWORD waited = WaitForSingleObject(release, 30000);
  CloseHandle(ready);
  CloseHandle(release);
  return waited == WAIT_OBJECT_0 ? 0 : 1;
}

uint32_t Fnv1a(const void* data, size_t size) {
  uint32_t hash = 2166136261u;
  const auto* bytes = static_cast<const unsigned char*>(data);
  for (size_t i = 0; i < size; ++i) {
    hash = (hash ^ bytes[i]) * 16777619u;
  }
  return hash & 0x7fffffffu;
}

int OwnWindow(const std::wstring& name) {
  const uint32_t quit = platform::RegisterWindowMessage(L"vvr_peer_quit");
  platform::WindowHandle window = platform::CreateWindow(
      name, name,
      [quit](platform::WindowHandle self, uint32_t message, uintptr_t wParam,
             intptr_t lParam) -> intptr_t {
        if (message == platform::WM_COPYDATA) {
          const auto* copy = reinterpret_cast<const platform::CopyDataStruct*>(lParam);
          return copy == nullptr ? -1 : static_cast<intptr_t>(Fnv1a(copy->lpData, copy->cbData));
        }
        if (message == quit) {
          platform::PostQuitMessage(0);
          return 0;
        }
        return platform::DefWindowProc(self, message, wParam, lParam);
      });
  if (!window) {
    return 1;
  }
  HANDLE ready = NamedEvent(name + L".ready");
  SetEvent(ready);
  platform::Message message;
  while (platform::GetMessage(&message)) {
    platform::DispatchMessage(message);
  }
  CloseHandle(ready);
  return message.message == platform::WM_QUIT ? 0 : 3;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc == 3 && wcscmp(argv[1], L"mutex") == 0) {
    return HoldMutex(argv[2]);
  }
  if (argc == 3 && wcscmp(argv[1], L"window") == 0) {
    return OwnWindow(argv[2]);
  }
  fwprintf(stderr, L"usage: platform_peer mutex NAME | window NAME\n");
  return 2;
}
