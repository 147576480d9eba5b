#include "mainwnd/main_wnd.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/bind.h"
#include "base/log.h"
#include "base/os_util.h"
#include "base/registry_util.h"
#include "base/singleton.h"
#include "base/ui_thread_window.h"
#include "edition/identity.h"
#include "net/net_library_loader.h"
#include "platform/clock.h"
#include "platform/profile.h"
#include "platform/random.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "stat/statistic_reporter.h"

namespace platform = vvr::platform;

namespace {

constexpr uint32_t kSlowRepeatMs = 7200000;  // timer 4 without the test override: 2 hours
constexpr int kSlowFirstHighMs = 900000;     // timer 3: 5 to 15 minutes after a registration
constexpr int kSlowFirstLowMs = 300000;
constexpr uint32_t kSignalSettleMs = 100;

// The DWORD "slowcfg_test" under HKEY_CURRENT_USER\SOFTWARE\Norvale, read afresh each time; 0
// when it is missing or is not a DWORD.
uint32_t SlowCfgTestValue() {
  platform::RegValue value;
  if (!ReadRegistryValue(platform::Hive::kCurrentUser, L"SOFTWARE\\Norvale", L"slowcfg_test",
                         &value) ||
      value.type != platform::kRegDword || value.data.size() != 4) {
    return 0;
  }
  const auto* bytes = reinterpret_cast<const unsigned char*>(value.data.data());
  return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
         static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

constexpr int kShortestAllRetrySeconds = 30;

// A draw spread evenly over [0, 2^32) from the system's random source: the first four bytes of
// a new GUID, which a version-4 GUID leaves wholly random. Without entropy this thread's C
// runtime generator stands in, seeded at creation from the tick count, so that installations
// still differ.
uint32_t RandomDraw() {
  platform::Guid guid;
  if (platform::RandomSource().NewGuid(&guid)) {
    return uint32_t{guid[0]} | uint32_t{guid[1]} << 8 | uint32_t{guid[2]} << 16 |
           uint32_t{guid[3]} << 24;
  }
  return static_cast<uint32_t>(platform::CrtRand()) << 17;
}

// The wait before asking again for a failed all configuration: whole seconds drawn evenly from
// the second half of the version-check interval, [interval / 2, interval], never under 30 s.
//
// A change reaches the fleet over one interval (each installation sees it at its next check),
// so a back end that fails the download fails installations arriving all through that
// interval. Retries sooner than half an interval would pile onto those first requests: a first
// retry after 60 s, doubled each time, put four requests per installation into the first
// interval. From the second half an installation asks at most once more while the first
// requests still arrive, four times in three intervals after that, and has its download within
// one interval of the back end's return. The random part keeps installations whose failures
// coincide from asking again in step. One unlucky installation waits an interval at most, far
// less than the random delay a download after a change may already have.
int AllRetrySeconds(int checkMinutes) {
  // A hostile module list's interval must not overflow the arithmetic.
  int64_t high = std::clamp<int64_t>(int64_t{checkMinutes} * 60, kShortestAllRetrySeconds, INT_MAX);
  int64_t low = std::max<int64_t>(high / 2, kShortestAllRetrySeconds);
  auto span = static_cast<uint64_t>(high - low + 1);
  return static_cast<int>(low + static_cast<int64_t>((uint64_t{RandomDraw()} * span) >> 32));
}

// `text` as it may stand inside a query value: the ids strings come from clients, and an '&'
// or '#' in one must not add parameters to the report or cut it short. Letters, digits, ','
// and "-._~" stand as they are; every other byte of the UTF-8 form becomes %XX.
std::wstring QueryValueText(std::wstring_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::wstring out;
  for (unsigned char c : platform::WideToUtf8(text)) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ',' ||
        c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<wchar_t>(c));
    } else {
      out.push_back(L'%');
      out.push_back(static_cast<wchar_t>(kHex[c >> 4]));
      out.push_back(static_cast<wchar_t>(kHex[c & 0xF]));
    }
  }
  return out;
}

// A published name of the window's own: unique on the desktop, so that publishing it never
// collides with another service's window.
std::wstring AutomaticClassName() {
  static std::atomic<uint32_t> next{1};
  return L"VevovuRereraMainWnd_" + std::to_wstring(platform::CurrentProcessId()) + L"_" +
         std::to_wstring(next.fetch_add(1));
}

}  // namespace

CMainWnd::CMainWnd() = default;

CMainWnd::~CMainWnd() {
  StopUpdateThread();
}

