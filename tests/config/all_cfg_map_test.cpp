// The all map against a plain ordered map of the same entries: whatever mix of answers,
// repeated names and removals it is given, it holds the same entries in the same order, knows
// the size of the cache file that holds them, and the name lists it handed out stay readable
// after the bytes they came with have left the map.

#include "config/all_cfg_map.h"

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include "config/config_docs.h"

namespace {

using Model = std::map<std::string, std::string>;

class Lcg {
 public:
  uint32_t Below(uint32_t n) {
    state_ = state_ * 1103515245u + 12345u;
    return (state_ >> 8) % n;
  }

 private:
  uint32_t state_ = 977u;
};

Model Entries(const CAllCfgMap& map) {
  Model entries;
  std::string last;
  bool first = true;
  map.ForEach([&](std::string_view name, std::string_view text) {
    EXPECT_TRUE(first || last < name) << "out of order at " << name;
    first = false;
    last = name;
    entries.emplace(name, text);
  });
  return entries;
}

std::string FileText(const CAllCfgMap& map) {
  return WriteAllCfgCache(map, [](std::string_view, std::string_view) { return true; });
}

size_t FileSize(const CAllCfgMap& map) {
  return FileText(map).size();
}

// The file as cJSON's printer writes a tree of the same members.
std::string Printed(const Model& model) {
  cJSON* tree = cJSON_CreateObject();
  cJSON_AddNumberToObject(tree, "errno", 0);
  for (const auto& [name, text] : model) {
    cJSON_AddRawToObject(tree, name.c_str(), text.c_str());
  }
  char* printed = cJSON_PrintUnformatted(tree);
  std::string text(printed);
  cJSON_free(printed);
  cJSON_Delete(tree);
  return text;
}

// Names that share prefixes, sort around each other and need escapes in the file.
std::string Name(uint32_t n) {
  static const char* const kShapes[] = {"m", "m\"", "\xe4\xb8\xad", "a\nb", ""};
  return kShapes[n % 5] + std::to_string(n / 5);
}

TEST(AllCfgMapTest, HoldsWhatAnOrderedMapWouldThroughAnswersAndRemovals) {
  Lcg random;
  CAllCfgMap map;
  Model model;
  std::vector<std::pair<CCfgNameList, std::vector<std::string>>> lists;
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE(round);
    const uint32_t action = random.Below(10);
    if (action < 6) {
      // An answer: new names and known ones, some given twice (the later text counts).
      CAllCfgBatch batch;
      std::vector<std::string> names;
      std::vector<std::string> texts;
      const uint32_t count = random.Below(round % 50 == 0 ? 3000 : 40);
      for (uint32_t i = 0; i < count; ++i) {
        const std::string name = Name(random.Below(400));
        const std::string text =
            std::string(random.Below(3) == 0 ? 300 : 1, 'x') + std::to_string(random.Below(1000));
        batch.Add(name, text);
        names.push_back(name);
        texts.push_back(text);
      }
      const size_t predicted = map.CacheBytesAfter(batch);
      lists.emplace_back(batch.TakeNames(), names);
      map.Merge(std::move(batch));
      EXPECT_EQ(map.CacheBytes(), predicted);
      for (size_t i = 0; i < names.size(); ++i) {
        model[names[i]] = texts[i];  // in the order added: the last of a name counts
      }
    } else if (action < 9) {
      // Removals, as a module list that drops entries makes them.
      for (int i = 0; i < 30; ++i) {
        const std::string name = Name(random.Below(400));
        EXPECT_EQ(map.Erase(name), model.erase(name) == 1) << name;
      }
    } else {
      const std::string name = Name(random.Below(400));
      map.Set(name, "[" + std::to_string(round) + "]");
      model[name] = "[" + std::to_string(round) + "]";
    }
    ASSERT_EQ(map.size(), model.size());
    EXPECT_EQ(Entries(map), model);
    const std::string file = FileText(map);
    EXPECT_EQ(map.CacheBytes(), file.size());
    EXPECT_EQ(file, Printed(model));
    for (uint32_t n = 0; n < 5; ++n) {
      const std::string name = Name(random.Below(400));
      auto found = model.find(name);
      EXPECT_EQ(map.Find(name), found == model.end()
                                    ? std::nullopt
                                    : std::optional<std::string_view>(found->second));
    }
  }
  // Every list handed out still reads as it did, whatever the map did with its bytes since.
  map = CAllCfgMap();
  for (const auto& [list, names] : lists) {
    EXPECT_EQ(list.ToVector(), names);
  }
}

// A later text of a name within one answer replaces the earlier one, as it does across two
// answers; the size of the file after a merge is known before it.
TEST(AllCfgMapTest, TheLastTextOfANameCounts) {
  CAllCfgMap map{{"a", "1"}, {"b", "2"}};
  CAllCfgBatch batch;
  batch.Add("b", "20");
  batch.Add("c", "3");
  batch.Add("b", "21");
  EXPECT_EQ(batch.TakeNames().ToVector(), (std::vector<std::string>{"b", "c", "b"}));
  const size_t predicted = map.CacheBytesAfter(batch);
  map.Merge(std::move(batch));
  EXPECT_EQ(Entries(map), (Model{{"a", "1"}, {"b", "21"}, {"c", "3"}}));
  EXPECT_EQ(predicted, FileSize(map));
  EXPECT_EQ(FileSize(map), std::string(R"({"errno":0,"a":1,"b":21,"c":3})").size());
  EXPECT_TRUE(map.Erase("a"));
  EXPECT_FALSE(map.Erase("a"));
  EXPECT_EQ(map.Find("a"), std::nullopt);
  EXPECT_TRUE(map == (CAllCfgMap{{"b", "21"}, {"c", "3"}}));
  EXPECT_FALSE(map == (CAllCfgMap{{"b", "21"}}));
  // A text longer than a piece of the file goes out on its own, between its neighbours.
  const std::string wide = "[" + std::string(100 << 10, '1') + "]";
  map.Set("bb", wide);
  EXPECT_EQ(FileText(map), Printed({{"b", "21"}, {"bb", wide}, {"c", "3"}}));
}

}  // namespace
