/*
 * Gives each thread that needs one a message queue built on epoll and an eventfd, and runs
 * windows, messages, timers and descriptor sources on it. A send to another thread's window
 * becomes a SendRecord in the owner's queue; the owner runs the handler in RunIncomingSends, and
 * Claim stores the result and wakes the sender. GetMessage serves ready sources first, then sent
 * messages, posted ones, a quit request and timers, and sleeps only when none is left. The window
 * registry is shared between threads under its own mutex, while timers and sources have no lock
 * and belong to the queue's thread.
 */
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>

#include "platform/clock.h"
#include "platform/posix/ui_posix_internal.h"
#include "platform/text.h"
#include "platform/ui.h"

namespace vvr::platform {

namespace ui_detail {

namespace {

// The epoll key of the queue's own eventfd. A source must never get this key: WaitOnce would take
// it for a wake, and AddSource returns 0 for failure.
constexpr uint64_t kWakeKey = 0;
// Without a floor, a timer of period 0 would be due at every look and GetMessage would never
// sleep.
constexpr uint32_t kMinimumTimerPeriodMs = 10;

// Milliseconds from now until `deadline`, rounded up so that a wait never wakes just short of
// it and spins; 0 once it has passed.
int MsUntil(SteadyClock::time_point deadline) {
  auto left = deadline - SteadyClock::now();
  if (left <= SteadyClock::duration::zero()) {
    return 0;
  }
  // With 0.3 ms left this gives 1; a 0 would tell WaitForRecord that the deadline has passed. The
  // cap keeps the value within an int, and a wait cut short by it (after about 12 days) is simply
  // computed again by the waiting loop.
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<int64_t>(ms, 1 << 30));
}

// This process's windows and registered messages. Never destroyed: a thread still ending while
// the process exits must find it intact.
struct Registry {
  std::mutex mutex;
  std::unordered_map<uint64_t, std::shared_ptr<LocalWindow>> windows;  // guarded by mutex
  std::map<std::wstring, uint32_t> messages;                           // guarded by mutex
  uint32_t nextMessage = kFirstRegisteredMessage;                      // guarded by mutex
  std::atomic<uint64_t> nextHandle{0x10};
};

Registry& TheRegistry() {
  // A union member is never destroyed unless the union says so.
  static union Holder {
    Holder() : registry() {}
    ~Holder() {}
    Registry registry;
  } holder;
  return holder.registry;
}

// The queue of the calling thread. The plain pointer and flag stay readable while thread-local
// objects are being destroyed; the holder owns the queue and ends it when the thread ends.
thread_local ThreadQueue* tCurrent = nullptr;
thread_local bool tEnded = false;

struct QueueHolder {
  std::shared_ptr<ThreadQueue> queue;
  QueueHolder() = default;
  QueueHolder(const QueueHolder&) = delete;
  QueueHolder& operator=(const QueueHolder&) = delete;
  ~QueueHolder() {
    // Set before Shutdown, whose callbacks may call CurrentQueue: they then get null instead of a
    // fresh queue on a dying thread.
    tEnded = true;
    tCurrent = nullptr;
    if (queue) {
      queue->Shutdown();
    }
  }
};
thread_local QueueHolder tHolder;

// Takes the window out of every table, closes its publication and releases its waiting
// senders. The handler is not called.
void Withdraw(const std::shared_ptr<LocalWindow>& window) {
  // Cleared before CancelSendsFor takes the queue's lock: a send is either queued by then and
  // cancelled there, or Enqueue sees the dead window and turns it away.
  window->alive = false;
  {
    Registry& registry = TheRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    registry.windows.erase(window->handle.value());
  }
  window->owner->ForgetWindow(window->handle);
  window->publication.reset();
  window->owner->CancelSendsFor(*window);
  std::vector<std::function<void()>> notify;
  {
    // The flag and the list change under one lock, so NotifyWhenWindowGoes either gets its
    // callback into the list taken here or returns false; no callback is lost or run twice. They
    // run after the lock is released.
    std::lock_guard<std::mutex> lock(window->goneMutex);
    window->gone = true;
    notify.swap(window->goneNotify);
  }
  for (const auto& call : notify) {
    call();
  }
}

}  // namespace

std::shared_ptr<ThreadQueue> ThreadQueue::Create() {
  ScopedFd wake(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  ScopedFd epoll(epoll_create1(EPOLL_CLOEXEC));
  if (!wake.valid() || !epoll.valid()) {
    return nullptr;
  }
  epoll_event event{};
  // Level-triggered: a wake written between the last look at the queues and the wait stays
  // readable until DrainWake, so the wait returns at once.
  event.events = EPOLLIN;
  event.data.u64 = kWakeKey;
  if (epoll_ctl(epoll.get(), EPOLL_CTL_ADD, wake.get(), &event) != 0) {
    return nullptr;
  }
  return std::make_shared<ThreadQueue>(std::move(wake), std::move(epoll));
}

void ThreadQueue::Wake() {
  uint64_t one = 1;
  // A full counter already means "wake up"; nothing else can go wrong with an eventfd.
  ssize_t written = write(wake_.get(), &one, sizeof(one));
  (void)written;
}

// One read takes the whole counter, so ten wakes may show up as one. Whoever drains must look at
// everything a wake can stand for. The descriptor does not block, so draining an empty counter is
// harmless.
void ThreadQueue::DrainWake() {
  uint64_t count;
  ssize_t got = read(wake_.get(), &count, sizeof(count));
  (void)got;
}

// True means only that the message was queued. `ended_` is tested under the lock Shutdown sets it
// under, so nothing is added after the final clearing.
bool ThreadQueue::Post(const Message& message) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (ended_) {
      return false;
    }
    posted_.push_back(message);
  }
  Wake();
  return true;
}

