#include "ipc/channel_state.h"

#include <optional>
#include <set>
#include <utility>

#include "base/log.h"
#include "platform/no_destructor.h"

namespace vvr::ipc {

namespace {

using platform::WindowHandle;

struct ClassRegistry {
  std::mutex mutex;
  std::set<std::wstring> names;  // guarded by mutex
};

ClassRegistry& Classes() {
  static NoDestructor<ClassRegistry> registry;
  return *registry;
}

bool SendBlock(WindowHandle window, const IPC::Message& message) {
  intptr_t ignored = 0;  // what the peer's window procedure returned is not examined
  return platform::SendCopyData(window, kCopyDataMarker, message.header(), message.size(),
                                kSendTimeoutMs, &ignored)
      .ok();
}

bool SendToCenter(ChannelState& state, const IPC::Message& message) {
  if (!state.centerWindow || !platform::IsWindow(state.centerWindow)) {
    SetCenterWindow(state, FindChannelWindow(state.remoteName));
  }
  // No window: dropped without a line, as the peer is simply not running.
  if (!platform::IsWindow(state.centerWindow)) {
    return false;
  }
  if (!SendBlock(state.centerWindow, message)) {
    SmartLogW(L"SendMessageTimeout failed, route=ROUTING_CONFIG_CENTER, msg type=%d",
              static_cast<int>(message.type()));
    return false;
  }
  return true;
}

bool SendToStub(ChannelState& state, const IPC::Message& message) {
  const std::wstring target = state.stubPrefix + ReadStubId(message);
  WindowHandle window;
  {
    _BaseModule::CAutoLocker guard(&state.cacheLock);
    auto found = state.stubWindows.find(target);
    if (found != state.stubWindows.end()) {
      window = found->second;
    }
  }
  // Outside the lock: asking whether a window of another process is still there may touch
  // its connection.
  if (window && !platform::IsWindow(window)) {
    _BaseModule::CAutoLocker guard(&state.cacheLock);
    state.stubWindows.erase(target);
    window = WindowHandle();
  }
  if (!window) {
    WindowHandle found = FindChannelWindow(target);
    if (found && platform::IsWindow(found)) {
      _BaseModule::CAutoLocker guard(&state.cacheLock);
      state.stubWindows[target] = found;
      window = found;
    }
  }
  if (!window || !SendBlock(window, message)) {
    SmartLogW(L"SendMessageTimeout failed, route=ROUTING_CONFIG_CENTER_STUB, msg type=%d",
              static_cast<int>(message.type()));
    return false;
  }
  return true;
}

// Each message is sent at most once; a failed one is neither retried nor queued again. True
// when the peer's window took it.
bool SendOne(ChannelState& state, const IPC::Message& message) {
  switch (message.routing()) {
    case ROUTING_CONFIG_CENTER:
      return SendToCenter(state, message);
    case ROUTING_CONFIG_CENTER_STUB:
      return SendToStub(state, message);
    default:
      return false;  // no such route: nothing is sent
  }
}

// Looks the route-0 window up every 100 ms until it exists. False when the stop event came
// first.
bool WaitForCenterWindow(ChannelState& state) {
  int lookups = 0;
  if (!state.centerWindow) {
    for (;;) {
      WindowHandle found = FindChannelWindow(state.remoteName);
      if (found) {
        SetCenterWindow(state, found);
        ++lookups;
        break;
      }
      SmartLogW(L"times %d, check vevovu rerera wnd DOES NOT exist.", lookups);
      if (platform::WaitForEvent(state.stopEvent, kCenterWindowPollMs)) {
        SmartLogW(L"channel send thread quit.");
        return false;
      }
      ++lookups;
    }
  }
  SmartLogW(L"times %d, check vevovu rerera wnd exist.", lookups);
  return true;
}

// Takes the front message off `queue`, setting `event` again while messages remain, so that
// one signal serves however many messages were queued.
std::optional<IPC::Message> TakeFront(_BaseModule::CCriticalSection& lock,
                                      std::deque<IPC::Message>& queue, platform::Event& event) {
  _BaseModule::CAutoLocker guard(&lock);
  if (queue.empty()) {
    return std::nullopt;
  }
  std::optional<IPC::Message> message(std::move(queue.front()));
  queue.pop_front();
  if (!queue.empty()) {
    event.Set();
  }
  return message;
}

}  // namespace

void WindowUserData::Set(const std::shared_ptr<ChannelState>& state) {
  std::lock_guard<std::mutex> lock(mutex_);
  state_ = state;
}

void WindowUserData::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  state_.reset();
}

std::shared_ptr<ChannelState> WindowUserData::Get() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_.lock();
}

void QueueForSending(ChannelState& state, const IPC::Message& message) {
  {
    _BaseModule::CAutoLocker guard(&state.sendLock);
    state.sendQueue.push_back(message);
    ++state.pushedCount;
    state.pushedMirror.store(state.pushedCount, std::memory_order_release);
  }
  state.sendEvent.Set();
}

