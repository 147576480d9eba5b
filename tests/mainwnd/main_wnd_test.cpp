// The main window's frame on a real user-interface thread: the steps of its creation and close
// handling and their order, the quit message, the timer dispatch and the timers the frame
// arms, and the shutdown hazards (a close while the update thread waits, while a hand-over
// from another thread is pending, and a window object destroyed without a close).

#include "mainwnd/main_wnd.h"

#include <atomic>
#include <memory>
#include <ostream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/registry_util.h"
#include "edition/identity.h"
#include "base/ui_thread_window.h"
#include "platform/random.h"
#include "platform/registry.h"
#include "platform/ui.h"
#include "tests/mainwnd/service_fixture.h"

namespace vvr::testing {
namespace {

using platform::WindowHandle;

class MainWndTest : public ::testing::Test {
 protected:
  MainWndTest() { installation_.StartLog(); }

  // The seams reached since creation ended.
  std::vector<std::string> NamesAfterCreation() const {
    std::vector<std::string> names = seams_.Names();
    size_t created = CreationSeams().size();
    if (names.size() < created) {
      return {};
    }
    return std::vector<std::string>(names.begin() + static_cast<ptrdiff_t>(created), names.end());
  }

  EditionInstallation installation_;
  SeamRecorder seams_;
  CMainWnd wnd_;
};

// The DWORD "slowcfg_test" the main window's slow timers obey.
void SetSlowCfgTest(uint32_t value) {
  std::string bytes(4, '\0');
  for (int i = 0; i < 4; ++i) {
    bytes[static_cast<size_t>(i)] = static_cast<char>((value >> (8 * i)) & 0xFF);
  }
  ASSERT_TRUE(WriteRegistryValue(platform::Hive::kCurrentUser, L"SOFTWARE\\Norvale",
                                 L"slowcfg_test", platform::kRegDword, bytes));
}

TEST_F(MainWndTest, CreationRunsItsStepsInOrderOnTheUserInterfaceThread) {
  installation_.WriteRegistrationFile("[VevovuRereraIDS]\nsome_ids=1\n");
  // What the steps before the configuration manager's Init must have done by then, and what
  // the update thread looks like around the version check and the version timer.
  bool relayOpen = false;
  uint32_t quitMessage = 0;
  std::set<std::wstring> pending;
  bool updateThreadAtVersionCheck = true;
  bool updateThreadAtTimer = false;
  seams_.OnCall("ConfigMgrInit", [&] {
    relayOpen = CUIThreadWindow::IsOpen();
    quitMessage = wnd_.quit_message();
    pending = wnd_.PendingIds();
  });
  seams_.OnCall("ConfigMgrLoadVersionCfg",
                [&] { updateThreadAtVersionCheck = wnd_.UpdateThreadRuns(); });
  seams_.OnCall("ConfigMgrGetCheckInterval",
                [&] { updateThreadAtTimer = wnd_.UpdateThreadRuns(); });

  MainWndThread ui(wnd_);
  ASSERT_TRUE(ui.created());

  EXPECT_EQ(seams_.Names(), CreationSeams());
  for (const SeamRecorder::Call& call : seams_.Calls()) {
    EXPECT_EQ(call.thread, ui.id()) << call.name;
  }
  EXPECT_TRUE(relayOpen);
  EXPECT_EQ(quitMessage, platform::RegisterWindowMessage(L"kestrel_update_quit"));
  EXPECT_GE(quitMessage, platform::kFirstRegisteredMessage);
  EXPECT_EQ(pending, std::set<std::wstring>{L"some_ids"});
  EXPECT_FALSE(updateThreadAtVersionCheck);
  EXPECT_TRUE(updateThreadAtTimer);
  EXPECT_TRUE(wnd_.UpdateThreadRuns());
  EXPECT_TRUE(platform::IsWindow(wnd_.window()));
  EXPECT_EQ(installation_.CountInLog("SetTimer to check verison cfg, min=10"), 1);
  // The object serves one run.
  EXPECT_FALSE(wnd_.Create());
}

TEST_F(MainWndTest, CloseRefusesHandOversFirstAndEndsTheThread) {
  MainWndThread ui(wnd_);
  ASSERT_TRUE(ui.created());
  bool relayOpenAtChannelClose = true;
  bool updateThreadAtManagerStop = false;
  seams_.OnCall("ChannelUninit", [&] { relayOpenAtChannelClose = CUIThreadWindow::IsOpen(); });
  seams_.OnCall("ConfigMgrStop", [&] { updateThreadAtManagerStop = wnd_.UpdateThreadRuns(); });

  ui.Close();

  EXPECT_EQ(NamesAfterCreation(), CloseSeams());
  EXPECT_FALSE(relayOpenAtChannelClose);
  EXPECT_TRUE(updateThreadAtManagerStop);
  EXPECT_FALSE(wnd_.UpdateThreadRuns());
  EXPECT_FALSE(platform::IsWindow(wnd_.window()));
  EXPECT_FALSE(CUIThreadWindow::IsOpen());
  EXPECT_TRUE(ui.Join());
  // Hand-overs after the close are dropped.
  EXPECT_FALSE(MainWndThread::Run([] { ADD_FAILURE() << "ran after the close"; }));
}

TEST_F(MainWndTest, ASecondCloseDoesNothing) {
  MainWndThread ui(wnd_);
  ASSERT_TRUE(ui.created());
  EXPECT_TRUE(MainWndThread::Run([&] {
    EXPECT_EQ(wnd_.OnClose(), 0);
    EXPECT_EQ(wnd_.OnClose(), 0);
  }));
  EXPECT_TRUE(ui.Join());
  EXPECT_EQ(NamesAfterCreation(), CloseSeams());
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
  EXPECT_EQ(NamesAfterCreation(), CloseSeams());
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
  EXPECT_TRUE(NamesAfterCreation().empty());
}

struct TimerCase {
  uintptr_t id;
  std::vector<std::string> seams;
  std::string logLine;  // a line the dispatch writes, or empty
};

void PrintTo(const TimerCase& timer, std::ostream* out) {
  *out << "timer " << timer.id;
}

class MainWndTimerTest : public MainWndTest, public ::testing::WithParamInterface<TimerCase> {};

TEST_P(MainWndTimerTest, DispatchesByTimerId) {
  const TimerCase& timer = GetParam();
  MainWndThread ui(wnd_);
  ASSERT_TRUE(ui.created());
  seams_.Clear();
  EXPECT_TRUE(MainWndThread::Run([&] { wnd_.OnTimer(timer.id); }));
  EXPECT_EQ(seams_.Names(), timer.seams);
  for (const SeamRecorder::Call& call : seams_.Calls()) {
    EXPECT_EQ(call.thread, ui.id());
  }
  if (!timer.logLine.empty()) {
    EXPECT_EQ(installation_.CountInLog(timer.logLine), 1);
  }
  EXPECT_EQ(installation_.CountInLog("Kill timer id="), timer.logLine.empty() ? 0 : 1);
}

const std::vector<std::string> kAllCfgRequest = {"ConfigMgrSetCfgCallback", "BuildAllCfgBody",
                                                 "ConfigMgrLoadPhpAllCfg"};
const std::vector<std::string> kSlowCfgRequest = {"ConfigMgrSetSlowCfgCallback", "BuildSlowCfgBody",
                                                  "ConfigMgrLoadSlowCfg"};

INSTANTIATE_TEST_SUITE_P(
    Ids, MainWndTimerTest,
    ::testing::Values(TimerCase{2, {"ConfigMgrLoadVersionCfg"}, ""},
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
  seams_.Clear();
  EXPECT_TRUE(MainWndThread::Run([&] { platform::SetTimer(wnd_.window(), 150, 20); }));
  ASSERT_TRUE(seams_.WaitFor("ConfigMgrLoadPhpAllCfg"));
  platform::SleepMs(200);  // ten more periods
  EXPECT_EQ(seams_.Names(), kAllCfgRequest);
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
  // In every case the version timer is set again and both events are pushed.
  EXPECT_EQ(installation_.CountInLog("SetTimer to check verison cfg, min=10"), kCalls);
  std::vector<SeamRecorder::Call> calls = seams_.Calls();
  std::vector<int> pushes;
  for (const SeamRecorder::Call& call : calls) {
    if (call.name == "PushCfgToStub") {
      pushes.push_back(call.argument);
    }
  }
  ASSERT_EQ(pushes.size(), static_cast<size_t>(2 * kCalls));
  for (size_t i = 0; i < pushes.size(); ++i) {
    EXPECT_EQ(pushes[i], i % 2 == 0 ? 1 : 2);
  }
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
  MainWndThread ui(wnd_);
  ASSERT_TRUE(ui.created());
  std::vector<int64_t> fired;
  std::mutex mutex;
  SteadyClock::time_point start = SteadyClock::now();
  seams_.OnCall("ConfigMgrLoadSlowCfg", [&] {
    std::lock_guard<std::mutex> lock(mutex);
    fired.push_back(MsSince(start));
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
  EXPECT_EQ(seams_.Names(), CreationSeams());
  EXPECT_TRUE(MainWndThread::Run([] {}));
  ui.Close();
  EXPECT_TRUE(ui.Join());
  EXPECT_EQ(NamesAfterCreation(), CloseSeams());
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

// A worker blocked handing work to the user-interface thread while that thread, closing,
// waits for the worker (as the close waits for the channel's dispatch thread): the hand-over
// returns without running and nothing waits for ever.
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
  seams_.OnCall("ChannelUninit", [&] { worker.join(); });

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
  EXPECT_LT(MsSince(start), 5000);
  EXPECT_FALSE(worker.joinable()) << "the close waited for the worker";
  EXPECT_FALSE(workerRan);
  EXPECT_FALSE(workerResult);
  EXPECT_TRUE(ui.Join());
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
