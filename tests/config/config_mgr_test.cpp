// The update cycle against a network library whose requests the test ends itself: what the
// manager merges, stores, flags and tells the main window for each answer and each failure,
// and which thread it tells it on.

#include "config/config_mgr.h"

#include <cjson/cJSON.h>

#include <climits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "net/net_library_loader.h"
#include "platform/module.h"
#include "tests/config/manager_fixture.h"
#include "tests/net/fake_netlib.h"

namespace {

using vvr::testing::ConfigProduct;
using vvr::testing::FakeHttpTask;
using vvr::testing::ManagerRecorder;
using vvr::testing::UiThread;
using vvr::testing::Versions;
using vvr::testing::Wide;
using Lines = std::vector<std::string>;

constexpr char kCachedVersions[] = R"({"a":3,"b":1,"t":30,"t2":10})";
// Spaced as no serialiser of ours writes it, so that a rewrite shows.
constexpr char kCachedAll[] = R"({"errno": 0, "a": {"x": 1}, "b": [2]})";
constexpr char kRewrittenAll[] = R"({"errno":0,"a":{"x":1},"b":[2]})";

// The body the main window would send for `ids`.
std::string AllBody(const std::vector<std::string>& ids) {
  std::string data;
  for (const std::string& name : ids) {
    data += (data.empty() ? "" : ",") + std::string(R"({"ids":")") + name + R"(","p":"1"})";
  }
  return R"({"mid":"m","m2":"m2","pid":"7","data":[)" + data + "]}";
}

// The fake network library as the product's, a user-interface thread, and one manager that
// lives on it. Every request stays in flight until the test ends it from its own thread,
// which plays the network library's.
class ConfigMgrTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (vvr::testing::FakeNetworkLibrary().empty()) {
      GTEST_SKIP() << "this deployment does not trust the build's signatures";
    }
    fake_ = vvr::testing::LoadFakeNetworkLibrary(product_);
    ASSERT_NE(fake_, nullptr);
  }
  void TearDown() override { manager_.reset(); }

  // A manager made and initialised on the user-interface thread, from the cache as it is now.
  void StartManager() {
    manager_.reset();
    ui_.Run([this] {
      manager_ = std::make_unique<CConfigMgr>();
      manager_->Init();
      recorder_.Attach(*manager_);
    });
  }

  // Each starts its request on the user-interface thread and returns the task it made, or
  // null when none started.
  FakeHttpTask* RequestVersion() {
    return Started(
        [this] { return manager_->LoadVersionCfg(recorder_.VersionCallback(*manager_)); });
  }
  FakeHttpTask* RequestAll(const std::vector<std::string>& ids) {
    // The main window marks the entries of its body as asked for.
    for (const std::string& name : ids) {
      manager_->GetVersionItem(name)->set_event(VevovuRerera::CFG_EVENT_CURRENT);
    }
    return Started([this, ids] { return manager_->LoadPhpAllCfg(AllBody(ids)); });
  }
  FakeHttpTask* RequestSlow() {
    return Started([this] { return manager_->LoadSlowCfg(R"({"app":"kestrel","data":[]})"); });
  }
  FakeHttpTask* Started(const std::function<int()>& request) {
    const size_t before = fake_->task_count();
    int started = 0;
    ui_.Run([&] { started = request(); });
    return started != 0 && fake_->task_count() > before ? fake_->last_task() : nullptr;
  }

  // Ends the task's request from this thread, as the library's worker would.
  static void Finish(FakeHttpTask* task, int status, const std::string& text) {
    ASSERT_NE(task, nullptr);
    HttpTaskResult result{};
    result.status = status;
    result.secondError = status == vvr::kHttpTaskDone ? 200 : 503;
    result.pHttpData = text.c_str();
    result.dwHttpDataLen = static_cast<uint32_t>(text.size());
    result.dwHttpDataCntLen = result.dwHttpDataLen;
    task->callback()->OnTaskComplete(task, &result);
  }
  static void Answer(FakeHttpTask* task, const std::string& text) {
    Finish(task, vvr::kHttpTaskDone, text);
  }

  // A run that starts from kCachedVersions and kCachedAll.
  void StartFromCache() {
    product_.WriteCache("ver.json", kCachedVersions);
    product_.WriteCache("cfg.json", kCachedAll);
    StartManager();
  }

  ConfigProduct product_;
  vvr::testing::FakeNetlib* fake_ = nullptr;
  UiThread ui_;
  ManagerRecorder recorder_{ui_.id()};
  std::unique_ptr<CConfigMgr> manager_;
};

