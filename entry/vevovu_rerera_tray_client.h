// The service's tray client: the single-instance guard, the user-interface thread and the
// hidden main window that thread creates. A host reaches it through ITrayClient (the object
// CreateTrayClient returns) or through RunVevovuRerera, which drives one itself.

#ifndef VVR_ENTRY_VEVOVU_RERERA_TRAY_CLIENT_H_
#define VVR_ENTRY_VEVOVU_RERERA_TRAY_CLIENT_H_

#include <atomic>
#include <cstdint>
#include <memory>

#include "base/thread.h"
#include "entry/tray_client_base.h"
#include "mainwnd/main_wnd.h"
#include "platform/named_mutex.h"

// ITrayClient's Start and CThread's Start have the same name and parameters but not the same
// result, so no one class can override both. The tray-client side is overridden here, once
// and for all, and forwards to StartService.
class CTrayClientStartForwarder : public CTrayClientBase {
 public:
  int Start() final { return StartService(); }

 protected:
  virtual int StartService() = 0;
};

// The host calls every operation on one thread of its own. The user-interface thread runs Run.
//
// Lifecycle: created -> Init -> Start (guard taken, thread started; returns before the window
// exists) -> the thread creates the main window and runs its loop -> Stop, or any other close
// of the window (the quit broadcast) -> the thread ends -> destroyed (guard released).
//
// A Stop that comes before the window exists cannot close it, so it leaves the thread's stop
// flag set, and the thread closes the window itself as soon as it has created it: an early
// Stop never leaves a service running that nobody can stop any more.
//
// The object runs the service once. The guard taken by the first successful Start is kept
// until the object is destroyed, so a later Start on the same object is refused (0) as the
// start of a second instance is; the held guard is neither lost nor leaked by that.
class CVevovuRereraTrayClient : public CTrayClientStartForwarder, public CThread {
 public:
  // The name GetName gives, and the capacity it needs.
  static constexpr const wchar_t* kName = L"VevovuRereraTrayClient";
  static constexpr int kNameCapacity = 260;

  CVevovuRereraTrayClient() = default;
  // Closes the service if it still runs and waits for the user-interface thread to end, so that
  // the thread never outlives the main window and the thread part it uses; then releases the
  // guard. Must not run on the user-interface thread itself.
  ~CVevovuRereraTrayClient() override;
  CVevovuRereraTrayClient(const CVevovuRereraTrayClient&) = delete;
  CVevovuRereraTrayClient& operator=(const CVevovuRereraTrayClient&) = delete;

  int GetName(wchar_t* buffer, int capacity) override;
  // Keeps the value, switches the log on when its marker exists in the edition's data folder,
  // and initialises the statistics reporter (levels 1, type "links", the edition's template).
  int Init(int value) override;
  // (Hides CThread's Stop(bool), which stays reachable as CThread::Stop.)
  // Asks the thread to stop; when the main window exists, sends it WM_CLOSE and returns once
  // the close has been handled. Returns 1.
  int Stop() override;
  void Shutdown() override;

  // The user-interface thread's body: creates the main window and runs the message loop until
  // the close handling posts the quit.
  void Run() override;

  // True while the guard is held.
  bool holds_guard() const { return mutex_ != nullptr; }
  // The main window object (its window exists only while the service runs).
  CMainWnd& main_window() { return mainWnd_; }

 protected:
  // ITrayClient's Start: the single-instance check, then the user-interface thread.
  int StartService() override;

 private:
  // Creates the edition's single-instance mutex and logs the attempt. False when another
  // holder has it; otherwise true, with the mutex in *out (empty when it could not be created
  // at all: the service then runs unguarded).
  bool CheckInstance(std::unique_ptr<vvr::platform::NamedMutex>* out);

  CMainWnd mainWnd_;
  std::unique_ptr<vvr::platform::NamedMutex> mutex_;  // host thread
  // The main window once the thread has created it, for Stop: it is published only after the
  // creation handling has finished, so a Stop never lands in the middle of it.
  std::atomic<uint64_t> stopTarget_{0};
};

#endif  // VVR_ENTRY_VEVOVU_RERERA_TRAY_CLIENT_H_