bool ThreadQueue::Enqueue(std::shared_ptr<SendRecord> record) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (ended_ || record->window->refusing || !record->window->alive) {
      return false;
    }
    sends_.push_back(std::move(record));
  }
  Wake();
  return true;
}

// Only for the party that moved the record from kPending to kRunning. The result must be written
// before the release store, which pairs with the acquire load in WaitForRecord; the wake comes
// last, so that the woken sender finds kDone.
void ThreadQueue::Claim(const std::shared_ptr<SendRecord>& record, intptr_t result, bool ran) {
  record->result = result;
  record->ran = ran;
  record->state.store(SendRecord::kDone, std::memory_order_release);
  record->sender->Wake();
}

// Three parties may go for a pending record: this, RunIncomingSends and a sender whose time is up.
// The exchange lets one win. Passing through kRunning lets Claim finish a cancelled record too,
// with `ran` false.
void ThreadQueue::Cancel(const std::shared_ptr<SendRecord>& record) {
  int expected = SendRecord::kPending;
  if (record->state.compare_exchange_strong(expected, SendRecord::kRunning)) {
    Claim(record, 0, false);
  }
}

void ThreadQueue::CancelSendsFor(const LocalWindow& window) {
  std::vector<std::shared_ptr<SendRecord>> cancelled;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The partition is stable because the other windows' sends must keep their order: from A1 B1
    // A2, cancelling A leaves B1 and cancels A1, then A2.
    auto kept = std::stable_partition(sends_.begin(), sends_.end(), [&](const auto& record) {
      return record->window.get() != &window;
    });
    cancelled.assign(kept, sends_.end());
    sends_.erase(kept, sends_.end());
  }
  for (const auto& record : cancelled) {
    Cancel(record);
  }
}

void ThreadQueue::Refuse(LocalWindow& window) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set under the lock Enqueue tests it under: no send gets in after this, and those already
    // queued are cancelled next. A send whose handler is running is not touched.
    window.refusing = true;
  }
  CancelSendsFor(window);
}