TEST_F(ConfigMgrTest, ModuleListsAreMergedWithTheCache) {
  struct Case {
    const char* label;
    bool cached;  // kCachedVersions and kCachedAll, else no cache at all
    std::string document;
    Lines told;
    int vsInit;
    const char* phpRequest;
    std::string versions;  // after the result
    int checkInterval;
    const char* verFile;  // null: as it was
    const char* cfgFile;  // null: as it was
  } cases[] = {
      {"first start",
       false,
       R"({"a":3,"t":30,"t2":5})",
       {"version(30,1) a=3 t=3 t2=3"},
       2,
       "1",
       "a=3 t=30 t2=5",
       5,
       nullptr,
       nullptr},
      {"unchanged",
       true,
       kCachedVersions,
       {"update(1:a,b,t,t2)"},
       1,
       "",
       "a=3 b=1 t=30 t2=10",
       10,
       nullptr,
       nullptr},
      {"t2 lowered",
       true,
       R"({"a":3,"b":1,"t":30,"t2":5})",
       {"version(30,0)"},
       2,
       "",
       "a=3 b=1 t=30 t2=10",
       5,
       R"({"a":3,"b":1,"t":30,"t2":5})",
       kRewrittenAll},
      {"t2 raised",
       true,
       R"({"a":3,"b":1,"t":30,"t2":15})",
       {"version(30,1) t2=3"},
       2,
       "1",
       "a=3 b=1 t=30 t2=15",
       15,
       nullptr,
       nullptr},
      {"t raised",
       true,
       R"({"a":3,"b":1,"t":45,"t2":10})",
       {"version(45,1) t=3"},
       2,
       "1",
       "a=3 b=1 t=45 t2=10",
       10,
       nullptr,
       nullptr},
      {"entry raised and one added",
       true,
       R"({"a":4,"b":1,"c":1,"t":30,"t2":10})",
       {"version(30,1) a=3 c=3"},
       2,
       "1",
       "a=4 b=1 c=1 t=30 t2=10",
       10,
       nullptr,
       nullptr},
      {"entry gone",
       true,
       R"({"a":3,"t":30,"t2":10})",
       {"version(30,0) b=2"},
       2,
       "",
       "a=3 t=30 t2=10",
       10,
       R"({"a":3,"t":30,"t2":10})",
       R"({"errno":0,"a":{"x":1}})"},
      {"lower version",
       true,
       R"({"a":2,"b":1,"t":30,"t2":10})",
       {"version(30,0)"},
       2,
       "",
       "a=3 b=1 t=30 t2=10",
       10,
       R"({"a":2,"b":1,"t":30,"t2":10})",
       kRewrittenAll},
      // A document that does not parse changes nothing; as the run's first result it offers
      // the cache, as a failed request does.
      {"not JSON",
       true,
       R"({"a":4,)",
       {"update(1:a,b,t,t2)", "failed(version)"},
       1,
       "",
       "a=3 b=1 t=30 t2=10",
       10,
       nullptr,
       nullptr},
      {"member not a number",
       true,
       R"({"a":4,"b":"1","t":30,"t2":10})",
       {"update(1:a,b,t,t2)", "failed(version)"},
       1,
       "",
       "a=3 b=1 t=30 t2=10",
       10,
       nullptr,
       nullptr},
      {"a name that is not UTF-8",
       true,
       "{\"a\":4,\"b\":1,\"ids_a\xff\xfe\":1,\"t\":30,\"t2\":10}",
       {"update(1:a,b,t,t2)", "failed(version)"},
       1,
       "",
       "a=3 b=1 t=30 t2=10",
       10,
       nullptr,
       nullptr},
      // Padding is not a change, and never reaches ver.json.
      {"unchanged but padded",
       true,
       std::string(" {\"a\": 3, \"b\": 1,\n\"t\": 30, \"t2\": 10}\n") + std::string(1 << 20, ' '),
       {"update(1:a,b,t,t2)"},
       1,
       "",
       "a=3 b=1 t=30 t2=10",
       10,
       nullptr,
       nullptr},
      {"changed and padded",
       true,
       std::string("{ \"a\" : 3, \"b\" : 1, \"t\" : 30, \"t2\" : 5 }") + std::string(6 << 20, ' '),
       {"version(30,0)"},
       2,
       "",
       "a=3 b=1 t=30 t2=10",
       5,
       R"({"a":3,"b":1,"t":30,"t2":5})",
       kRewrittenAll},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ConfigProduct product;  // a fresh data folder for the case
    if (c.cached) {
      product.WriteCache("ver.json", kCachedVersions);
      product.WriteCache("cfg.json", kCachedAll);
    }
    const std::string verBefore = product.ReadCache("ver.json");
    const std::string cfgBefore = product.ReadCache("cfg.json");
    StartManager();
    Answer(RequestVersion(), c.document);
    EXPECT_EQ(recorder_.Take(), c.told);
    EXPECT_EQ(manager_->VS_Init(), c.vsInit);
    EXPECT_EQ(product.PhpRequest(), c.phpRequest);
    EXPECT_EQ(Versions(*manager_), c.versions);
    EXPECT_EQ(manager_->GetCheckInterval(), c.checkInterval);
    EXPECT_EQ(product.ReadCache("ver.json"), c.verFile != nullptr ? c.verFile : verBefore);
    EXPECT_EQ(product.ReadCache("cfg.json"), c.cfgFile != nullptr ? c.cfgFile : cfgBefore);
    manager_.reset();
  }
}

