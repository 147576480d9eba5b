// Private to ui_posix.cpp and the remote_*_posix.cpp files: the per-thread queue with the
// descriptors its loop waits on, the table of this process's windows, and the calls between the
// local side (threads, sends, timers) and the remote side (publication, connections, broadcasts).

#ifndef VVR_PLATFORM_POSIX_UI_POSIX_INTERNAL_H_
#define VVR_PLATFORM_POSIX_UI_POSIX_INTERNAL_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/posix/scoped_fd.h"
#include "platform/status.h"
#include "platform/ui.h"

namespace vvr::platform::ui_detail {

using SteadyClock = std::chrono::steady_clock;

class ThreadQueue;
class Publication;

struct LocalWindow {
  LocalWindow(WindowHandle h, std::shared_ptr<ThreadQueue> q, std::wstring c, std::wstring t,
              WindowProc p)
      : handle(h),
        owner(std::move(q)),
        className(std::move(c)),
        title(std::move(t)),
        proc(std::move(p)) {}
  LocalWindow(const LocalWindow&) = delete;
  LocalWindow& operator=(const LocalWindow&) = delete;

  const WindowHandle handle;
  const std::shared_ptr<ThreadQueue> owner;
  const std::wstring className;
  const std::wstring title;
  const WindowProc proc;
  std::atomic<bool> alive{true};
  bool refusing = false;                     // guarded by the owner queue's mutex
  bool destroying = false;                   // owner thread only
  std::shared_ptr<Publication> publication;  // owner thread only; null when not published
  // NotifyWhenWindowGoes: the calls due when the window goes, run once by Withdraw.
  std::mutex goneMutex;
  bool gone = false;                              // guarded by goneMutex
  std::vector<std::function<void()>> goneNotify;  // guarded by goneMutex
};

// A message sent from one thread to a window of another. The sender waits on it; whoever claims
// it (the owner to run it, or a cancellation) moves it from kPending to kRunning, so it is run
// or cancelled exactly once; a sender that gives up first moves it to kAbandoned.
struct SendRecord {
  enum State { kPending, kRunning, kDone, kAbandoned };

  std::shared_ptr<LocalWindow> window;
  uint32_t message = 0;
  uintptr_t wParam = 0;
  intptr_t lParam = 0;
  // Copy-data owns its bytes, so that a sender that timed out leaves nothing dangling.
  bool isCopyData = false;
  std::string data;
  CopyDataStruct copyData;
  std::shared_ptr<ThreadQueue> sender;
  std::atomic<int> state{kPending};
  intptr_t result = 0;  // written before state becomes kDone
  bool ran = false;     // likewise
};

class ThreadQueue : public std::enable_shared_from_this<ThreadQueue> {
 public:
  using ReadyCallback = std::function<void(uint32_t events)>;

  // Null when the descriptors cannot be had.
  static std::shared_ptr<ThreadQueue> Create();
  ThreadQueue(ScopedFd wake, ScopedFd epoll) : wake_(std::move(wake)), epoll_(std::move(epoll)) {}
  ThreadQueue(const ThreadQueue&) = delete;
  ThreadQueue& operator=(const ThreadQueue&) = delete;

  // ---- Any thread ----
  void Wake();
  bool Post(const Message& message);
  // False (the record untouched) when the thread has ended or the window refuses sends.
  bool Enqueue(std::shared_ptr<SendRecord> record);
  void Refuse(LocalWindow& window);
  void CancelSendsFor(const LocalWindow& window);

  // ---- Owner thread ----
  bool GetMessage(Message* out);
  // Waits until `record` is done or `deadline` passes (returns false then). With `runIncoming`,
  // runs the sends made to this thread and serves its sockets meanwhile.
  bool WaitForRecord(SendRecord& record, bool runIncoming,
                     std::optional<SteadyClock::time_point> deadline);
  void PostQuit(int exitCode) {
    quit_ = true;
    quitCode_ = exitCode;
  }
  bool SetTimer(WindowHandle window, uintptr_t id, uint32_t periodMs);
  bool KillTimer(WindowHandle window, uintptr_t id);
  void AddWindow(WindowHandle window) { windows_.push_back(window); }
  void ForgetWindow(WindowHandle window);
  // The thread is ending: refuse everything from now on, release the waiting senders and
  // withdraw the windows.
  void Shutdown();

  // Descriptors the loop waits on besides its own wake-up. A one-shot source is reported once
  // and then left alone until rearmed, so a handler running nested waits never re-enters it.
  // AddSource returns 0 on failure.
  uint64_t AddSource(int fd, bool oneShot, ReadyCallback onReady);
  void RearmSource(uint64_t key);
  void RemoveSource(uint64_t key);
  bool HasSource(uint64_t key) const { return sources_.count(key) != 0; }
  // Stops waiting on a source for `ms`, then waits on it again: for a descriptor that stays
  // ready while the loop cannot act on it, which would otherwise wake the loop at once, forever.
  void PauseSource(uint64_t key, uint32_t ms);

