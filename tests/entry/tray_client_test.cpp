// The tray client in this process: its fixed answers, the single-instance guard, the
// user-interface thread's log lines, and Stop in every phase of the service's life.

#include "entry/vevovu_rerera_tray_client.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <ostream>
#include <regex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/ui_thread_window.h"
#include "entry/tray_client.h"
#include "platform/notices.h"
#include "platform/sync.h"
#include "platform/thread.h"
#include "platform/ui.h"
#include "tests/mainwnd/service_fixture.h"

namespace vvr::testing {
namespace {

constexpr uint32_t kPrompt = 3000;  // ms: what "at once" may take on a loaded machine
// The last line of the main window's creation handling.
constexpr char kCreated[] = "SetTimer to check verison cfg";

// The tray client as a host holds it: through the interface, freed by Release.
struct ReleaseClient {
  void operator()(ITrayClient* client) const { client->Release(); }
};
using ClientPtr = std::unique_ptr<CVevovuRereraTrayClient, ReleaseClient>;

ClientPtr NewClient() {
  return ClientPtr(std::make_unique<CVevovuRereraTrayClient>().release());
}

// The interface the host calls (Start is CThread's too, so it is reached through it).
ITrayClient& Tray(CVevovuRereraTrayClient& client) {
  return client;
}

class TrayClientTest : public ::testing::Test {
 protected:
  // Waits until the user-interface thread runs its loop: a hand-over is taken there only.
  bool WaitUntilRunning() const {
    LambdaBind nothing([] {});
    return installation_.WaitForLog(kCreated) && RunOnUIThread(&nothing);
  }

