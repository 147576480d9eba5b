#include "ipc/channel.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <utility>

#include "base/log.h"
#include "edition/edition.h"
#include "ipc/channel_state.h"
#include "platform/ui.h"

using vvr::ipc::ChannelState;
using vvr::platform::WindowHandle;

namespace {

// Every per-edition look-up of the channel is made with one level between the library's folder
// and the host's.
constexpr int kLevels = 1;

bool IsRunning(const std::shared_ptr<vvr::platform::NativeThread>& thread) {
  return thread != nullptr && !thread->HasEnded();
}

}  // namespace

CChannel::CChannel() : state_(std::make_shared<ChannelState>()) {}

// The instance lives as long as the process; a state still held here goes with it.
CChannel::~CChannel() = default;

std::shared_ptr<ChannelState> CChannel::State() {
  _BaseModule::CAutoLocker guard(&lock_);
  return state_;
}

void CChannel::SetEditionNames(std::optional<vvr::ipc::ChannelNames> names) {
  _BaseModule::CAutoLocker guard(&lock_);
  names_ = std::move(names);
}

BOOL CChannel::Init(BOOL asVevovuRerera, const wchar_t* stubId) {
  std::shared_ptr<ChannelState> state;
  std::optional<vvr::ipc::ChannelNames> names;
  {
    _BaseModule::CAutoLocker guard(&lock_);
    if (!state_) {
      state_ = std::make_shared<ChannelState>();
    }
    state = state_;
    names = names_;
  }
  if (vvr::platform::IsWindow(state->ownWindow)) {
    return TRUE;
  }

  std::wstring mainWndClass = names ? names->mainWndClass : GetMainWndClassName(kLevels);
  std::wstring stubWndPrefix = names ? names->stubWndPrefix : GetStubWndClassPrefix(kLevels);
  if (asVevovuRerera) {
    state->localName = mainWndClass;
    state->remoteName = mainWndClass;
    state->stubPrefix = stubWndPrefix;
  } else {
    state->localName = stubWndPrefix + (stubId != nullptr ? stubId : L"");
    state->remoteName = mainWndClass;
    state->stubPrefix.clear();
  }

  // What goes wrong while the window system serves the channel's window outside any call (out
  // of descriptors, say) has no caller to return to: it goes to the log, once per episode.
  vvr::platform::SetTroubleHandler(
      [](const vvr::platform::Status& trouble) { SmartLogA("%s", trouble.message().c_str()); });
  bool open = false;
  if (!vvr::ipc::RegisterChannelWindowClass(state->localName)) {
    SmartLogW(L"注册窗口类失败");
  } else {
    state->classRegistered = true;
    std::shared_ptr<vvr::ipc::WindowUserData> userData = state->userData;
    // A live window of another process holding the name still leaves this one created, as a
    // second window of one class and title is: the peers keep finding the first.
    WindowHandle window = vvr::platform::CreateWindow(
        state->localName, state->localName,
        [userData](WindowHandle handle, uint32_t message, uintptr_t wParam, intptr_t lParam) {
          return vvr::ipc::ChannelWindowProc(*userData, handle, message, wParam, lParam);
        });
    if (!window) {
      SmartLogW(L"创建窗口失败");
    } else {
      state->ownWindow = window;
      userData->Set(state);
      // Hidden windows are all there is here: nothing to hide.
      if (!asVevovuRerera) {
        vvr::ipc::SetCenterWindow(*state, vvr::ipc::FindChannelWindow(state->remoteName));
      }
      // The threads own a reference each, so a thread that outlives Uninit's wait never uses
      // freed state.
      if (!IsRunning(state->sendThread)) {
        {
          _BaseModule::CAutoLocker guard(&state->sendLock);
          state->sendThreadCount = 1;
          state->routing = true;
        }
        state->sendThread = vvr::platform::NativeThread::Start([state] {
          vvr::platform::SetCurrentThreadName("vvr-send");
          vvr::ipc::RunSendThread(state);
        });
      }
      if (!IsRunning(state->dispatchThread)) {
        state->dispatchThread = vvr::platform::NativeThread::Start([state] {
          vvr::platform::SetCurrentThreadName("vvr-dispatch");
          vvr::ipc::RunDispatchThread(state);
        });
      }
      open = state->sendThread != nullptr && state->dispatchThread != nullptr;
    }
  }

  if (asVevovuRerera) {
    SmartLogW(L"Init VevovuRerera channel: local=%ls, remote stub prefix=%ls",
              state->localName.c_str(), state->stubPrefix.c_str());
  } else {
    SmartLogW(L"Init stub Channel: local=%ls, remote=%ls", state->localName.c_str(),
              state->remoteName.c_str());
  }
  return open ? TRUE : FALSE;
}