 private:
  struct Source {
    int fd;
    bool oneShot;
    ReadyCallback onReady;
  };
  // On the monotonic time of platform::Clock(), which a test may move by hand.
  struct Timer {
    uint32_t periodMs;
    int64_t dueMs;
  };

  static void Claim(const std::shared_ptr<SendRecord>& record, intptr_t result, bool ran);
  static void Cancel(const std::shared_ptr<SendRecord>& record);
  void RunIncomingSends();
  // Waits up to `timeoutMs` (-1: no limit) for the wake-up or a source, serving the sources.
  void WaitOnce(int timeoutMs);
  // Waits for the wake-up alone.
  void WaitForWake(int timeoutMs);
  void DrainWake();
  void ResumeDueSources();
  // `timeoutMs` (-1: no limit) shortened to the next paused source's return.
  int UntilNextResume(int timeoutMs) const;
  bool TakeDueTimer(int64_t nowMs, Message* out);
  // -1 when no timer runs, or when none is due yet and the clock moves only when told to (its
  // move wakes the loop).
  int MsUntilNextTimer() const;

  ScopedFd wake_;
  ScopedFd epoll_;

  std::mutex mutex_;
  std::deque<Message> posted_;                     // guarded by mutex_
  std::deque<std::shared_ptr<SendRecord>> sends_;  // guarded by mutex_
  bool ended_ = false;                             // guarded by mutex_

  // Owner thread only.
  bool quit_ = false;
  int quitCode_ = 0;
  std::map<std::pair<uint64_t, uintptr_t>, Timer> timers_;
  std::vector<WindowHandle> windows_;
  std::unordered_map<uint64_t, std::shared_ptr<Source>> sources_;
  std::map<uint64_t, SteadyClock::time_point> paused_;  // sources and when they return
  uint64_t nextSourceKey_ = 1;
};

// The calling thread's queue, created on first use; null when it cannot be created or the
// thread is already ending.
std::shared_ptr<ThreadQueue> CurrentQueue();
// The calling thread's queue if it has one, without creating it.
ThreadQueue* CurrentQueueIfAny();

uint64_t NewHandleValue();
std::shared_ptr<LocalWindow> FindLocalWindow(WindowHandle window);
// Wakes the loop of every thread that owns a window, to look at its timers again.
void WakeAllLoops();
std::shared_ptr<LocalWindow> FindLocalWindowByName(std::wstring_view className,
                                                   std::wstring_view title);
// The answer to a send from another thread or process, which ReplyMessage may give before the
// handler returns. `send` gives it; `given` records that it has been.
struct PendingReply {
  std::function<void(intptr_t result)> send;
  bool given = false;
};

// Runs the handler, unless the window is gone (then 0). The caller's reference keeps the
// window, and so the handler, alive while it runs, even if the handler destroys its window.
// `reply` is the send the handler runs for, if it runs for one from another thread or process:
// ReplyMessage answers it while the handler runs, and any other handler call, nested in this
// one or not, sees none.
intptr_t CallHandler(const std::shared_ptr<LocalWindow>& window, uint32_t message, uintptr_t wParam,
                     intptr_t lParam, PendingReply* reply = nullptr);
void PostToAllWindows(uint32_t message, uintptr_t wParam, intptr_t lParam);
Status SendLocalCopyData(const std::shared_ptr<LocalWindow>& window, uintptr_t dwData,
                         const void* data, size_t size, uint32_t timeoutMs, intptr_t* result);

// ---- remote_serve_posix.cpp and remote_table_posix.cpp ----

// Publishes `window` (owned by the calling thread, whose queue is `queue`) under its class name
// and title. kAlreadyExists when a live window holds the name.
Status Publish(const LocalWindow& window, ThreadQueue* queue, std::shared_ptr<Publication>* out);
// Hands trouble met while serving, outside any call, to the handler SetTroubleHandler
// installed, if any.
void ReportTrouble(const Status& trouble);
// For a handle FindWindow returned: whether the window still exists. False for other handles.
bool IsRemoteWindowAlive(WindowHandle window);
// kNotFound for a handle that is not one FindWindow returned.
Status SendRemoteCopyData(WindowHandle window, uintptr_t dwData, const void* data, size_t size,
                          uint32_t timeoutMs, intptr_t* result);

}  // namespace vvr::platform::ui_detail

#endif  // VVR_PLATFORM_POSIX_UI_POSIX_INTERNAL_H_