void RunSendThread(const std::shared_ptr<ChannelState>& state) {
  if (!WaitForCenterWindow(*state)) {
    return;
  }
  for (;;) {
    // The next push of a burst usually comes before a sleep would even have begun.
    platform::SpinUntil(
        [&] {
          return state->pushedMirror.load(std::memory_order_acquire) >
                 state->attemptedMirror.load(std::memory_order_relaxed);
        },
        kSendSpin);
    // The stop event is listed first: a stop wins over messages still queued.
    if (platform::WaitForAnyEvent({&state->stopEvent, &state->sendEvent}, platform::kInfinite) !=
        1) {
      return;
    }
    std::optional<IPC::Message> message =
        TakeFront(state->sendLock, state->sendQueue, state->sendEvent);
    if (!message) {
      continue;
    }
    // Type 0 means no message: taken off the queue, never transmitted, and nothing is lost.
    bool delivered = message->type() == 0 || SendOne(*state, *message);
    bool waiterDone = false;
    {
      std::lock_guard<std::mutex> lock(state->progressMutex);
      ++state->attemptedCount;
      state->attemptedMirror.store(state->attemptedCount, std::memory_order_release);
      if (!delivered) {
        ++state->failedCount;
      }
      waiterDone =
          !state->waitTargets.empty() && state->attemptedCount >= *state->waitTargets.begin();
    }
    if (waiterDone) {
      state->progress.notify_all();
    }
  }
}

void RunDispatchThread(const std::shared_ptr<ChannelState>& state) {
  for (;;) {
    if (platform::WaitForAnyEvent({&state->stopEvent, &state->receiveEvent}, platform::kInfinite) !=
        1) {
      return;
    }
    std::optional<IPC::Message> message =
        TakeFront(state->receiveLock, state->receiveQueue, state->receiveEvent);
    if (!message) {
      continue;
    }
    std::map<IChannelListener*, int> listeners;
    {
      _BaseModule::CAutoLocker guard(&state->listenerLock);
      listeners = state->listeners;
    }
    for (const auto& [listener, unused] : listeners) {
      // Once stopping, Uninit may already have given up waiting for this thread and returned,
      // and the listeners behind this one may be gone with their owners.
      if (state->stopEvent.IsSignalled()) {
        return;
      }
      if (listener->GetRoute() != message->routing()) {
        continue;
      }
      SmartLogW(L"push msg to route: %d, type=%d Start", message->routing(),
                static_cast<int>(message->type()));
      listener->OnChannelMessage(*message);
      SmartLogW(L"push msg to route: %d, type=%d End", message->routing(),
                static_cast<int>(message->type()));
    }
  }
}

void ReleasePeerWindows(ChannelState& state) {
  std::map<std::wstring, WindowHandle> stubs;
  {
    _BaseModule::CAutoLocker guard(&state.cacheLock);
    stubs.swap(state.stubWindows);
  }
  for (const auto& [name, window] : stubs) {
    platform::ReleaseWindowHandle(window);
  }
  if (state.sendThread == nullptr || state.sendThread->HasEnded()) {
    platform::ReleaseWindowHandle(state.centerWindow);
    state.centerWindow = WindowHandle();
  }
}

intptr_t ChannelWindowProc(const WindowUserData& userData, WindowHandle window, uint32_t message,
                           uintptr_t wParam, intptr_t lParam) {
  if (message != platform::WM_COPYDATA) {
    return platform::DefWindowProc(window, message, wParam, lParam);
  }
  std::shared_ptr<ChannelState> state = userData.Get();
  if (!state) {
    return 0;
  }
  const auto* copyData = reinterpret_cast<const platform::CopyDataStruct*>(lParam);
  SmartLogW(L"Channle received copydata:%d",
            copyData != nullptr ? static_cast<int>(copyData->dwData) : 0);
  if (copyData == nullptr) {
    return 0;
  }
  if (copyData->dwData != kCopyDataMarker) {
    return 1;
  }
  std::optional<IPC::Message> view = ViewReceivedMessage(copyData->lpData, copyData->cbData);
  if (!view) {
    return 1;  // not a message: dropped
  }
  {
    // The view points into the sender's frame, which is gone once this returns: queue an
    // owning copy.
    _BaseModule::CAutoLocker guard(&state->receiveLock);
    state->receiveQueue.emplace_back(static_cast<const IPC::Message&>(*view));
  }
  // The sender has its answer before the dispatch thread is woken: waking a thread costs about
  // as much as the round trip itself, and the sender need not wait for it. The answer is the
  // one returned below.
  platform::ReplyMessage(1);
  state->receiveEvent.Set();
  return 1;
}

WindowHandle FindChannelWindow(const std::wstring& name) {
  if (name.empty()) {
    return WindowHandle();
  }
  return platform::FindWindow(name, name);
}

bool RegisterChannelWindowClass(const std::wstring& name) {
  if (name.empty()) {
    return false;
  }
  ClassRegistry& classes = Classes();
  std::lock_guard<std::mutex> lock(classes.mutex);
  return classes.names.insert(name).second;
}

void UnregisterChannelWindowClass(const std::wstring& name) {
  ClassRegistry& classes = Classes();
  std::lock_guard<std::mutex> lock(classes.mutex);
  classes.names.erase(name);
}

}  // namespace vvr::ipc
