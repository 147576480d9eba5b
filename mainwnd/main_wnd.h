// The service's hidden main window: its creation starts the service, its timers drive the
// refresh schedule (version check, all configuration, slow configuration) and its close handling
// stops the service. It lives on the user-interface thread and owns everything with state
// there; other threads reach it only through RunOnUIThread.
//
// The calls it makes into the configuration manager, the channel, the stub registry, the pushes
// and the network library loader go through main_wnd_seams.h, one function per call. It listens
// on the channel's route 0 for the clients' messages.

#ifndef VVR_MAINWND_MAIN_WND_H_
#define VVR_MAINWND_MAIN_WND_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "base/locks.h"
#include "ipc/channel.h"
#include "ipc/ipc_message.h"
#include "platform/sync.h"
#include "platform/thread.h"
#include "platform/ui.h"

// Timer ids of the main window.
inline constexpr uintptr_t TIMER_CHECK_VERSION = 2;
inline constexpr uintptr_t TIMER_SLOW_FIRST = 3;
inline constexpr uintptr_t TIMER_SLOW_REPEAT = 4;
// The first one-shot all-configuration timer; each further one takes the next id.
inline constexpr uintptr_t TIMER_ALL_CFG_FIRST = 100;

class CMainWnd : public IChannelListener {
 public:
  // The registered message that closes every running service of the user, as WM_CLOSE does.
  static constexpr const wchar_t* kQuitMessageName = L"kestrel_update_quit";
  // How long the update thread waits at start for the clients of the last run to register again.
  static constexpr uint32_t kReRegistrationWaitMs = 60000;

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

  // The channel's listener on route 0, called on the channel's dispatch thread: hands the
  // message to the user-interface thread and waits until it has been handled there (dropped
  // once the relay is closing).
  void OnChannelMessage(IPC::Message& message) override;
  int GetRoute() override { return ROUTING_CONFIG_CENTER; }
  // A client's message, on the user-interface thread.
  void OnClientMessage(IPC::Message message);

  // The update-all-config thread's body; returns 1.
  static unsigned StartUpdAllCfgThreadProc(CMainWnd* wnd);

  // Fills the pending set from the registration file. Returns 1 when it loaded a non-empty
  // section, else 0.
  int LoadRegClients();

  // The registration file's path; empty until LoadRegClients found the data directory.
  std::wstring registration_file() const;
  // A copy of the pending set: the ids strings expected to register again.
  std::set<std::wstring> PendingIds() const;
  // True while the update thread runs (its handle is set).
  bool UpdateThreadRuns() const;
  // The id of the quit message; 0 before creation.
  uint32_t quit_message() const { return quitMessage_.load(); }

 private:
  void StartUpdateThread();
  // Sets the stop event and waits for the update thread. Never from the update thread.
  void StopUpdateThread();
  // The update thread's last step: its handle is cleared.
  void ForgetUpdateThread();
  // The update thread's handling of clients that did not register again in time.
  void MarkPendingAsGone();
  void SetVersionTimer();

  std::atomic<uint64_t> window_{0};
  uintptr_t nextFetchTimerId_ = TIMER_ALL_CFG_FIRST;  // user-interface thread
  std::atomic<uint32_t> quitMessage_{0};
  int slowTimerArmed_ = 1;  // user-interface thread
  bool created_ = false;    // user-interface thread
  bool closed_ = false;     // user-interface thread
  bool ownsRelay_ = false;  // user-interface thread: this window made the process's relay

  // Guards the pending set, the registration file's path and the file's updates: the update
  // thread walks them while the user-interface thread changes them.
  mutable _BaseModule::CCriticalSection pendingLock_;
  std::set<std::wstring> pending_;
  std::wstring registrationFile_;

  vvr::platform::Event reRegisteredEvent_{vvr::platform::Event::ResetMode::kManual};
  vvr::platform::Event fetchEvent_{vvr::platform::Event::ResetMode::kManual};
  // Set by the close handling and the destructor: releases the update thread from its waits.
  vvr::platform::Event stopEvent_{vvr::platform::Event::ResetMode::kManual};

  // The update thread's handle and whether it runs. The handle is kept after the thread ends,
  // so that a close may still wait for the thread to be gone altogether.
  mutable std::mutex updateThreadMutex_;
  std::shared_ptr<vvr::platform::NativeThread> updateThread_;  // guarded
  bool updateThreadRuns_ = false;                              // guarded
};

#endif  // VVR_MAINWND_MAIN_WND_H_