TEST_F(ConfigMgrTest, TheMergeIsLoggedEntryByEntry) {
  StartFromCache();
  const size_t start = product_.LogText().size();
  Answer(RequestVersion(), R"({"a":4,"c":1,"t":45,"t2":5})");
  EXPECT_EQ(recorder_.Take(), (Lines{"version(45,1) a=3 b=2 c=3 t=3"}));
  const std::string log = product_.LogText().substr(start);
  size_t at = 0;
  for (const char* line :
       {"load online ver config 1, changed.", "[a] local ver=3, CDN ver=4", "[a] updated ver.",
        "[b] delete from CDN file.", "[t] local ver=30, CDN ver=45", "[t] updated ver.",
        "[t2] local ver=10, CDN ver=5", "[c] added to CDN file.", "update rand time to 45 minutes",
        "update cdn timer to 5 min", "[b] off line, removed"}) {
    const size_t found = log.find(std::string(line) + "\r\n", at);
    EXPECT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n" << log;
    at = found == std::string::npos ? at : found;
  }
}

TEST_F(ConfigMgrTest, AnEntryGoneIsPushedAsDeletedThenForgotten) {
  StartFromCache();
  std::string seenInCallback;
  ui_.Run([&] {
    manager_->LoadVersionCfg([&](int, int) {
      auto item = manager_->GetVersionItem("b");
      seenInCallback = item ? std::to_string(item->event()) : "gone";
      seenInCallback += manager_->GetCfgData("b") ? " with data" : " without data";
    });
  });
  Answer(fake_->last_task(), R"({"a":3,"t":30,"t2":10})");
  EXPECT_EQ(seenInCallback, "2 without data");
  EXPECT_EQ(manager_->GetVersionItem("b"), nullptr);
  EXPECT_EQ(manager_->GetCfgData("a"), std::optional<std::string>(R"({"x":1})"));
}

TEST_F(ConfigMgrTest, TheAllConfigurationFollowsAChange) {
  StartManager();
  Answer(RequestVersion(), R"({"a":3,"b":1,"t2":10})");
  EXPECT_EQ(recorder_.Take(), (Lines{"version(120,1) a=3 b=3 t2=3"}));
  EXPECT_EQ(product_.ReadCache("ver.json"), "(none)") << "the change awaits its download";

  FakeHttpTask* all = RequestAll({"a", "b"});
  ASSERT_NE(all, nullptr);
  EXPECT_EQ(RequestAll({"a", "b"}), nullptr) << "one all request at a time";
  EXPECT_EQ(product_.PhpRequest(), "1");

  Answer(all, R"({"errno":0,"a":{"k": [1, 2]},"b":"text"})");
  EXPECT_EQ(recorder_.Take(), (Lines{"update(3:a,b)"}));
  EXPECT_EQ(manager_->VS_Init(), 1);
  EXPECT_EQ(product_.PhpRequest(), "0");
  EXPECT_EQ(manager_->GetCfgData("a"), std::optional<std::string>(R"({"k":[1,2]})"));
  EXPECT_EQ(product_.ReadCache("cfg.json"), R"({"errno":0,"a":{"k":[1,2]},"b":"text"})");
  EXPECT_EQ(product_.ReadCache("ver.json"), R"({"a":3,"b":1,"t2":10})");
  EXPECT_NE(RequestAll({"a"}), nullptr) << "free again";

  // The next start finds the cache and takes the same module list as unchanged.
  StartManager();
  Answer(RequestVersion(), R"({"a":3,"b":1,"t2":10})");
  EXPECT_EQ(recorder_.Take(), (Lines{"update(1:a,b,t2)"}));
  EXPECT_EQ(manager_->GetCfgData("b"), std::optional<std::string>(R"("text")"));
}

