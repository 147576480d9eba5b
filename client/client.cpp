// The client library over the process's channel in the stub role.
//
// Threads. The channel's window must belong to a thread that runs a message loop, and a client
// process has none to lend, so the library starts its own: the client thread creates a private
// control window, opens the channel there and runs the loop until the client closes. That
// thread does nothing that takes long, so the stub's window answers every copy-data at once:
// the service has one send thread for all its stubs, and a stub that is slow to answer holds
// back every other one. The channel's dispatch thread only queues each push; with a callback
// set, a callback thread of the library's own takes them from there, one at a time in arrival
// order. So the dispatch thread never waits for anyone, and closing (Uninit on the client
// thread, where the channel's window belongs) never waits for a thread that waits for it.
//
// Restarts. The client thread also watches the service's window. When the window it knew goes
// and a new one is published (the host restarted), it queues everything registered so far once
// more, so that a product process survives a restart of the service without code of its own.

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/singleton.h"
#include "client/registrations.h"
#include "client/window_names.h"
#include "ipc/channel.h"
#include "ipc/client_limits.h"
#include "ipc/ipc_message.h"
#include "platform/sync.h"
#include "platform/text.h"
#include "platform/thread.h"
#include "platform/ui.h"
#include "platform/window_protocol.h"
#include "vevovurerera/client.h"

namespace vevovurerera {

namespace {

using vvr::platform::WindowHandle;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kMsgClose = vvr::platform::WM_USER + 2;
constexpr uintptr_t kWatchTimer = 1;
// How often the client thread asks whether the service's window is still the one it knew. A
// restarted service waits a minute for its clients to register again; a quarter of a second
// costs one poll of a socket.
constexpr uint32_t kWatchPeriodMs = 250;

// The channel is the process's, so there is one client at a time.
std::atomic<bool> gClientOpen{false};

CChannel* Channel() {
  return CSingletonT<CChannel>::Instance();
}

Result Queue(const std::optional<IPC::Message>& message) {
  if (!message || message->size() > vvr::platform::kMaxCopyDataSize) {
    return Result::kInvalidArgument;
  }
  return Channel()->PushMessage(*message) == 1 ? Result::kOk : Result::kClosed;
}

// When a wait of `timeout` from now ends; nullopt when the clock cannot count that far, which
// means no limit (milliseconds::max() is how callers say so).
std::optional<Clock::time_point> DeadlineAfter(std::chrono::milliseconds timeout) {
  Clock::time_point now = Clock::now();
  if (timeout <= std::chrono::milliseconds::zero()) {
    return now;
  }
  if (timeout >=
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now)) {
    return std::nullopt;
  }
  return now + timeout;
}

}  // namespace

// Hidden: nested in an exported class, it would be exported with it.
struct __attribute__((visibility("hidden"))) Client::Impl {
  class Listener : public IChannelListener {
   public:
    explicit Listener(Impl* impl) : impl_(impl) {}
    void OnChannelMessage(IPC::Message& message) override { impl_->OnMessage(message); }
    int GetRoute() override { return ROUTING_CONFIG_CENTER_STUB; }

   private:
    Impl* impl_;
  };

  Impl(std::string stubUtf8, vvr::ipc::ChannelNames windowNames,
       std::function<void(const Push&)> callback)
      : stubIdUtf8(std::move(stubUtf8)),
        stubId(vvr::platform::Utf8ToWide(stubIdUtf8)),
        names(std::move(windowNames)),
        onPush(std::move(callback)) {}
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  // The client thread's body: opens, reports, then runs the loop until closed.
  void Run();
  Result OpenOnThread();
  intptr_t Handle(WindowHandle window, uint32_t message, uintptr_t wParam, intptr_t lParam);
  void CloseOnThread();
  void WatchService();
  // The callback thread's body: hands each push to the callback until the client closes.
  void RunCallbacks();
  // The channel's dispatch thread.
  void OnMessage(const IPC::Message& message);
  // Queues `message` and, once it is queued, lets `record` note it among the registrations, so
  // that what a restarted service is told again is what this service was told.
  template <typename Record>
  Result Tell(const std::optional<IPC::Message>& message, Record record);
  bool IsClosed() {
    std::lock_guard<std::mutex> lock(mutex);
    return closed;
  }
  vvr::platform::ThreadId CallbackThreadId() {
    std::lock_guard<std::mutex> lock(mutex);
    return callbackThreadId;
  }