void ThreadQueue::RunIncomingSends() {
  for (;;) {
    std::shared_ptr<SendRecord> record;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (sends_.empty()) {
        return;
      }
      // Taken out before its handler runs, and run without the lock: the handler may itself send
      // and come back into this loop, which must not meet the same record again.
      record = std::move(sends_.front());
      sends_.pop_front();
    }
    int expected = SendRecord::kPending;
    if (!record->state.compare_exchange_strong(expected, SendRecord::kRunning)) {
      continue;  // its sender gave up before it could run
    }
    const bool ran = record->window->alive;
    // Copied data is read from the record itself, which stays valid even when the sender has timed
    // out and returned.
    intptr_t lParam =
        record->isCopyData ? reinterpret_cast<intptr_t>(&record->copyData) : record->lParam;
    // Lets ReplyMessage finish the record while the handler is still running, so the sender goes
    // on early. `given` then keeps the handler's return value from claiming the record a second
    // time below.
    PendingReply reply{[&record](intptr_t result) { Claim(record, result, true); }};
    intptr_t result =
        ran ? CallHandler(record->window, record->message, record->wParam, lParam, &reply) : 0;
    if (!reply.given) {
      Claim(record, result, ran);
    }
  }
}

void ThreadQueue::WaitOnce(int timeoutMs) {
  ResumeDueSources();
  epoll_event events[16];
  // Handles up to 16 events; further ready ones are reported by the next wait. A failed wait, such
  // as one cut short by a signal, gives -1 and skips the loop, so callers must look again rather
  // than assume that something happened.
  int count = epoll_wait(epoll_.get(), events, 16, UntilNextResume(timeoutMs));
  for (int i = 0; i < count; ++i) {
    uint64_t key = events[i].data.u64;
    if (key == kWakeKey) {
      DrainWake();
      continue;
    }
    // An earlier source's handler may have removed this one; the copy keeps a source whose
    // handler is running alive, and with it its descriptor, until the handler returns.
    auto found = sources_.find(key);
    if (found == sources_.end()) {
      continue;
    }
    std::shared_ptr<Source> source = found->second;
    source->onReady(events[i].events);
  }
}

// Watches the eventfd alone, so no source's handler runs meanwhile. It may swallow a wake meant
// for a posted message, which does no harm: GetMessage looks at the queue before it sleeps.
void ThreadQueue::WaitForWake(int timeoutMs) {
  pollfd entry{wake_.get(), POLLIN, 0};
  if (poll(&entry, 1, timeoutMs) > 0) {
    DrainWake();
  }
}

// Returns false only when the deadline has passed. With `runIncoming` the thread goes on answering
// sends while it waits, without which two threads sending to each other would block forever.
bool ThreadQueue::WaitForRecord(SendRecord& record, bool runIncoming,
                                std::optional<SteadyClock::time_point> deadline) {
  for (;;) {
    if (runIncoming) {
      RunIncomingSends();
    }
    // Tested before the deadline, so an answer that is already there wins over a timeout.
    if (record.state.load(std::memory_order_acquire) == SendRecord::kDone) {
      return true;
    }
    int timeoutMs = -1;
    if (deadline) {
      timeoutMs = MsUntil(*deadline);
      if (timeoutMs == 0) {
        return false;
      }
    }
    if (runIncoming) {
      WaitOnce(timeoutMs);
    } else {
      WaitForWake(timeoutMs);
    }
  }
}

bool ThreadQueue::GetMessage(Message* out) {
  for (;;) {
    // Frames from other processes are sent messages too: serve the sockets that are ready
    // before any posted message, so that a busy queue never starves a waiting peer.
    WaitOnce(0);
    RunIncomingSends();
    for (;;) {
      Message message;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (posted_.empty()) {
          break;
        }
        message = posted_.front();
        posted_.pop_front();
      }
      // A message posted to a window destroyed since is dropped here.
      if (FindLocalWindow(message.window)) {
        *out = message;
        return true;
      }
    }
    // Looked at only once the posted messages are used up, so those posted before the quit still
    // come out first. The flag is cleared so that the thread can run another loop afterwards.
    if (quit_) {
      quit_ = false;
      *out = Message{WindowHandle(), WM_QUIT, static_cast<uintptr_t>(quitCode_), 0};
      return false;
    }
    // Timers come last: a due timer waits while posted messages remain.
    if (TakeDueTimer(Clock().MonotonicMs(), out)) {
      return true;
    }
    WaitOnce(MsUntilNextTimer());
  }
}

