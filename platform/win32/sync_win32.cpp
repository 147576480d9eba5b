// Events are Win32 events, and the wait on several is WaitForMultipleObjects, which gives the
// lowest index among the signalled ones and consumes only that one: the precedence the
// service's threads rely on.

#include "platform/win32/windows_headers.h"

#include <vector>

#include "platform/clock.h"
#include "platform/sync.h"
#include "platform/win32/win32_util.h"

namespace vvr::platform {

struct Event::State {
  win32::ScopedHandle handle;
  ResetMode mode = ResetMode::kManual;
};

Event::Event(ResetMode mode, bool initiallySignalled) : state_(std::make_unique<State>()) {
  state_->mode = mode;
  state_->handle.Reset(CreateEventW(nullptr, mode == ResetMode::kManual ? TRUE : FALSE,
                                    initiallySignalled ? TRUE : FALSE, nullptr));
}

Event::~Event() = default;

void Event::Set() {
  SetEvent(state_->handle.get());
}

void Event::Reset() {
  ResetEvent(state_->handle.get());
}

// Win32 has no look at an event's state: a wait of 0 is the look, and it consumes an auto-reset
// event, which is therefore set again at once. Between the two a waiter may be passed over once;
// the service only asks this of manual-reset events.
bool Event::IsSignalled() const {
  if (WaitForSingleObject(state_->handle.get(), 0) != WAIT_OBJECT_0) {
    return false;
  }
  if (state_->mode == ResetMode::kAuto) {
    SetEvent(state_->handle.get());
  }
  return true;
}

bool WaitForEvent(Event& event, uint32_t timeoutMs) {
  Event* events[] = {&event};
  return WaitForAnyEvent(events, timeoutMs) == 0;
}

void CpuRelax() {
  YieldProcessor();
}

int WaitForAnyEvent(std::span<Event* const> events, uint32_t timeoutMs) {
  // WaitForMultipleObjects takes at most 64 handles; the service waits on two or three.
  if (events.empty() || events.size() > MAXIMUM_WAIT_OBJECTS) {
    return kWaitTimeout;
  }
  std::vector<HANDLE> handles;
  handles.reserve(events.size());
  for (Event* event : events) {
    handles.push_back(event->state_->handle.get());
  }
  const DWORD result = WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(),
                                              FALSE, timeoutMs == kInfinite ? INFINITE : timeoutMs);
  if (result >= WAIT_OBJECT_0 && result < WAIT_OBJECT_0 + handles.size()) {
    return static_cast<int>(result - WAIT_OBJECT_0);
  }
  return kWaitTimeout;
}

// The loop's timers and the waits are the system's here, on real time.
void ClockAdvanced() {}

}  // namespace vvr::platform