  const std::string stubIdUtf8;
  const std::wstring stubId;
  const vvr::ipc::ChannelNames names;
  const std::function<void(const Push&)> onPush;
  Listener listener{this};

  // Written by the client thread before it reports its start; read-only afterwards.
  WindowHandle control;
  vvr::platform::ThreadId threadId = 0;
  // Written by Open before it hands the client out; read-only afterwards.
  std::shared_ptr<vvr::platform::NativeThread> thread;
  std::shared_ptr<vvr::platform::NativeThread> callbackThread;  // null without a callback

  // The client thread's: the service the registrations were last sent to (null before the
  // channel found one).
  WindowHandle serviceWindow;

  // Held while a message is queued and noted, so that a replay never overtakes a message
  // queued before it.
  std::mutex registrationMutex;
  vvr::client::Registrations registrations;  // guarded by registrationMutex

  // The channel's count of messages it could not deliver, as the last Flush saw it.
  std::atomic<uint64_t> failuresSeen{0};

  std::mutex mutex;
  std::condition_variable changed;
  std::deque<Push> pushes;  // guarded by mutex
  bool started = false;     // guarded by mutex
  Result startResult = Result::kOk;
  bool closed = false;                           // guarded by mutex
  vvr::platform::ThreadId callbackThreadId = 0;  // guarded by mutex
};

Result Client::Impl::OpenOnThread() {
  control = vvr::platform::CreateWindow(
      L"", L"", [this](WindowHandle window, uint32_t message, uintptr_t wParam, intptr_t lParam) {
        return Handle(window, message, wParam, lParam);
      });
  if (!control) {
    return Result::kChannelFailed;
  }
  // A second window under a name other processes already find would never be found itself.
  const std::wstring local = names.stubWndPrefix + stubId;
  if (vvr::platform::FindWindow(local, local)) {
    return Result::kStubIdInUse;
  }
  CChannel* channel = Channel();
  channel->SetEditionNames(names);
  if (!channel->Init(FALSE, stubId.c_str())) {
    channel->Uninit();
    return Result::kChannelFailed;
  }
  channel->AddListener(&listener);
  failuresSeen = channel->FailedDeliveries();
  vvr::platform::SetTimer(control, kWatchTimer, kWatchPeriodMs);
  return Result::kOk;
}

void Client::Impl::Run() {
  Result result = OpenOnThread();
  {
    std::lock_guard<std::mutex> lock(mutex);
    threadId = vvr::platform::CurrentThreadId();
    started = true;
    startResult = result;
    closed = result != Result::kOk;
  }
  changed.notify_all();
  if (result != Result::kOk) {
    vvr::platform::DestroyWindow(control);
    return;
  }
  vvr::platform::Message message;
  while (vvr::platform::GetMessage(&message)) {
    vvr::platform::DispatchMessage(message);
  }
}

intptr_t Client::Impl::Handle(WindowHandle window, uint32_t message, uintptr_t wParam,
                              intptr_t lParam) {
  switch (message) {
    case vvr::platform::WM_TIMER:
      WatchService();
      return 0;
    case kMsgClose:
      CloseOnThread();
      return 0;
    default:
      return vvr::platform::DefWindowProc(window, message, wParam, lParam);
  }
}

