// The update cycle with the build's network library against the reference back end, reached
// through the OEM host override: the main flows across restarts, and a stop on the
// user-interface thread while an answer is on its way to that thread.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "config/config_mgr.h"
#include "net/net_library_loader.h"
#include "tests/config/manager_fixture.h"
#include "tests/net/test_backend.h"

namespace {

using vvr::testing::ConfigProduct;
using vvr::testing::Eventually;
using vvr::testing::ManagerRecorder;
using vvr::testing::TestBackend;
using vvr::testing::UiThread;
using vvr::testing::Versions;
using Lines = std::vector<std::string>;

class ConfigMgrBackendTest : public ::testing::Test {
 protected:
  ConfigMgrBackendTest()
      : backend_(product_.sandbox(), "backend", vvr::testing::OwnLoopbackAddress(0)) {}

  void SetUp() override {
    if (vvr::testing::BuiltNetworkLibrary().empty()) {
      GTEST_SKIP() << "this deployment does not trust the build's signatures";
    }
    product_.InstallLibrary(vvr::testing::BuiltNetworkLibrary(), "RavArovud.so");
    ASSERT_EQ(NetLibraryLoader::Instance()->Load(1), TRUE);
    ASSERT_TRUE(backend_.Start());
    product_.SetOemHost("vevovurerera_ver", backend_.address());
    product_.SetOemHost("vevovurerera_detail", backend_.address());
  }
  void TearDown() override { manager_.reset(); }

  // A new run: a manager made from the cache as it is now.
  void Restart() {
    manager_.reset();
    ui_.Run([this] {
      manager_ = std::make_unique<CConfigMgr>();
      manager_->Init();
      recorder_.Attach(*manager_);
    });
  }

  // Asks for the module list (once the previous request of its kind has let go of its slot)
  // and returns what the manager told about it.
  Lines CheckVersion(size_t lines = 1) {
    EXPECT_TRUE(Eventually([&] {
      int started = 0;
      ui_.Run([&] { started = manager_->LoadVersionCfg(recorder_.VersionCallback(*manager_)); });
      return started != 0;
    }));
    return Told(lines);
  }
  // Starts a download of `ids` as the main window does, marking them asked for.
  int Download(const std::vector<std::string>& ids) {
    std::string data;
    for (const std::string& name : ids) {
      manager_->GetVersionItem(name)->set_event(VevovuRerera::CFG_EVENT_CURRENT);
      data += (data.empty() ? "" : ",") + std::string(R"({"ids":")") + name + "\"}";
    }
    int started = 0;
    ui_.Run([&] {
      started = manager_->LoadPhpAllCfg(R"({"mid":"m","m2":"m2","pid":"7","data":[)" + data + "]}");
    });
    return started;
  }
  Lines Told(size_t lines) {
    EXPECT_TRUE(Eventually([&] { return recorder_.count() >= lines; })) << "nothing told";
    return recorder_.Take();
  }