bool CMainWnd::Create() {
  if (created_) {
    return false;
  }
  created_ = true;
  auto handler = [this](platform::WindowHandle window, uint32_t message, uintptr_t wParam,
                        intptr_t lParam) { return WindowProc(window, message, wParam, lParam); };
  platform::WindowHandle window = platform::CreateWindow(AutomaticClassName(), L"", handler);
  if (!window && window_.load() == 0) {
    // The publication failed before the creation handling ran (the runtime folder is not
    // usable, say): the service runs all the same, unreachable by the quit broadcast.
    window = platform::CreateWindow(L"", L"", handler);
  }
  return static_cast<bool>(window);
}

intptr_t CMainWnd::WindowProc(platform::WindowHandle window, uint32_t message, uintptr_t wParam,
                              intptr_t lParam) {
  switch (message) {
    case platform::WM_CREATE:
      window_.store(window.value());
      return OnCreate();
    case platform::WM_CLOSE:
      return OnClose();
    case platform::WM_TIMER:
      OnTimer(wParam);
      return 0;
    default:
      break;
  }
  uint32_t quitMessage = quitMessage_.load();
  if (quitMessage != 0 && message == quitMessage) {
    return OnClose();
  }
  return platform::DefWindowProc(window, message, wParam, lParam);
}

void CMainWnd::OnChannelMessage(IPC::Message& message) {
  mf_bind_t_1 bind(this, &CMainWnd::OnClientMessage, message);
  RunOnUIThread(&bind);
}

void CMainWnd::OnClientMessage(IPC::Message message) {
  switch (message.type()) {
    case MSG_REG_CLIENT:
      RegClient(message);
      break;
    case MSG_UNREG_CLIENT:
      UnregClient(message);
      break;
    case MSG_ADD_CLIENT_PARAM:
      AddClientParam(message);
      break;
    default:
      break;
  }
}

int CMainWnd::OnCreate() {
  LoadRegClients();
  // From here on other threads can hand work to this thread.
  ownsRelay_ = CUIThreadWindow::Create();
  quitMessage_.store(platform::RegisterWindowMessage(kQuitMessageName));
  AllowWindowMessage(quitMessage_.load());
  AllowWindowMessage(platform::WM_COPYDATA);
  configMgr_.Init();
  if (CChannel* channel = CSingletonT<CChannel>::Instance()) {
    channel->Init(TRUE, nullptr);
    channel->AddListener(this);
  }
  configMgr_.SetCfgCallback(CfgUpdateCallback());
  configMgr_.SetFailureCallback([this](CConfigMgr::Request request) { OnRequestFailed(request); });
  if (NetLibraryLoader* loader = NetLibraryLoader::Instance()) {
    loader->Load(1);
  }
  StartVersionCheck();
  StartUpdateThread();
  SetVersionTimer();
  platform::CrtSeed(platform::Clock().TickCount());
  return 0;
}

int CMainWnd::OnClose() {
  if (closed_) {
    return 0;
  }
  closed_ = true;
  FlushRegistrations();
  // First of all: hand-overs from other threads (the channel's dispatch thread, network
  // completions, the update thread) return at once from now on, so that every wait below ends
  // even when the thread waited for is itself blocked handing work to this one.
  if (ownsRelay_) {
    CUIThreadWindow::MarkClosing();
  }
  if (CChannel* channel = CSingletonT<CChannel>::Instance()) {
    channel->RemoveListener(this);
    channel->Uninit();
  }
  stubs_.Clear();
  configMgr_.Stop();
  StopUpdateThread();
  if (ownsRelay_) {
    CUIThreadWindow::Destroy();
    ownsRelay_ = false;
  }
  platform::DestroyWindow(window());
  platform::PostQuitMessage(0);
  return 0;
}

void CMainWnd::OnTimer(uintptr_t id) {
  platform::WindowHandle self = window();
  if (id == TIMER_CHECK_VERSION) {
    StartVersionCheck();
  } else if (id >= TIMER_ALL_CFG_FIRST) {
    platform::KillTimer(self, id);
    if (id == allRetryTimer_) {
      allRetryTimer_ = 0;
    }
    SmartLogW(L"Kill timer id=%u, start to request all php cfg", static_cast<unsigned>(id));
    RequestAllCfg();
  } else if (id == TIMER_SLOW_FIRST) {
    platform::KillTimer(self, TIMER_SLOW_REPEAT);
    platform::KillTimer(self, TIMER_SLOW_FIRST);
    uint32_t override = SlowCfgTestValue();
    platform::SetTimer(self, TIMER_SLOW_REPEAT, override != 0 ? override : kSlowRepeatMs);
    slowTimerArmed_ = 1;
    RequestSlowCfg();
  } else if (id == TIMER_SLOW_REPEAT) {
    RequestSlowCfg();
  } else if (id == TIMER_WRITE_REGISTRATIONS) {
    FlushRegistrations();
  }
}

