// The locked map's positions: a walk by index goes on from where the last calls ended, so what
// it hands out must stay right however the map changes between two calls.

#include "config/config_items.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// A small deterministic generator, so that a failure repeats.
class Lcg {
 public:
  uint32_t Below(uint32_t n) {
    state_ = state_ * 1103515245u + 12345u;
    return (state_ >> 8) % n;
  }

 private:
  uint32_t state_ = 1231u;
};

std::shared_ptr<CVersionCfgItem> Item(const std::string& name) {
  return std::make_shared<CVersionCfgItem>(name);
}

// Every name the map should hold at `index`, compared with what At gives.
void ExpectAt(const CVersionCfgMap& map, const std::map<std::string, int>& model, size_t index) {
  auto item = map.At(index);
  if (index >= model.size()) {
    EXPECT_EQ(item, nullptr) << "index " << index << " of " << model.size();
    return;
  }
  ASSERT_NE(item, nullptr) << "index " << index;
  EXPECT_EQ(item->name(), std::next(model.begin(), static_cast<std::ptrdiff_t>(index))->first)
      << "index " << index;
}

// Two walks, one forward and one backward, interleaved with insertions before, at and after
// their places, removals of the items they stand on, and a clear now and then: each step is
// checked against an ordinary map.
TEST(LockedMapTest, PositionsStayRightWhileTheMapChanges) {
  Lcg random;
  CVersionCfgMap map;
  std::map<std::string, int> model;
  auto insert = [&](const std::string& name) {
    const int added = map.Insert(name, Item(name));
    EXPECT_EQ(added, model.emplace(name, 0).second ? 1 : 0) << name;
  };
  for (int i = 0; i < 200; ++i) {
    insert("k" + std::to_string(random.Below(1000)));
  }
  size_t forward = 0;
  size_t backward = model.size();
  for (int step = 0; step < 20000; ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    switch (random.Below(10)) {
      case 0:
      case 1:
        insert("k" + std::to_string(random.Below(1000)));
        break;
      case 2: {
        // Removes a few, the walks' own places among them now and then.
        const std::string below = "k" + std::to_string(random.Below(1000));
        map.RemoveIf([&](const CVersionCfgItem& item) {
          return item.name() < below && item.name().size() % 3 == 0;
        });
        std::erase_if(model, [&](const auto& entry) {
          return entry.first < below && entry.first.size() % 3 == 0;
        });
        break;
      }
      case 3:
        if (random.Below(100) == 0) {
          map.Clear();
          model.clear();
        }
        break;
      case 4:
        ExpectAt(map, model, random.Below(static_cast<uint32_t>(model.size()) + 2));
        break;
      default:
        ExpectAt(map, model, forward);
        forward = forward + 1 >= model.size() ? 0 : forward + 1;
        backward = backward == 0 ? model.size() : backward - 1;
        if (backward < model.size()) {
          ExpectAt(map, model, backward);
        }
        break;
    }
    ASSERT_EQ(map.Count(), model.size());
  }
}

TEST(LockedMapTest, AnyOfSeesEveryItem) {
  CVersionCfgMap map;
  EXPECT_FALSE(map.AnyOf([](const CVersionCfgItem&) { return true; }));
  for (const char* name : {"a", "b", "c"}) {
    map.Insert(name, Item(name));
  }
  map.Find("c")->set_event(VevovuRerera::CFG_EVENT_UPDATED);
  EXPECT_TRUE(map.AnyOf(
      [](const CVersionCfgItem& item) { return item.event() == VevovuRerera::CFG_EVENT_UPDATED; }));
  EXPECT_FALSE(map.AnyOf([](const CVersionCfgItem& item) { return item.name() == "d"; }));
}

}  // namespace