// A failed download keeps the update: its entries go back to 3 so that the next body asks for
// them again, and "PhpRequest" stays set. The module list is not taken back.
TEST_F(ConfigMgrTest, AFailedDownloadReturnsItsEntries) {
  struct Case {
    const char* label;
    int status;
    const char* answer;
    Lines told;
    int vsInit;
  } cases[] = {
      {"transfer error", vvr::kHttpTaskTransferError, "", {"failed(all)"}, 2},
      {"HTTP error", vvr::kHttpTaskHttpError, R"({"errno":0,"a":1})", {"failed(all)"}, 2},
      {"not JSON", vvr::kHttpTaskDone, "<html>", {"update(3:)", "failed(all)"}, 1},
      {"errno", vvr::kHttpTaskDone, R"({"errno":7,"a":1})", {"update(3:)", "failed(all)"}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ConfigProduct product;
    StartManager();
    Answer(RequestVersion(), R"({"a":3,"b":4,"c":1})");
    recorder_.Take();
    FakeHttpTask* all = RequestAll({"a", "b"});
    Finish(all, c.status, c.answer);
    EXPECT_EQ(recorder_.Take(), c.told);
    EXPECT_EQ(manager_->VS_Init(), c.vsInit);
    EXPECT_EQ(product.PhpRequest(), "1");
    for (const char* name : {"a", "b"}) {
      EXPECT_EQ(manager_->GetVersionItem(name)->event(), VevovuRerera::CFG_EVENT_UPDATED) << name;
    }
    EXPECT_EQ(manager_->GetVersionItem("c")->event(), VevovuRerera::CFG_EVENT_UPDATED)
        << "not asked for: untouched";

    Answer(RequestVersion(), R"({"a":3,"b":4,"c":1})");
    EXPECT_EQ(recorder_.Take(), (Lines{})) << "the module list stays the new one";
    Answer(RequestAll({"a", "b", "c"}), R"({"errno":0,"a":1,"b":2,"c":3})");
    EXPECT_EQ(recorder_.Take(), (Lines{"update(3:a,b,c)"}));
    EXPECT_EQ(product.PhpRequest(), "0");
    manager_.reset();
  }
}

// A failure puts back only the entries of its own body. An entry that a good answer left out
// has no configuration on the back end: nothing to fetch again.
TEST_F(ConfigMgrTest, OnlyTheEntriesOfTheFailedBodyGoBack) {
  StartManager();
  Answer(RequestVersion(), R"({"a":3,"b":4})");
  recorder_.Take();
  Answer(RequestAll({"a", "b"}), R"({"errno":0,"a":1})");
  EXPECT_EQ(recorder_.Take(), (Lines{"update(3:a)"}));
  EXPECT_EQ(manager_->GetVersionItem("b")->event(), VevovuRerera::CFG_EVENT_CURRENT)
      << "answered without it";
  Finish(RequestAll({"a"}), vvr::kHttpTaskTransferError, "");
  EXPECT_EQ(manager_->GetVersionItem("a")->event(), VevovuRerera::CFG_EVENT_UPDATED);
  EXPECT_EQ(manager_->GetVersionItem("b")->event(), VevovuRerera::CFG_EVENT_CURRENT);
}

// A back end out of reach on the first module list: the cache is offered once, as if the list
// were unchanged, and nothing is written.
TEST_F(ConfigMgrTest, AFirstModuleListThatFailsOffersTheCache) {
  StartFromCache();
  Finish(RequestVersion(), vvr::kHttpTaskTransferError, "");
  EXPECT_EQ(recorder_.Take(), (Lines{"update(1:a,b,t,t2)", "failed(version)"}));
  EXPECT_EQ(manager_->VS_Init(), 1);
  Finish(RequestVersion(), vvr::kHttpTaskHttpError, "");
  EXPECT_EQ(recorder_.Take(), (Lines{"failed(version)"})) << "offered once";
  EXPECT_EQ(product_.ReadCache("ver.json"), kCachedVersions);
  EXPECT_EQ(product_.ReadCache("cfg.json"), kCachedAll);
  EXPECT_EQ(product_.PhpRequest(), "");

  // A later answer goes the usual way.
  Answer(RequestVersion(), R"({"a":4,"b":1,"t":30,"t2":10})");
  EXPECT_EQ(recorder_.Take(), (Lines{"version(30,1) a=3"}));
}

// The cache reaches the main window with the version state already known: a client that
// registers while the offer is on its way is then served by its own registration, instead of
// finding the state unknown after the offer has passed it by.
TEST_F(ConfigMgrTest, TheCacheIsOfferedWithTheStateAlreadyKnown) {
  for (bool fails : {false, true}) {
    SCOPED_TRACE(fails ? "a first module list that fails" : "an unchanged first module list");
    StartFromCache();
    int stateSeen = -1;
    ui_.Run([&] {
      manager_->SetCfgCallback([&](const CCfgNameList&, VevovuRerera::_CFG_UPDATE_EVENT) {
        stateSeen = manager_->VS_Init();
      });
    });
    if (fails) {
      Finish(RequestVersion(), vvr::kHttpTaskTransferError, "");
    } else {
      Answer(RequestVersion(), kCachedVersions);
    }
    EXPECT_EQ(stateSeen, 1);
  }
}

// No network library: no request of the run ever starts, so the first one that cannot start
// offers the cache, once, and the clients are served from it.
class ConfigMgrWithoutLibraryTest : public ConfigMgrTest {
 protected:
  void SetUp() override {}
};

TEST_F(ConfigMgrWithoutLibraryTest, AFirstModuleListThatCannotStartOffersTheCache) {
  StartFromCache();
  int started = 1;
  ui_.Run([&] { started = manager_->LoadVersionCfg(recorder_.VersionCallback(*manager_)); });
  EXPECT_EQ(started, 0);
  EXPECT_EQ(recorder_.Take(), (Lines{"update(1:a,b,t,t2)"}));
  EXPECT_EQ(manager_->VS_Init(), 1);
  ui_.Run([&] { started = manager_->LoadVersionCfg(recorder_.VersionCallback(*manager_)); });
  EXPECT_EQ(recorder_.Take(), Lines{}) << "offered once";
  EXPECT_EQ(product_.ReadCache("ver.json"), kCachedVersions);
  EXPECT_EQ(product_.ReadCache("cfg.json"), kCachedAll);
}

TEST_F(ConfigMgrTest, AFailureAfterAResultOffersNothing) {
  StartFromCache();
  Answer(RequestVersion(), R"({"a":4,"b":1,"t":30,"t2":10})");
  recorder_.Take();
  Finish(RequestVersion(), vvr::kHttpTaskTransferError, "");
  EXPECT_EQ(recorder_.Take(), (Lines{"failed(version)"}));
  EXPECT_EQ(manager_->VS_Init(), 2);
}

TEST_F(ConfigMgrTest, SlowAnswersAreStoredAndReadBackFromTheCache) {
  StartManager();
  Answer(RequestSlow(), R"({"errno":0,"x_slow":{"v":1.5,"s":"a\"b"},"y_slow":null,"crc32":{)"
                        R"("x_slow":{"a":2,"o":"0a1b"},"y_slow":{"a":0,"o":""}}})");
  EXPECT_EQ(recorder_.Take(), (Lines{"slow"}));
  const std::string stored =
      R"({"errno":0,"x_slow":{"v":1.5,"s":"a\"b"},"crc32":{"x_slow":{"o":"0a1b"}}})";
  EXPECT_EQ(product_.ReadCache("slowcfg.json"), stored);
  EXPECT_EQ(manager_->GetSlowItem("y_slow")->event(), VevovuRerera::CFG_EVENT_DELETED);

  // A failed parse tells the main window all the same, and stores nothing.
  Answer(RequestSlow(), R"({"errno":7})");
  EXPECT_EQ(recorder_.Take(), (Lines{"slow"}));
  EXPECT_EQ(product_.ReadCache("slowcfg.json"), stored);
  Finish(RequestSlow(), vvr::kHttpTaskTransferError, "");
  EXPECT_EQ(recorder_.Take(), (Lines{"failed(slow)"}));

  StartManager();
  auto item = manager_->GetSlowItem("x_slow");
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(item->checksum(), "0a1b");
  EXPECT_EQ(item->event(), VevovuRerera::CFG_EVENT_UPDATED);
  EXPECT_EQ(manager_->GetSlowItem("y_slow"), nullptr) << "an empty item is not cached";
  ui_.Run([this] { manager_->Stop(); });
  EXPECT_EQ(manager_->GetSlowItem("x_slow"), nullptr) << "Stop empties the slow map";
}