void Client::Impl::WatchService() {
  // Until the channel has found a service, what was queued waits in the channel and goes to
  // the first one by itself. The channel's own record is the one to follow: a service may
  // come and go between two ticks and still have taken the registrations.
  if (!serviceWindow) {
    serviceWindow = Channel()->CenterWindow();
    if (!serviceWindow) {
      return;
    }
  }
  // Asking after a window we know costs a poll of its connection; the lookup by name only runs
  // after it went.
  if (vvr::platform::IsWindow(serviceWindow)) {
    return;
  }
  WindowHandle found = vvr::platform::FindWindow(names.mainWndClass, names.mainWndClass);
  if (!found) {
    return;
  }
  std::lock_guard<std::mutex> lock(registrationMutex);
  for (const IPC::Message& message : registrations.Replay(stubId)) {
    Channel()->PushMessage(message);
  }
  serviceWindow = found;
}

void Client::Impl::CloseOnThread() {
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (closed) {
      return;
    }
  }
  CChannel* channel = Channel();
  channel->RemoveListener(&listener);
  // Here, on the thread that opened it, the channel can destroy its window. Its dispatch
  // thread never blocks on this thread, so the wait for it is short.
  channel->Uninit();
  {
    std::lock_guard<std::mutex> lock(mutex);
    closed = true;
    // Pushes still waiting for the callback are dropped; those waiting for WaitForPush stay
    // until taken.
    if (onPush) {
      pushes.clear();
    }
  }
  changed.notify_all();
  vvr::platform::DestroyWindow(control);
  vvr::platform::PostQuitMessage(0);
  gClientOpen.store(false);
}

void Client::Impl::RunCallbacks() {
  std::unique_lock<std::mutex> lock(mutex);
  callbackThreadId = vvr::platform::CurrentThreadId();
  for (;;) {
    changed.wait(lock, [&] { return closed || !pushes.empty(); });
    if (closed) {
      return;
    }
    Push push = std::move(pushes.front());
    pushes.pop_front();
    lock.unlock();
    onPush(push);
    lock.lock();
  }
}

void Client::Impl::OnMessage(const IPC::Message& message) {
  vvr::ipc::ConfigPush parsed;
  bool complete = false;
  if (message.type() == MSG_PUSH_CFG) {
    complete = vvr::ipc::ParsePushCfg(message, &parsed);
  } else if (message.type() == MSG_PUSH_SLOW_CFG) {
    complete = vvr::ipc::ParsePushSlowCfg(message, &parsed);
  }
  if (!complete) {
    return;  // not a push, or a truncated one: nothing a caller could trust
  }
  Push push;
  push.type = static_cast<int>(message.type());
  push.stub = vvr::platform::WideToUtf8(parsed.stub);
  push.ids = vvr::platform::WideToUtf8(parsed.ids);
  push.event = parsed.event;
  push.data = std::move(parsed.data);
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (closed) {
      return;
    }
    pushes.push_back(std::move(push));
  }
  changed.notify_all();
}

template <typename Record>
Result Client::Impl::Tell(const std::optional<IPC::Message>& message, Record record) {
  std::lock_guard<std::mutex> lock(registrationMutex);
  Result result = Queue(message);
  if (result == Result::kOk) {
    record(registrations);
  }
  return result;
}

namespace {
bool Keepable(std::string_view text, size_t maxUnits);
}  // namespace

const char* ResultText(Result result) noexcept {
  switch (result) {
    case Result::kOk:
      return "ok";
    case Result::kInvalidArgument:
      return "invalid argument";
    case Result::kNoEdition:
      return "no edition found and no window names given";
    case Result::kAlreadyOpen:
      return "this process has an open client already";
    case Result::kStubIdInUse:
      return "the stub id is in use by another process";
    case Result::kChannelFailed:
      return "the channel could not be opened";
    case Result::kClosed:
      return "the client is closed";
    case Result::kTimedOut:
      return "timed out";
    case Result::kCallbackSet:
      return "pushes go to the callback";
    case Result::kNotDelivered:
      return "the service did not take every message";
  }
  return "unknown result";
}

