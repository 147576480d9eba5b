// The local cache: where its files live, what a start reads, the order of the writes that
// keeps ver.json from running ahead of cfg.json, and what a process killed while it writes
// leaves behind.

#include "config/config_cache.h"

#include <cjson/cJSON.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/text.h"
#include "tests/config/manager_fixture.h"
#include "tests/support/child_process.h"
#include "tests/support/eventually.h"

namespace {

using vvr::testing::ConfigProduct;
using vvr::testing::CountOf;

TEST(ConfigCacheTest, AFirstStartCreatesTheFolderAndReadsNothing) {
  ConfigProduct product;
  const auto folder = product.CacheFile("ver.json").parent_path();
  ASSERT_FALSE(std::filesystem::exists(folder));
  CConfigCache cache;
  cache.Load();
  EXPECT_TRUE(std::filesystem::is_directory(folder));
  EXPECT_EQ(CountOf(product.LogText(), "Load local cache cfg, ver=0, allraw=0, slowcfg=0\r\n"), 1u);
  EXPECT_EQ(cache.version_path(), vvr::testing::Wide(folder / "ver.json"));
  EXPECT_EQ(cache.all_path(), vvr::testing::Wide(folder / "cfg.json"));
  EXPECT_EQ(cache.slow_path(), vvr::testing::Wide(folder / "slowcfg.json"));
}

TEST(ConfigCacheTest, LoadReadsEachFileOnce) {
  struct Case {
    const char* label;
    const char* ver;  // null: no file
    const char* all;
    const char* slow;
    const char* logged;
  } cases[] = {
      {"all three", "{\"a\":1}", "{\"errno\":0}", "{\"errno\":0,\"crc32\":{}}",
       "ver=1, allraw=1, slowcfg=1"},
      {"only cfg.json", nullptr, "{\"errno\":0}", nullptr, "ver=0, allraw=1, slowcfg=0"},
      {"an empty file counts as none", "", "{\"errno\":0}", "{}", "ver=0, allraw=1, slowcfg=1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ConfigProduct product;
    for (auto [name, text] : {std::pair{"ver.json", c.ver}, std::pair{"cfg.json", c.all},
                              std::pair{"slowcfg.json", c.slow}}) {
      if (text != nullptr) {
        product.WriteCache(name, text);
      }
    }
    CConfigCache cache;
    cache.Load();
    EXPECT_EQ(CountOf(product.LogText(), std::string("Load local cache cfg, ") + c.logged), 1u)
        << product.LogText();
    EXPECT_EQ(cache.version_text(), c.ver != nullptr ? c.ver : "");
    EXPECT_EQ(cache.all_text(), c.all != nullptr ? c.all : "");
    EXPECT_EQ(cache.slow_text(), c.slow != nullptr ? c.slow : "");

    product.WriteCache("cfg.json", "{\"changed\":1}");
    cache.Load();
    EXPECT_EQ(cache.all_text(), c.all != nullptr ? c.all : "") << "read once only";
    EXPECT_EQ(CountOf(product.LogText(), "Load local cache cfg"), 1u);
  }
}

TEST(ConfigCacheTest, AFileOfTheSizeLimitIsNotRead) {
  ConfigProduct product;
  product.WriteCache("cfg.json", std::string(0x500000, ' '));
  product.WriteCache("ver.json", std::string(0x500000 - 1, ' '));
  CConfigCache cache;
  cache.Load();
  EXPECT_EQ(cache.all_text(), "");
  EXPECT_EQ(cache.version_text().size(), 0x500000u - 1);
}

TEST(ConfigCacheTest, VerJsonIsWrittenOnlyAfterCfgJson) {
  ConfigProduct product;
  CConfigCache cache;
  cache.Load();
  cache.SetVersionText("{\"a\":2}");
  EXPECT_EQ(product.ReadCache("ver.json"), "(none)") << "memory only";
  ASSERT_TRUE(cache.StoreAll("{\"errno\":0,\"a\":1}"));
  EXPECT_EQ(product.ReadCache("cfg.json"), "{\"errno\":0,\"a\":1}");
  EXPECT_EQ(product.ReadCache("ver.json"), "{\"a\":2}");
  EXPECT_EQ(CountOf(product.LogText(), "Cache all config to file, 1\r\n"), 1u);
  EXPECT_EQ(CountOf(product.LogText(), "Cache ver config to file, 1\r\n"), 1u);

  // cfg.json cannot be replaced (a folder stands in its way): ver.json stays as it was, and
  // the new version text is kept in memory all the same. The all text is not kept: the
  // manager's map holds the entries, and a copy here would double their cost.
  std::filesystem::remove(product.CacheFile("cfg.json"));
  std::filesystem::create_directories(product.CacheFile("cfg.json") / "in-the-way");
  cache.SetVersionText("{\"a\":3}");
  EXPECT_FALSE(cache.StoreAll("{\"errno\":0,\"a\":2}"));
  EXPECT_EQ(product.ReadCache("ver.json"), "{\"a\":2}");
  EXPECT_EQ(cache.all_text(), "");
  EXPECT_EQ(cache.version_text(), "{\"a\":3}");
  EXPECT_EQ(CountOf(product.LogText(), "Cache all config to file, 0\r\n"), 1u);
  EXPECT_EQ(CountOf(product.LogText(), "Cache ver config to file"), 1u);

  ASSERT_TRUE(cache.StoreSlow("{\"errno\":0,\"crc32\":{}}"));
  EXPECT_EQ(product.ReadCache("slowcfg.json"), "{\"errno\":0,\"crc32\":{}}");
  EXPECT_EQ(CountOf(product.LogText(), "Cache slow config to file, 1\r\n"), 1u);
}

TEST(ConfigCacheTest, WithoutADataDirectoryNothingIsWritten) {
  vvr::testing::Sandbox sandbox;  // no edition: no data directory
  CConfigCache cache;
  cache.Load();
  EXPECT_EQ(cache.all_path(), L"");
  EXPECT_FALSE(cache.StoreAll("{}"));
  EXPECT_FALSE(cache.StoreSlow("{}"));
  EXPECT_EQ(cache.all_text(), "");
}

// The writer below is a fork of the test process, which Windows does not have: the case is
// Linux's alone.
#ifndef _WIN32

// The number member "n" of a cache file that must be whole JSON; -1 when it is not.
int Generation(const std::string& text) {
  cJSON* json = cJSON_ParseWithLength(text.data(), text.size());
  const cJSON* n = cJSON_GetObjectItemCaseSensitive(json, "n");
  const int value = cJSON_IsNumber(n) ? n->valueint : -1;
  cJSON_Delete(json);
  return value;
}

// A process killed while it stores leaves each file whole, and ver.json never ahead of
// cfg.json: at most the one generation behind that a kill between the two writes leaves.
TEST(ConfigCacheTest, AKillWhileStoringLeavesWholeFiles) {
  ConfigProduct product;
  const std::string padding(256 * 1024, 'p');  // long writes, so that kills land inside them
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    {
      vvr::testing::ChildProcess writer([&] {
        CConfigCache cache;
        cache.Load();
        // Numbered on from the last run's ver.json, which a kill may have left one behind
        // cfg.json, so that the two files' numbers stay comparable.
        for (int n = std::max(Generation(cache.version_text()), 0) + 1;; ++n) {
          const std::string tail = "\"n\":" + std::to_string(n) + ",\"p\":\"" + padding + "\"}";
          cache.SetVersionText("{" + tail);
          cache.StoreAll("{\"errno\":0," + tail);
          cache.StoreSlow("{\"errno\":0," + tail);
        }
      });
      ASSERT_TRUE(vvr::testing::Eventually([&] {
        return std::filesystem::exists(product.CacheFile("ver.json")) &&
               std::filesystem::exists(product.CacheFile("slowcfg.json"));
      })) << "the writer wrote every file once";
      std::this_thread::sleep_for(std::chrono::milliseconds(5 + 7 * round));
    }  // killed here
    const int all = Generation(product.ReadCache("cfg.json"));
    const int ver = Generation(product.ReadCache("ver.json"));
    EXPECT_GT(all, 0) << "cfg.json is whole";
    EXPECT_GT(Generation(product.ReadCache("slowcfg.json")), 0) << "slowcfg.json is whole";
    EXPECT_TRUE(ver == all || ver == all - 1) << "ver.json " << ver << ", cfg.json " << all;
    for (const auto& entry :
         std::filesystem::directory_iterator(product.CacheFile("ver.json").parent_path())) {
      const std::string name = entry.path().filename().string();
      EXPECT_TRUE(name == "ver.json" || name == "cfg.json" || name == "slowcfg.json" ||
                  name.find(".tmp-") != std::string::npos)
          << "left behind: " << name;
    }
  }
}

#endif  // _WIN32

}  // namespace