// A value reaches the map, the cache file and the next start as the back end wrote it, white
// space aside: no number is rounded or lost, no string cut at an escaped NUL, whichever
// document brings it.
TEST_F(ConfigMgrTest, ValuesAreKeptAsSentThroughTheCacheAndARestart) {
  struct Value {
    const char* name;
    std::string sent;
    std::string kept;
  } values[] = {
      {"v1", "9007199254740993", "9007199254740993"},
      {"v2", "12345678901234567890", "12345678901234567890"},
      {"v3", "1e400", "1e400"},
      {"v4", "1e-400", "1e-400"},
      {"v5", R"("a\u0000b")", R"("a\u0000b")"},
      {"v6", "100.000000", "100.000000"},
      {"v7", R"({ "k" : [ 1.0 , -0 , "\u00e9\/" ] })", R"({"k":[1.0,-0,"\u00e9\/"]})"},
  };
  std::string versions = "{";
  std::string all = R"({"errno":0)";
  std::string slow = R"({"errno":0)";
  std::string crc;
  std::vector<std::string> ids;
  for (const Value& v : values) {
    versions += std::string(ids.empty() ? "" : ",") + "\"" + v.name + "\":1";
    all += std::string(",\"") + v.name + "\": " + v.sent;
    slow += std::string(",\"") + v.name + "_slow\": " + v.sent;
    crc += std::string(crc.empty() ? "" : ",") + "\"" + v.name + R"(_slow":{"a":2,"o":"c"})";
    ids.emplace_back(v.name);
  }
  versions += "}";
  StartManager();
  Answer(RequestVersion(), versions);
  Answer(RequestAll(ids), all + "}");
  Answer(RequestSlow(), slow + R"(,"crc32":{)" + crc + "}}");
  recorder_.Take();
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run == 0 ? "as received" : "after a restart");
    for (const Value& v : values) {
      SCOPED_TRACE(v.name);
      EXPECT_EQ(manager_->GetCfgData(v.name), std::optional<std::string>(v.kept));
      auto item = manager_->GetSlowItem(std::string(v.name) + "_slow");
      ASSERT_NE(item, nullptr);
      EXPECT_EQ(item->data(), v.kept);
      EXPECT_NE(product_.ReadCache("cfg.json").find("\"" + std::string(v.name) + "\":" + v.kept),
                std::string::npos);
      EXPECT_NE(
          product_.ReadCache("slowcfg.json").find("\"" + std::string(v.name) + "_slow\":" + v.kept),
          std::string::npos);
    }
    StartManager();
  }
}

