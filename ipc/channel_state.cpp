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

// The peer a message goes to. Messages that are never transmitted (type 0, no such route) have
// a destination of their own all the same, so that they too are attempted in their turn.
ChannelState::DestinationKey DestinationOf(const ChannelState& state, const IPC::Message& message) {
  if (message.type() == 0) {
    return {-1, std::wstring()};
  }
  switch (message.routing()) {
    case ROUTING_CONFIG_CENTER:
      return {ROUTING_CONFIG_CENTER, state.remoteName};
    case ROUTING_CONFIG_CENTER_STUB:
      return {ROUTING_CONFIG_CENTER_STUB, state.stubPrefix + ReadStubId(message)};
    default:
      return {-1, std::wstring()};
  }
}

struct SendJob {
  ChannelState::DestinationKey destination;
  IPC::Message message;
  uint64_t number = 0;
};

// Sequentially consistent, as is the spinners' count: a pusher that stores here and then finds
// no spinner, and a spinner that stops counting itself and then looks here, cannot both miss
// the other.
void UpdateReadyMirror(ChannelState& state) {
  state.readyMirror.store(state.ready.size() + state.sendQueue.size());
}

// Under sendLock: moves the pushed messages into their destinations' queues.
void RouteQueued(ChannelState& state) {
  while (!state.sendQueue.empty()) {
    auto& [message, number] = state.sendQueue.front();
    ChannelState::DestinationKey key = DestinationOf(state, message);
    ChannelState::Destination& destination = state.destinations[key];
    if (destination.queue.empty() && !destination.inFlight) {
      state.ready.push_back(key);
    }
    destination.queue.emplace_back(std::move(message), number);
    state.sendQueue.pop_front();
  }
  UpdateReadyMirror(state);
}

// What a thread that made a destination ready must do for it once it has left sendLock: a
// signal given under the lock would wake a thread only to have it wait for the lock.
enum class Helper { kNone, kWake, kStart };

// Under sendLock, while work is ready: an idle send thread is to be woken, or, when every one
// is busy, one started if the bound allows (counted now, so that no two callers start the
// last one).
Helper HelperFor(ChannelState& state) {
  if (state.busySendThreads < state.sendThreadCount) {
    return Helper::kWake;
  }
  if (state.sendThreadCount >= kMaxSendsInFlight || state.stopEvent.IsSignalled()) {
    return Helper::kNone;
  }
  ++state.sendThreadCount;
  return Helper::kStart;
}

void StartExtraSendThread(const std::shared_ptr<ChannelState>& state);

void Call(const std::shared_ptr<ChannelState>& state, Helper helper) {
  if (helper == Helper::kWake) {
    if (state->spinningSendThreads.load() == 0) {
      state->sendEvent.Set();
    }
  } else if (helper == Helper::kStart) {
    StartExtraSendThread(state);
  }
}

void StartExtraSendThread(const std::shared_ptr<ChannelState>& state);

// Takes the front message of the destination whose turn it is, marking it in flight. When
// more destinations are ready, hands them on to another send thread. Nothing when no
// destination is ready.
std::optional<SendJob> TakeJob(const std::shared_ptr<ChannelState>& state) {
  Helper helper = Helper::kNone;
  std::optional<SendJob> job;
  {
    _BaseModule::CAutoLocker guard(&state->sendLock);
    RouteQueued(*state);
    if (state->ready.empty()) {
      return std::nullopt;
    }
    ChannelState::DestinationKey key = std::move(state->ready.front());
    state->ready.pop_front();
    UpdateReadyMirror(*state);
    ChannelState::Destination& destination = state->destinations[key];
    job.emplace(SendJob{std::move(key), std::move(destination.queue.front().first),
                        destination.queue.front().second});
    destination.queue.pop_front();
    destination.inFlight = true;
    ++state->busySendThreads;
    if (!state->ready.empty()) {
      helper = HelperFor(*state);
    }
  }
  Call(state, helper);
  return job;
}

// Gives the destination its turn again and counts the message as attempted.
void FinishJob(ChannelState& state, const SendJob& job, bool delivered) {
  {
    _BaseModule::CAutoLocker guard(&state.sendLock);
    --state.busySendThreads;
    auto found = state.destinations.find(job.destination);
    if (found != state.destinations.end()) {
      found->second.inFlight = false;
      if (!found->second.queue.empty()) {
        state.ready.push_back(job.destination);
        UpdateReadyMirror(state);
      } else {
        state.destinations.erase(found);
      }
    }
  }
  bool waiterDone = false;
  {
    std::lock_guard<std::mutex> lock(state.progressMutex);
    if (job.number == state.attemptedCount + 1) {
      ++state.attemptedCount;
      while (!state.attemptedAhead.empty() &&
             state.attemptedAhead.top() == state.attemptedCount + 1) {
        state.attemptedAhead.pop();
        ++state.attemptedCount;
      }
    } else {
      state.attemptedAhead.push(job.number);
    }
    state.attemptedMirror.store(state.attemptedCount, std::memory_order_release);
    if (!delivered) {
      ++state.failedCount;
    }
    waiterDone = !state.waitTargets.empty() && state.attemptedCount >= *state.waitTargets.begin();
  }
  if (waiterDone) {
    state.progress.notify_all();
  }
}