bool ThreadQueue::SetTimer(WindowHandle window, uintptr_t id, uint32_t periodMs) {
  periodMs = std::max(periodMs, kMinimumTimerPeriodMs);
  // The same window and id replace the earlier timer and restart its period: set at 1000 with 250
  // it is due at 1250; set again at 1100, at 1350 only.
  timers_[{window.value(), id}] = Timer{periodMs, Clock().MonotonicMs() + periodMs};
  return true;
}

bool ThreadQueue::KillTimer(WindowHandle window, uintptr_t id) {
  return timers_.erase({window.value(), id}) != 0;
}

// Hands out the longest overdue timer, so that a short period cannot crowd out the others; they
// follow on later calls. A timer of period 100 due at 1000 and seen at 1350 gives one message and
// is next due at 1450.
bool ThreadQueue::TakeDueTimer(int64_t nowMs, Message* out) {
  auto earliest = timers_.end();
  for (auto it = timers_.begin(); it != timers_.end(); ++it) {
    if (it->second.dueMs <= nowMs &&
        (earliest == timers_.end() || it->second.dueMs < earliest->second.dueMs)) {
      earliest = it;
    }
  }
  if (earliest == timers_.end()) {
    return false;
  }
  // The next period counts from now: a late loop gets one WM_TIMER, not a burst.
  earliest->second.dueMs = nowMs + earliest->second.periodMs;
  *out = Message{WindowHandle(earliest->first.first), WM_TIMER, earliest->first.second, 0};
  return true;
}

int ThreadQueue::MsUntilNextTimer() const {
  if (timers_.empty()) {
    return -1;
  }
  int64_t next = INT64_MAX;
  for (const auto& [key, timer] : timers_) {
    next = std::min(next, timer.dueMs);
  }
  IClock& clock = Clock();
  const int64_t left = next - clock.MonotonicMs();
  if (left <= 0) {
    return 0;
  }
  // On a clock that moves only when told to, real time says nothing about the due time: the wait
  // is unlimited, and ClockAdvanced ends it through WakeAllLoops.
  return clock.MovesByItself() ? static_cast<int>(std::min<int64_t>(left, 1 << 30)) : -1;
}

void ThreadQueue::ForgetWindow(WindowHandle window) {
  windows_.erase(std::remove(windows_.begin(), windows_.end(), window), windows_.end());
  // The timers must go with the window, since TakeDueTimer does not check that it still exists and
  // would go on producing WM_TIMER for it.
  for (auto it = timers_.begin(); it != timers_.end();) {
    it = it->first.first == window.value() ? timers_.erase(it) : std::next(it);
  }
}

void ThreadQueue::Shutdown() {
  std::deque<std::shared_ptr<SendRecord>> waiting;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set in the same locked step that empties the queues, so no sender can slip in behind and
    // wait for a thread that will never answer.
    ended_ = true;
    waiting.swap(sends_);
    posted_.clear();
  }
  for (const auto& record : waiting) {
    Cancel(record);
  }
  // A copy, because Withdraw removes each handle from `windows_` through ForgetWindow. The
  // handlers get no WM_DESTROY on this path.
  std::vector<WindowHandle> windows = windows_;
  for (WindowHandle handle : windows) {
    if (auto window = FindLocalWindow(handle)) {
      Withdraw(window);
    }
  }
  timers_.clear();
  sources_.clear();
  paused_.clear();
}

uint64_t ThreadQueue::AddSource(int fd, bool oneShot, ReadyCallback onReady) {
  uint64_t key = nextSourceKey_++;
  epoll_event event{};
  // A one-shot source is reported once and then stays silent until RearmSource.
  event.events = EPOLLIN | (oneShot ? EPOLLONESHOT : 0u);
  event.data.u64 = key;
  if (epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &event) != 0) {
    return 0;
  }
  sources_[key] = std::make_shared<Source>(Source{fd, oneShot, std::move(onReady)});
  return key;
}

