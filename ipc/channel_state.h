// Private to the channel: its state, shared by the channel object, its window's handler and
// its two threads, and the bodies that run on those threads.

#ifndef VVR_IPC_CHANNEL_STATE_H_
#define VVR_IPC_CHANNEL_STATE_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "base/locks.h"
#include "ipc/channel.h"
#include "ipc/ipc_message.h"
#include "platform/sync.h"
#include "platform/thread.h"
#include "platform/ui.h"

namespace vvr::ipc {

// Every copy-data the channel sends carries this marker; a block without it is not ours.
inline constexpr uintptr_t kCopyDataMarker = 0x8888;
inline constexpr uint32_t kSendTimeoutMs = 5000;
inline constexpr uint32_t kCenterWindowPollMs = 100;
inline constexpr uint32_t kThreadEndWaitMs = 10000;
// How long the send thread stays awake after its last message, and a flushing caller before it
// sleeps. Pushes come in walks over the registered clients and a flush waits for one round
// trip, both usually within tens of microseconds, while each sleep and wake-up costs about as
// much as a round trip; a spin that finds nothing costs this much processor time once per burst.
inline constexpr std::chrono::microseconds kSendSpin{50};

// The window's user data: the state, until Uninit takes it away. The handler and the channel
// share it, so either may go first; the handler holds the state only for one call.
class WindowUserData {
 public:
  void Set(const std::shared_ptr<ChannelState>& state);
  void Clear();
  std::shared_ptr<ChannelState> Get() const;

 private:
  mutable std::mutex mutex_;
  std::weak_ptr<ChannelState> state_;
};

// The state one channel shares among its threads: names, windows, queues, threads and events,
// then the progress counts its waits use.
// The state outlives Uninit for as long as a thread that did not end in time still holds it.
struct ChannelState {
  ChannelState() = default;
  ChannelState(const ChannelState&) = delete;
  ChannelState& operator=(const ChannelState&) = delete;

  // Written by Init before the threads start; read-only afterwards.
  std::wstring remoteName;
  std::wstring stubPrefix;
  std::wstring localName;
  // Written by Init before the send thread starts, then by the send thread alone, always
  // through SetCenterWindow, which mirrors it for the other threads that ask (CenterWindow).
  platform::WindowHandle centerWindow;
  std::atomic<uint64_t> centerWindowMirror{0};

  _BaseModule::CCriticalSection listenerLock;
  std::map<IChannelListener*, int> listeners;  // guarded by listenerLock

  _BaseModule::CCriticalSection sendLock;
  std::deque<IPC::Message> sendQueue;  // guarded by sendLock

  // Init and Uninit only.
  std::shared_ptr<platform::NativeThread> sendThread;

  platform::Event stopEvent{platform::Event::ResetMode::kManual};
  platform::Event sendEvent{platform::Event::ResetMode::kAuto};

  // Exact, case-sensitive order of the names. The send thread alone uses it; the lock keeps
  // each lookup, erase and insert a unit all the same.
  std::map<std::wstring, platform::WindowHandle> stubWindows;  // guarded by cacheLock
  _BaseModule::CCriticalSection cacheLock;

  _BaseModule::CCriticalSection receiveLock;
  std::deque<IPC::Message> receiveQueue;  // guarded by receiveLock

  // Init and Uninit only.
  std::shared_ptr<platform::NativeThread> dispatchThread;

  platform::Event receiveEvent{platform::Event::ResetMode::kAuto};

  // Init and Uninit only (the window's owner thread).
  platform::WindowHandle ownWindow;
  bool classRegistered = false;
  std::shared_ptr<WindowUserData> userData = std::make_shared<WindowUserData>();

  // How far the send thread has got, for WaitForSendQueue: messages pushed (counted under
  // sendLock) against messages taken off the queue and attempted (counted here).
  uint64_t pushedCount = 0;  // guarded by sendLock
  // Mirrors of pushedCount and attemptedCount, for the send thread and the waiters to spin on
  // without a lock; the counts under the locks decide.
  std::atomic<uint64_t> pushedMirror{0};
  std::atomic<uint64_t> attemptedMirror{0};
  std::mutex progressMutex;
  std::condition_variable progress;
  uint64_t attemptedCount = 0;  // guarded by progressMutex
  uint64_t failedCount = 0;     // of those attempted, not taken by a peer; guarded likewise
  bool stopping = false;        // guarded by progressMutex
  // The counts the waiters in WaitForSendQueue wait for. The send thread wakes them only once
  // the lowest is reached: a waiter behind a hundred messages is woken once, not a hundred
  // times, and a send thread with no one waiting makes no wake-up call at all.
  std::multiset<uint64_t> waitTargets;  // guarded by progressMutex
};

inline void SetCenterWindow(ChannelState& state, platform::WindowHandle window) {
  state.centerWindow = window;
  state.centerWindowMirror.store(window.value());
}

// Appends a copy to the send queue and signals the send thread.
void QueueForSending(ChannelState& state, const IPC::Message& message);

// The thread bodies; each ends when the stop event is set.
void RunSendThread(const std::shared_ptr<ChannelState>& state);
void RunDispatchThread(const std::shared_ptr<ChannelState>& state);

// Gives back the connections behind the peer windows the state has found: the cached stub
// windows, and the route-0 window once the send thread has ended (it alone uses it until then).
// For Uninit, after the threads were stopped.
void ReleasePeerWindows(ChannelState& state);

// The channel window's handler, on the thread that created the window.
intptr_t ChannelWindowProc(const WindowUserData& userData, platform::WindowHandle window,
                           uint32_t message, uintptr_t wParam, intptr_t lParam);

// The window named `name` as class and title, or null. An empty name finds nothing: windows
// without a class name are private to their process here and never a channel's peer.
platform::WindowHandle FindChannelWindow(const std::wstring& name);

// The channel's window classes, registered by name for this process. Registering fails for an
// empty name and for a name registered already, as registering a window class twice fails.
bool RegisterChannelWindowClass(const std::wstring& name);
void UnregisterChannelWindowClass(const std::wstring& name);

}  // namespace vvr::ipc

#endif  // VVR_IPC_CHANNEL_STATE_H_
