// The channel: its routes and what is never sent, PushData's payloads, the stub window cache,
// listeners, the window procedure's filters, Init's log lines and failures, the stub role's
// wait for the service window, and shutdown while a hand-over is pending. Windows standing in
// for the peers live on loop threads of the test; the last group runs real peer processes.

#include "ipc/channel.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.h"
#include "base/singleton.h"
#include "ipc/ipc_message.h"
#include "platform/sync.h"
#include "platform/text.h"
#include "platform/ui.h"
#include "tests/ipc/channel_peer.h"
#include "tests/support/process_counts.h"
#include "tests/support/sandbox.h"

namespace {

using namespace std::chrono_literals;
using vvr::platform::WindowHandle;
using vvr::testing::Wide;
using Clock = std::chrono::steady_clock;

constexpr wchar_t kMain[] = L"VvrTestMain";
constexpr wchar_t kPrefix[] = L"VvrTestStub_";
constexpr uintptr_t kMarker = 0x8888;
constexpr uint32_t kRunMessage = vvr::platform::WM_USER + 7;

std::string Bytes(const IPC::Message& message) {
  return std::string(message.header(), message.size());
}

template <typename Predicate>
bool WaitUntil(Predicate done, std::chrono::milliseconds timeout = 5s) {
  Clock::time_point deadline = Clock::now() + timeout;
  while (!done()) {
    if (Clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// A thread with a message loop that runs work for the test on itself, as the service's
// user-interface thread runs the work other threads hand to it.
class LoopThread {
 public:
  LoopThread() {
    vvr::platform::Event ready(vvr::platform::Event::ResetMode::kManual);
    thread_ = std::thread([this, &ready] {
      control_ = vvr::platform::CreateWindow(
          L"", L"", [](WindowHandle window, uint32_t message, uintptr_t wParam, intptr_t lParam) {
            if (message == kRunMessage) {
              (*reinterpret_cast<const std::function<void()>*>(lParam))();
              return intptr_t{1};
            }
            return vvr::platform::DefWindowProc(window, message, wParam, lParam);
          });
      ready.Set();
      vvr::platform::Message message;
      while (vvr::platform::GetMessage(&message)) {
        vvr::platform::DispatchMessage(message);
      }
    });
    vvr::platform::WaitForEvent(ready, vvr::platform::kInfinite);
  }
  ~LoopThread() {
    Run([] { vvr::platform::PostQuitMessage(0); });
    thread_.join();
  }
  LoopThread(const LoopThread&) = delete;
  LoopThread& operator=(const LoopThread&) = delete;

  // Runs `work` on the loop thread and returns when it has run.
  void Run(const std::function<void()>& work) {
    vvr::platform::SendMessage(control_, kRunMessage, 0, reinterpret_cast<intptr_t>(&work));
  }

 private:
  std::thread thread_;
  WindowHandle control_;
};

// A named window on a loop thread that keeps every copy-data block it is sent: a stub, or the
// service, as the channel sees it.
class RecordingWindow {
 public:
  RecordingWindow(LoopThread& loop, const std::wstring& name) : loop_(loop) {
    loop_.Run([&] {
      window_ = vvr::platform::CreateWindow(
          name, name,
          [this](WindowHandle window, uint32_t message, uintptr_t wParam, intptr_t lParam) {
            if (message == vvr::platform::WM_COPYDATA) {
              const auto* data = reinterpret_cast<const vvr::platform::CopyDataStruct*>(lParam);
              std::lock_guard<std::mutex> lock(mutex_);
              blocks_.emplace_back(static_cast<const char*>(data->lpData), data->cbData);
              return intptr_t{1};
            }
            return vvr::platform::DefWindowProc(window, message, wParam, lParam);
          });
    });
  }
  ~RecordingWindow() { Destroy(); }
  RecordingWindow(const RecordingWindow&) = delete;
  RecordingWindow& operator=(const RecordingWindow&) = delete;

  void Destroy() {
    loop_.Run([&] { vvr::platform::DestroyWindow(window_); });
  }
  std::vector<std::string> blocks() {
    std::lock_guard<std::mutex> lock(mutex_);
    return blocks_;
  }

 private:
  LoopThread& loop_;
  WindowHandle window_;
  std::mutex mutex_;
  std::vector<std::string> blocks_;
};

// What every listener of a test saw, in the order they saw it.
struct Deliveries {
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> seen;  // (listener, block)

  void Add(const std::string& who, const IPC::Message& message) {
    std::lock_guard<std::mutex> lock(mutex);
    seen.emplace_back(who, Bytes(message));
  }
  size_t size() {
    std::lock_guard<std::mutex> lock(mutex);
    return seen.size();
  }
  std::vector<std::pair<std::string, std::string>> all() {
    std::lock_guard<std::mutex> lock(mutex);
    return seen;
  }
};

class RecordingListener : public IChannelListener {
 public:
  RecordingListener(std::string name, int route, Deliveries* deliveries)
      : name_(std::move(name)), route_(route), deliveries_(deliveries) {}
  void OnChannelMessage(IPC::Message& message) override { deliveries_->Add(name_, message); }
  int GetRoute() override { return route_; }

 private:
  std::string name_;
  int route_;
  Deliveries* deliveries_;
};

IPC::Message WithStubId(int32_t routing, uint32_t type, const std::wstring& stub) {
  IPC::Message message(routing, type, vvr::ipc::kPriority);
  message.WriteWString(stub);
  return message;
}

class ChannelTest : public vvr::testing::SandboxTest {
 protected:
  ChannelTest() {
    sandbox_.WriteFile("data/Log/VevovuRerera.log.on", "");
    SmartLogger().Init(Wide(sandbox_.Path("data")));
    channel_->SetEditionNames(vvr::ipc::ChannelNames{kMain, kPrefix});
  }
  ~ChannelTest() override {
    Close();
    channel_->SetEditionNames(std::nullopt);
  }

  BOOL Open(bool service, const wchar_t* stubId = nullptr) {
    BOOL opened = FALSE;
    loop_.Run([&] { opened = channel_->Init(service ? TRUE : FALSE, stubId); });
    return opened;
  }
  void Close() {
    loop_.Run([&] { channel_->Uninit(); });
  }
  void Push(const IPC::Message& message) { EXPECT_EQ(channel_->PushMessage(message), 1); }
  bool Flush() { return channel_->WaitForSendQueue(10000) == TRUE; }

  std::vector<std::string> Log() {
    return vvr::testing::LogLinesOf(vvr::testing::Sandbox::ReadFile(SmartLogger().file_path()));
  }
  // The send thread has logged that it found the route-0 window.
  bool FoundServiceWindow() {
    for (const std::string& line : Log()) {
      if (line.rfind("times ", 0) == 0 && line.find(" wnd exist.") != std::string::npos) {
        return true;
      }
    }
    return false;
  }
  size_t LogCount(const std::string& line) {
    std::vector<std::string> lines = Log();
    return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
  }

  CChannel* channel_ = CSingletonT<CChannel>::Instance();
  LoopThread loop_;   // the thread that owns the channel's window
  LoopThread peers_;  // the thread that owns the windows standing in for its peers
};

// ---- Sending ----

TEST_F(ChannelTest, TypeZeroAndUnknownRoutesAreTakenOffTheQueueAndNeverSent) {
  RecordingWindow stub(peers_, L"VvrTestStub_A");
  Deliveries deliveries;
  RecordingListener center("center", ROUTING_CONFIG_CENTER, &deliveries);
  ASSERT_TRUE(Open(true));
  channel_->AddListener(&center);

  Push(WithStubId(ROUTING_CONFIG_CENTER_STUB, 0, L"A"));
  Push(IPC::Message(ROUTING_CONFIG_CENTER, 0, vvr::ipc::kPriority));
  Push(WithStubId(2, MSG_PUSH_CFG, L"A"));
  Push(WithStubId(-1, MSG_PUSH_CFG, L"A"));
  // Sentinels behind them: once they have arrived, everything before them was handled.
  IPC::Message toStub = *vvr::ipc::BuildPushCfg(L"A", L"ids", 3, "x");
  IPC::Message toCenter = *vvr::ipc::BuildRegClient(L"A", L"ids");
  Push(toStub);
  Push(toCenter);
  ASSERT_TRUE(Flush());
  ASSERT_TRUE(WaitUntil([&] { return deliveries.size() >= 1; }));

  EXPECT_EQ(stub.blocks(), std::vector<std::string>{Bytes(toStub)});
  using Seen = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(deliveries.all(), (Seen{{"center", Bytes(toCenter)}}));
  for (const std::string& line : Log()) {
    EXPECT_EQ(line.find("SendMessageTimeout failed"), std::string::npos) << line;
  }
  // Type 0 is no message and loses nothing; a message for no route is lost.
  EXPECT_EQ(channel_->FailedDeliveries(), 2u);
}

TEST_F(ChannelTest, PushDataWritesItsBytesOnlyWhenThereAreSome) {
  struct Case {
    const char* what;
    const char* data;
    int length;
    std::string payload;  // as it arrives
  } cases[] = {
      {"null data", nullptr, 5, ""},
      {"zero length", "abc", 0, ""},
      {"negative length", "abc", -1, ""},
      {"three bytes", "abc", 3, std::string("\x03\0\0\0abc", 7)},
  };
  Deliveries deliveries;
  RecordingListener center("center", ROUTING_CONFIG_CENTER, &deliveries);
  ASSERT_TRUE(Open(true));
  channel_->AddListener(&center);
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(channel_->PushData(ROUTING_CONFIG_CENTER, static_cast<uint32_t>(40 + i),
                                 cases[i].data, cases[i].length),
              1);
  }
  ASSERT_TRUE(WaitUntil([&] { return deliveries.size() >= std::size(cases); }));
  std::vector<std::pair<std::string, std::string>> seen = deliveries.all();
  ASSERT_EQ(seen.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const std::string& block = seen[i].second;
    IPC::Message message(block.data(), static_cast<int>(block.size()));
    ASSERT_TRUE(message.is_valid()) << cases[i].what;
    EXPECT_EQ(message.header_size(), 16u) << cases[i].what;
    EXPECT_EQ(message.routing(), ROUTING_CONFIG_CENTER) << cases[i].what;
    EXPECT_EQ(message.type(), 40 + i) << cases[i].what;
    EXPECT_EQ(message.flags() & 0xFF, vvr::ipc::kPriority) << cases[i].what;
    EXPECT_EQ(std::string(message.payload(), message.payload_size()), cases[i].payload)
        << cases[i].what;
  }
}

TEST_F(ChannelTest, RouteOneFindsTheStubByItsIdAndLooksAStaleHandleUpAgain) {
  const std::string kFailed =
      "SendMessageTimeout failed, route=ROUTING_CONFIG_CENTER_STUB, msg type=4";
  ASSERT_TRUE(Open(true));
  auto push = [&](const char* text) {
    IPC::Message message = *vvr::ipc::BuildPushCfg(L"X", L"ids", 3, text);
    Push(message);
    EXPECT_TRUE(Flush());
    return Bytes(message);
  };

  auto first = std::make_unique<RecordingWindow>(peers_, L"VvrTestStub_X");
  RecordingWindow other(peers_, L"VvrTestStub_Y");
  std::string one = push("one");
  std::string two = push("two");  // through the cached handle
  EXPECT_EQ(first->blocks(), (std::vector<std::string>{one, two}));

  first->Destroy();
  push("three");  // the cached handle is no window now: erased, looked up, not found
  EXPECT_EQ(LogCount(kFailed), 1u);
  EXPECT_EQ(channel_->FailedDeliveries(), 1u);

  RecordingWindow second(peers_, L"VvrTestStub_X");
  std::string four = push("four");
  EXPECT_EQ(second.blocks(), std::vector<std::string>{four});
  EXPECT_EQ(first->blocks(), (std::vector<std::string>{one, two}));
  EXPECT_TRUE(other.blocks().empty());
  EXPECT_EQ(LogCount(kFailed), 1u);
  EXPECT_EQ(channel_->FailedDeliveries(), 1u);
}

// Flushes waiting for different counts of messages: each returns once its own messages have
// gone, not when the last waiter's have. The stub's window takes one message per permit, so
// the test decides how far the send thread gets.
TEST_F(ChannelTest, EachFlushReturnsOnceItsOwnMessagesHaveGone) {
  std::mutex mutex;
  std::condition_variable changed;
  int permits = 0;  // guarded by mutex
  int taken = 0;    // guarded by mutex
  WindowHandle stub;
  peers_.Run([&] {
    stub = vvr::platform::CreateWindow(
        L"VvrTestStub_G", L"VvrTestStub_G",
        [&](WindowHandle window, uint32_t message, uintptr_t wParam, intptr_t lParam) {
          if (message != vvr::platform::WM_COPYDATA) {
            return vvr::platform::DefWindowProc(window, message, wParam, lParam);
          }
          std::unique_lock<std::mutex> lock(mutex);
          changed.wait(lock, [&] { return permits > 0; });
          --permits;
          ++taken;
          changed.notify_all();
          return intptr_t{1};
        });
  });
  auto allow = [&](int count) {
    std::lock_guard<std::mutex> lock(mutex);
    permits += count;
    changed.notify_all();
  };
  ASSERT_TRUE(Open(true));
  const IPC::Message message = *vvr::ipc::BuildPushCfg(L"G", L"ids", 3, "x");

  Push(message);
  std::atomic<int> early{-1};
  std::atomic<bool> waiting{false};
  std::thread first([&] {
    waiting = true;
    early = channel_->WaitForSendQueue(10000);
  });
  // The first flush must count only the first message: let it begin its wait, which cannot
  // end while the stub holds that message back, before more are pushed.
  EXPECT_TRUE(WaitUntil([&] { return waiting.load(); }));
  std::this_thread::sleep_for(50ms);
  for (int i = 0; i < 3; ++i) {
    Push(message);
  }
  std::atomic<int> late{-1};
  std::thread second([&] { late = channel_->WaitForSendQueue(10000); });

  allow(1);
  first.join();
  EXPECT_EQ(early.load(), TRUE);
  EXPECT_EQ(late.load(), -1);  // three of its messages are still held back
  {
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(taken, 1);
  }
  allow(3);
  second.join();
  EXPECT_EQ(late.load(), TRUE);
  EXPECT_EQ(channel_->FailedDeliveries(), 0u);
  peers_.Run([&] { vvr::platform::DestroyWindow(stub); });
}

TEST_F(ChannelTest, RouteOneWithoutAReadableStubIdGoesToThePrefixAlone) {
  RecordingWindow prefixOnly(peers_, kPrefix);
  ASSERT_TRUE(Open(true));
  EXPECT_EQ(channel_->PushData(ROUTING_CONFIG_CENTER_STUB, MSG_PUSH_CFG, nullptr, 0), 1);
  IPC::Message truncated(ROUTING_CONFIG_CENTER_STUB, MSG_PUSH_SLOW_CFG, vvr::ipc::kPriority);
  truncated.WriteInt(1000);  // a count with no text behind it
  Push(truncated);
  ASSERT_TRUE(Flush());
  ASSERT_EQ(prefixOnly.blocks().size(), 2u);
  EXPECT_EQ(prefixOnly.blocks()[1], Bytes(truncated));

  prefixOnly.Destroy();
  Push(truncated);
  ASSERT_TRUE(Flush());
  EXPECT_EQ(LogCount("SendMessageTimeout failed, route=ROUTING_CONFIG_CENTER_STUB, msg type=5"),
            1u);
}

TEST_F(ChannelTest, AStubWithoutItsServiceWindowDropsRouteZeroSilently) {
  ASSERT_TRUE(Open(false, L"A"));
  RecordingWindow service(peers_, kMain);
  // The send thread finds the window, which then goes before the message is sent.
  ASSERT_TRUE(WaitUntil([&] { return FoundServiceWindow(); }));
  const vvr::platform::WindowHandle first = channel_->CenterWindow();
  EXPECT_TRUE(first);
  service.Destroy();
  Push(*vvr::ipc::BuildRegClient(L"A", L"ids"));
  ASSERT_TRUE(Flush());
  EXPECT_TRUE(service.blocks().empty());
  for (const std::string& line : Log()) {
    EXPECT_EQ(line.find("SendMessageTimeout failed"), std::string::npos) << line;
  }
  // Silent, but counted as lost.
  EXPECT_EQ(channel_->FailedDeliveries(), 1u);

  RecordingWindow again(peers_, kMain);
  IPC::Message later = *vvr::ipc::BuildUnregClient(L"A", L"ids");
  Push(later);
  ASSERT_TRUE(Flush());
  EXPECT_EQ(again.blocks(), std::vector<std::string>{Bytes(later)});
  EXPECT_EQ(channel_->FailedDeliveries(), 1u);
  // The window the later message went to is the new one.
  EXPECT_TRUE(channel_->CenterWindow());
  EXPECT_NE(channel_->CenterWindow(), first);
}

TEST_F(ChannelTest, AServiceWindowThatDoesNotAnswerCostsItsMessageFiveSecondsAndTheRestGoOn) {
  // The service window's first copy-data hangs until the test lets it go.
  vvr::platform::Event letGo(vvr::platform::Event::ResetMode::kManual);
  std::mutex mutex;
  std::vector<std::string> blocks;
  int calls = 0;  // the window's own thread only
  WindowHandle service;
  peers_.Run([&] {
    service = vvr::platform::CreateWindow(
        kMain, kMain,
        [&](WindowHandle window, uint32_t message, uintptr_t wParam, intptr_t lParam) {
          if (message != vvr::platform::WM_COPYDATA) {
            return vvr::platform::DefWindowProc(window, message, wParam, lParam);
          }
          if (calls++ == 0) {
            vvr::platform::WaitForEvent(letGo, 30000);
          }
          const auto* data = reinterpret_cast<const vvr::platform::CopyDataStruct*>(lParam);
          std::lock_guard<std::mutex> lock(mutex);
          blocks.emplace_back(static_cast<const char*>(data->lpData), data->cbData);
          return intptr_t{1};
        });
  });
  ASSERT_TRUE(Open(false, L"A"));
  ASSERT_TRUE(WaitUntil([&] { return FoundServiceWindow(); }));

  const std::string kFailed = "SendMessageTimeout failed, route=ROUTING_CONFIG_CENTER, msg type=1";
  const IPC::Message sent[] = {*vvr::ipc::BuildRegClient(L"A", L"ids"),
                               *vvr::ipc::BuildAddClientParam(L"A", L"ids", L"k", L"v"),
                               *vvr::ipc::BuildUnregClient(L"A", L"ids")};
  Clock::time_point start = Clock::now();
  for (const IPC::Message& message : sent) {
    Push(message);
  }
  ASSERT_TRUE(WaitUntil([&] { return LogCount(kFailed) == 1; }, 15s));
  Clock::duration waited = Clock::now() - start;
  EXPECT_GE(waited, 4900ms);
  EXPECT_LT(waited, 8s);
  letGo.Set();
  ASSERT_TRUE(Flush());

  // The late answer is lost, the block itself was taken; the messages behind it went on.
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(blocks, (std::vector<std::string>{Bytes(sent[0]), Bytes(sent[1]), Bytes(sent[2])}));
  EXPECT_EQ(LogCount(kFailed), 1u);
  for (const std::string& line : Log()) {
    EXPECT_TRUE(line == kFailed || line.find("SendMessageTimeout failed") == std::string::npos)
        << line;
  }
  peers_.Run([&] { vvr::platform::DestroyWindow(service); });
}

// ---- Receiving ----

TEST_F(ChannelTest, ListenersReceiveTheirRouteInTheSetsOrder) {
  Deliveries deliveries;
  RecordingListener a("a", ROUTING_CONFIG_CENTER, &deliveries);
  RecordingListener b("b", ROUTING_CONFIG_CENTER, &deliveries);
  RecordingListener stubRoute("route 1", ROUTING_CONFIG_CENTER_STUB, &deliveries);
  ASSERT_TRUE(Open(true));
  channel_->AddListener(&b);
  channel_->AddListener(&a);
  channel_->AddListener(&a);  // kept once
  channel_->AddListener(&stubRoute);
  channel_->AddListener(nullptr);

  // The set is ordered by the listeners' addresses.
  std::string low = std::less<IChannelListener*>()(&a, &b) ? "a" : "b";
  std::string high = low == "a" ? "b" : "a";
  IPC::Message first = *vvr::ipc::BuildRegClient(L"A", L"one");
  IPC::Message second = *vvr::ipc::BuildAddClientParam(L"A", L"one", L"k", L"v");
  Push(first);
  Push(second);
  ASSERT_TRUE(WaitUntil([&] { return deliveries.size() >= 4; }));

  // A route-1 message reaches the service only when a peer sends one to its window.
  IPC::Message pushed = *vvr::ipc::BuildPushCfg(L"A", L"one", 1, "cfg");
  intptr_t result = 0;
  ASSERT_TRUE(vvr::platform::SendCopyData(vvr::platform::FindWindow(kMain, kMain), kMarker,
                                          pushed.header(), pushed.size(), 5000, &result)
                  .ok());
  EXPECT_EQ(result, 1);
  ASSERT_TRUE(WaitUntil([&] { return deliveries.size() >= 5; }));

  channel_->RemoveListener(&b);
  IPC::Message third = *vvr::ipc::BuildUnregClient(L"A", L"one");
  Push(third);
  ASSERT_TRUE(WaitUntil([&] { return deliveries.size() >= 6; }));
  std::this_thread::sleep_for(50ms);  // room for a delivery that should not come

  using Seen = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(deliveries.all(), (Seen{{low, Bytes(first)},
                                    {high, Bytes(first)},
                                    {low, Bytes(second)},
                                    {high, Bytes(second)},
                                    {"route 1", Bytes(pushed)},
                                    {"a", Bytes(third)}}));
  EXPECT_EQ(LogCount("push msg to route: 0, type=1 Start"), 2u);
  EXPECT_EQ(LogCount("push msg to route: 0, type=1 End"), 2u);
  EXPECT_EQ(LogCount("push msg to route: 1, type=4 Start"), 1u);
}

TEST_F(ChannelTest, TheWindowProcedureQueuesOnlyMarkedValidMessages) {
  Deliveries deliveries;
  RecordingListener center("center", ROUTING_CONFIG_CENTER, &deliveries);
  ASSERT_TRUE(Open(true));
  channel_->AddListener(&center);
  WindowHandle window = vvr::platform::FindWindow(kMain, kMain);
  ASSERT_TRUE(window);

  EXPECT_EQ(vvr::platform::SendMessage(window, vvr::platform::WM_COPYDATA, 0, 0), 0);
  IPC::Message valid = *vvr::ipc::BuildRegClient(L"A", L"ids");
  const std::string shortHeader("\x04\0\0\0\0\0\0\0", 8);  // a pickle view with an 8-byte header
  const std::string overlong("\xff\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 16);
  struct Case {
    const char* what;
    uintptr_t dwData;
    std::string block;
  } cases[] = {
      {"another marker", 0x1234, Bytes(valid)},
      {"shorter than 4 bytes", kMarker, std::string("\x01\x02\x03", 3)},
      {"empty", kMarker, std::string()},
      {"header shorter than a message's", kMarker, shortHeader},
      {"payload size beyond the block", kMarker, overlong},
  };
  for (const Case& c : cases) {
    intptr_t result = 0;
    ASSERT_TRUE(
        vvr::platform::SendCopyData(window, c.dwData, c.block.data(), c.block.size(), 5000, &result)
            .ok())
        << c.what;
    EXPECT_EQ(result, 1) << c.what;
  }
  intptr_t result = 0;
  ASSERT_TRUE(
      vvr::platform::SendCopyData(window, kMarker, valid.header(), valid.size(), 5000, &result)
          .ok());
  EXPECT_EQ(result, 1);
  ASSERT_TRUE(WaitUntil([&] { return deliveries.size() >= 1; }));
  std::this_thread::sleep_for(50ms);
  using Seen = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(deliveries.all(), (Seen{{"center", Bytes(valid)}}));
  EXPECT_EQ(LogCount("Channle received copydata:0"), 1u);
  EXPECT_EQ(LogCount("Channle received copydata:4660"), 1u);
  EXPECT_EQ(LogCount("Channle received copydata:34952"), std::size(cases));
}

// ---- Init and its log lines ----

TEST_F(ChannelTest, InitLogsOnceAndASecondInitWhileOpenIsSilent) {
  const std::string kInitLine =
      "Init VevovuRerera channel: local=VvrTestMain, remote stub prefix=VvrTestStub_";
  EXPECT_TRUE(Open(true));
  EXPECT_TRUE(Open(true));
  // In the service role the route-0 window is its own, found at the first lookup.
  ASSERT_TRUE(WaitUntil([&] { return LogCount("times 1, check vevovu rerera wnd exist.") == 1; }));
  EXPECT_EQ(LogCount(kInitLine), 1u);
  EXPECT_TRUE(vvr::platform::FindWindow(kMain, kMain));

  // Closed, it opens afresh, with a fresh listener set.
  Deliveries deliveries;
  RecordingListener center("center", ROUTING_CONFIG_CENTER, &deliveries);
  channel_->AddListener(&center);
  Close();
  EXPECT_EQ(channel_->PushData(ROUTING_CONFIG_CENTER, 9, "x", 1), 0);
  EXPECT_FALSE(vvr::platform::FindWindow(kMain, kMain));
  EXPECT_TRUE(Open(true));
  EXPECT_EQ(LogCount(kInitLine), 2u);
  EXPECT_EQ(channel_->PushData(ROUTING_CONFIG_CENTER, 9, "x", 1), 1);
  ASSERT_TRUE(Flush());
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(deliveries.size(), 0u);
}

TEST_F(ChannelTest, TroubleTheWindowSystemMeetsWhileOpenGoesToTheLog) {
  ASSERT_TRUE(Open(true));
  // The handler the channel installed, taken out to be called as the window system calls it.
  vvr::platform::TroubleHandler handler = vvr::platform::SetTroubleHandler(nullptr);
  ASSERT_TRUE(handler);
  handler(vvr::platform::Status::Error(vvr::platform::ErrorKind::kIoError,
                                       "cannot accept connections to x.sock: Too many open files",
                                       24));
  EXPECT_EQ(LogCount("cannot accept connections to x.sock: Too many open files"), 1u);
  vvr::platform::SetTroubleHandler(handler);
  Close();
  EXPECT_FALSE(vvr::platform::SetTroubleHandler(nullptr)) << "still installed once closed";
}

TEST_F(ChannelTest, InitFailuresAreLoggedAndLeaveMessagesQueuedUnsent) {
  struct Case {
    const char* what;
    vvr::ipc::ChannelNames names;
    bool runtimeOpenToOthers;  // publishing a window then fails
    std::string failure;
    std::string initLine;
  } cases[] = {
      {"no class name",
       {L"", L"P_"},
       false,
       vvr::platform::WideToCp936(L"注册窗口类失败"),
       "Init VevovuRerera channel: local=, remote stub prefix=P_"},
#ifndef _WIN32
      // Only where windows are published in the session's folder can an unsafe folder stop one.
      {"window cannot be created",
       {kMain, kPrefix},
       true,
       vvr::platform::WideToCp936(L"创建窗口失败"),
       "Init VevovuRerera channel: local=VvrTestMain, remote stub prefix=VvrTestStub_"},
#endif
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::path runtime = sandbox_.runtime() / "vevovurerera";
    std::filesystem::create_directories(runtime);
    std::filesystem::permissions(runtime, c.runtimeOpenToOthers
                                              ? std::filesystem::perms::all
                                              : std::filesystem::perms::owner_all);
    channel_->SetEditionNames(c.names);
    size_t before = Log().size();
    EXPECT_FALSE(Open(true));
    std::vector<std::string> lines = Log();
    ASSERT_EQ(lines.size(), before + 2);
    EXPECT_EQ(lines[before], c.failure);
    EXPECT_EQ(lines[before + 1], c.initLine);
    EXPECT_EQ(channel_->PushData(ROUTING_CONFIG_CENTER, 1, "x", 1), 1);
    EXPECT_FALSE(channel_->WaitForSendQueue(200));  // no send thread takes it
    Close();
  }
  for (const std::string& line : Log()) {
    EXPECT_EQ(line.find("times "), std::string::npos) << "a thread ran: " << line;
  }
}

TEST_F(ChannelTest, TheStubRoleLooksForTheServiceWindowEvery100Ms) {
  struct Case {
    const char* what;
    bool serviceFirst;
  } cases[] = {{"service window already there", true}, {"service window comes later", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    size_t before = Log().size();
    std::unique_ptr<RecordingWindow> service;
    if (c.serviceFirst) {
      service = std::make_unique<RecordingWindow>(peers_, kMain);
    }
    ASSERT_TRUE(Open(false, L"A"));
    EXPECT_TRUE(vvr::platform::FindWindow(L"VvrTestStub_A", L"VvrTestStub_A"));
    IPC::Message registration = *vvr::ipc::BuildRegClient(L"A", L"ids");
    Push(registration);
    if (!c.serviceFirst) {
      std::this_thread::sleep_for(350ms);
      service = std::make_unique<RecordingWindow>(peers_, kMain);
    }
    ASSERT_TRUE(Flush());
    EXPECT_EQ(service->blocks(), std::vector<std::string>{Bytes(registration)});

    std::vector<std::string> lines = Log();
    lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(before));
    std::vector<std::string> waits;
    for (const std::string& line : lines) {
      if (line.rfind("times ", 0) == 0) {
        waits.push_back(line);
      }
    }
    // The send thread may log before Init writes its own line.
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         "Init stub Channel: local=VvrTestStub_A, remote=VvrTestMain"),
              1);
    ASSERT_FALSE(waits.empty());
    size_t missing = waits.size() - 1;
    for (size_t i = 0; i < missing; ++i) {
      EXPECT_EQ(waits[i],
                "times " + std::to_string(i) + ", check vevovu rerera wnd DOES NOT exist.");
    }
    if (c.serviceFirst) {
      EXPECT_EQ(waits, std::vector<std::string>{"times 0, check vevovu rerera wnd exist."});
    } else {
      EXPECT_GE(missing, 2u);  // 350 ms at one lookup per 100 ms
      EXPECT_LE(missing, 10u);
      EXPECT_EQ(waits.back(),
                "times " + std::to_string(missing + 1) + ", check vevovu rerera wnd exist.");
    }
    Close();
  }
}

TEST_F(ChannelTest, UninitDuringTheWaitForTheServiceWindowEndsTheSendThread) {
  ASSERT_TRUE(Open(false, L"A"));
  ASSERT_TRUE(
      WaitUntil([&] { return LogCount("times 1, check vevovu rerera wnd DOES NOT exist.") == 1; }));
  Clock::time_point start = Clock::now();
  Close();
  EXPECT_LT(Clock::now() - start, 1s);
  std::vector<std::string> lines = Log();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "channel send thread quit.");
  EXPECT_FALSE(vvr::platform::FindWindow(L"VvrTestStub_A", L"VvrTestStub_A"));
}

// ---- Shutdown while the dispatch thread hands a message over ----

// Hands every message synchronously to a relay window on the thread that owns the channel,
// as the service's main window does through its relay.
class HandingOverListener : public IChannelListener {
 public:
  HandingOverListener(WindowHandle relay, vvr::platform::Event* entered)
      : relay_(relay), entered_(entered) {}
  void OnChannelMessage(IPC::Message&) override {
    entered_->Set();
    handedOver_ = vvr::platform::SendMessage(relay_, vvr::platform::WM_USER, 0, 0);
    returned_ = true;
  }
  int GetRoute() override { return ROUTING_CONFIG_CENTER; }