void ThreadQueue::PauseSource(uint64_t key, uint32_t ms) {
  auto found = sources_.find(key);
  if (found == sources_.end() || paused_.count(key) != 0) {
    return;
  }
  // Taken out of the set altogether: epoll reports errors and hang-ups even for an empty event
  // mask, and a source left readable would end every wait at once. A second pause does not extend
  // the first.
  epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, found->second->fd, nullptr);
  paused_[key] = SteadyClock::now() + std::chrono::milliseconds(ms);
}

void ThreadQueue::ResumeDueSources() {
  if (paused_.empty()) {
    return;  // the usual case: no clock read on every wait
  }
  SteadyClock::time_point now = SteadyClock::now();
  for (auto it = paused_.begin(); it != paused_.end();) {
    if (it->second > now) {
      ++it;
      continue;
    }
    auto found = sources_.find(it->first);
    if (found != sources_.end()) {
      epoll_event event{};
      // Adding the descriptor anew also arms a one-shot source, and input that arrived during the
      // pause is reported right away.
      event.events = EPOLLIN | (found->second->oneShot ? EPOLLONESHOT : 0u);
      event.data.u64 = it->first;
      epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, found->second->fd, &event);
    }
    it = paused_.erase(it);
  }
}

// Shortens a wait to the earliest resume. With pauses due in 40 and 15 ms, an unlimited wait (-1)
// becomes 15, and a wait of 0 stays 0.
int ThreadQueue::UntilNextResume(int timeoutMs) const {
  for (const auto& [key, due] : paused_) {
    int ms = MsUntil(due);
    if (timeoutMs < 0 || ms < timeoutMs) {
      timeoutMs = ms;
    }
  }
  return timeoutMs;
}

// Only for sources added as one-shot: a steady one would be reported once and then fall silent.
// For a paused source the call fails, since its descriptor is out of the set; the resume arms it.
void ThreadQueue::RearmSource(uint64_t key) {
  auto found = sources_.find(key);
  if (found == sources_.end()) {
    return;
  }
  epoll_event event{};
  event.events = EPOLLIN | EPOLLONESHOT;
  event.data.u64 = key;
  epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, found->second->fd, &event);
}

void ThreadQueue::RemoveSource(uint64_t key) {
  auto found = sources_.find(key);
  if (found == sources_.end()) {
    return;
  }
  // A paused source has already left the epoll set. For the others the descriptor must still be
  // open here, because epoll finds the entry by its number.
  if (paused_.erase(key) == 0) {
    epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, found->second->fd, nullptr);
  }
  sources_.erase(found);
}

// Creates the queue on first use. Null means that creation failed, which the next call tries
// again, or that the thread's queue has already ended.
std::shared_ptr<ThreadQueue> CurrentQueue() {
  if (tCurrent != nullptr) {
    return tCurrent->shared_from_this();
  }
  if (tEnded) {
    return nullptr;
  }
  std::shared_ptr<ThreadQueue> queue = ThreadQueue::Create();
  if (queue) {
    tHolder.queue = queue;
    tCurrent = queue.get();
  }
  return queue;
}

// Never creates a queue, which suits the ownership tests: a thread without one owns no window, and
// null equals no window's owner.
ThreadQueue* CurrentQueueIfAny() {
  return tCurrent;
}

uint64_t NewHandleValue() {
  return TheRegistry().nextHandle.fetch_add(1);
}

// The reference keeps the object in memory but not the window alive: it may be withdrawn right
// after the lookup, which is why `alive` is tested again before a handler runs.
std::shared_ptr<LocalWindow> FindLocalWindow(WindowHandle window) {
  Registry& registry = TheRegistry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  auto found = registry.windows.find(window.value());
  return found != registry.windows.end() ? found->second : nullptr;
}