  EditionInstallation installation_;
};

struct NameCase {
  bool buffer;
  int capacity;
  int result;
};

void PrintTo(const NameCase& name, std::ostream* out) {
  *out << (name.buffer ? "buffer" : "null") << ", capacity " << name.capacity;
}

class TrayClientNameTest : public ::testing::TestWithParam<NameCase> {};

TEST_P(TrayClientNameTest, GivesItsNameOnlyIntoRoomForAPath) {
  CVevovuRereraTrayClient client;
  ITrayClient& tray = client;
  wchar_t buffer[300];
  std::fill(std::begin(buffer), std::end(buffer), L'#');
  EXPECT_EQ(tray.GetName(GetParam().buffer ? buffer : nullptr, GetParam().capacity),
            GetParam().result);
  if (GetParam().result == 1) {
    EXPECT_STREQ(buffer, L"VevovuRereraTrayClient");
  } else {
    EXPECT_EQ(buffer[0], L'#') << "written although refused";
  }
}

INSTANTIATE_TEST_SUITE_P(Capacities, TrayClientNameTest,
                         ::testing::Values(NameCase{true, 260, 1}, NameCase{true, 300, 1},
                                           NameCase{true, 259, 0}, NameCase{true, 0, 0},
                                           NameCase{true, -1, 0}, NameCase{false, 260, 0}));

TEST(TrayClientAnswersTest, FixedAnswers) {
  CVevovuRereraTrayClient client;
  ITrayClient& tray = client;
  EXPECT_EQ(tray.HostCall1(5, nullptr), 0);
  int out = 7;
  EXPECT_EQ(tray.HostCall1(5, &out), 0);
  EXPECT_EQ(out, 0);
  EXPECT_EQ(tray.HostCall4(), 1);
  EXPECT_EQ(tray.HostCall8(1, 2, 3, 4), 0);
  EXPECT_EQ(tray.HostCall9(-1), 0);
  EXPECT_EQ(tray.HostCall10(0, 0, 0, 0), static_cast<int32_t>(0x80004001u));
  EXPECT_EQ(tray.HostCall10(-1, 7, 1 << 30, 9), static_cast<int32_t>(0x80004001u));
}

TEST(TrayClientAnswersTest, TheBaseAnswersAndReleasesThroughTheVirtualDestructor) {
  class Probe : public CTrayClientBase {
   public:
    explicit Probe(bool* destroyed) : destroyed_(destroyed) {}
    ~Probe() override { *destroyed_ = true; }

   private:
    bool* destroyed_;
  };
  bool destroyed = false;
  ITrayClient* tray = std::make_unique<Probe>(&destroyed).release();
  wchar_t buffer[300] = L"#";
  EXPECT_EQ(tray->GetName(buffer, 300), 0);
  EXPECT_EQ(buffer[0], L'#');
  EXPECT_EQ(tray->Init(42), 1);
  EXPECT_EQ(static_cast<CTrayClientBase*>(tray)->init_value(), 42);
  EXPECT_EQ(tray->Start(), 1);
  EXPECT_EQ(tray->Stop(), 1);
  tray->Shutdown();
  EXPECT_EQ(tray->HostCall10(1, 2, 3, 4), static_cast<int32_t>(0x80004001u));
  tray->Release();
  EXPECT_TRUE(destroyed);
}

TEST_F(TrayClientTest, StopOnAClientNeverStartedSendsNothing) {
  ClientPtr client = NewClient();
  EXPECT_EQ(client->Init(0), 1);
  EXPECT_EQ(client->Stop(), 1);
  EXPECT_EQ(client->thread_handle(), nullptr);
  EXPECT_EQ(installation_.CountInLog("Load local cache cfg"), 0) << "the service ran";
}

// The line CheckInstance writes for a create by this thread that was refused.
std::string RefusedCheckInstanceLine() {
  return " [tid:" + std::to_string(platform::CurrentThreadId()) +
         "] CheckInstance CreateMutex:0x00000000 error:183";
}

TEST_F(TrayClientTest, TwoClientsInOneProcessShareOneGuard) {
  ClientPtr first = NewClient();
  ClientPtr second = NewClient();
  Tray(*first).Init(0);
  Tray(*second).Init(0);
  EXPECT_EQ(Tray(*first).Start(), 1);
  EXPECT_TRUE(first->holds_guard());
  EXPECT_EQ(Tray(*second).Start(), 0);
  EXPECT_FALSE(second->holds_guard());
  EXPECT_EQ(second->thread_handle(), nullptr) << "a refused start starts nothing";
  EXPECT_EQ(installation_.CountInLog(RefusedCheckInstanceLine()), 1);
  std::regex granted(" \\[tid:\\d+\\] CheckInstance CreateMutex:0x[0-9a-f]{8} error:0");
  EXPECT_TRUE(std::regex_search(installation_.Log(), granted));

  first.reset();  // Release: the service closes and the guard goes with the object
  EXPECT_EQ(Tray(*second).Start(), 1);
  EXPECT_TRUE(second->holds_guard());
}

// The object runs the service once: it keeps the guard of its first start until it is
// destroyed, so a later start is refused as a second instance's is, and the guard it holds is
// neither lost nor released by that.
TEST_F(TrayClientTest, ARestartOfTheSameObjectIsRefusedAndKeepsTheGuard) {
  ClientPtr client = NewClient();
  Tray(*client).Init(0);
  ASSERT_EQ(Tray(*client).Start(), 1);
  ASSERT_TRUE(WaitUntilRunning());
  Tray(*client).Stop();
  ASSERT_TRUE(client->Wait(10000));
  EXPECT_EQ(Tray(*client).Start(), 0);
  EXPECT_TRUE(client->holds_guard());
  ClientPtr other = NewClient();
  EXPECT_EQ(Tray(*other).Start(), 0) << "the guard is still held";
  client.reset();
  EXPECT_EQ(Tray(*other).Start(), 1);
}

// An edition without a mutex name: the guard cannot be made, and the service runs unguarded.
TEST(TrayClientUnguardedTest, AnEditionWithoutAGuardStartsAnyway) {
  EditionInstallation installation(true, "ShikraCalc", "Shikra");
  ClientPtr client = NewClient();
  Tray(*client).Init(0);
  EXPECT_EQ(Tray(*client).Start(), 1);
  EXPECT_FALSE(client->holds_guard());
  std::regex refused(" \\[tid:\\d+\\] CheckInstance CreateMutex:0x00000000 error:\\d+");
  EXPECT_TRUE(std::regex_search(installation.Log(), refused));
  EXPECT_TRUE(installation.WaitForLog(kCreated));
}

TEST_F(TrayClientTest, TheThreadLogsItsStartAndItsEnd) {
  ClientPtr client = NewClient();
  Tray(*client).Init(0);
  ASSERT_EQ(Tray(*client).Start(), 1);
  uint32_t tid = client->thread_id();
  ASSERT_TRUE(WaitUntilRunning());
  Tray(*client).Stop();
  ASSERT_TRUE(client->Wait(10000));
  EXPECT_EQ(installation_.CountInLog(
                "Enter Vevovu Rerera Main UI thread, tid=" + std::to_string(tid) + "\r\n"),
            1);
  EXPECT_EQ(installation_.CountInLog(
                "Quit Vevovu Rerera Main UI thread, tid=" + std::to_string(tid) + "\r\n"),
            1);
  EXPECT_EQ(installation_.CountInLog("Run Ridevo Vezir quit."), 0) << "written by the export only";
}

// ---- Stop in every phase ----

// A Stop after Start but before the window exists finds no window and returns at once; the
// thread closes the window as soon as it has made it. The creation handling is held at its
// first step here: the registration file is a pipe that nothing has been written to yet.
// A Stop while the main window's creation is still running. The creation is held where it
// reads the registration file: a FIFO there is refused with a notice, and the test's notice
// handler does not return until the Stop has been made.
TEST_F(TrayClientTest, AnEarlyStopIsHonouredOnceTheWindowExists) {
  std::filesystem::path pipe = installation_.registration_file();
  std::filesystem::create_directories(pipe.parent_path());
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  ClientPtr client = NewClient();
  Tray(*client).Init(0);
  platform::Event noticed(platform::Event::ResetMode::kManual);
  platform::Event release(platform::Event::ResetMode::kManual);
  struct HeldNotices {
    platform::NoticeHandler logged;
    platform::Event* release;
    ~HeldNotices() {
      release->Set();
      platform::SetNoticeHandler(logged);
    }
  } held{platform::SetNoticeHandler([&](const std::string&) {
           noticed.Set();
           platform::WaitForEvent(release, platform::kInfinite);
         }),
         &release};
  ASSERT_EQ(Tray(*client).Start(), 1);
  ASSERT_TRUE(platform::WaitForEvent(noticed, 10000)) << "the registration file was not read";
  SteadyClock::time_point start = SteadyClock::now();
  EXPECT_EQ(Tray(*client).Stop(), 1);
  EXPECT_LT(MsSince(start), kPrompt);
  EXPECT_EQ(installation_.CountInLog("Load local cache cfg"), 0) << "the creation was not held";
  // The creation goes on: it finds no registration file to read.
  release.Set();
  EXPECT_TRUE(client->Wait(10000)) << "the early stop was lost";
  EXPECT_EQ(installation_.CountInLog("Init VevovuRerera channel"), 1);
  EXPECT_FALSE(ServiceChannelOpen());
  EXPECT_EQ(installation_.CountInLog("Quit Vevovu Rerera Main UI thread"), 1);
}

TEST_F(TrayClientTest, AStopRightAfterStartEndsTheService) {
  for (int i = 0; i < 5; ++i) {
    ClientPtr client = NewClient();
    Tray(*client).Init(0);
    ASSERT_EQ(Tray(*client).Start(), 1);
    EXPECT_EQ(Tray(*client).Stop(), 1);
    EXPECT_TRUE(client->Wait(10000)) << "round " << i;
  }
}

TEST_F(TrayClientTest, AStopWhileTheUpdateThreadWaitsReturnsAtOnce) {
  ClientPtr client = NewClient();
  Tray(*client).Init(0);
  ASSERT_EQ(Tray(*client).Start(), 1);
  ASSERT_TRUE(WaitUntilRunning());
  ASSERT_TRUE(client->main_window().UpdateThreadRuns());
  SteadyClock::time_point start = SteadyClock::now();
  EXPECT_EQ(Tray(*client).Stop(), 1);
  EXPECT_LT(MsSince(start), kPrompt);
  EXPECT_FALSE(client->main_window().UpdateThreadRuns());
  EXPECT_TRUE(client->Wait(kPrompt));
  // After the close nothing more is handed over.
  LambdaBind late([] { ADD_FAILURE() << "ran after the close"; });
  EXPECT_FALSE(RunOnUIThread(&late));
}

// A worker's hand-over waits while the user-interface thread is busy; the host's Stop comes
// then, and the close waits for the worker (as it waits for the channel's dispatch thread).
// Whichever the thread takes first, everything ends promptly.
TEST_F(TrayClientTest, AStopWhileAHandOverIsPendingReturnsPromptly) {
  ClientPtr client = NewClient();
  Tray(*client).Init(0);
  ASSERT_EQ(Tray(*client).Start(), 1);
  ASSERT_TRUE(WaitUntilRunning());

  platform::Event busyUntil(platform::Event::ResetMode::kManual);
  platform::Event busy(platform::Event::ResetMode::kManual);
  std::thread occupier([&] {
    LambdaBind hold([&] {
      busy.Set();
      platform::WaitForEvent(busyUntil, 30000);
    });
    RunOnUIThread(&hold);
  });
  ASSERT_TRUE(platform::WaitForEvent(busy, 10000));
  std::thread worker([&] {
    LambdaBind work([] {});
    RunOnUIThread(&work);
  });
  platform::SleepMs(50);  // the worker's hand-over is queued by now

  SteadyClock::time_point start = SteadyClock::now();
  std::thread stopper([&] { Tray(*client).Stop(); });
  platform::SleepMs(50);
  busyUntil.Set();
  stopper.join();
  occupier.join();
  worker.join();
  EXPECT_LT(MsSince(start), kPrompt + 100);
  EXPECT_TRUE(client->Wait(kPrompt));
}

TEST_F(TrayClientTest, StopTwiceAndShutdown) {
  ClientPtr client = NewClient();
  Tray(*client).Init(0);
  ASSERT_EQ(Tray(*client).Start(), 1);
  ASSERT_TRUE(WaitUntilRunning());
  EXPECT_EQ(Tray(*client).Stop(), 1);
  EXPECT_EQ(Tray(*client).Stop(), 1);
  Tray(*client).Shutdown();
  EXPECT_TRUE(client->Wait(kPrompt));
  EXPECT_EQ(installation_.CountInLog("Init VevovuRerera channel"), 1);
  EXPECT_FALSE(ServiceChannelOpen());
  EXPECT_EQ(Tray(*client).Stop(), 1);
}

TEST_F(TrayClientTest, ShutdownStopsAsStopDoes) {
  ClientPtr client = NewClient();
  Tray(*client).Init(0);
  ASSERT_EQ(Tray(*client).Start(), 1);
  ASSERT_TRUE(WaitUntilRunning());
  Tray(*client).Shutdown();
  EXPECT_TRUE(client->Wait(kPrompt));
  EXPECT_FALSE(ServiceChannelOpen());
  EXPECT_EQ(installation_.CountInLog("Quit Vevovu Rerera Main UI thread"), 1);
}

// A host that releases a running service without stopping it first: the release closes it and
// waits for its thread, so nothing runs on in freed memory.
TEST_F(TrayClientTest, ReleaseOfARunningServiceClosesItFirst) {
  ClientPtr client = NewClient();
  Tray(*client).Init(0);
  ASSERT_EQ(Tray(*client).Start(), 1);
  ASSERT_TRUE(WaitUntilRunning());
  SteadyClock::time_point start = SteadyClock::now();
  client.reset();
  EXPECT_LT(MsSince(start), kPrompt);
  EXPECT_FALSE(ServiceChannelOpen());
  EXPECT_EQ(installation_.CountInLog("Quit Vevovu Rerera Main UI thread"), 1);
}

TEST_F(TrayClientTest, ReleaseRightAfterStart) {
  ClientPtr client = NewClient();
  Tray(*client).Init(0);
  ASSERT_EQ(Tray(*client).Start(), 1);
  client.reset();
  EXPECT_FALSE(CUIThreadWindow::IsOpen());
}

}  // namespace
}  // namespace vvr::testing
