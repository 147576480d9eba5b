// An entry's text reaches its client as the back end wrote it, with every part a real process:
// white space between tokens goes, every number and every string escape stays, in the push of
// the download, in cfg.json and in the push from the cache after a restart.

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/e2e_fixture.h"

namespace vvr::testing {
namespace {

struct ValueCase {
  const char* ids;
  const char* sent;      // the entry's file on the back end
  const char* received;  // what its client gets
};

// Texts a parse and print would change: numbers past a double's precision or range, an
// escaped NUL, trailing zeros, and white space that does go.
constexpr ValueCase kCases[] = {
    {"beyond_double", R"({"n": 9007199254740993})", R"({"n":9007199254740993})"},
    {"beyond_int64", R"([12345678901234567890])", R"([12345678901234567890])"},
    {"out_of_range", R"({"big":1e400, "small":1e-400})", R"({"big":1e400,"small":1e-400})"},
    {"escaped_nul", R"({"s":"a\u0000b"})", R"({"s":"a\u0000b"})"},
    {"spaced", "{ \"d\" : 100.000000 ,\n \"k\" : [ 1 , 2 ] }", R"({"d":100.000000,"k":[1,2]})"},
};

class ValuesTest : public E2eTest {};

// About 5 s.
TEST_F(ValuesTest, TextsArriveAsSentFromTheNetworkAndFromTheCache) {
  std::string moduleList = R"({"t":1,"t2":10)";
  std::vector<std::pair<std::string, std::string>> entries;
  for (const ValueCase& c : kCases) {
    moduleList += std::string(",\"") + c.ids + "\":1";
    entries.emplace_back(c.ids, c.sent);
  }
  LayOutKnownClients(moduleList + "}", entries);
  StartBackend();
  StartHost();

  auto expectEach = [&](int event, const char* when) {
    std::vector<std::unique_ptr<StubProcess>> stubs;
    for (const ValueCase& c : kCases) {
      stubs.push_back(StartStub(std::string("s") + c.ids, c.ids));
    }
    for (size_t i = 0; i < stubs.size(); ++i) {
      std::optional<Push> push = stubs[i]->NextPush(20s, 4);
      ASSERT_TRUE(push.has_value()) << kCases[i].ids << " got nothing " << when;
      EXPECT_EQ(push->event, event) << kCases[i].ids << " " << when;
      EXPECT_EQ(push->data, kCases[i].received) << kCases[i].ids << " " << when;
      stubs[i]->Kill();
    }
  };
  expectEach(3, "from the download");
  const std::string cache = ServiceFile("cfg.json");
  for (const ValueCase& c : kCases) {
    EXPECT_NE(cache.find(std::string("\"") + c.ids + "\":" + c.received), std::string::npos)
        << c.ids << " in cfg.json: " << cache;
  }
  StopHost();

  StartHost();
  expectEach(1, "from the cache after a restart");
  EXPECT_EQ(ServiceFile("cfg.json"), cache);
  StopHost();
}

}  // namespace
}  // namespace vvr::testing