void WakeAllLoops() {
  std::vector<std::shared_ptr<ThreadQueue>> owners;
  {
    Registry& registry = TheRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    for (const auto& [value, window] : registry.windows) {
      owners.push_back(window->owner);
    }
  }
  // Woken after the registry's lock is released. The owner of several windows is woken several
  // times, which its eventfd folds together.
  for (const auto& owner : owners) {
    owner->Wake();
  }
}

std::shared_ptr<LocalWindow> FindLocalWindowByName(std::wstring_view className,
                                                   std::wstring_view title) {
  Registry& registry = TheRegistry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  std::shared_ptr<LocalWindow> oldest;
  for (const auto& [value, window] : registry.windows) {
    // Handles are given out in rising order, so the lowest is the oldest window; the map's own
    // order says nothing.
    if (window->className == className && window->title == title &&
        (!oldest || window->handle < oldest->handle)) {
      oldest = window;
    }
  }
  return oldest;
}

namespace {

thread_local PendingReply* tPendingReply = nullptr;

}  // namespace

intptr_t CallHandler(const std::shared_ptr<LocalWindow>& window, uint32_t message, uintptr_t wParam,
                     intptr_t lParam, PendingReply* reply) {
  if (!window->alive) {
    return 0;
  }
  // Handlers nest when one sends to another window of its thread. Saving and restoring the pointer
  // makes ReplyMessage answer the innermost call and gives the outer one its reply back.
  PendingReply* outer = tPendingReply;
  tPendingReply = reply;
  intptr_t result = window->proc(window->handle, message, wParam, lParam);
  tPendingReply = outer;
  return result;
}

void PostToAllWindows(uint32_t message, uintptr_t wParam, intptr_t lParam) {
  std::vector<std::shared_ptr<LocalWindow>> windows;
  {
    Registry& registry = TheRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    for (const auto& [value, window] : registry.windows) {
      windows.push_back(window);
    }
  }
  for (const auto& window : windows) {
    window->owner->Post(Message{window->handle, message, wParam, lParam});
  }
}

Status SendLocalCopyData(const std::shared_ptr<LocalWindow>& window, uintptr_t dwData,
                         const void* data, size_t size, uint32_t timeoutMs, intptr_t* result) {
  // On the window's own thread the handler is called directly, on the caller's data, and the
  // timeout has no effect.
  if (window->owner.get() == CurrentQueueIfAny()) {
    CopyDataStruct copyData{dwData, static_cast<uint32_t>(size), data};
    *result = CallHandler(window, WM_COPYDATA, 0, reinterpret_cast<intptr_t>(&copyData));
    return Status::Ok();
  }
  std::shared_ptr<ThreadQueue> sender = CurrentQueue();
  if (!sender) {
    return Status::Error(ErrorKind::kIoError, "this thread has no message queue");
  }
  auto record = std::make_shared<SendRecord>();
  record->window = window;
  record->message = WM_COPYDATA;
  record->isCopyData = true;
  // A copy, since the handler may still be reading after this call has timed out and the caller
  // has freed its data.
  record->data.assign(static_cast<const char*>(data), size);
  record->copyData = CopyDataStruct{dwData, static_cast<uint32_t>(size), record->data.data()};
  record->sender = sender;
  if (!window->owner->Enqueue(record)) {
    return Status::Error(ErrorKind::kNotFound, "the window no longer takes messages");
  }
  // Blocked as a Windows send with SMTO_BLOCK is: nothing else runs on this thread meanwhile.
  auto deadline = SteadyClock::now() + std::chrono::milliseconds(timeoutMs);
  if (!sender->WaitForRecord(*record, false, deadline)) {
    // Time is up, but the owner may have moved meanwhile. A record still pending is abandoned and
    // its handler never runs; one that is running also counts as timed out, though its handler may
    // yet finish; one done at the last moment is used after all.
    int expected = SendRecord::kPending;
    if (record->state.compare_exchange_strong(expected, SendRecord::kAbandoned) ||
        record->state.load(std::memory_order_acquire) != SendRecord::kDone) {
      return Status::Error(ErrorKind::kTimedOut, "the window did not answer in time");
    }
  }
  if (!record->ran) {
    return Status::Error(ErrorKind::kNotFound, "the window went away");
  }
  *result = record->result;
  return Status::Ok();
}

}  // namespace ui_detail