  ConfigProduct product_;
  TestBackend backend_;
  UiThread ui_;
  ManagerRecorder recorder_{ui_.id()};
  std::unique_ptr<CConfigMgr> manager_;
};

TEST_F(ConfigMgrBackendTest, MainFlowsAcrossRestarts) {
  backend_.Write("mod_list.js", R"({"a":3,"b":1,"t":30,"t2":10})");
  backend_.Write("entries/a.json", R"({"k": [1, 2]})");
  backend_.Write("entries/b.json", R"("text")");

  // First start, no cache: everything is new and fetched.
  Restart();
  EXPECT_EQ(CheckVersion(), (Lines{"version(30,1) a=3 b=3 t=3 t2=3"}));
  // Flagged once the main window has had the result, on the library's thread.
  EXPECT_TRUE(Eventually([&] { return product_.PhpRequest() == "1"; }));
  backend_.WriteFaults(R"({"faults": [{"kind": "all", "delay_ms": 500, "times": 1}]})");
  ASSERT_NE(Download({"a", "b"}), 0);
  EXPECT_EQ(Download({"a", "b"}), 0) << "one download in flight at a time";
  EXPECT_EQ(Told(1), (Lines{"update(3:a,b)"}));
  EXPECT_EQ(product_.PhpRequest(), "0");
  EXPECT_EQ(product_.ReadCache("cfg.json"), R"({"errno":0,"a":{"k":[1,2]},"b":"text"})");
  EXPECT_EQ(product_.ReadCache("ver.json"), R"({"a":3,"b":1,"t":30,"t2":10})");
  size_t posts = 0;
  for (const auto& request : backend_.Requests()) {
    posts += request.method == "POST" ? 1 : 0;
  }
  EXPECT_EQ(posts, 1u) << "the refused download sent nothing";

  // A restart with an unchanged module list offers the cache and fetches nothing.
  Restart();
  EXPECT_EQ(CheckVersion(), (Lines{"update(1:a,b,t,t2)"}));
  EXPECT_EQ(manager_->GetCfgData("a"), std::optional<std::string>(R"({"k":[1,2]})"));

  // "t2" lowered: no fetch, both files written, the new interval taken.
  backend_.Write("mod_list.js", R"({"a":3,"b":1,"t":30,"t2":5})");
  EXPECT_EQ(CheckVersion(), (Lines{"version(30,0)"}));
  EXPECT_EQ(manager_->GetCheckInterval(), 5);
  EXPECT_EQ(product_.ReadCache("ver.json"), R"({"a":3,"b":1,"t":30,"t2":5})");
  EXPECT_EQ(product_.ReadCache("cfg.json"), R"({"errno":0,"a":{"k":[1,2]},"b":"text"})");

  // "t2" raised: a fetch, which has not come when the service stops.
  backend_.Write("mod_list.js", R"({"a":3,"b":1,"t":30,"t2":15})");
  EXPECT_EQ(CheckVersion(), (Lines{"version(30,1) t2=3"}));
  EXPECT_EQ(manager_->GetCheckInterval(), 15);
  // Flagged once the main window has had the result, on the library's thread.
  EXPECT_TRUE(Eventually([&] { return product_.PhpRequest() == "1"; }));

  // The next run finds the download still due and the older module list on disk.
  Restart();
  EXPECT_TRUE(manager_->IsPhpRequestPending());
  EXPECT_EQ(manager_->GetCheckInterval(), 5);

  // An entry gone from the module list: pushed as deleted, then forgotten everywhere.
  backend_.Write("mod_list.js", R"({"a":3,"t":30,"t2":5})");
  EXPECT_EQ(CheckVersion(), (Lines{"version(30,0) b=2"}));
  EXPECT_TRUE(Eventually([&] { return manager_->GetVersionItem("b") == nullptr; }));
  EXPECT_EQ(manager_->GetCfgData("b"), std::nullopt);
  EXPECT_EQ(product_.ReadCache("cfg.json"), R"({"errno":0,"a":{"k":[1,2]}})");

  // A lower version changes nothing.
  backend_.Write("mod_list.js", R"({"a":2,"t":30,"t2":5})");
  EXPECT_EQ(CheckVersion(), (Lines{"version(30,0)"}));
  EXPECT_EQ(Versions(*manager_), "a=3 t=30 t2=5");
}

TEST_F(ConfigMgrBackendTest, UnreachableBackEndStillServesTheCache) {
  product_.WriteCache("ver.json", R"({"a":3,"t2":10})");
  product_.WriteCache("cfg.json", R"({"errno":0,"a":{"x":1}})");
  backend_.WriteFaults(R"({"faults": [{"kind": "version", "status": 503, "times": 1}]})");
  Restart();
  EXPECT_EQ(CheckVersion(2), (Lines{"update(1:a,t2)", "failed(version)"}));
  backend_.Write("mod_list.js", R"({"a":4,"t2":10})");
  EXPECT_EQ(CheckVersion(), (Lines{"version(120,1) a=3"}));
}

// The answer's hand-over waits for the user-interface thread, and the stop on that thread
// waits for the answer's callback to end. The stop must neither hang nor let the callback
// run; the moment of the stop is moved around the hand-over from one round to the next.
TEST_F(ConfigMgrBackendTest, StopOnTheUserInterfaceThreadWhileAnAnswerIsHandedOver) {
  backend_.Write("entries/a.json", "1");
  std::atomic<bool> done{false};
  std::thread watchdog([&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!done) {
      std::fprintf(stderr, "the stop and the hand-over wait for each other\n");
      std::_Exit(3);
    }
  });
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // A higher version each round: the module list always counts as changed.
    backend_.Write("mod_list.js", "{\"a\":" + std::to_string(round + 1) + "}");
    Restart();
    const bool versionRound = round % 2 == 0;
    const char* delivered =
        versionRound ? "load online ver config 1, changed." : "load online all config 1";
    if (!versionRound) {
      // The module list first, its result handed over in full: the library ends requests one
      // after another, so a hand-over still waiting would hold back the download's answer.
      EXPECT_EQ(CheckVersion(), (Lines{"version(120,1) a=3"}));
    }
    const size_t before = vvr::testing::CountOf(product_.LogText(), delivered);
    ui_.Run([&] {
      // The user-interface thread stays here, so the answer's hand-over has to wait.
      if (versionRound) {
        manager_->LoadVersionCfg(recorder_.VersionCallback(*manager_));
      } else {
        Download({"a"});
      }
      EXPECT_TRUE(Eventually(
          [&] { return vvr::testing::CountOf(product_.LogText(), delivered) > before; }));
      std::this_thread::sleep_for(std::chrono::microseconds(500 * (round / 2)));
      manager_->Stop();
    });
    EXPECT_EQ(recorder_.Take(), Lines{}) << "nothing runs once the stop has begun";
  }
  done = true;
  watchdog.join();
}

}  // namespace
