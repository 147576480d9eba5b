// A stop request is a console control event (Ctrl+C, Ctrl+Break, the console's closing, the
// session's end). The handler, which the system runs on a thread of its own, sets a
// manual-reset event; the waiters wait on it and on a second one for the owner's
// interruption.

#include "platform/win32/windows_headers.h"

#include <atomic>

#include "platform/stop_signal.h"
#include "platform/sync.h"
#include "platform/win32/win32_util.h"

namespace vvr::platform {

namespace {

// The live StopSignal's request event, null while there is none.
std::atomic<HANDLE> gRequestEvent{nullptr};

BOOL WINAPI OnConsoleControl(DWORD) {
  HANDLE event = gRequestEvent.load();
  if (event == nullptr) {
    return FALSE;  // the next handler, or the system's default, takes it
  }
  SetEvent(event);
  return TRUE;
}

}  // namespace

struct StopSignal::State {
  win32::ScopedHandle request;
  win32::ScopedHandle interrupt;
  bool installed = false;
};

StopSignal::StopSignal() : state_(std::make_unique<State>()) {
  state_->request.Reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  state_->interrupt.Reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (state_->request.get() == nullptr || state_->interrupt.get() == nullptr) {
    return;
  }
  HANDLE expected = nullptr;
  if (!gRequestEvent.compare_exchange_strong(expected, state_->request.get())) {
    return;  // another one lives
  }
  if (!SetConsoleCtrlHandler(OnConsoleControl, TRUE)) {
    gRequestEvent.store(nullptr);
    return;
  }
  state_->installed = true;
}

StopSignal::~StopSignal() {
  if (state_->installed) {
    SetConsoleCtrlHandler(OnConsoleControl, FALSE);
    gRequestEvent.store(nullptr);
  }
}

bool StopSignal::ok() const {
  return state_->installed;
}

bool StopSignal::Requested() const {
  return state_->installed && WaitForSingleObject(state_->request.get(), 0) == WAIT_OBJECT_0;
}

StopSignal::Woken StopSignal::Wait(uint32_t timeoutMs) const {
  if (!state_->installed) {
    return Woken::kTimedOut;
  }
  HANDLE handles[2] = {state_->request.get(), state_->interrupt.get()};
  DWORD waited =
      WaitForMultipleObjects(2, handles, FALSE, timeoutMs == kInfinite ? INFINITE : timeoutMs);
  if (waited == WAIT_OBJECT_0) {
    return Woken::kStopRequested;
  }
  if (waited == WAIT_OBJECT_0 + 1) {
    return Woken::kInterrupted;
  }
  return Woken::kTimedOut;
}

void StopSignal::Interrupt() {
  SetEvent(state_->interrupt.get());
}

}  // namespace vvr::platform
