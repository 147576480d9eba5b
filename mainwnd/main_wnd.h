// The service's hidden main window: its creation starts the service, its timers drive the
// refresh schedule (version check, all configuration, slow configuration) and its close handling
// stops the service. It lives on the user-interface thread and owns everything with state
// there; other threads reach it only through RunOnUIThread.
//
// It holds the configuration manager and the registry of clients, listens on the channel's
// route 0 for the clients' messages (registration, unregistration, parameters), pushes each
// entry's configuration to the clients that registered for it, and builds the bodies of the
// all- and slow-configuration requests from the registered clients.

#ifndef VVR_MAINWND_MAIN_WND_H_
#define VVR_MAINWND_MAIN_WND_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/locks.h"
#include "config/config_items.h"
#include "config/config_mgr.h"
#include "edition/service_names.h"
#include "ipc/channel.h"
#include "ipc/ipc_message.h"
#include "mainwnd/reg_client_file.h"
#include "mainwnd/stub_registry.h"
#include "platform/sync.h"
#include "platform/thread.h"
#include "platform/ui.h"

// Timer ids of the main window.
inline constexpr uintptr_t TIMER_CHECK_VERSION = 2;
inline constexpr uintptr_t TIMER_SLOW_FIRST = 3;
inline constexpr uintptr_t TIMER_SLOW_REPEAT = 4;
// One-shot: the end of the window in which new clients' registrations are gathered into one
// write of the registration file.
inline constexpr uintptr_t TIMER_WRITE_REGISTRATIONS = 5;
// The first one-shot all-configuration timer; each further one takes the next id.
inline constexpr uintptr_t TIMER_ALL_CFG_FIRST = 100;

class CMainWnd : public IChannelListener {
 public:
  // The registered message that closes every running service of the user, as WM_CLOSE does.
  static constexpr const wchar_t* kQuitMessageName = vvr::kQuitMessageName;
  // The one section of the registration file: one key per ids string that ever registered.
  static constexpr const wchar_t* kRegistrationSection = vvr::kRegistrationSection;
  // How long the update thread waits at start for the clients of the last run to register again.
  static constexpr uint32_t kReRegistrationWaitMs = 60000;
  // How long a new client's registration may wait to be written together with the ones that
  // follow it: each write of the file is a whole atomic replacement, synced, and costs
  // milliseconds, so a burst of registrations is written once.
  static constexpr uint32_t kRegistrationWriteDelayMs = 50;

  CMainWnd();
  // Releases the update thread and waits for it, if it still runs. Destroy the object only on
  // a thread that is not its user-interface thread, once that thread has ended or the window
  // has been closed.
  ~CMainWnd() override;
  CMainWnd(const CMainWnd&) = delete;
  CMainWnd& operator=(const CMainWnd&) = delete;

  // Creates the hidden window on the calling thread, which from then on is the user-interface
  // thread: the creation handling (OnCreate) runs before this returns. The window is published
  // under a name of its own so that the quit message broadcast to the user's services reaches
  // this process. False when the window cannot be created, or was created before: the object
  // serves one run.
  bool Create();
  // The window; null before creation. Any thread may read it.
  vvr::platform::WindowHandle window() const { return vvr::platform::WindowHandle(window_.load()); }

  // The message handler: WM_CREATE, WM_CLOSE, WM_TIMER and the quit message; everything else
  // goes to the default handling.
  intptr_t WindowProc(vvr::platform::WindowHandle window, uint32_t message, uintptr_t wParam,
                      intptr_t lParam);

  // Handlers and steps of the refresh schedule; all on the user-interface thread.
  int OnCreate();
  // Closes the service: hand-overs from other threads refused, channel closed, clients dropped,
  // the configuration manager stopped, the update thread released and waited for, the relay
  // and this window destroyed, the quit posted. A second close does nothing.
  int OnClose();
  void OnTimer(uintptr_t id);
  void StartVersionCheck();
  // Called by the configuration manager when the version document changed: `minutes` is the
  // random window for the download, `fetch` whether the all configuration must be fetched.
  void OnVersionResult(int minutes, int fetch);
  void RequestAllCfg();
  void RequestSlowCfg();
  // Called at the end of every registration: schedules the first slow-configuration request.
  void ArmSlowTimer();
  // The test override "slowcfg_test" when it is above 0, else a random value in [low, high).
  int SlowDelay(int high, int low);
  // The manager's report of a failed request. A failed all-configuration request arms a
  // one-shot fetch timer: 60 s after the first failure, twice as long after each further one,
  // at most the version-check interval; the next good answer starts again at 60 s.
  void OnRequestFailed(CConfigMgr::Request request);

  // The channel's listener on route 0, called on the channel's dispatch thread: hands the
  // message to the user-interface thread and waits until it has been handled there (dropped
  // once the relay is closing).
  void OnChannelMessage(IPC::Message& message) override;
  int GetRoute() override { return ROUTING_CONFIG_CENTER; }
  // A client's message, on the user-interface thread: types 1 to 3 go to their handlers,
  // every other type is ignored.
  void OnClientMessage(IPC::Message message);

  // The handlers of the clients' messages, on the user-interface thread. Items that cannot be
  // read count as empty. RegClient returns 1 when the ids string was not registered before; a
  // registration without a stub id or an ids string is dropped (nothing could be pushed to or
  // for it) and returns 0.
  int RegClient(const IPC::Message& message);
  void UnregClient(const IPC::Message& message);
  void AddClientParam(const IPC::Message& message);