std::unique_ptr<Client> Client::Open(ClientOptions options, Result* result) noexcept {
  Result ignored;
  Result& out = result != nullptr ? *result : ignored;
  if (options.stubId.empty() || !Keepable(options.stubId, vvr::ipc::kMaxStubIdUnits)) {
    out = Result::kInvalidArgument;
    return nullptr;
  }
  vvr::ipc::ChannelNames names;
  switch (vvr::client::ResolveWindowNames(vvr::platform::Utf8ToWide(options.mainWindowClass),
                                          vvr::platform::Utf8ToWide(options.stubWindowPrefix),
                                          vvr::platform::Utf8ToWide(options.productCode), &names)) {
    case vvr::client::NamesResult::kOk:
      break;
    case vvr::client::NamesResult::kIncomplete:
      out = Result::kInvalidArgument;
      return nullptr;
    case vvr::client::NamesResult::kNoEdition:
      out = Result::kNoEdition;
      return nullptr;
  }
  bool wasOpen = false;
  if (!gClientOpen.compare_exchange_strong(wasOpen, true)) {
    out = Result::kAlreadyOpen;
    return nullptr;
  }

  auto impl = std::make_shared<Impl>(std::move(options.stubId), std::move(names),
                                     std::move(options.onPush));
  // The thread holds the state too, so that a client destroyed from its own callback leaves
  // the loop something to return to.
  impl->thread = vvr::platform::NativeThread::Start([impl] { impl->Run(); });
  if (!impl->thread) {
    gClientOpen.store(false);
    out = Result::kChannelFailed;
    return nullptr;
  }
  Result started;
  {
    std::unique_lock<std::mutex> lock(impl->mutex);
    impl->changed.wait(lock, [&] { return impl->started; });
    started = impl->startResult;
  }
  if (started != Result::kOk) {
    impl->thread->Wait(vvr::platform::kInfinite);
    gClientOpen.store(false);
    out = started;
    return nullptr;
  }
  auto client = std::make_unique<Client>(impl);
  if (impl->onPush) {
    impl->callbackThread = vvr::platform::NativeThread::Start([impl] { impl->RunCallbacks(); });
    if (!impl->callbackThread) {
      client->Close();
      out = Result::kChannelFailed;
      return nullptr;
    }
  }
  out = Result::kOk;
  return client;
}

Client::Client(std::shared_ptr<Impl> impl) noexcept : impl_(std::move(impl)) {}

Client::~Client() {
  Close();
}

namespace {

// Whether the service keeps `text` as sent: no NUL (its request bodies would cut the text
// there) and at most `maxUnits` UTF-16 code units. Bytes that are not UTF-8 become U+FFFD, so
// what is sent is always well-formed.
bool Keepable(std::string_view text, size_t maxUnits) {
  if (text.find('\0') != std::string_view::npos) {
    return false;
  }
  // UTF-8 takes at least as many bytes as UTF-16 takes code units: only a long text needs
  // counting.
  return text.size() <= maxUnits ||
         vvr::platform::WideToUtf16Le(vvr::platform::Utf8ToWide(text)).size() / 2 <= maxUnits;
}

// The checks every message a client sends passes first.
Result CheckSendable(const std::shared_ptr<Client::Impl>& impl, std::string_view ids) {
  // The channel is the process's: a client closed since must not reach a newer one's.
  if (!impl || impl->IsClosed()) {
    return Result::kClosed;
  }
  return ids.empty() || !Keepable(ids, vvr::ipc::kMaxIdsUnits) ? Result::kInvalidArgument
                                                               : Result::kOk;
}

}  // namespace

Result Client::Register(std::string_view ids) noexcept {
  if (Result checked = CheckSendable(impl_, ids); checked != Result::kOk) {
    return checked;
  }
  std::wstring wide = vvr::platform::Utf8ToWide(ids);
  return impl_->Tell(vvr::ipc::BuildRegClient(impl_->stubId, wide),
                     [&](vvr::client::Registrations& known) { known.Register(wide); });
}