void CMainWnd::StartVersionCheck() {
  configMgr_.LoadVersionCfg([this](int minutes, int fetch) { OnVersionResult(minutes, fetch); });
}

void CMainWnd::OnVersionResult(int minutes, int fetch) {
  if (minutes > 0 && fetch != 0) {
    if (UpdateThreadRuns()) {
      fetchEvent_.Set();
    } else {
      // A window from a hostile document must not overflow the arithmetic below.
      int high = static_cast<int>(std::min<int64_t>(int64_t{minutes} * 60, INT_MAX));
      int seconds = RandomBetween(high, 60);
      if (configMgr_.IsPhpRequestPending()) {
        seconds = 60;
      }
      uintptr_t id = ArmFetchTimer(seconds);
      SmartLogW(L"start timer to request php, timer seconds=%d, timerid=%u", seconds,
                static_cast<unsigned>(id));
    }
  }
  SetVersionTimer();
  PushCfgToStub(1);
  PushCfgToStub(2);
}

CConfigMgr::UpdateCallback CMainWnd::CfgUpdateCallback() {
  return [this](const CCfgNameList& ids, VevovuRerera::_CFG_UPDATE_EVENT event) {
    OnCfgUpdate(ids, event);
  };
}

uintptr_t CMainWnd::ArmFetchTimer(int seconds) {
  uint64_t periodMs =
      std::min<uint64_t>(uint64_t{static_cast<uint32_t>(seconds)} * 1000, UINT32_MAX);
  uintptr_t id = nextFetchTimerId_++;
  platform::SetTimer(window(), id, static_cast<uint32_t>(periodMs));
  return id;
}

void CMainWnd::OnRequestFailed(CConfigMgr::Request request) {
  if (request != CConfigMgr::Request::kAll) {
    // A failed version request is retried by the version timer, a failed slow one by the
    // slow timers.
    return;
  }
  int seconds = AllRetrySeconds(configMgr_.GetCheckInterval());
  // One retry waits at a time: a failure while one is armed replaces it.
  if (allRetryTimer_ != 0) {
    platform::KillTimer(window(), allRetryTimer_);
  }
  allRetryTimer_ = ArmFetchTimer(seconds);
  SmartLogW(L"request php failed, retry timer seconds=%d, timerid=%u", seconds,
            static_cast<unsigned>(allRetryTimer_));
}

void CMainWnd::RequestAllCfg() {
  configMgr_.SetCfgCallback(CfgUpdateCallback());
  std::vector<std::shared_ptr<CVersionCfgItem>> taken;
  std::string body = BuildAllCfgBody(&taken);
  if (configMgr_.LoadPhpAllCfg(body) != 0) {
    return;
  }
  // Not sent (one is in flight, or there is no network library): the entries the body took
  // are still to be fetched, or their update would be lost for the run. A newer mark stands.
  for (const std::shared_ptr<CVersionCfgItem>& item : taken) {
    if (item->event() == VevovuRerera::CFG_EVENT_CURRENT) {
      item->set_event(VevovuRerera::CFG_EVENT_UPDATED);
    }
  }
  SmartLogW(L"request php all cfg not started, %d ids kept to fetch",
            static_cast<int>(taken.size()));
}

void CMainWnd::RequestSlowCfg() {
  configMgr_.SetSlowCfgCallback([this] { OnSlowCfgLoaded(); });
  configMgr_.LoadSlowCfg(BuildSlowCfgBody());
}

void CMainWnd::ArmSlowTimer() {
  if (slowTimerArmed_ != 1) {
    return;
  }
  platform::WindowHandle self = window();
  platform::KillTimer(self, TIMER_SLOW_REPEAT);
  platform::KillTimer(self, TIMER_SLOW_FIRST);
  platform::SetTimer(self, TIMER_SLOW_FIRST,
                     static_cast<uint32_t>(SlowDelay(kSlowFirstHighMs, kSlowFirstLowMs)));
  slowTimerArmed_ = 0;
}

int CMainWnd::SlowDelay(int high, int low) {
  auto override = static_cast<int32_t>(SlowCfgTestValue());
  if (override > 0) {
    return override;
  }
  return RandomBetween(high, low);
}

void CMainWnd::SetVersionTimer() {
  int minutes = configMgr_.GetCheckInterval();
  platform::WindowHandle self = window();
  platform::KillTimer(self, TIMER_CHECK_VERSION);
  platform::SetTimer(self, TIMER_CHECK_VERSION, static_cast<uint32_t>(minutes) * 60000u);
  SmartLogW(L"SetTimer to check verison cfg, min=%d", minutes);
}