// Cache files as the earlier build wrote them, each member printed by cJSON from its parse, are
// read as they stand: each entry's text is the one the file holds, which for cfg.json is also
// the text that build read from it (a print of a print is the same print).
TEST_F(ConfigMgrTest, CacheFilesOfTheEarlierFormAreReadAsBefore) {
  const char* members = R"({"n":9007199254740993,"b":12345678901234567890,"i":1e400,)"
                        R"("z":1e-400,"s":"a\u0000b\u001f\/\u00e9","d":100.000000,)"
                        R"("o":{"k":[1.5,-0,true,null,"x\"y"]}})";
  auto printed = [](const cJSON* item) {
    char* text = cJSON_PrintUnformatted(item);
    std::string out(text);
    cJSON_free(text);
    return out;
  };
  cJSON* tree = cJSON_Parse(members);
  ASSERT_NE(tree, nullptr);
  cJSON* all = cJSON_CreateObject();
  cJSON* slow = cJSON_CreateObject();
  cJSON* crc = cJSON_CreateObject();
  cJSON_AddNumberToObject(all, "errno", 0);
  cJSON_AddNumberToObject(slow, "errno", 0);
  std::vector<std::pair<std::string, std::string>> expected;
  std::string versions = "{";
  for (const cJSON* member = tree->child; member != nullptr; member = member->next) {
    expected.emplace_back(member->string, printed(member));
    cJSON_AddItemToObject(all, member->string, cJSON_Duplicate(member, 1));
    std::string key = std::string(member->string) + "_slow";
    cJSON_AddItemToObject(slow, key.c_str(), cJSON_Duplicate(member, 1));
    cJSON_AddStringToObject(cJSON_AddObjectToObject(crc, key.c_str()), "o", "c");
    versions += std::string(versions.size() > 1 ? "," : "") + "\"" + member->string + "\":1";
  }
  cJSON_AddItemToObject(slow, "crc32", crc);
  product_.WriteCache("ver.json", versions + "}");
  product_.WriteCache("cfg.json", printed(all));
  product_.WriteCache("slowcfg.json", printed(slow));
  cJSON_Delete(tree);
  cJSON_Delete(all);
  cJSON_Delete(slow);
  StartManager();
  for (const auto& [name, text] : expected) {
    SCOPED_TRACE(name);
    EXPECT_EQ(manager_->GetCfgData(name), std::optional<std::string>(text));
    auto item = manager_->GetSlowItem(name + "_slow");
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->data(), text);
  }
}

