// Private to the channel: its state, shared by the channel object, its window's handler and
// its two threads, and the bodies that run on those threads.

#ifndef VVR_IPC_CHANNEL_STATE_H_
#define VVR_IPC_CHANNEL_STATE_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <queue>
#include <set>
#include <string>
#include <utility>
#include <vector>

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
// How many sends may be in flight at once, each to a different peer and each on a send thread
// of its own: a peer that does not answer holds one of them for its timeout while the others
// go on serving everyone else. Beyond this many hung peers at once the rest wait for a thread.
inline constexpr int kMaxSendsInFlight = 8;
// A send thread beyond the first ends once it has found nothing to send for this long: the
// threads a burst or a hung peer called up go again.
inline constexpr uint32_t kExtraSendThreadIdleMs = 1000;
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
  // Messages as pushed, each with its number in the order of pushing (from 1); the send
  // threads move them into their destination's queue.
  std::deque<std::pair<IPC::Message, uint64_t>> sendQueue;  // guarded by sendLock

  // One queue per peer, so that a peer that does not answer holds up only its own messages:
  // each destination has at most one message in flight, and its messages leave in the order
  // they were pushed. A destination is in `destinations` while it has a message queued or in
  // flight, and in `ready` while it has one queued and none in flight.
  using DestinationKey = std::pair<int, std::wstring>;  // route, window name
  struct Destination {
    std::deque<std::pair<IPC::Message, uint64_t>> queue;
    bool inFlight = false;
  };
  std::map<DestinationKey, Destination> destinations;  // guarded by sendLock
  std::deque<DestinationKey> ready;                    // guarded by sendLock
  int sendThreadCount = 0;                             // running; guarded by sendLock
  int busySendThreads = 0;                             // holding a message; guarded by sendLock
  // Set by Init once the names are stored: from then on a push goes straight to its
  // destination's queue, and the pusher knows whether a send thread must be woken.
  bool routing = false;  // guarded by sendLock
  // ready.size() + sendQueue.size(), for the idle send threads to spin on without the lock.
  std::atomic<size_t> readyMirror{0};
  // Send threads spinning on readyMirror: while one is, a pusher need not signal, since the
  // spinner sees the work, and a signal would only wake a sleeping thread to find nothing.
  std::atomic<int> spinningSendThreads{0};

  // The first send thread, started by Init, and the ones it and its siblings start when every
  // running one is busy, up to kMaxSendsInFlight. Init and Uninit read them; the send threads
  // append under sendLock, never once the stop event is set.
  std::shared_ptr<platform::NativeThread> sendThread;
  std::vector<std::shared_ptr<platform::NativeThread>> extraSendThreads;  // guarded by sendLock

  platform::Event stopEvent{platform::Event::ResetMode::kManual};
  platform::Event sendEvent{platform::Event::ResetMode::kAuto};

  // Exact, case-sensitive order of the names. The send threads share it, each for a different
  // destination at a time.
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

  // How far the send threads have got, for WaitForSendQueue: messages pushed (counted under
  // sendLock) against messages attempted. Sends to different peers end in any order, so
  // attemptedCount is the number n such that messages 1 to n have all been attempted; those
  // attempted beyond it wait in attemptedAhead until the gap before them closes.
  uint64_t pushedCount = 0;  // guarded by sendLock
  // A mirror of attemptedCount for the waiters to spin on without a lock; the count decides.
  std::atomic<uint64_t> attemptedMirror{0};
  std::mutex progressMutex;
  std::condition_variable progress;
  uint64_t attemptedCount = 0;  // guarded by progressMutex
  std::priority_queue<uint64_t, std::vector<uint64_t>, std::greater<uint64_t>>
      attemptedAhead;        // guarded by progressMutex
  uint64_t failedCount = 0;  // of those attempted, not taken by a peer; guarded likewise
  bool stopping = false;     // guarded by progressMutex
  // The counts the waiters in WaitForSendQueue wait for. The send thread wakes them only once
  // the lowest is reached: a waiter behind a hundred messages is woken once, not a hundred
  // times, and a send thread with no one waiting makes no wake-up call at all.
  std::multiset<uint64_t> waitTargets;  // guarded by progressMutex
};

inline void SetCenterWindow(ChannelState& state, platform::WindowHandle window) {
  state.centerWindow = window;
  state.centerWindowMirror.store(window.value());
}

// Appends a copy to the send queue, or once the channel is open to its destination's queue,
// and wakes or starts a send thread for it when its destination has none in flight.
void QueueForSending(const std::shared_ptr<ChannelState>& state, const IPC::Message& message);

// The thread bodies; each ends when the stop event is set. The first send thread waits for the
// route-0 window before it sends anything; the ones it starts later do not.
void RunSendThread(const std::shared_ptr<ChannelState>& state);
void RunExtraSendThread(const std::shared_ptr<ChannelState>& state);

// Every send thread started so far (for Uninit, after the stop event is set, when no more start).
std::vector<std::shared_ptr<platform::NativeThread>> SendThreads(ChannelState& state);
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
