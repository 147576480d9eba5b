// What the tests of the configuration manager share: a user-interface thread with the
// process's relay, a recorder of everything the manager tells the main window, and the edition
// "kestrel" installed in a sandbox with its cache folder at hand.

#ifndef VVR_TESTS_CONFIG_MANAGER_FIXTURE_H_
#define VVR_TESTS_CONFIG_MANAGER_FIXTURE_H_

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/ui_thread_window.h"
#include "config/config_mgr.h"
#include "edition/identity.h"
#include "platform/profile.h"
#include "platform/sync.h"
#include "platform/text.h"
#include "platform/thread.h"
#include "platform/ui.h"
#include "tests/net/net_test_support.h"
#include "tests/support/eventually.h"

namespace vvr::testing {

// A thread that owns the process's relay and runs a message loop, as the service's
// user-interface thread does. A control window of its own lets the test run code there
// whatever state the relay is in.
class UiThread {
 public:
  UiThread() {
    thread_ = platform::NativeThread::Start([this] {
      id_ = platform::CurrentThreadId();
      control_ = platform::CreateWindow(
          L"", L"",
          [](platform::WindowHandle window, uint32_t message, uintptr_t wParam, intptr_t lParam) {
            if (message == kRun) {
              (*reinterpret_cast<std::function<void()>*>(wParam))();
              return intptr_t{1};
            }
            if (message == kQuit) {
              CUIThreadWindow::Destroy();
              platform::PostQuitMessage(0);
              return intptr_t{1};
            }
            return platform::DefWindowProc(window, message, wParam, lParam);
          });
      relay_ = CUIThreadWindow::Create();
      ready_.Set();
      platform::Message message;
      while (platform::GetMessage(&message)) {
        platform::DispatchMessage(message);
      }
    });
    EXPECT_TRUE(thread_ != nullptr && platform::WaitForEvent(ready_, 10000));
    EXPECT_TRUE(relay_) << "no relay on the user-interface thread";
  }
  ~UiThread() {
    platform::SendMessage(control_, kQuit, 0, 0);
    EXPECT_TRUE(thread_ == nullptr || thread_->Wait(10000));
  }
  UiThread(const UiThread&) = delete;
  UiThread& operator=(const UiThread&) = delete;

  platform::ThreadId id() const { return id_; }
  // Runs `body` there and returns once it has run.
  void Run(std::function<void()> body) const {
    platform::SendMessage(control_, kRun, reinterpret_cast<uintptr_t>(&body), 0);
  }

 private:
  static constexpr uint32_t kRun = platform::WM_USER + 1;
  static constexpr uint32_t kQuit = platform::WM_USER + 2;

  std::shared_ptr<platform::NativeThread> thread_;
  platform::Event ready_{platform::Event::ResetMode::kManual};
  platform::WindowHandle control_;  // written before ready_ is set
  platform::ThreadId id_ = 0;       // likewise
  bool relay_ = false;              // likewise
};

// Everything the manager tells the main window, as lines in order:
//   "version(<minutes>,<fetch>)" followed by " <name>=<event>" for each version item whose
//     event is not 1 at that moment, in key order;
//   "update(<event>:<ids,...>)", "slow", "failed(version|all|slow)".
// Each call must come on the user-interface thread.
class ManagerRecorder {
 public:
  explicit ManagerRecorder(platform::ThreadId uiThread) : uiThread_(uiThread) {}

  // Sets the manager's callbacks; on the user-interface thread, before the first request.
  void Attach(CConfigMgr& manager) {
    manager.SetCfgCallback([this](const CCfgNameList& ids, VevovuRerera::_CFG_UPDATE_EVENT event) {
      std::string line = "update(" + std::to_string(event) + ":";
      for (size_t i = 0; i < ids.size(); ++i) {
        line += i == 0 ? "" : ",";
        line += ids[i];
      }
      Add(line + ")");
    });
    manager.SetSlowCfgCallback([this] { Add("slow"); });
    manager.SetFailureCallback([this](CConfigMgr::Request request) {
      Add(std::string("failed(") +
          (request == CConfigMgr::Request::kVersion ? "version"
           : request == CConfigMgr::Request::kAll   ? "all"
                                                    : "slow") +
          ")");
    });
  }
  // The callback for LoadVersionCfg.
  CConfigMgr::VersionCallback VersionCallback(const CConfigMgr& manager) {
    return [this, &manager](int minutes, int fetch) {
      std::string line = "version(" + std::to_string(minutes) + "," + std::to_string(fetch) + ")";
      for (int i = 0; i < manager.GetVersionItemCount(); ++i) {
        auto item = manager.GetVersionItemAt(i);
        if (item && item->event() != VevovuRerera::CFG_EVENT_CURRENT) {
          line += " " + item->name() + "=" + std::to_string(item->event());
        }
      }
      Add(line);
    };
  }

  // The lines so far, emptied.
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(lines_, {});
  }
  size_t count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_.size();
  }

 private:
  void Add(std::string line) {
    EXPECT_EQ(platform::CurrentThreadId(), uiThread_)
        << line << ": not on the user-interface thread";
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(std::move(line));
  }

  const platform::ThreadId uiThread_;
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// "name=version" of every version item, in key order: the merge's outcome.
inline std::string Versions(const CConfigMgr& manager) {
  std::string text;
  for (int i = 0; i < manager.GetVersionItemCount(); ++i) {
    auto item = manager.GetVersionItemAt(i);
    text += (text.empty() ? "" : " ") + item->name() + "=" + std::to_string(item->version());
  }
  return text;
}

// The kestrel edition with its log on, and the manager's files.
class ConfigProduct : public KestrelProduct {
 public:
  ConfigProduct() { SwitchLogOn(); }

  std::filesystem::path CacheFile(const std::string& name) const {
    return std::filesystem::path(platform::WideToUtf8(GetDataDirectory(1))) / "VevovuRerera" / name;
  }
  void WriteCache(const std::string& name, const std::string& text) const {
    sandbox().WriteFile(std::filesystem::relative(CacheFile(name), sandbox().root()).string(),
                        text);
  }
  // The file's text, or "(none)" when it does not exist.
  std::string ReadCache(const std::string& name) const {
    return std::filesystem::exists(CacheFile(name)) ? Sandbox::ReadFile(CacheFile(name)) : "(none)";
  }
  // "PhpRequest" of the host settings file, "" when it is not set.
  std::string PhpRequest() const {
    return platform::WideToUtf8(platform::ProfileGetString(GetHostSettingsFilePath(1),
                                                           L"VevovuRerera", L"PhpRequest", L""));
  }
};

}  // namespace vvr::testing

#endif  // VVR_TESTS_CONFIG_MANAGER_FIXTURE_H_