  std::atomic<intptr_t> handedOver_{-1};
  std::atomic<bool> returned_{false};

 private:
  WindowHandle relay_;
  vvr::platform::Event* entered_;
};

class ShutdownTest : public ChannelTest {
 protected:
  void SetUp() override {
    loop_.Run([&] {
      relay_ = vvr::platform::CreateWindow(
          L"", L"",
          [this](WindowHandle window, uint32_t message, uintptr_t wParam, intptr_t lParam) {
            if (message == vvr::platform::WM_USER) {
              ran_ = true;
              return intptr_t{7};
            }
            return vvr::platform::DefWindowProc(window, message, wParam, lParam);
          });
    });
    ASSERT_TRUE(Open(true));
  }

  // On the channel's own thread: a message arrives, and while this thread is still busy the
  // dispatch thread enters the listener and waits for this thread to run the hand-over. Then
  // `beforeUninit` runs, then Uninit; returns how long Uninit took.
  Clock::duration UninitWhileHandingOver(const std::function<void()>& beforeUninit) {
    Clock::duration took{};
    loop_.Run([&] {
      IPC::Message message = *vvr::ipc::BuildRegClient(L"A", L"ids");
      intptr_t result = 0;
      WindowHandle own = vvr::platform::FindWindow(kMain, kMain);
      ASSERT_TRUE(
          vvr::platform::SendCopyData(own, kMarker, message.header(), message.size(), 5000, &result)
              .ok());
      ASSERT_TRUE(vvr::platform::WaitForEvent(entered_, 5000));
      std::this_thread::sleep_for(50ms);  // the listener is in its send by now
      beforeUninit();
      Clock::time_point start = Clock::now();
      channel_->Uninit();
      took = Clock::now() - start;
    });
    return took;
  }