using namespace ui_detail;

WindowHandle CreateWindow(std::wstring_view className, std::wstring_view title, WindowProc handler,
                          Status* status) {
  Status ignored;
  Status& outcome = status != nullptr ? *status : ignored;
  outcome = Status::Ok();
  if (!handler) {
    outcome = Status::Error(ErrorKind::kInvalidInput, "a window needs a handler");
    return WindowHandle();
  }
  std::shared_ptr<ThreadQueue> queue = CurrentQueue();
  if (!queue) {
    outcome = Status::Error(ErrorKind::kIoError, "this thread has no message queue");
    return WindowHandle();
  }
  WindowHandle handle(NewHandleValue());
  auto window = std::make_shared<LocalWindow>(handle, queue, std::wstring(className),
                                              std::wstring(title), std::move(handler));
  {
    Registry& registry = TheRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    // Registered before publication and WM_CREATE, so that the handler can already use its own
    // handle.
    registry.windows.emplace(handle.value(), window);
  }
  queue->AddWindow(handle);
  if (!className.empty()) {
    Status published = Publish(*window, queue.get(), &window->publication);
    if (published.Is(ErrorKind::kAlreadyExists)) {
      // The window is kept although its publication met an existing one: the caller gets a valid
      // handle together with a status that is not ok, and must test the handle to learn whether
      // there is a window.
      outcome = published;
    } else if (!published.ok()) {
      Withdraw(window);
      outcome = published;
      return WindowHandle();
    }
  }
  if (CallHandler(window, WM_CREATE, 0, 0) == -1) {
    DestroyWindow(handle);
    outcome = Status::Error(ErrorKind::kIoError, "the window refused its creation");
    return WindowHandle();
  }
  // The handler may have destroyed its own window during WM_CREATE.
  if (!window->alive) {
    outcome = Status::Error(ErrorKind::kIoError, "the window was destroyed during its creation");
    return WindowHandle();
  }
  return handle;
}

bool DestroyWindow(WindowHandle handle) {
  std::shared_ptr<LocalWindow> window = FindLocalWindow(handle);
  if (!window || window->owner.get() != CurrentQueueIfAny()) {
    return false;
  }
  if (window->destroying) {
    return true;  // already being destroyed further up this thread's stack
  }
  window->destroying = true;
  // The window is still registered while WM_DESTROY runs, so the handler can use the handle;
  // Withdraw takes it away afterwards.
  CallHandler(window, WM_DESTROY, 0, 0);
  Withdraw(window);
  return true;
}

// When this returns false, `notify` is never called. Otherwise it runs once, on the window's own
// thread, as part of Withdraw.
bool NotifyWhenWindowGoes(WindowHandle handle, std::function<void()> notify) {
  std::shared_ptr<LocalWindow> window = FindLocalWindow(handle);
  if (!window) {
    return false;
  }
  std::lock_guard<std::mutex> lock(window->goneMutex);
  // The window may have been withdrawn between the lookup and this lock.
  if (window->gone) {
    return false;
  }
  window->goneNotify.push_back(std::move(notify));
  return true;
}

bool IsWindow(WindowHandle handle) {
  if (!handle) {
    return false;
  }
  if (std::shared_ptr<LocalWindow> window = FindLocalWindow(handle)) {
    return window->alive;
  }
  return IsRemoteWindowAlive(handle);
}

intptr_t DefWindowProc(WindowHandle window, uint32_t message, uintptr_t, intptr_t) {
  if (message == WM_CLOSE) {
    DestroyWindow(window);
  }
  return 0;
}

