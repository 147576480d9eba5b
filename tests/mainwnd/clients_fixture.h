// The main window with its real parts on a user-interface thread of the test's own, with
// clients in processes of their own. The network is left out: the manager's answers are
// handed to it by the test, from the test's thread, as the network library's thread would.
// Without a library the cache is offered at once; a test that needs the time before the first
// version result installs a library that never answers.

#ifndef VVR_TESTS_MAINWND_CLIENTS_FIXTURE_H_
#define VVR_TESTS_MAINWND_CLIENTS_FIXTURE_H_

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mainwnd/main_wnd.h"
#include "platform/profile.h"
#include "platform/text.h"
#include "tests/mainwnd/service_fixture.h"
#include "tests/mainwnd/stub_peer.h"
#include "tests/net/net_test_support.h"

namespace vvr::testing {

class ClientsTest : public ::testing::Test {
 protected:
  ClientsTest() { installation_.StartLog(); }

  // A network library in the product folder that takes every request and ends none, so that
  // the manager has no version result until the test hands it one. Without any library the
  // first module-list request cannot start, and the cache is offered at once. False when this
  // build has no fake library the deployment trusts.
  bool InstallNetworkThatNeverAnswers() const {
    const std::filesystem::path library = FakeNetworkLibrary();
    if (library.empty()) {
      return false;
    }
    const std::filesystem::path target =
        installation_.sandbox().Path("product/RavArovud" VVR_TEST_LIBRARY_SUFFIX);
    std::filesystem::copy_file(library, target);
#ifndef _WIN32
    // A Linux library's signature is beside it; a Windows one carries it inside the file.
    std::filesystem::copy_file(library.string() + ".p7s", target.string() + ".p7s");
#endif
    return true;
  }

  // Creates the window; the cache and registration files the test wrote are read now.
  void Start() {
    ui_ = std::make_unique<MainWndThread>(wnd_);
    ASSERT_TRUE(ui_->created());
  }

  // The module list arriving, as the network library's thread delivers it.
  void OfferVersions(const std::string& text) {
    wnd_.config_mgr().OnVersionLoaded(1, text);
  }
  void AnswerAll(const std::string& text) {
    wnd_.config_mgr().OnAllLoaded(1, text);
  }
  void AnswerSlow(const std::string& text) {
    wnd_.config_mgr().OnSlowLoaded(1, text);
  }

  // Sends the registration and returns once the window has handled it and written the file.
  void RegisterAndWait(StubPeer& peer, const std::wstring& ids) {
    std::string name = platform::WideToUtf8(ids);
    // Each registration that is not dropped ends in one of these lines.
    const std::string lines[] = {"no cache, ids=" + name + ",",
                                 "CMainWnd::RegClient ids=" + name + " ",
                                 "client [" + name + "] held by stub ["};
    auto handled = [&] {
      int count = 0;
      for (const std::string& line : lines) {
        count += installation_.CountInLog(line);
      }
      return count;
    };
    int before = handled();
    ASSERT_TRUE(peer.Register(ids));
    ASSERT_TRUE(Eventually([&] { return handled() > before; }))
        << "the registration of " << name << " was not handled";
    // The handler is running by now; the next hand-over runs after it. It writes what the
    // registration queued for the file, rather than wait for the write window.
    ASSERT_TRUE(MainWndThread::Run([this] { wnd_.FlushRegistrations(); }));
  }

  // Runs `body` on the user-interface thread.
  void OnUiThread(std::function<void()> body) {
    ASSERT_TRUE(MainWndThread::Run(std::move(body)));
  }

  std::string AllBody() {
    std::string body;
    OnUiThread([&] { body = wnd_.BuildAllCfgBody(); });
    return body;
  }
  std::string SlowBody() {
    std::string body;
    OnUiThread([&] { body = wnd_.BuildSlowCfgBody(); });
    return body;
  }

  std::wstring FileValue(const wchar_t* key) const {
    return platform::ProfileGetString(Wide(installation_.registration_file()), L"VevovuRereraIDS",
                                      key, L"missing");
  }

  EditionInstallation installation_;
  CMainWnd wnd_;
  std::unique_ptr<MainWndThread> ui_;
};

}  // namespace vvr::testing

#endif  // VVR_TESTS_MAINWND_CLIENTS_FIXTURE_H_