  WindowHandle relay_;
  std::atomic<bool> ran_{false};
  vvr::platform::Event entered_{vvr::platform::Event::ResetMode::kManual};
};

TEST_F(ShutdownTest, AHandOverToARelayMarkedClosingReturnsAndUninitIsPrompt) {
  HandingOverListener listener(relay_, &entered_);
  channel_->AddListener(&listener);
  Clock::duration took = UninitWhileHandingOver([&] { vvr::platform::RefuseSends(relay_); });
  EXPECT_LT(took, 2s);
  EXPECT_TRUE(listener.returned_);
  EXPECT_EQ(listener.handedOver_, 0);  // returned without running
  EXPECT_FALSE(ran_);
}

TEST_F(ShutdownTest, AnUnmarkedRelayCostsUninitItsWaitAndNothingRunsOnFreedState) {
  // Members lie in declaration order, so `behind` comes second in the listener set.
  struct Listeners {
    Listeners(WindowHandle relay, vvr::platform::Event* entered)
        : handingOver(relay, entered), behind("behind", ROUTING_CONFIG_CENTER, &deliveries) {}
    Deliveries deliveries;
    HandingOverListener handingOver;
    RecordingListener behind;
  };
  auto listeners = std::make_unique<Listeners>(relay_, &entered_);
  channel_->AddListener(&listeners->handingOver);
  channel_->AddListener(&listeners->behind);
  Clock::duration took = UninitWhileHandingOver([] {});
  EXPECT_GE(took, 9s);
  EXPECT_LT(took, 15s);
  // The loop runs again: the hand-over runs now, after Uninit, and the dispatch thread ends
  // without calling the listener behind it.
  ASSERT_TRUE(WaitUntil([&] { return listeners->handingOver.returned_.load(); }));
  EXPECT_EQ(listeners->handingOver.handedOver_, 7);
  EXPECT_TRUE(ran_);
  ASSERT_TRUE(WaitUntil([&] { return LogCount("push msg to route: 0, type=1 End") == 1; }));
  // The dispatch thread is never joined: taking the logger's lock after its last line orders
  // that line before this process's exit, which destroys the clock the line was stamped with.
  SmartLogW(L"test ends");
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(listeners->deliveries.size(), 0u);
  listeners.reset();
  EXPECT_EQ(channel_->PushData(ROUTING_CONFIG_CENTER, 1, nullptr, 0), 0);
}

// ---- Across processes ----

// The service role in this process, stubs as processes that come and go: a long-running
// service holds afterwards the descriptors and threads it held before, and Uninit gives back
// what live stubs made it take.
TEST_F(ChannelTest, TheServiceGivesBackWhatItsStubsMadeItHold) {
  using vvr::testing::OpenDescriptorCount;
  using vvr::testing::ThreadCount;
  const auto stub = [](const std::wstring& id) {
    return std::make_unique<vvr::testing::ChannelPeer>(
        vvr::testing::ChannelPeer::Options{false, kMain, kPrefix, id, ""});
  };
  // Pushes one configuration to each stub and checks that it arrived.
  const auto serve = [&](std::vector<std::unique_ptr<vvr::testing::ChannelPeer>>& stubs,
                         const std::vector<std::wstring>& ids) {
    std::vector<std::string> sent;
    for (size_t i = 0; i < stubs.size(); ++i) {
      ASSERT_TRUE(stubs[i]->open());
      IPC::Message message = *vvr::ipc::BuildPushCfg(ids[i], L"ids", 3, "cfg");
      Push(message);
      sent.push_back(Bytes(message));
    }
    for (size_t i = 0; i < stubs.size(); ++i) {
      EXPECT_EQ(stubs[i]->Receive(10s), sent[i]);
    }
  };
  loop_.Run([] {});  // this thread's own message queue, which it keeps, is made now
  const int closedDescriptors = OpenDescriptorCount();
  const int closedThreads = ThreadCount();
  ASSERT_TRUE(Open(true));
  const int descriptors = OpenDescriptorCount();
  const int threads = ThreadCount();

  // 40 stubs, each served once and gone; eight at a time.
  for (int batch = 0; batch < 5; ++batch) {
    std::vector<std::unique_ptr<vvr::testing::ChannelPeer>> stubs;
    std::vector<std::wstring> ids;
    for (int i = 0; i < 8; ++i) {
      ids.push_back(L"S" + std::to_wstring(batch * 8 + i));
      stubs.push_back(stub(ids.back()));
    }
    serve(stubs, ids);
    for (auto& peer : stubs) {
      EXPECT_EQ(peer->Quit(), 0);
    }
  }
  EXPECT_TRUE(WaitUntil([&] { return OpenDescriptorCount() == descriptors; }, 10s))
      << OpenDescriptorCount() - descriptors << " descriptors left over";
  EXPECT_TRUE(WaitUntil([&] { return ThreadCount() == threads; }, 10s))
      << ThreadCount() - threads << " threads left over";

  // Stubs still running when the channel closes: only their own pipes to this test remain.
  std::vector<std::unique_ptr<vvr::testing::ChannelPeer>> live;
  std::vector<std::wstring> ids = {L"L0", L"L1", L"L2", L"L3"};
  for (const std::wstring& id : ids) {
    live.push_back(stub(id));
  }
  serve(live, ids);
  ASSERT_TRUE(Flush());
  Close();
  constexpr int kPipesPerPeer = 3;  // its standard input, output and error
  EXPECT_TRUE(WaitUntil(
      [&] { return OpenDescriptorCount() == closedDescriptors + kPipesPerPeer * 4; }, 10s))
      << OpenDescriptorCount() - closedDescriptors - kPipesPerPeer * 4 << " descriptors left over";
  EXPECT_TRUE(WaitUntil([&] { return ThreadCount() == closedThreads; }, 10s))
      << ThreadCount() - closedThreads << " threads left over";
}

class ChannelProcessTest : public vvr::testing::SandboxTest {
 protected:
  vvr::testing::ChannelPeer::Options Service() {
    return {true, kMain, kPrefix, L"", (sandbox_.root() / "service").string()};
  }
  vvr::testing::ChannelPeer::Options Stub(const wchar_t* id) {
    return {false, kMain, kPrefix, id, ""};
  }
};

TEST_F(ChannelProcessTest, AServiceAndTwoStubsExchangeEveryTypeByteForByte) {
  // The stubs come first: their registrations wait for the service window.
  vvr::testing::ChannelPeer a(Stub(L"A"));
  vvr::testing::ChannelPeer b(Stub(L"B"));
  ASSERT_TRUE(a.open());
  ASSERT_TRUE(b.open());
  const std::string early = Bytes(*vvr::ipc::BuildRegClient(L"A", L"early"));
  a.process().Send("PUSH " + vvr::testing::ToHex(early));

  vvr::testing::ChannelPeer service(Service());
  ASSERT_TRUE(service.open());
  EXPECT_EQ(service.Receive(10s), early);

  const std::string toService[] = {
      Bytes(*vvr::ipc::BuildRegClient(L"A", L"ids_a")),
      Bytes(*vvr::ipc::BuildAddClientParam(L"A", L"ids_a", L"key", L"\u4e2d value")),
      Bytes(*vvr::ipc::BuildUnregClient(L"A", L"ids_a")),
  };
  for (const std::string& block : toService) {
    ASSERT_TRUE(a.Push(block));
    EXPECT_EQ(service.Receive(5s), block);
  }
  const std::string fromB = Bytes(*vvr::ipc::BuildRegClient(L"B", L"ids_b"));
  ASSERT_TRUE(b.Push(fromB));
  EXPECT_EQ(service.Receive(5s), fromB);

  const std::string toA[] = {
      Bytes(*vvr::ipc::BuildPushCfg(L"A", L"ids_a", 3, "{\"k\":\"\xe4\xb8\xad\"}")),
      Bytes(*vvr::ipc::BuildPushSlowCfg(L"A", L"ids_a", 2, std::string(3000, 's'))),
  };
  const std::string toB[] = {
      Bytes(*vvr::ipc::BuildPushSlowCfg(L"B", L"ids_b", 1, "")),
      Bytes(*vvr::ipc::BuildPushCfg(L"B", L"ids_b", 1, "b")),
  };
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(service.Push(toA[i]));
    ASSERT_TRUE(service.Push(toB[i]));
  }
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(a.Receive(5s), toA[i]);
    EXPECT_EQ(b.Receive(5s), toB[i]);
  }

  // B goes; the service's handle to it is stale, dropped at the next push, and the B that
  // comes back under the same id is found again.
  EXPECT_EQ(b.Quit(), 0);
  const std::string lost = Bytes(*vvr::ipc::BuildPushCfg(L"B", L"ids_b", 3, "lost"));
  ASSERT_TRUE(service.Push(lost));
  vvr::testing::ChannelPeer b2(Stub(L"B"));
  ASSERT_TRUE(b2.open());
  const std::string found = Bytes(*vvr::ipc::BuildPushCfg(L"B", L"ids_b", 3, "found"));
  ASSERT_TRUE(service.Push(found));
  EXPECT_EQ(b2.Receive(5s), found);
  EXPECT_FALSE(a.Receive(200ms).has_value());

  EXPECT_EQ(a.Quit(), 0);
  EXPECT_EQ(b2.Quit(), 0);
  EXPECT_EQ(service.Quit(), 0);
  std::vector<std::string> lines = service.LogLines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "SendMessageTimeout failed, route=ROUTING_CONFIG_CENTER_STUB, msg type=4"),
            1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "push msg to route: 0, type=1 Start"), 3);
}