Result Client::AddParam(std::string_view ids, std::string_view key,
                        std::string_view value) noexcept {
  if (Result checked = CheckSendable(impl_, ids); checked != Result::kOk) {
    return checked;
  }
  if (!Keepable(key, vvr::ipc::kMaxParamKeyUnits) ||
      !Keepable(value, vvr::ipc::kMaxParamValueUnits)) {
    return Result::kInvalidArgument;
  }
  std::wstring wide = vvr::platform::Utf8ToWide(ids);
  std::wstring wideKey = vvr::platform::Utf8ToWide(key);
  std::wstring wideValue = vvr::platform::Utf8ToWide(value);
  return impl_->Tell(
      vvr::ipc::BuildAddClientParam(impl_->stubId, wide, wideKey, wideValue),
      [&](vvr::client::Registrations& known) { known.AddParam(wide, wideKey, wideValue); });
}

Result Client::Unregister(std::string_view ids) noexcept {
  if (Result checked = CheckSendable(impl_, ids); checked != Result::kOk) {
    return checked;
  }
  std::wstring wide = vvr::platform::Utf8ToWide(ids);
  return impl_->Tell(vvr::ipc::BuildUnregClient(impl_->stubId, wide),
                     [&](vvr::client::Registrations& known) { known.Unregister(wide); });
}

Result Client::Flush(std::chrono::milliseconds timeout) noexcept {
  if (!impl_ || impl_->IsClosed()) {
    return Result::kClosed;
  }
  auto ms = std::max<int64_t>(0, std::min<int64_t>(timeout.count(), 0x7FFFFFFF));
  if (!Channel()->WaitForSendQueue(static_cast<uint32_t>(ms))) {
    return impl_->IsClosed() ? Result::kClosed : Result::kTimedOut;
  }
  // Every message that left the queue since the last Flush is behind us now; any of them the
  // service did not take (its window went, or it did not answer) is counted.
  uint64_t failures = Channel()->FailedDeliveries();
  uint64_t seen = impl_->failuresSeen.exchange(failures);
  return failures > seen ? Result::kNotDelivered : Result::kOk;
}

Result Client::WaitForPush(Push* out, std::chrono::milliseconds timeout) noexcept {
  if (!impl_) {
    return Result::kClosed;
  }
  if (impl_->onPush) {
    return Result::kCallbackSet;
  }
  std::unique_lock<std::mutex> lock(impl_->mutex);
  auto ready = [&] { return !impl_->pushes.empty() || impl_->closed; };
  if (std::optional<Clock::time_point> deadline = DeadlineAfter(timeout)) {
    impl_->changed.wait_until(lock, *deadline, ready);
  } else {
    impl_->changed.wait(lock, ready);
  }
  if (!impl_->pushes.empty()) {
    *out = std::move(impl_->pushes.front());
    impl_->pushes.pop_front();
    return Result::kOk;
  }
  return impl_->closed ? Result::kClosed : Result::kTimedOut;
}

void Client::Close() noexcept {
  if (!impl_) {
    return;
  }
  // Runs on the client thread. No product code runs there (callbacks have their own thread),
  // so this waits for it, and a window already gone answers at once.
  vvr::platform::SendMessage(impl_->control, kMsgClose, 0, 0);
  vvr::platform::ThreadId self = vvr::platform::CurrentThreadId();
  if (self != impl_->threadId) {
    impl_->thread->Wait(vvr::platform::kInfinite);
  }
  // The callback under way finishes first; a callback that closes its own client does not
  // wait for itself.
  if (impl_->callbackThread && self != impl_->CallbackThreadId()) {
    impl_->callbackThread->Wait(vvr::platform::kInfinite);
  }
}

const std::string& Client::stub_id() const noexcept {
  static const std::string kNone;
  return impl_ ? impl_->stubIdUtf8 : kNone;
}

}  // namespace vevovurerera