// Waits without limit. A 0 may be the handler's answer, or mean that the window is missing,
// refuses sends or went away first. `lParam` is passed on as it is, so what it points to must last
// until the answer, and a handler that calls ReplyMessage must not use it afterwards.
intptr_t SendMessage(WindowHandle handle, uint32_t message, uintptr_t wParam, intptr_t lParam) {
  std::shared_ptr<LocalWindow> window = FindLocalWindow(handle);
  if (!window) {
    return 0;
  }
  if (window->owner.get() == CurrentQueueIfAny()) {
    return CallHandler(window, message, wParam, lParam);
  }
  std::shared_ptr<ThreadQueue> sender = CurrentQueue();
  if (!sender) {
    return 0;
  }
  auto record = std::make_shared<SendRecord>();
  record->window = window;
  record->message = message;
  record->wParam = wParam;
  record->lParam = lParam;
  record->sender = sender;
  if (!window->owner->Enqueue(record)) {
    return 0;
  }
  sender->WaitForRecord(*record, true, std::nullopt);
  return record->result;
}

bool ReplyMessage(intptr_t result) {
  PendingReply* reply = tPendingReply;
  if (reply == nullptr || reply->given) {
    return false;
  }
  reply->given = true;
  reply->send(result);
  return true;
}

bool RefuseSends(WindowHandle handle) {
  std::shared_ptr<LocalWindow> window = FindLocalWindow(handle);
  if (!window) {
    return false;
  }
  // Posted messages still arrive, since Post does not look at the flag.
  window->owner->Refuse(*window);
  return true;
}

bool PostMessage(WindowHandle handle, uint32_t message, uintptr_t wParam, intptr_t lParam) {
  std::shared_ptr<LocalWindow> window = FindLocalWindow(handle);
  return window && window->owner->Post(Message{handle, message, wParam, lParam});
}

bool GetMessage(Message* out) {
  std::shared_ptr<ThreadQueue> queue = CurrentQueue();
  // A thread without a queue is told to quit, so that its message loop ends instead of spinning.
  if (!queue) {
    *out = Message{WindowHandle(), WM_QUIT, 0, 0};
    return false;
  }
  return queue->GetMessage(out);
}

intptr_t DispatchMessage(const Message& message) {
  std::shared_ptr<LocalWindow> window = FindLocalWindow(message.window);
  if (!window || window->owner.get() != CurrentQueueIfAny()) {
    return 0;
  }
  return CallHandler(window, message.message, message.wParam, message.lParam);
}

void PostQuitMessage(int exitCode) {
  if (std::shared_ptr<ThreadQueue> queue = CurrentQueue()) {
    queue->PostQuit(exitCode);
  }
}

bool SetTimer(WindowHandle handle, uintptr_t id, uint32_t periodMs) {
  std::shared_ptr<LocalWindow> window = FindLocalWindow(handle);
  // Timers carry no lock, so only the owning thread may touch them.
  if (!window || !window->alive || window->owner.get() != CurrentQueueIfAny()) {
    return false;
  }
  return window->owner->SetTimer(handle, id, periodMs);
}

bool KillTimer(WindowHandle handle, uintptr_t id) {
  std::shared_ptr<LocalWindow> window = FindLocalWindow(handle);
  if (!window || window->owner.get() != CurrentQueueIfAny()) {
    return false;
  }
  return window->owner->KillTimer(handle, id);
}

uint32_t RegisterWindowMessage(std::wstring_view name) {
  if (name.empty()) {
    return 0;
  }
  // Names that differ only in ASCII case share one id. Once the range is used up new names get 0,
  // while known ones keep theirs.
  std::wstring key = AsciiLower(name);
  Registry& registry = TheRegistry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  auto found = registry.messages.find(key);
  if (found != registry.messages.end()) {
    return found->second;
  }
  if (registry.nextMessage > kLastRegisteredMessage) {
    return 0;
  }
  uint32_t id = registry.nextMessage++;
  registry.messages.emplace(std::move(key), id);
  return id;
}

void ResetRegisteredMessagesForTesting() {
  Registry& registry = TheRegistry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  registry.messages.clear();
  // Ids start over, so one handed out before may now stand for another name.
  registry.nextMessage = kFirstRegisteredMessage;
}

}  // namespace vvr::platform