#ifndef _WIN32
// A process stopped by SIGSTOP is the hung client: its window answers nothing until SIGCONT.
TEST_F(ChannelProcessTest, AStoppedStubDelaysOnlyItsOwnPushesAndKeepsItsTimeout) {
  constexpr int kStubs = 10;
  constexpr int kPushesEach = 3;
  std::vector<std::unique_ptr<vvr::testing::ChannelPeer>> stubs;
  std::vector<std::wstring> ids;
  for (int i = 0; i < kStubs; ++i) {
    ids.push_back(L"S" + std::to_wstring(i));
  }
  for (const std::wstring& id : ids) {
    stubs.push_back(std::make_unique<vvr::testing::ChannelPeer>(Stub(id.c_str())));
    ASSERT_TRUE(stubs.back()->open());
  }
  vvr::testing::ChannelPeer service(Service());
  ASSERT_TRUE(service.open());
  std::vector<std::vector<std::string>> pushes(kStubs);
  for (int i = 0; i < kStubs; ++i) {
    for (int round = 0; round <= kPushesEach; ++round) {
      pushes[i].push_back(
          Bytes(*vvr::ipc::BuildPushCfg(ids[i], L"ids", 1, "round " + std::to_string(round))));
    }
  }
  auto push = [&](int stub, int round) { return pushes[stub][round]; };
  // One round to everyone first, so the service holds every stub's window.
  for (int i = 0; i < kStubs; ++i) {
    ASSERT_TRUE(service.Push(push(i, 0)));
    ASSERT_EQ(stubs[i]->Receive(5s), push(i, 0));
  }

  // Stub 0 stops answering with its pushes queued first, ahead of everyone else's.
  stubs[0]->process().Signal(SIGSTOP);
  Clock::time_point start = Clock::now();
  for (int round = 1; round <= kPushesEach; ++round) {
    for (int i = 0; i < kStubs; ++i) {
      service.process().Send("PUSH " + vvr::testing::ToHex(push(i, round)));
    }
  }
  for (int i = 1; i < kStubs; ++i) {
    for (int round = 1; round <= kPushesEach; ++round) {
      EXPECT_EQ(stubs[i]->Receive(4s), push(i, round)) << "stub " << i << " round " << round;
    }
  }
  EXPECT_LT(Clock::now() - start, 4s) << "the others waited for the stopped stub";

  // The stopped stub keeps its timeout and its failure line, then gets what came after.
  const std::string kFailed =
      "SendMessageTimeout failed, route=ROUTING_CONFIG_CENTER_STUB, msg type=4";
  auto failures = [&] {
    std::vector<std::string> lines = service.LogLines();
    return std::count(lines.begin(), lines.end(), kFailed);
  };
  EXPECT_TRUE(WaitUntil([&] { return failures() == 1; }, 10s));
  EXPECT_GE(Clock::now() - start, 4900ms);
  stubs[0]->process().Signal(SIGCONT);
  service.process().Send("FLUSH");
  EXPECT_EQ(service.process().ReadUntil("SENT ", 15s), "1");
  // The first push timed out; its bytes may still reach the stub once it runs again.
  std::optional<std::string> next = stubs[0]->Receive(5s);
  if (next == push(0, 1)) {
    next = stubs[0]->Receive(5s);
  }
  EXPECT_EQ(next, push(0, 2));
  EXPECT_EQ(stubs[0]->Receive(5s), push(0, 3));

  for (auto& stub : stubs) {
    EXPECT_EQ(stub->Quit(), 0);
  }
  EXPECT_EQ(service.Quit(), 0);
  EXPECT_EQ(failures(), 1);
}
#endif  // _WIN32

}  // namespace
