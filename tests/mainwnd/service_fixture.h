// What the tests of the main window and of the tray client share: the edition "KestrelDesk"
// installed in a sandbox with its log switched on, a watch on the seams the main window calls,
// bound calls from lambdas, and waiting with a deadline.

#ifndef VVR_TESTS_MAINWND_SERVICE_FIXTURE_H_
#define VVR_TESTS_MAINWND_SERVICE_FIXTURE_H_

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/bind.h"
#include "base/log.h"
#include "base/ui_thread_window.h"
#include "mainwnd/main_wnd.h"
#include "mainwnd/main_wnd_seams.h"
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
    sandbox_.WriteFile("product/" + host, "host");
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
    sandbox_.WriteFile("home/.config/" + dataFolder_ + "/VevovuRerera/regclient.dat", content);
  }

  // Switches the process's log on, as the tray client's Init does.
  void StartLog() const { SmartLogger().Init(Wide(data_dir())); }
  // The log file's content so far (empty when there is none).
  std::string Log() const {
    return Sandbox::ReadFile(
        std::filesystem::path(platform::WideToUtf8(SmartLogger().file_path())));
  }
  int CountInLog(std::string_view text) const { return Count(Log(), text); }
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

// Records every seam the main window reaches, with the thread that reached it, and runs an
// action of the test's when a chosen seam is reached (on the thread that reached it).
class SeamRecorder {
 public:
  struct Call {
    std::string name;
    int argument;
    platform::ThreadId thread;
  };

  SeamRecorder() {
    seams::SetSeamObserverForTesting([this](std::string_view name, int argument) {
      std::function<void()> action;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.push_back(Call{std::string(name), argument, platform::CurrentThreadId()});
        auto found = actions_.find(std::string(name));
        if (found != actions_.end()) {
          action = found->second;
        }
      }
      if (action) {
        action();
      }
    });
  }
  ~SeamRecorder() { seams::SetSeamObserverForTesting(nullptr); }
  SeamRecorder(const SeamRecorder&) = delete;
  SeamRecorder& operator=(const SeamRecorder&) = delete;

  void OnCall(const std::string& name, std::function<void()> action) {
    std::lock_guard<std::mutex> lock(mutex_);
    actions_[name] = std::move(action);
  }
  std::vector<Call> Calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const Call& call : Calls()) {
      names.push_back(call.name);
    }
    return names;
  }
  int Count(std::string_view name) const {
    std::vector<std::string> names = Names();
    return static_cast<int>(std::count(names.begin(), names.end(), name));
  }
  bool WaitFor(std::string_view name, int count = 1, int timeoutMs = 10000) const {
    return Eventually([&] { return Count(name) >= count; }, timeoutMs);
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Call> calls_;
  std::map<std::string, std::function<void()>> actions_;
};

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

// The calls the main window's creation handling makes through the seams, in their order.
inline const std::vector<std::string>& CreationSeams() {
  static const std::vector<std::string> seams = {"ConfigMgrInit",
                                                 "ChannelInitService",
                                                 "ChannelAddListener",
                                                 "ConfigMgrSetCfgCallback",
                                                 "LoadNetworkLibrary",
                                                 "ConfigMgrLoadVersionCfg",
                                                 "ConfigMgrGetCheckInterval"};
  return seams;
}

// The calls its close handling makes, in their order.
inline const std::vector<std::string>& CloseSeams() {
  static const std::vector<std::string> seams = {"ChannelUninit", "StubRegistryClear",
                                                 "ConfigMgrStop"};
  return seams;
}

}  // namespace vvr::testing

#endif  // VVR_TESTS_MAINWND_SERVICE_FIXTURE_H_
