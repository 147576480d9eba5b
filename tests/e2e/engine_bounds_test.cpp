// The engine against a real host: a module list of hundreds of thousands of entries never
// keeps SIGTERM or the quit message from ending the service in time. A list that changes while
// a download is held runs on the main window's moved clock.

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/e2e_fixture.h"

namespace vvr::testing {
namespace {

using Clock = std::chrono::steady_clock;

class EngineBoundsTest : public E2eTest {};

// A module list of 400 000 entries, just under the size of a cache file that is read back:
// whether the engine is merging it, handing its result over or building the request body for
// all of them, SIGTERM and the quit message end the service within the channel's 5 s send
// time-out.
TEST_F(EngineBoundsTest, StopsAreNotHeldByAMergeOrABodyOfAnySize) {
  // A sanitizer slows every step of the engine down; the list shrinks with it, so that what
  // is measured stays the engine's bound and not the sanitizer's price. Building the request
  // body of 150 000 entries took 9 s under AddressSanitizer on two busy cores.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  constexpr int kEntries = 40000;
#else
  constexpr int kEntries = 400000;
#endif
  std::string list = R"({"a":1,"t":1,"t2":10)";
  for (int i = 0; i < kEntries; ++i) {
    list += ",\"" + std::to_string(1000000 + i) + "\":1";
  }
  list += "}";
  ASSERT_LT(list.size(), 5u << 20);
  const std::string merged = "[" + std::to_string(1000000 + kEntries - 1) + "] added to CDN file.";
  LayOutKnownClients(list, {{"a", R"({"v":"a"})"}});
  const struct {
    const char* label;
    const char* after;  // the log line after which the stop comes
    bool quit;          // `vevovurerera quit`, else SIGTERM
  } rounds[] = {
      {"SIGTERM while merging", "load online ver config 1, changed.", false},
      {"quit while merging", "load online ver config 1, changed.", true},
      {"SIGTERM once merged", merged.c_str(), false},
      {"quit once merged", merged.c_str(), true},
      {"SIGTERM once the body is built", "Start load php all cfg.", false},
  };
  StartBackend();
  for (const auto& round : rounds) {
    SCOPED_TRACE(round.label);
    const int before = CountInLog(round.after);
    // Each round starts from no cache, so that the whole list is merged again.
    for (const char* name : {"ver.json", "cfg.json"}) {
      std::filesystem::remove(DataDir() / "VevovuRerera" / name);
    }
    StartHost();
    std::unique_ptr<StubProcess> a = StartStub("sa", "a");
    ASSERT_TRUE(WaitForLog(round.after, before + 1, 120s));
    const int64_t seen = MsSinceHostStart();
    const Clock::time_point asked = Clock::now();
    if (round.quit) {
      std::string out;
      EXPECT_EQ(RunCli({"quit"}, &out), 0) << out;
      EXPECT_EQ(out, "closed 1 service: kestrel\n");
    } else {
      StopHost();
    }
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked);
    EXPECT_LT(took, 5s);
    std::printf("%s: \"%s\" %lld ms after the start, ended %lld ms after the stop\n", round.label,
                round.after, static_cast<long long>(seen), static_cast<long long>(took.count()));
    RecordProperty("stop_ms_" + std::to_string(&round - rounds), static_cast<int>(took.count()));
    if (round.quit) {
      StopHost();  // the host program itself runs on without its service
    }
    a->Stop();
  }
}

}  // namespace
}  // namespace vvr::testing
