// The client library over the process's channel in the stub role.
//
// Threads. The channel's window must belong to a thread that runs a message loop, and a client
// process has none to lend, so the library starts its own: the client thread creates a private
// control window, opens the channel there and runs the loop until the client closes. The
// channel's dispatch thread only queues each push and, when a callback is set, posts to the
// control window; the callback then runs on the client thread. So the dispatch thread never
// waits for anyone, and closing (Uninit on the client thread, where the channel's window
// belongs) never waits for a thread that waits for it.

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/singleton.h"
#include "client/window_names.h"
#include "ipc/channel.h"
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

constexpr uint32_t kMsgDeliver = vvr::platform::WM_USER + 1;
constexpr uint32_t kMsgClose = vvr::platform::WM_USER + 2;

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
  void Deliver();
  // The channel's dispatch thread.
  void OnMessage(const IPC::Message& message);
  bool IsClosed() {
    std::lock_guard<std::mutex> lock(mutex);
    return closed;
  }

  const std::string stubIdUtf8;
  const std::wstring stubId;
  const vvr::ipc::ChannelNames names;
  const std::function<void(const Push&)> onPush;
  Listener listener{this};

  // Written by the client thread before it reports its start; read-only afterwards.
  WindowHandle control;
  vvr::platform::ThreadId threadId = 0;
  std::shared_ptr<vvr::platform::NativeThread> thread;  // the opener's and closers'

  std::mutex mutex;
  std::condition_variable changed;
  std::deque<Push> pushes;  // guarded by mutex
  bool started = false;     // guarded by mutex
  Result startResult = Result::kOk;
  bool closed = false;  // guarded by mutex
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
    case kMsgDeliver:
      Deliver();
      return 0;
    case kMsgClose:
      CloseOnThread();
      return 0;
    default:
      return vvr::platform::DefWindowProc(window, message, wParam, lParam);
  }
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
  }
  changed.notify_all();
  vvr::platform::DestroyWindow(control);
  vvr::platform::PostQuitMessage(0);
  gClientOpen.store(false);
}

void Client::Impl::Deliver() {
  for (;;) {
    Push push;
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (closed || pushes.empty()) {
        return;
      }
      push = std::move(pushes.front());
      pushes.pop_front();
    }
    onPush(push);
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
  if (onPush) {
    vvr::platform::PostMessage(control, kMsgDeliver, 0, 0);
  } else {
    changed.notify_all();
  }
}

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
  }
  return "unknown result";
}

std::unique_ptr<Client> Client::Open(ClientOptions options, Result* result) noexcept {
  Result ignored;
  Result& out = result != nullptr ? *result : ignored;
  if (options.stubId.empty()) {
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
  out = Result::kOk;
  return std::make_unique<Client>(std::move(impl));
}

Client::Client(std::shared_ptr<Impl> impl) noexcept : impl_(std::move(impl)) {}

Client::~Client() {
  Close();
}

Result Client::Register(std::string_view ids) noexcept {
  // The channel is the process's: a client closed since must not reach a newer one's.
  if (!impl_ || impl_->IsClosed()) {
    return Result::kClosed;
  }
  if (ids.empty()) {
    return Result::kInvalidArgument;
  }
  return Queue(vvr::ipc::BuildRegClient(impl_->stubId, vvr::platform::Utf8ToWide(ids)));
}

Result Client::AddParam(std::string_view ids, std::string_view key,
                        std::string_view value) noexcept {
  // The channel is the process's: a client closed since must not reach a newer one's.
  if (!impl_ || impl_->IsClosed()) {
    return Result::kClosed;
  }
  if (ids.empty()) {
    return Result::kInvalidArgument;
  }
  return Queue(vvr::ipc::BuildAddClientParam(impl_->stubId, vvr::platform::Utf8ToWide(ids),
                                             vvr::platform::Utf8ToWide(key),
                                             vvr::platform::Utf8ToWide(value)));
}

Result Client::Unregister(std::string_view ids) noexcept {
  // The channel is the process's: a client closed since must not reach a newer one's.
  if (!impl_ || impl_->IsClosed()) {
    return Result::kClosed;
  }
  if (ids.empty()) {
    return Result::kInvalidArgument;
  }
  return Queue(vvr::ipc::BuildUnregClient(impl_->stubId, vvr::platform::Utf8ToWide(ids)));
}

Result Client::Flush(std::chrono::milliseconds timeout) noexcept {
  if (!impl_ || impl_->IsClosed()) {
    return Result::kClosed;
  }
  auto ms = std::max<int64_t>(0, std::min<int64_t>(timeout.count(), 0x7FFFFFFF));
  if (Channel()->WaitForSendQueue(static_cast<uint32_t>(ms))) {
    return Result::kOk;
  }
  return impl_->IsClosed() ? Result::kClosed : Result::kTimedOut;
}

Result Client::WaitForPush(Push* out, std::chrono::milliseconds timeout) noexcept {
  if (!impl_) {
    return Result::kClosed;
  }
  if (impl_->onPush) {
    return Result::kCallbackSet;
  }
  std::unique_lock<std::mutex> lock(impl_->mutex);
  impl_->changed.wait_for(lock, timeout, [&] { return !impl_->pushes.empty() || impl_->closed; });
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
  // Runs on the client thread, in place when this is that thread (a callback closing).
  vvr::platform::SendMessage(impl_->control, kMsgClose, 0, 0);
  if (vvr::platform::CurrentThreadId() != impl_->threadId) {
    impl_->thread->Wait(vvr::platform::kInfinite);
  }
}

const std::string& Client::stub_id() const noexcept {
  static const std::string kNone;
  return impl_ ? impl_->stubIdUtf8 : kNone;
}

}  // namespace vevovurerera