  // Pushes, on the user-interface thread. A push is queued on the channel and not waited for.
  // Type 4 with the stored configuration of `ids` to its record, if it has one and ShouldPush
  // agrees.
  void SendCfgToStub(const std::wstring& ids, int event);
  // SendCfgToStub to every record whose version item carries `event`.
  void PushCfgToStub(int event);
  // The manager's update callback: SendCfgToStub for each of the UTF-8 ids strings.
  void OnCfgUpdate(const CCfgNameList& ids, VevovuRerera::_CFG_UPDATE_EVENT event);
  // The manager's slow callback: type 5 with the slow item's text to every record that has one.
  void OnSlowCfgLoaded();
  // The request bodies, compact JSON; empty when the root cannot be made. The all body takes
  // every version item with event 3 (but "t" and "t2") and sets it to event 1; `taken`, when
  // given, receives those items.
  std::string BuildAllCfgBody(std::vector<std::shared_ptr<CVersionCfgItem>>* taken = nullptr);
  std::string BuildSlowCfgBody();
  // A stored text as a client receives it: a text of two bytes or more that starts and ends
  // with a double quote loses those two; nothing else changes.
  static std::string StripQuotes(std::string text);

  // The update-all-config thread's body; returns 1.
  static unsigned StartUpdAllCfgThreadProc(CMainWnd* wnd);

  // Fills the pending set from the registration file. Returns 1 when it loaded a non-empty
  // section, else 0.
  int LoadRegClients();

  // Writes the new clients' registrations that wait for their window, in one replacement of the
  // file; nothing when none waits. Done anyway before the first push to such a client and on
  // close. User-interface thread.
  void FlushRegistrations();

  // The registration file's path; empty until LoadRegClients found the data directory.
  std::wstring registration_file() const;
  // A copy of the pending set: the ids strings expected to register again.
  std::set<std::wstring> PendingIds() const;
  // True while the update thread runs (its handle is set).
  bool UpdateThreadRuns() const;
  // The id of the quit message; 0 before creation.
  uint32_t quit_message() const { return quitMessage_.load(); }
  // The parts the window holds, for the status of a running service and for tests.
  CConfigMgr& config_mgr() { return configMgr_; }
  CStubRegistry& stubs() { return stubs_; }

 private:
  void StartUpdateThread();
  // Sets the stop event and waits for the update thread. Never from the update thread.
  void StopUpdateThread();
  // The update thread's last step: its handle is cleared.
  void ForgetUpdateThread();
  // The update thread's handling of clients that did not register again in time.
  void MarkPendingAsGone();
  // Queues a new client's ids string to be written "1" into the registration file, making room
  // in its section first when needed, at the end of the write window (at once when there is
  // no window to time it). Under the pending lock, on the user-interface thread.
  void WriteRegistration(const std::wstring& ids);
  // The write itself, of every queued ids string. Under the pending lock.
  void WriteQueuedRegistrations();
  void SetVersionTimer();
  // The manager's update callback, bound to OnCfgUpdate.
  CConfigMgr::UpdateCallback CfgUpdateCallback();
  // Arms the next one-shot fetch timer to fire after `seconds`; returns its id.
  uintptr_t ArmFetchTimer(int seconds);
  // Queues a push on the process's channel.
  static void Push(const std::optional<IPC::Message>& message);

  CStubRegistry stubs_;
  std::atomic<uint64_t> window_{0};
  uintptr_t nextFetchTimerId_ = TIMER_ALL_CFG_FIRST;  // user-interface thread
  std::atomic<uint32_t> quitMessage_{0};
  int slowTimerArmed_ = 1;  // user-interface thread
  bool created_ = false;    // user-interface thread
  bool closed_ = false;     // user-interface thread
  bool ownsRelay_ = false;  // user-interface thread: this window made the process's relay
  // The retry after a failed all-configuration request (user-interface thread): the timer that
  // waits, 0 for none.
  uintptr_t allRetryTimer_ = 0;

  // Guards the pending set, the registration file's path and the file's updates: the update
  // thread walks them while the user-interface thread changes them.
  mutable _BaseModule::CCriticalSection pendingLock_;
  std::set<std::wstring> pending_;
  std::wstring registrationFile_;
  // The registration file's section had no room and nothing to remove at the last new client.
  bool registrationFileFull_ = false;
  // New clients' ids strings not yet written, in the order they registered, and the same as a
  // set for the check before each push.
  std::vector<std::wstring> unwritten_;
  std::set<std::wstring> unwrittenSet_;
  bool writeTimerArmed_ = false;

  vvr::platform::Event reRegisteredEvent_{vvr::platform::Event::ResetMode::kManual};
  vvr::platform::Event fetchEvent_{vvr::platform::Event::ResetMode::kManual};
  // Set by the close handling and the destructor: releases the update thread from its waits.
  vvr::platform::Event stopEvent_{vvr::platform::Event::ResetMode::kManual};

  // The update thread's handle and whether it runs. The handle is kept after the thread ends,
  // so that a close may still wait for the thread to be gone altogether.
  mutable std::mutex updateThreadMutex_;
  std::shared_ptr<vvr::platform::NativeThread> updateThread_;  // guarded
  bool updateThreadRuns_ = false;                              // guarded

  // Last, so that it goes first: once its destructor has returned none of its callbacks, each
  // of which reaches into this window, runs any more.
  CConfigMgr configMgr_;
};

#endif  // VVR_MAINWND_MAIN_WND_H_