// Under sendLock: whether an extra send thread that found nothing to do for its idle time
// may end now; it is then no longer counted.
bool LeaveWhenIdle(ChannelState& state) {
  if (!state.ready.empty() || !state.sendQueue.empty()) {
    return false;
  }
  --state.sendThreadCount;
  return true;
}

// The loop every send thread runs: take a destination's next message, send it, give the
// destination its turn back; sleep when no destination is ready. The first thread sleeps
// without limit, the others end after an idle while.
void ServeSendQueue(const std::shared_ptr<ChannelState>& state, bool first) {
  for (;;) {
    std::optional<SendJob> job = TakeJob(state);
    if (!job) {
      // The next push of a burst usually comes before a sleep would even have begun. Once it
      // has, the thread takes it at once: a pusher that saw it spinning gave no signal.
      state->spinningSendThreads.fetch_add(1);
      bool found = platform::SpinUntil([&] { return state->readyMirror.load() > 0; }, kSendSpin);
      state->spinningSendThreads.fetch_sub(1);
      if (found || state->readyMirror.load() > 0) {
        if (state->stopEvent.IsSignalled()) {
          return;
        }
        continue;
      }
      // The stop event is listed first: a stop wins over messages still queued.
      int woken = platform::WaitForAnyEvent({&state->stopEvent, &state->sendEvent},
                                            first ? platform::kInfinite : kExtraSendThreadIdleMs);
      if (woken == platform::kWaitTimeout) {
        _BaseModule::CAutoLocker guard(&state->sendLock);
        if (LeaveWhenIdle(*state)) {
          return;
        }
        continue;
      }
      if (woken != 1) {
        return;
      }
      continue;
    }
    if (state->stopEvent.IsSignalled()) {
      return;
    }
    // Type 0 means no message: taken off the queue, never transmitted, and nothing is lost.
    bool delivered = job->message.type() == 0 || SendOne(*state, job->message);
    FinishJob(*state, *job, delivered);
  }
}

void StartExtraSendThread(const std::shared_ptr<ChannelState>& state) {
  std::shared_ptr<platform::NativeThread> thread =
      platform::NativeThread::Start([state] { RunExtraSendThread(state); });
  _BaseModule::CAutoLocker guard(&state->sendLock);
  if (thread == nullptr) {
    --state->sendThreadCount;  // the running ones carry on
    return;
  }
  // The handles of the threads that left when idle go; the running ones stay for Uninit.
  std::erase_if(state->extraSendThreads, [](const auto& extra) { return extra->HasEnded(); });
  state->extraSendThreads.push_back(std::move(thread));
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

void QueueForSending(const std::shared_ptr<ChannelState>& state, const IPC::Message& message) {
  Helper helper = Helper::kNone;
  IPC::Message copy(message);  // outside the lock, which the send threads wait for
  {
    _BaseModule::CAutoLocker guard(&state->sendLock);
    ++state->pushedCount;
    state->sendQueue.emplace_back(std::move(copy), state->pushedCount);
    if (!state->routing) {
      UpdateReadyMirror(*state);
      helper = Helper::kWake;
    } else {
      size_t wasReady = state->ready.size();
      RouteQueued(*state);
      // A message behind one in flight to the same peer waits for that send's end, and no
      // thread need wake for it.
      if (state->ready.size() > wasReady) {
        helper = HelperFor(*state);
      }
    }
  }
  Call(state, helper);
}

void RunSendThread(const std::shared_ptr<ChannelState>& state) {
  if (!WaitForCenterWindow(*state)) {
    return;
  }
  ServeSendQueue(state, true);
}

void RunExtraSendThread(const std::shared_ptr<ChannelState>& state) {
  platform::SetCurrentThreadName("vvr-send-more");
  ServeSendQueue(state, false);
}

std::vector<std::shared_ptr<platform::NativeThread>> SendThreads(ChannelState& state) {
  _BaseModule::CAutoLocker guard(&state.sendLock);
  std::vector<std::shared_ptr<platform::NativeThread>> threads = state.extraSendThreads;
  if (state.sendThread != nullptr) {
    threads.push_back(state.sendThread);
  }
  return threads;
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
  bool sendThreadsEnded = true;
  for (const auto& thread : SendThreads(state)) {
    sendThreadsEnded = sendThreadsEnded && thread->HasEnded();
  }
  if (sendThreadsEnded) {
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