void CChannel::AddListener(IChannelListener* listener) {
  std::shared_ptr<ChannelState> state = State();
  if (!state || listener == nullptr) {
    return;
  }
  _BaseModule::CAutoLocker guard(&state->listenerLock);
  state->listeners.emplace(listener, 1);
}

void CChannel::RemoveListener(IChannelListener* listener) {
  std::shared_ptr<ChannelState> state = State();
  if (!state) {
    return;
  }
  _BaseModule::CAutoLocker guard(&state->listenerLock);
  state->listeners.erase(listener);
}

int CChannel::PushMessage(const IPC::Message& message) {
  std::shared_ptr<ChannelState> state = State();
  if (!state) {
    return 0;
  }
  vvr::ipc::QueueForSending(state, message);
  return 1;
}

int CChannel::PushData(int routing, uint32_t type, const char* data, int length) {
  std::shared_ptr<ChannelState> state = State();
  if (!state) {
    return 0;
  }
  IPC::Message message(routing, type, vvr::ipc::kPriority);
  if (data != nullptr && length != 0) {
    message.WriteData(data, length);  // refuses a negative length, leaving the payload empty
  }
  vvr::ipc::QueueForSending(state, message);
  return 1;
}

BOOL CChannel::WaitForSendQueue(uint32_t timeoutMs) {
  std::shared_ptr<ChannelState> state = State();
  if (!state) {
    return FALSE;
  }
  uint64_t target;
  {
    _BaseModule::CAutoLocker guard(&state->sendLock);
    target = state->pushedCount;
  }
  // Most flushes wait for one round trip or less: spin through it rather than sleep.
  vvr::platform::SpinUntil(
      [&] { return state->attemptedMirror.load(std::memory_order_acquire) >= target; },
      vvr::ipc::kSendSpin);
  std::unique_lock<std::mutex> lock(state->progressMutex);
  auto waiting = state->waitTargets.insert(target);
  bool done = state->progress.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
    return state->attemptedCount >= target || state->stopping;
  });
  state->waitTargets.erase(waiting);
  return done && state->attemptedCount >= target ? TRUE : FALSE;
}

uint64_t CChannel::FailedDeliveries() {
  std::shared_ptr<ChannelState> state = State();
  if (!state) {
    return 0;
  }
  std::lock_guard<std::mutex> lock(state->progressMutex);
  return state->failedCount;
}

WindowHandle CChannel::CenterWindow() {
  std::shared_ptr<ChannelState> state = State();
  return state ? WindowHandle(state->centerWindowMirror.load()) : WindowHandle();
}

void CChannel::Uninit() {
  std::shared_ptr<ChannelState> state = State();
  if (!state) {
    return;
  }
  state->stopEvent.Set();
  {
    std::lock_guard<std::mutex> lock(state->progressMutex);
    state->stopping = true;
  }
  state->progress.notify_all();
  // A thread still running after its wait keeps its own reference to the state.
  // The send threads share one wait: they all stop at the same event, and a send under way
  // ends within its own timeout, well inside the wait.
  auto sendDeadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(vvr::ipc::kThreadEndWaitMs);
  for (const auto& thread : vvr::ipc::SendThreads(*state)) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        sendDeadline - std::chrono::steady_clock::now());
    thread->Wait(static_cast<uint32_t>(std::max<int64_t>(0, left.count())));
  }
  if (state->dispatchThread) {
    state->dispatchThread->Wait(vvr::ipc::kThreadEndWaitMs);
  }
  if (vvr::platform::IsWindow(state->ownWindow)) {
    vvr::platform::DestroyWindow(state->ownWindow);
  }
  // A window that could not be destroyed (Uninit on a thread that does not own it) finds no
  // state from now on, and answers 0.
  state->userData->Clear();
  state->ownWindow = WindowHandle();
  vvr::platform::SetTroubleHandler(nullptr);
  if (state->classRegistered) {
    vvr::ipc::UnregisterChannelWindowClass(state->localName);
    state->classRegistered = false;
  }
  vvr::ipc::ReleasePeerWindows(*state);
  // Queued messages are discarded now, also when a thread that did not end still holds the
  // state.
  {
    _BaseModule::CAutoLocker guard(&state->sendLock);
    state->sendQueue.clear();
    state->destinations.clear();
    state->ready.clear();
  }
  {
    _BaseModule::CAutoLocker guard(&state->receiveLock);
    state->receiveQueue.clear();
  }
  _BaseModule::CAutoLocker guard(&lock_);
  if (state_ == state) {
    state_.reset();
  }
}
