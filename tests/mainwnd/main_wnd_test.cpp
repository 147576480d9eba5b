// The main window with its real parts on a real user-interface thread: the steps of its
// creation and close handling and their order, the quit message, the timer dispatch and the
// timers it arms, and the shutdown hazards (a close while the update thread waits, while a
// hand-over from another thread is pending, while a client sends, and a window object
// destroyed without a close).

#include "mainwnd/main_wnd.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/registry_util.h"
#include "base/ui_thread_window.h"
#include "edition/identity.h"
#include "platform/random.h"
#include "platform/registry.h"
#include "platform/ui.h"
#include "tests/mainwnd/service_fixture.h"
#include "tests/mainwnd/stub_peer.h"

namespace vvr::testing {
namespace {

using platform::WindowHandle;

class MainWndTest : public ::testing::Test {
 protected:
  MainWndTest() { installation_.StartLog(); }

  // Registers a record directly, as a client's registration would.
  void RegisterRecord(const std::wstring& ids, const std::wstring& stub) {
    EXPECT_TRUE(MainWndThread::Run([&] { wnd_.stubs().Register(ids, stub); }));
  }

  EditionInstallation installation_;
  CMainWnd wnd_;
};

// The manager's lines for the requests the main window starts.
constexpr char kVersionRequest[] = "Start load version cfg.";
constexpr char kAllRequest[] = "Start load php all cfg.";
constexpr char kSlowRequest[] = "Start load slow cfg.";
constexpr char kCallbackSet[] = "Start setCfgCallback.";

// The DWORD "slowcfg_test" the main window's slow timers obey.
void SetSlowCfgTest(uint32_t value) {
  std::string bytes(4, '\0');
  for (int i = 0; i < 4; ++i) {
    bytes[static_cast<size_t>(i)] = static_cast<char>((value >> (8 * i)) & 0xFF);
  }
  ASSERT_TRUE(WriteRegistryValue(platform::Hive::kCurrentUser, L"SOFTWARE\\Norvale",
                                 L"slowcfg_test", platform::kRegDword, bytes));
}

TEST_F(MainWndTest, CreationRunsItsStepsInOrder) {
  installation_.WriteRegistrationFile("[VevovuRereraIDS]\nsome_ids=1\n");
  MainWndThread ui(wnd_);
  ASSERT_TRUE(ui.created());

  EXPECT_TRUE(CUIThreadWindow::IsOpen());
  EXPECT_EQ(wnd_.quit_message(), platform::RegisterWindowMessage(L"kestrel_update_quit"));
  EXPECT_GE(wnd_.quit_message(), platform::kFirstRegisteredMessage);
  EXPECT_EQ(wnd_.PendingIds(), std::set<std::wstring>{L"some_ids"});
  EXPECT_TRUE(wnd_.UpdateThreadRuns());
  EXPECT_TRUE(platform::IsWindow(wnd_.window()));
  EXPECT_TRUE(ServiceChannelOpen());
  // The cache is loaded, the channel opened, the update callback given, the version asked
  // for and the version timer set, in this order.
  std::vector<size_t> at;
  for (const char* line : {"Load local cache cfg", "Init VevovuRerera channel", kCallbackSet,
                           kVersionRequest, "SetTimer to check verison cfg, min=10"}) {
    at.push_back(installation_.FindInLog(line));
    EXPECT_NE(at.back(), std::string::npos) << line;
  }
  EXPECT_TRUE(std::is_sorted(at.begin(), at.end()));
  EXPECT_EQ(installation_.CountInLog("SetTimer to check verison cfg, min=10"), 1);
  // The object serves one run.
  EXPECT_FALSE(wnd_.Create());
}

TEST_F(MainWndTest, CloseDropsClientsStopsTheManagerAndEndsTheThread) {
  MainWndThread ui(wnd_);
  ASSERT_TRUE(ui.created());
  RegisterRecord(L"a", L"stub");

  ui.Close();

  EXPECT_FALSE(ServiceChannelOpen());
  EXPECT_EQ(installation_.CountInLog("Delete stub client a stub"), 1);
  EXPECT_FALSE(wnd_.UpdateThreadRuns());
  EXPECT_FALSE(platform::IsWindow(wnd_.window()));
  EXPECT_FALSE(CUIThreadWindow::IsOpen());
  EXPECT_TRUE(ui.Join());
  // Hand-overs after the close are dropped, and an answer that arrives now changes nothing.
  EXPECT_FALSE(MainWndThread::Run([] { ADD_FAILURE() << "ran after the close"; }));
  wnd_.config_mgr().OnVersionLoaded(1, "{\"a\":1}");
  EXPECT_EQ(wnd_.config_mgr().GetVersionItemCount(), 0);
}

TEST_F(MainWndTest, ASecondCloseDoesNothing) {
  MainWndThread ui(wnd_);
  ASSERT_TRUE(ui.created());
  EXPECT_TRUE(MainWndThread::Run([&] {
    EXPECT_EQ(wnd_.OnClose(), 0);
    EXPECT_EQ(wnd_.OnClose(), 0);
  }));
  EXPECT_TRUE(ui.Join());
  EXPECT_FALSE(ServiceChannelOpen());
}

// Every way the window can be told to close, each expected to close it exactly as a sent
// WM_CLOSE does.
enum class CloseRequest { kSentClose, kPostedClose, kPostedQuitMessage, kBroadcastQuitMessage };

void PrintTo(CloseRequest request, std::ostream* out) {
  static const char* const kNames[] = {"sent WM_CLOSE", "posted WM_CLOSE", "posted quit message",
                                       "broadcast quit message"};
  *out << kNames[static_cast<int>(request)];
}

class MainWndCloseTest : public MainWndTest, public ::testing::WithParamInterface<CloseRequest> {};

TEST_P(MainWndCloseTest, ClosesAsWmCloseDoes) {
  MainWndThread ui(wnd_);
  ASSERT_TRUE(ui.created());
  WindowHandle window = wnd_.window();
  switch (GetParam()) {
    case CloseRequest::kSentClose:
      EXPECT_EQ(platform::SendMessage(window, platform::WM_CLOSE, 0, 0), 0);
      break;
    case CloseRequest::kPostedClose:
      EXPECT_TRUE(platform::PostMessage(window, platform::WM_CLOSE, 0, 0));
      break;
    case CloseRequest::kPostedQuitMessage:
      EXPECT_TRUE(platform::PostMessage(window, wnd_.quit_message(), 0, 0));
      break;
    case CloseRequest::kBroadcastQuitMessage:
      EXPECT_TRUE(platform::BroadcastRegisteredMessage(L"kestrel_update_quit", 0, 0, 5000).ok());
      break;
  }
  EXPECT_TRUE(ui.Join());
  EXPECT_FALSE(ServiceChannelOpen());
  EXPECT_FALSE(wnd_.UpdateThreadRuns());
  EXPECT_FALSE(platform::IsWindow(window));
}

INSTANTIATE_TEST_SUITE_P(Requests, MainWndCloseTest,
                         ::testing::Values(CloseRequest::kSentClose, CloseRequest::kPostedClose,
                                           CloseRequest::kPostedQuitMessage,
                                           CloseRequest::kBroadcastQuitMessage));

TEST_F(MainWndTest, OtherRegisteredMessagesDoNotClose) {
  MainWndThread ui(wnd_);
  ASSERT_TRUE(ui.created());
  uint32_t other = platform::RegisterWindowMessage(L"kestrel_update_other");
  EXPECT_TRUE(platform::PostMessage(wnd_.window(), other, 0, 0));
  // A hand-over is handled after the posted message, so the window has seen it by then.
  EXPECT_TRUE(MainWndThread::Run([] {}));
  EXPECT_TRUE(MainWndThread::Run([] {}));
  EXPECT_TRUE(platform::IsWindow(wnd_.window()));
  EXPECT_TRUE(ServiceChannelOpen());
}

struct TimerCase {
  uintptr_t id;
  std::vector<std::string> lines;  // the manager's lines of the request it makes, if any
  std::string killLine;            // the line of a fetch timer, or empty
};

void PrintTo(const TimerCase& timer, std::ostream* out) {
  *out << "timer " << timer.id;
}

class MainWndTimerTest : public MainWndTest, public ::testing::WithParamInterface<TimerCase> {};

TEST_P(MainWndTimerTest, DispatchesByTimerId) {
  const TimerCase& timer = GetParam();
  MainWndThread ui(wnd_);
  ASSERT_TRUE(ui.created());
  std::map<std::string, int> before;
  for (const char* line : {kVersionRequest, kAllRequest, kSlowRequest, kCallbackSet}) {
    before[line] = installation_.CountInLog(line);
  }
  EXPECT_TRUE(MainWndThread::Run([&] { wnd_.OnTimer(timer.id); }));
  for (const auto& [line, count] : before) {
    int expected = static_cast<int>(std::count(timer.lines.begin(), timer.lines.end(), line));
    EXPECT_EQ(installation_.CountInLog(line) - count, expected) << line;
  }
  if (!timer.killLine.empty()) {
    EXPECT_EQ(installation_.CountInLog(timer.killLine), 1);
  }
  EXPECT_EQ(installation_.CountInLog("Kill timer id="), timer.killLine.empty() ? 0 : 1);
}

const std::vector<std::string> kAllCfgRequest = {kCallbackSet, kAllRequest};
const std::vector<std::string> kSlowCfgRequest = {kSlowRequest};

INSTANTIATE_TEST_SUITE_P(
    Ids, MainWndTimerTest,
    ::testing::Values(TimerCase{2, {kVersionRequest}, ""},
                      TimerCase{100, kAllCfgRequest,
                                "Kill timer id=100, start to request all php cfg"},
                      TimerCase{4000000000u, kAllCfgRequest,
                                "Kill timer id=4000000000, start to request all php cfg"},
                      TimerCase{3, kSlowCfgRequest, ""}, TimerCase{4, kSlowCfgRequest, ""},
                      TimerCase{0, {}, ""}, TimerCase{1, {}, ""}, TimerCase{5, {}, ""},
                      TimerCase{99, {}, ""}));

TEST_F(MainWndTest, AFetchTimerFiresOnceAndIsKilled) {
  MainWndThread ui(wnd_);
  ASSERT_TRUE(ui.created());
  EXPECT_TRUE(MainWndThread::Run([&] { platform::SetTimer(wnd_.window(), 150, 20); }));
  ASSERT_TRUE(installation_.WaitForLog(kAllRequest));
  platform::SleepMs(200);  // ten more periods
  EXPECT_EQ(installation_.CountInLog(kAllRequest), 1);
  EXPECT_EQ(installation_.CountInLog("Kill timer id=150, start to request all php cfg"), 1);
}

// The lines OnVersionResult writes when it arms a fetch timer: (seconds, timer id).
std::vector<std::pair<int, unsigned>> FetchTimerLines(const std::string& log) {
  static const std::regex kLine(
      "start timer to request php, timer seconds=(-?\\d+), timerid=(\\d+)");
  std::vector<std::pair<int, unsigned>> lines;
  for (auto it = std::sregex_iterator(log.begin(), log.end(), kLine); it != std::sregex_iterator();
       ++it) {
    lines.emplace_back(std::stoi((*it)[1]), static_cast<unsigned>(std::stoul((*it)[2])));
  }
  return lines;
}

struct VersionResultCase {
  int minutes;
  int fetch;
  bool armsTimer;
  int lowest;   // of the timer's seconds
  int highest;  // likewise
};

void PrintTo(const VersionResultCase& result, std::ostream* out) {
  *out << "minutes " << result.minutes << ", fetch " << result.fetch;
}

class MainWndVersionResultTest : public MainWndTest,
                                 public ::testing::WithParamInterface<VersionResultCase> {};

// Without an update thread (none was ever started here) a fetch arms a one-shot timer.
TEST_P(MainWndVersionResultTest, ArmsAFetchTimerOnlyWhenAFetchIsDue) {
  const VersionResultCase& result = GetParam();
  constexpr int kCalls = 50;
  for (int i = 0; i < kCalls; ++i) {
    wnd_.OnVersionResult(result.minutes, result.fetch);
  }
  std::vector<std::pair<int, unsigned>> lines = FetchTimerLines(installation_.Log());
  if (result.armsTimer) {
    ASSERT_EQ(lines.size(), static_cast<size_t>(kCalls));
    for (size_t i = 0; i < lines.size(); ++i) {
      EXPECT_GE(lines[i].first, result.lowest);
      EXPECT_LE(lines[i].first, result.highest);
      EXPECT_EQ(lines[i].second, 100 + i) << "timer ids count up from 100";
    }
  } else {
    EXPECT_TRUE(lines.empty());
  }
  // In every case the version timer is set again.
  EXPECT_EQ(installation_.CountInLog("SetTimer to check verison cfg, min=10"), kCalls);
}

INSTANTIATE_TEST_SUITE_P(Results, MainWndVersionResultTest,
                         ::testing::Values(VersionResultCase{120, 1, true, 60, 7199},
                                           VersionResultCase{2, 5, true, 60, 119},
                                           VersionResultCase{1, 1, true, 60, 60},
                                           VersionResultCase{0, 1, false, 0, 0},
                                           VersionResultCase{-3, 1, false, 0, 0},
                                           VersionResultCase{120, 0, false, 0, 0},
                                           // A window too large for the arithmetic in seconds.
                                           VersionResultCase{INT32_MAX, 1, true, 60, INT32_MAX}));

TEST_F(MainWndTest, AVersionResultWhileTheUpdateThreadWaitsArmsNoTimer) {
  MainWndThread ui(wnd_);
  ASSERT_TRUE(ui.created());
  EXPECT_TRUE(MainWndThread::Run([&] { wnd_.OnVersionResult(120, 1); }));
  EXPECT_TRUE(FetchTimerLines(installation_.Log()).empty());
  EXPECT_TRUE(wnd_.UpdateThreadRuns());
  EXPECT_EQ(installation_.CountInLog("SetTimer to check verison cfg, min=10"), 2);
}

// Timer 3 at the test override after the first registration, then timer 4 repeating at it;
// the next registration after timer 3 fired arms timer 3 again and stops the repeat until then.
TEST_F(MainWndTest, SlowTimersFollowTheTestOverride) {
  constexpr int kPeriodMs = 600;
  constexpr int kEarly = 20;  // allowance for the clock's granularity; timers never fire early
  SetSlowCfgTest(kPeriodMs);
  // The first request body computes the machine identifiers, which takes a while: done
  // before, so that the log shows each request at the time its timer fired.
  GetCachedMid();
  GetCachedMid2();
  MainWndThread ui(wnd_);
  ASSERT_TRUE(ui.created());
  // The slow requests' times as the log shows them, polled: each is seen a little after it
  // was made, never before.
  std::vector<int64_t> fired;
  std::mutex mutex;
  SteadyClock::time_point start = SteadyClock::now();
  std::atomic<bool> watching{true};
  std::thread watcher([&] {
    while (watching) {
      int count = installation_.CountInLog(kSlowRequest);
      {
        std::lock_guard<std::mutex> lock(mutex);
        while (static_cast<int>(fired.size()) < count) {
          fired.push_back(MsSince(start));
        }
      }
      platform::SleepMs(2);
    }
  });
  auto firings = [&] {
    std::lock_guard<std::mutex> lock(mutex);
    return fired;
  };

  EXPECT_TRUE(MainWndThread::Run([&] { wnd_.ArmSlowTimer(); }));
  platform::SleepMs(kPeriodMs / 2);
  // Armed already: the second registration changes nothing.
  EXPECT_TRUE(MainWndThread::Run([&] { wnd_.ArmSlowTimer(); }));
  ASSERT_TRUE(Eventually([&] { return firings().size() >= 2; }));
  std::vector<int64_t> first = firings();
  EXPECT_GE(first[0], kPeriodMs - kEarly);
  EXPECT_LT(first[0], kPeriodMs + kPeriodMs / 2 - kEarly) << "the second call re-armed timer 3";
  EXPECT_GE(first[1] - first[0], kPeriodMs - kEarly) << "timer 4 repeats at the override";

  // Re-armed half a period after a firing of timer 4: the repeat is cancelled, timer 3 runs
  // a full period from now.
  platform::SleepMs(kPeriodMs / 2);
  std::vector<int64_t> before = firings();
  EXPECT_TRUE(MainWndThread::Run([&] { wnd_.ArmSlowTimer(); }));
  int64_t armed = MsSince(start);
  ASSERT_TRUE(Eventually([&] { return firings().size() > before.size(); }));
  EXPECT_GE(firings()[before.size()] - armed, kPeriodMs - kEarly);
  watching = false;
  watcher.join();
}

struct SlowDelayCase {
  const char* name;
  uint32_t type;      // kRegNone: no value at all
  std::string bytes;  // the stored value
  int expected;       // 0: the random delay
};

std::string Dword(uint32_t value) {
  std::string bytes(4, '\0');
  for (int i = 0; i < 4; ++i) {
    bytes[static_cast<size_t>(i)] = static_cast<char>((value >> (8 * i)) & 0xFF);
  }
  return bytes;
}

void PrintTo(const SlowDelayCase& delay, std::ostream* out) {
  *out << delay.name;
}

class MainWndSlowDelayTest : public MainWndTest,
                             public ::testing::WithParamInterface<SlowDelayCase> {};

TEST_P(MainWndSlowDelayTest, TakesTheOverrideOnlyWhenPositive) {
  const SlowDelayCase& delay = GetParam();
  if (delay.type != platform::kRegNone) {
    ASSERT_TRUE(WriteRegistryValue(platform::Hive::kCurrentUser, L"SOFTWARE\\Norvale",
                                   L"slowcfg_test", delay.type, delay.bytes));
  }
  platform::CrtSeed(4242);
  int got = wnd_.SlowDelay(900000, 300000);
  if (delay.expected != 0) {
    EXPECT_EQ(got, delay.expected);
    return;
  }
  platform::CrtSeed(4242);
  EXPECT_EQ(got, RandomBetween(900000, 300000)) << "the same draw of the same generator";
  EXPECT_GE(got, 300000);
  EXPECT_LT(got, 900000);
}

INSTANTIATE_TEST_SUITE_P(
    Values, MainWndSlowDelayTest,
    ::testing::Values(SlowDelayCase{"missing", platform::kRegNone, "", 0},
                      SlowDelayCase{"five_seconds", platform::kRegDword, Dword(5000), 5000},
                      SlowDelayCase{"zero", platform::kRegDword, Dword(0), 0},
                      SlowDelayCase{"negative", platform::kRegDword, Dword(0xFFFFFFFFu), 0},
                      SlowDelayCase{"largest", platform::kRegDword, Dword(0x7FFFFFFFu), 0x7FFFFFFF},
                      SlowDelayCase{"text", platform::kRegSz, std::string("5\0\0\0", 4), 0},
                      SlowDelayCase{"short", platform::kRegDword, std::string("\x10\x27", 2), 0}),
    [](const ::testing::TestParamInfo<SlowDelayCase>& param) { return param.param.name; });

// A runtime folder that cannot be trusted leaves the window unpublished (the quit broadcast
// cannot reach it then), but the service runs and closes all the same.
TEST_F(MainWndTest, AWindowThatCannotBePublishedIsCreatedAnyway) {
  std::filesystem::path folder = installation_.sandbox().runtime() / "vevovurerera";
  std::filesystem::create_directories(folder);
  std::filesystem::permissions(folder, std::filesystem::perms::all);  // open to every user
  MainWndThread ui(wnd_);
  ASSERT_TRUE(ui.created());
  EXPECT_FALSE(std::filesystem::exists(folder / "windows")) << "published after all";
  EXPECT_EQ(installation_.CountInLog("SetTimer to check verison cfg, min=10"), 1);
  EXPECT_TRUE(MainWndThread::Run([] {}));
  ui.Close();
  EXPECT_TRUE(ui.Join());
  EXPECT_FALSE(platform::IsWindow(wnd_.window()));
}

// ---- Shutdown hazards ----

TEST_F(MainWndTest, ACloseReleasesTheWaitingUpdateThreadAtOnce) {
  MainWndThread ui(wnd_);
  ASSERT_TRUE(ui.created());
  ASSERT_TRUE(wnd_.UpdateThreadRuns());
  SteadyClock::time_point start = SteadyClock::now();
  ui.Close();
  EXPECT_LT(MsSince(start), 2000) << "the 60-second wait must not hold the close";
  EXPECT_FALSE(wnd_.UpdateThreadRuns());
  EXPECT_TRUE(ui.Join());
  EXPECT_EQ(installation_.CountInLog("StartUpdAllCfgThreadProc"), 0);
}

// A worker blocked handing work to the user-interface thread while that thread closes the
// window: the hand-over returns without running, and the close does not wait for it.
TEST_F(MainWndTest, AHandOverPendingAtTheCloseReturnsWithoutRunning) {
  MainWndThread ui(wnd_);
  ASSERT_TRUE(ui.created());
  std::atomic<bool> workerEntered{false};
  std::atomic<bool> workerRan{false};
  std::atomic<bool> workerResult{true};
  platform::Event go(platform::Event::ResetMode::kManual);
  std::thread worker([&] {
    platform::WaitForEvent(go, platform::kInfinite);
    workerEntered = true;
    workerResult = MainWndThread::Run([&] { workerRan = true; });
  });

  SteadyClock::time_point start = SteadyClock::now();
  // While this hand-over runs, the user-interface thread is busy: the worker's waits behind
  // it, then this one closes the window in place.
  EXPECT_TRUE(MainWndThread::Run([&] {
    go.Set();
    while (!workerEntered) {
      platform::SleepMs(1);
    }
    platform::SleepMs(100);  // the worker's send is queued by now
    platform::SendMessage(wnd_.window(), platform::WM_CLOSE, 0, 0);
  }));
  worker.join();
  EXPECT_LT(MsSince(start), 5000);
  EXPECT_FALSE(workerRan);
  EXPECT_FALSE(workerResult);
  EXPECT_TRUE(ui.Join());
}

// The channel's dispatch thread hands every client message to the user-interface thread and
// waits; the close waits for the dispatch thread. Clients that keep sending while the service
// closes must not make either wait for the other.
TEST_F(MainWndTest, ACloseWhileAClientSendsEndsPromptly) {
  MainWndThread ui(wnd_);
  ASSERT_TRUE(ui.created());
  StubPeer peer(L"busy");
  std::atomic<bool> sending{true};
  std::thread sender([&] {
    for (int i = 0; sending; ++i) {
      peer.QueueRegister(L"ids" + std::to_wstring(i));
      platform::SleepMs(1);
    }
  });
  ASSERT_TRUE(installation_.WaitForLog("end register client [ids", 5));
  SteadyClock::time_point start = SteadyClock::now();
  ui.Close();
  EXPECT_LT(MsSince(start), 3000);
  EXPECT_TRUE(ui.Join());
  sending = false;
  sender.join();
}

// A user-interface thread that ends without closing the window (its windows go with it): the
// object's destruction releases the update thread and waits for it, and a later window makes a
// relay of its own in place of the stale one.
TEST_F(MainWndTest, DestroyedWithoutACloseReleasesTheUpdateThread) {
  auto wnd = std::make_unique<CMainWnd>();
  std::shared_ptr<platform::NativeThread> thread =
      platform::NativeThread::Start([&] { EXPECT_TRUE(wnd->Create()); });
  ASSERT_TRUE(thread->Wait(10000));
  EXPECT_TRUE(wnd->UpdateThreadRuns());
  // Its windows go as the thread's last act, just after its body has returned.
  EXPECT_TRUE(Eventually([] { return !CUIThreadWindow::IsOpen(); }))
      << "its window went with its thread";
  SteadyClock::time_point start = SteadyClock::now();
  wnd.reset();
  EXPECT_LT(MsSince(start), 2000);

  MainWndThread ui(wnd_);
  ASSERT_TRUE(ui.created());
  EXPECT_TRUE(CUIThreadWindow::IsOpen());
  EXPECT_TRUE(MainWndThread::Run([] {}));
}

}  // namespace
}  // namespace vvr::testing