// A damaged cache file at start: the manager runs with what it can read, and the next good
// answer writes the file anew.
TEST_F(ConfigMgrTest, ADamagedCacheFileIsRewrittenByTheNextAnswer) {
  const std::string slowCache = R"({"errno":0,"x_slow":[1],"crc32":{"x_slow":{"o":"77"}}})";
  struct Case {
    const char* label;
    const char* file;
    const char* damaged;
    bool versionsKept;  // the cached module list still counts
    bool allKept;
  } cases[] = {
      {"ver.json cut short", "ver.json", R"({"a":3,"b")", false, true},
      {"ver.json garbage", "ver.json", "\xff\xfe garbage", false, true},
      {"cfg.json cut short", "cfg.json", R"({"errno": 0, "a": {"x")", false, false},
      {"cfg.json empty", "cfg.json", "", false, false},
      {"slowcfg.json cut short", "slowcfg.json", R"({"errno":0,"x_slow":[1)", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ConfigProduct product;
    product.WriteCache("ver.json", kCachedVersions);
    product.WriteCache("cfg.json", kCachedAll);
    product.WriteCache("slowcfg.json", slowCache);
    product.WriteCache(c.file, c.damaged);
    StartManager();
    EXPECT_EQ(Versions(*manager_), c.versionsKept ? "a=3 b=1 t=30 t2=10" : "");
    EXPECT_EQ(manager_->GetCfgData("a").has_value(), c.allKept);
    EXPECT_EQ(manager_->GetSlowItem("x_slow") != nullptr, std::string(c.file) != "slowcfg.json");

    if (std::string(c.file) == "slowcfg.json") {
      Answer(RequestSlow(), R"({"errno":0,"x_slow":[2],"crc32":{"x_slow":{"a":2,"o":"78"}}})");
      EXPECT_EQ(product.ReadCache("slowcfg.json"),
                R"({"errno":0,"x_slow":[2],"crc32":{"x_slow":{"o":"78"}}})");
    } else {
      // The cached module list is no longer trusted: every entry is fetched again.
      Answer(RequestVersion(), kCachedVersions);
      EXPECT_EQ(recorder_.Take(), (Lines{"version(30,1) a=3 b=3 t=3 t2=3"}));
      Answer(RequestAll({"a", "b"}), R"({"errno":0,"a":{"x":5},"b":[6]})");
      EXPECT_EQ(product.ReadCache("cfg.json"), R"({"errno":0,"a":{"x":5},"b":[6]})");
      EXPECT_EQ(product.ReadCache("ver.json"), kCachedVersions);
    }
    recorder_.Take();
    manager_.reset();
  }
}

// A module list that changes while a download is on its way: ver.json never lists an entry
// at a version that cfg.json does not hold, so a stop before the next download leaves the
// next start to fetch what is missing.
TEST_F(ConfigMgrTest, AModuleListChangedDuringADownloadIsFetchedAfterARestart) {
  constexpr char kFirst[] = R"({"a":4,"b":1,"t":30,"t2":10})";
  struct Case {
    const char* label;
    const char* second;          // the module list that comes while the download is held
    const char* verAfterSecond;  // ver.json then
    const char* verAfterAnswer;  // ver.json once the held answer has come
    Lines toldAtRestart;         // by the first module list after a restart, the second again
  } cases[] = {
      {"an entry added",
       R"({"a":4,"b":1,"c":1,"t":30,"t2":10})",
       kCachedVersions,
       kFirst,
       {"version(30,1) c=3"}},
      {"the entry in the body raised again",
       R"({"a":5,"b":1,"t":30,"t2":10})",
       kCachedVersions,
       kFirst,
       {"version(30,1) a=3"}},
      {"another entry raised",
       R"({"a":4,"b":2,"t":30,"t2":10})",
       kCachedVersions,
       kFirst,
       {"version(30,1) b=3"}},
      // No fetch: cfg.json is written for it, but the entry in the body is not held yet.
      {"no version raised",
       R"({"a":4,"b":1,"t":30,"t2":5})",
       kCachedVersions,
       R"({"a":4,"b":1,"t":30,"t2":5})",
       {"update(1:a,b,t,t2)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ConfigProduct product;
    product.WriteCache("ver.json", kCachedVersions);
    product.WriteCache("cfg.json", kCachedAll);
    StartManager();
    Answer(RequestVersion(), kFirst);
    EXPECT_EQ(recorder_.Take(), (Lines{"version(30,1) a=3"}));
    FakeHttpTask* held = RequestAll({"a"});
    ASSERT_NE(held, nullptr);
    Answer(RequestVersion(), c.second);
    recorder_.Take();
    EXPECT_EQ(product.ReadCache("ver.json"), c.verAfterSecond);
    Answer(held, R"({"errno":0,"a":{"x":4}})");
    EXPECT_EQ(recorder_.Take(), (Lines{"update(3:a)"}));
    EXPECT_EQ(product.ReadCache("ver.json"), c.verAfterAnswer);
    EXPECT_EQ(product.PhpRequest(), "0");

    // Stopped before another download; the next start sees the same list.
    StartManager();
    EXPECT_EQ(manager_->GetCfgData("a"), std::optional<std::string>(R"({"x":4})"));
    Answer(RequestVersion(), c.second);
    EXPECT_EQ(recorder_.Take(), c.toldAtRestart);
    manager_.reset();
  }
}

// A "t" or "t2" longer than a timer of 32-bit milliseconds holds is taken as the longest it
// holds, from a module list and from the cache alike, and the log says so.
TEST_F(ConfigMgrTest, ScheduleValuesAreClampedToWhatTheirTimersHold) {
  constexpr int kLongest = 71582;  // 71582 × 60000 ms fits 32 bits, 71583 × 60000 does not
  const struct {
    int value;
    int taken;
  } cases[] = {{134217728, kLongest},
               {71583, kLongest},
               {INT_MAX, kLongest},
               {kLongest, kLongest},
               {45, 45}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const std::string list =
        R"({"a":1,"t":)" + std::to_string(c.value) + R"(,"t2":)" + std::to_string(c.value) + "}";
    const std::string clamped =
        "=" + std::to_string(c.value) + " min is longer than its timer holds, 71582 min taken\r\n";
    for (bool fromCache : {false, true}) {
      SCOPED_TRACE(fromCache ? "from the cache" : "from a module list");
      ConfigProduct product;
      const size_t start = product.LogText().size();
      if (fromCache) {
        product.WriteCache("ver.json", list);
        product.WriteCache("cfg.json", R"({"errno":0,"a":1})");
        StartManager();
        // A list without "t" keeps the window the cache gave, and the main window hears it.
        Answer(RequestVersion(), R"({"a":1})");
      } else {
        StartManager();
        Answer(RequestVersion(), list);
      }
      const std::vector<std::string> told = recorder_.Take();
      ASSERT_FALSE(told.empty());
      EXPECT_EQ(told[0].rfind("version(" + std::to_string(c.taken) + ",", 0), 0u) << told[0];
      EXPECT_EQ(manager_->GetCheckInterval(), c.taken);
      const std::string log = product.LogText().substr(start);
      const size_t lines = c.value == c.taken ? 0u : 1u;
      EXPECT_EQ(vvr::testing::CountOf(log, "t2" + clamped), lines) << log;
      EXPECT_EQ(vvr::testing::CountOf(log, "t" + clamped), lines) << log;
      manager_.reset();
    }
  }
}

// A module list stored padded by an older build is the same list as the compact one.
TEST_F(ConfigMgrTest, APaddedCachedModuleListComparesInItsStoredForm) {
  product_.WriteCache("ver.json",
                      std::string(" {\"a\" : 3 , \"b\" : 1 }\n") + std::string(4 << 20, ' '));
  product_.WriteCache("cfg.json", kCachedAll);
  StartManager();
  Answer(RequestVersion(), R"({"a":3,"b":1})");
  EXPECT_EQ(recorder_.Take(), (Lines{"update(1:a,b)"}));
}

// 5 MiB of one entry's text: no cache file that holds it would be read back.
std::string Uncachable() {
  return "\"" + std::string(5 << 20, 'v') + "\"";
}

// An all answer that would make a cfg.json the next start does not read: the cache stays whole
// and current for what it holds, the answer is not pushed, and its entries are not asked for
// again until the module list raises them again, in this run or the next.
TEST_F(ConfigMgrTest, AnAllAnswerTheCacheCouldNotHoldIsSetAside) {
  StartFromCache();
  const size_t start = product_.LogText().size();
  constexpr char kRaised[] = R"({"a":4,"b":1,"t":30,"t2":10})";
  Answer(RequestVersion(), kRaised);
  recorder_.Take();
  Answer(RequestAll({"a"}), R"({"errno":0,"b":[3],"a":)" + Uncachable() + "}");
  EXPECT_EQ(recorder_.Take(), (Lines{"update(3:)"}));
  EXPECT_EQ(manager_->GetCfgData("a"), std::optional<std::string>(R"({"x":1})"));
  EXPECT_EQ(manager_->GetCfgData("b"), std::optional<std::string>("[2]")) << "set aside whole";
  EXPECT_EQ(product_.ReadCache("cfg.json"), kRewrittenAll);
  EXPECT_EQ(product_.ReadCache("ver.json"), kRaised);
  EXPECT_EQ(product_.PhpRequest(), "0");
  EXPECT_EQ(manager_->GetVersionItem("a")->event(), VevovuRerera::CFG_EVENT_CURRENT);
  EXPECT_EQ(vvr::testing::CountOf(product_.LogText().substr(start),
                                  "would not be read back, the cache is kept.\r\n"),
            1u);

  StartManager();
  Answer(RequestVersion(), kRaised);
  EXPECT_EQ(recorder_.Take(), (Lines{"update(1:a,b,t,t2)"})) << "not asked for again";
  Answer(RequestVersion(), R"({"a":5,"b":1,"t":30,"t2":10})");
  EXPECT_EQ(recorder_.Take(), (Lines{"version(30,1) a=3"})) << "until raised again";
}

// A module list whose stored form ver.json could not hold is not taken: nothing is merged or
// fetched, and the same list again is not reported again.
TEST_F(ConfigMgrTest, AModuleListTheCacheCouldNotHoldIsNotTaken) {
  StartFromCache();
  const size_t start = product_.LogText().size();
  const std::string list = R"({"a":4,)" + Uncachable() + ":1}";
  Answer(RequestVersion(), list);
  EXPECT_EQ(recorder_.Take(), (Lines{"update(1:a,b,t,t2)", "failed(version)"}));
  Answer(RequestVersion(), list);
  EXPECT_EQ(recorder_.Take(), (Lines{"failed(version)"}));
  EXPECT_EQ(Versions(*manager_), "a=3 b=1 t=30 t2=10");
  EXPECT_EQ(product_.ReadCache("ver.json"), kCachedVersions);
  EXPECT_EQ(product_.PhpRequest(), "");
  const std::string log = product_.LogText().substr(start);
  EXPECT_EQ(vvr::testing::CountOf(log, "ver.json of 5242892 bytes would not be read back"), 1u)
      << "told once";
  EXPECT_EQ(vvr::testing::CountOf(log, "too large to cache, ignored.\r\n"), 2u);
}

// A slow answer that would make a slowcfg.json the next start does not read: the items keep
// the data the cache holds and take the answer's checksums, so that the next request does not
// bring the same answer again; items it added go.
TEST_F(ConfigMgrTest, ASlowAnswerTheCacheCouldNotHoldIsSetAside) {
  // The second answer alone is read (3 MiB of text), but with the 3 MiB entry the cache keeps
  // it would make a slowcfg.json of 6 MiB.
  const std::string half = "\"" + std::string(3 << 20, 'v') + "\"";
  StartManager();
  Answer(RequestSlow(), R"({"errno":0,"x_slow":[1],"z_slow":)" + half +
                            R"(,"crc32":{"x_slow":{"a":2,"o":"c1"},"z_slow":{"a":2,"o":"e1"}}})");
  recorder_.Take();
  Answer(RequestSlow(), R"({"errno":0,"x_slow":[2],"y_slow":)" + half +
                            R"(,"crc32":{"x_slow":{"a":2,"o":"c2"},"y_slow":{"a":2,"o":"d1"},)"
                            R"("z_slow":{"a":1,"o":"e1"}}})");
  EXPECT_EQ(recorder_.Take(), (Lines{"slow"}));
  auto expectKept = [&] {
    ASSERT_NE(manager_->GetSlowItem("x_slow"), nullptr);
    EXPECT_EQ(manager_->GetSlowItem("x_slow")->data(), "[1]");
    EXPECT_EQ(manager_->GetSlowItem("x_slow")->checksum(), "c2") << "the new checksum is kept";
    ASSERT_NE(manager_->GetSlowItem("z_slow"), nullptr);
    EXPECT_TRUE(manager_->GetSlowItem("z_slow")->data() == half);
    EXPECT_EQ(manager_->GetSlowItem("y_slow"), nullptr);
  };
  expectKept();
  StartManager();
  expectKept();
}

TEST_F(ConfigMgrTest, AStoppedManagerStartsNothingAndIgnoresAnswers) {
  StartFromCache();
  FakeHttpTask* version = RequestVersion();
  ui_.Run([this] { manager_->Stop(); });
  EXPECT_GE(version->releases(), 1) << "the request in flight was dropped";
  EXPECT_EQ(RequestVersion(), nullptr);
  EXPECT_EQ(RequestAll({"a"}), nullptr);
  EXPECT_EQ(RequestSlow(), nullptr);
  manager_->OnVersionLoaded(1, R"({"a":9})");
  EXPECT_EQ(recorder_.Take(), (Lines{}));
  EXPECT_EQ(Versions(*manager_), "a=3 b=1 t=30 t2=10");
}

}  // namespace