// ---- The update-all-config thread ----

void CMainWnd::StartUpdateThread() {
  // Held while the thread starts, so that the thread, clearing its handle at its end, always
  // finds it set first.
  std::lock_guard<std::mutex> lock(updateThreadMutex_);
  if (updateThreadRuns_) {
    return;
  }
  updateThread_ = platform::NativeThread::Start([this] {
    platform::SetCurrentThreadName("vvr-update");
    StartUpdAllCfgThreadProc(this);
  });
  updateThreadRuns_ = updateThread_ != nullptr;
}

void CMainWnd::StopUpdateThread() {
  stopEvent_.Set();
  std::shared_ptr<platform::NativeThread> thread;
  {
    std::lock_guard<std::mutex> lock(updateThreadMutex_);
    thread = updateThread_;
  }
  // Never waits long: the thread's waits include the stop event, and its hand-over to this
  // thread returns at once once the relay is closing (or gone).
  if (thread != nullptr && thread->Wait(platform::kInfinite)) {
    std::lock_guard<std::mutex> lock(updateThreadMutex_);
    if (updateThread_ == thread) {
      updateThread_.reset();
    }
  }
}

void CMainWnd::ForgetUpdateThread() {
  std::lock_guard<std::mutex> lock(updateThreadMutex_);
  updateThreadRuns_ = false;
}

bool CMainWnd::UpdateThreadRuns() const {
  std::lock_guard<std::mutex> lock(updateThreadMutex_);
  return updateThreadRuns_;
}

unsigned CMainWnd::StartUpdAllCfgThreadProc(CMainWnd* wnd) {
  // The stop event is listed first: when a close comes, it wins over anything else signalled.
  int waited = platform::WaitForAnyEvent({&wnd->stopEvent_, &wnd->reRegisteredEvent_},
                                         kReRegistrationWaitMs);
  if (waited == 0) {
    wnd->ForgetUpdateThread();
    return 1;
  }
  if (waited == 1) {
    // A short pause lets the last registration's own work finish first; a close cuts it short.
    platform::WaitForEvent(wnd->stopEvent_, kSignalSettleMs);
    SmartLogW(L"CMainWnd::StartUpdAllCfgThreadProc, Signal to StartUpdateAllConfig");
  } else if (waited == platform::kWaitTimeout) {
    SmartLogW(L"CMainWnd::StartUpdAllCfgThreadProc, Timeout to StartUpdateAllConfig");
    wnd->MarkPendingAsGone();
  } else {
    SmartLogW(L"CMainWnd::StartUpdAllCfgThreadProc, [RetVal=%lu] to StartUpdateAllConfig",
              static_cast<unsigned long>(waited));
  }
  if (platform::WaitForAnyEvent({&wnd->stopEvent_, &wnd->fetchEvent_}, platform::kInfinite) == 1) {
    mf_bind_t<CMainWnd> request(wnd, &CMainWnd::RequestAllCfg);
    RunOnUIThread(&request);
  }
  wnd->ForgetUpdateThread();
  return 1;
}

void CMainWnd::MarkPendingAsGone() {
  std::wstring listed;
  std::wstring reported;
  {
    _BaseModule::CAutoLocker lock(&pendingLock_);
    if (pending_.empty()) {
      return;
    }
    for (const std::wstring& ids : pending_) {
      listed += LogText(ids) + L", ";
      reported += QueryValueText(ids) + L"_";
      if (!registrationFile_.empty()) {
        // A failure costs one more wait at the next start.
        platform::Status marked =
            platform::ProfileWriteString(registrationFile_, kRegistrationSection, ids, L"0");
        if (!marked.ok()) {
          SmartLogW(L"client [%ls] not marked 0 in the registration file, %ls",
                    LogText(ids).c_str(), LogText(platform::Utf8ToWide(marked.message())).c_str());
        }
        // Keys marked "0" make room for new clients again.
        registrationFileFull_ = false;
      }
    }
  }
  listed.resize(listed.size() - 2);
  reported.pop_back();
  SmartLogW(L"CMainWnd::StartUpdAllCfgThreadProc, Timeout ids: [%ls]", listed.c_str());
  StatisticReporter::Report(L"fail_regclient_ids", (L"&ex1=" + reported).c_str());
}

std::wstring CMainWnd::registration_file() const {
  _BaseModule::CAutoLocker lock(&pendingLock_);
  return registrationFile_;
}

std::set<std::wstring> CMainWnd::PendingIds() const {
  _BaseModule::CAutoLocker lock(&pendingLock_);
  return pending_;
}
