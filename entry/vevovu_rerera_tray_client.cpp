#include "entry/vevovu_rerera_tray_client.h"

#include <cwchar>
#include <string>

#include "base/log.h"
#include "edition/edition.h"
#include "edition/identity.h"
#include "platform/status.h"
#include "platform/sync.h"
#include "platform/thread.h"
#include "platform/ui.h"
#include "stat/statistic_reporter.h"

namespace platform = vvr::platform;

CVevovuRereraTrayClient::~CVevovuRereraTrayClient() {
  if (thread_handle() != nullptr) {
    Stop();
    Wait(platform::kInfinite);
  }
}

int CVevovuRereraTrayClient::GetName(wchar_t* buffer, int capacity) {
  if (buffer == nullptr || capacity < kNameCapacity) {
    return 0;
  }
  wcscpy(buffer, kName);
  return 1;
}

int CVevovuRereraTrayClient::Init(int value) {
  CTrayClientStartForwarder::Init(value);
  SmartLogger().Init(GetDataDirectory(1));
  StatisticReporter::Init(1, L"links", nullptr);
  return 1;
}

bool CVevovuRereraTrayClient::CheckInstance(std::unique_ptr<platform::NamedMutex>* out) {
  std::wstring name = GetSingleInstanceMutexName(1);
  std::unique_ptr<platform::NamedMutex> mutex;
  platform::Status status = platform::NamedMutex::Create(name, &mutex);
  // A refused create hands out no handle here, so the line shows 0 for it.
  SmartLogW(L" [tid:%d] CheckInstance CreateMutex:0x%08x error:%d",
            static_cast<int>(platform::CurrentThreadId()),
            mutex != nullptr ? static_cast<unsigned>(mutex->handle_value()) : 0u,
            static_cast<int>(platform::NamedMutexError(status)));
  if (status.Is(platform::ErrorKind::kAlreadyExists)) {
    return false;
  }
  *out = std::move(mutex);
  return true;
}

int CVevovuRereraTrayClient::StartService() {
  std::unique_ptr<platform::NamedMutex> mutex;
  if (!CheckInstance(&mutex)) {
    return 0;
  }
  if (mutex != nullptr) {
    mutex_ = std::move(mutex);
  }
  CThread::Start();
  return 1;
}

int CVevovuRereraTrayClient::Stop() {
  // Set before looking for the window: either this call finds the window, or the thread,
  // which publishes the window before it reads the flag, finds the flag set.
  RequestStop();
  platform::WindowHandle window(stopTarget_.load());
  if (platform::IsWindow(window)) {
    platform::SendMessage(window, platform::WM_CLOSE, 0, 0);
  }
  return 1;
}

void CVevovuRereraTrayClient::Shutdown() {
  Stop();
}

void CVevovuRereraTrayClient::Run() {
  const int tid = static_cast<int>(platform::CurrentThreadId());
  SmartLogW(L"Enter Vevovu Rerera Main UI thread, tid=%d", tid);
  if (!mainWnd_.Create()) {
    return;
  }
  platform::WindowHandle window = mainWnd_.window();
  stopTarget_.store(window.value());
  if (stop_flag() != 0) {
    // A Stop came while the window was being created: it is honoured now. (A close from Stop
    // may come at the same moment; the second close does nothing.)
    platform::SendMessage(window, platform::WM_CLOSE, 0, 0);
  }
  platform::Message message;
  while (platform::GetMessage(&message)) {
    platform::TranslateMessage(message);
    platform::DispatchMessage(message);
  }
  SmartLogW(L"Quit Vevovu Rerera Main UI thread, tid=%d", tid);
}
