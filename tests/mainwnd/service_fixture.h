// What the tests of the main window and of the tray client share: the edition "KestrelDesk"
// installed in a sandbox with its log switched on and its files laid out, bound calls from
// lambdas, a user-interface thread of the test's own, and waiting with a deadline.

#ifndef VVR_TESTS_MAINWND_SERVICE_FIXTURE_H_
#define VVR_TESTS_MAINWND_SERVICE_FIXTURE_H_

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include <gtest/gtest.h>

#include "base/bind.h"
#include "base/log.h"
#include "base/ui_thread_window.h"
#include "edition/edition.h"
#include "mainwnd/main_wnd.h"
#include "platform/module.h"
#include "platform/sync.h"
#include "platform/text.h"
#include "platform/thread.h"
#include "platform/ui.h"
#include "tests/support/eventually.h"
#include "tests/support/sandbox.h"

namespace vvr::testing {

using SteadyClock = std::chrono::steady_clock;

// An edition installed in a fresh sandbox: its host at product/<host> and the library's file at
// product/VevovuRerera/VevovuRerera.so, so that detection at levels 1 finds it. Its data folder
// is <data folder>/ in the roaming folder, with the log marker in it unless told otherwise.
// KestrelDesk (data folder Kestrel) unless told otherwise.
class EditionInstallation {
 public:
  explicit EditionInstallation(bool logMarker = true, std::string host = "KestrelDesk",
                               std::string dataFolder = "Kestrel")
      : dataFolder_(std::move(dataFolder)) {
    sandbox_.WriteFile("product/" + HostFile(host), "host");
    sandbox_.WriteFile("product/VevovuRerera/VevovuRerera.so", "");
    previous_ = platform::SetThisModulePathForTesting(
        Wide(sandbox_.Path("product/VevovuRerera/VevovuRerera.so")));
    if (logMarker) {
      sandbox_.WriteFile("home/.config/" + dataFolder_ + "/Log/VevovuRerera.log.on", "");
    }
  }
  ~EditionInstallation() { platform::SetThisModulePathForTesting(previous_); }
  EditionInstallation(const EditionInstallation&) = delete;
  EditionInstallation& operator=(const EditionInstallation&) = delete;

  const Sandbox& sandbox() const { return sandbox_; }
  std::filesystem::path data_dir() const { return sandbox_.config() / dataFolder_; }
  std::filesystem::path registration_file() const {
    return data_dir() / "VevovuRerera/regclient.dat";
  }
  void WriteRegistrationFile(std::string_view content) const {
    WriteServiceFile("regclient.dat", content);
  }
  // A file of the service's own folder: "ver.json", "cfg.json", "slowcfg.json", as the cache
  // of an earlier run left them.
  void WriteServiceFile(std::string_view name, std::string_view content) const {
    sandbox_.WriteFile("home/.config/" + dataFolder_ + "/VevovuRerera/" + std::string(name),
                       content);
  }
  std::string ReadServiceFile(std::string_view name) const {
    return Sandbox::ReadFile(data_dir() / "VevovuRerera" / std::string(name));
  }

  // Switches the process's log on, as the tray client's Init does.
  void StartLog() const { SmartLogger().Init(Wide(data_dir())); }
  // The log file's content so far (empty when there is none).
  std::string Log() const {
    return Sandbox::ReadFile(
        std::filesystem::path(platform::WideToUtf8(SmartLogger().file_path())));
  }
  int CountInLog(std::string_view text) const { return Count(Log(), text); }
  // Where `text` first stands in the log, or npos.
  size_t FindInLog(std::string_view text) const { return Log().find(text); }
  bool WaitForLog(std::string_view text, int count = 1, int timeoutMs = 10000) const {
    return Eventually([&] { return CountInLog(text) >= count; }, timeoutMs);
  }

  static int Count(const std::string& haystack, std::string_view needle) {
    int count = 0;
    for (size_t at = haystack.find(needle); at != std::string::npos;
         at = haystack.find(needle, at + needle.size())) {
      ++count;
    }
    return count;
  }

 private:
  Sandbox sandbox_;
  std::string dataFolder_;
  std::wstring previous_;
};

// Whether the channel's service window of the installed edition exists: it does from the main
// window's creation to its close.
inline bool ServiceChannelOpen() {
  std::wstring name = GetMainWndClassName(1);
  return !name.empty() && platform::IsWindow(platform::FindWindow(name, name));
}

// A bound call from a lambda, for handing a test's work to the user-interface thread.
class LambdaBind : public ISimpleBind {
 public:
  explicit LambdaBind(std::function<void()> body) : body_(std::move(body)) {}
  void Invoke() override { body_(); }

 private:
  std::function<void()> body_;
};

// A user-interface thread of the test's own: creates the main window and runs the message loop
// until the window's close posts the quit. The window object must outlive this.
class MainWndThread {
 public:
  explicit MainWndThread(CMainWnd& wnd) : wnd_(wnd) {
    thread_ = platform::NativeThread::Start([this] {
      id_ = platform::CurrentThreadId();
      created_ = wnd_.Create();
      ready_.Set();
      platform::Message message;
      while (created_ && platform::GetMessage(&message)) {
        platform::TranslateMessage(message);
        platform::DispatchMessage(message);
      }
    });
    if (thread_ == nullptr || !platform::WaitForEvent(ready_, 30000)) {
      ADD_FAILURE() << "the user-interface thread did not start";
    }
  }
  ~MainWndThread() {
    Close();
    if (!Join()) {
      ADD_FAILURE() << "the user-interface thread did not end";
      thread_->Wait(platform::kInfinite);
    }
  }
  MainWndThread(const MainWndThread&) = delete;
  MainWndThread& operator=(const MainWndThread&) = delete;

  bool created() const { return created_; }
  platform::ThreadId id() const { return id_; }
  // Sends WM_CLOSE from the calling thread; returns when it has been handled.
  void Close() {
    if (platform::IsWindow(wnd_.window())) {
      platform::SendMessage(wnd_.window(), platform::WM_CLOSE, 0, 0);
    }
  }
  bool Join(uint32_t timeoutMs = 10000) { return thread_ == nullptr || thread_->Wait(timeoutMs); }
  bool HasEnded() const { return thread_ == nullptr || thread_->HasEnded(); }
  // Runs `body` on the user-interface thread through the relay; false when it did not run.
  static bool Run(std::function<void()> body) {
    LambdaBind bind(std::move(body));
    return RunOnUIThread(&bind);
  }

 private:
  CMainWnd& wnd_;
  std::shared_ptr<platform::NativeThread> thread_;
  platform::Event ready_{platform::Event::ResetMode::kManual};
  platform::ThreadId id_ = 0;  // written before ready_ is set
  bool created_ = false;       // likewise
};

}  // namespace vvr::testing

#endif  // VVR_TESTS_MAINWND_SERVICE_FIXTURE_H_
