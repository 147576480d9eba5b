// The retry of a failed all-configuration download: its delay, drawn from the system's random
// source within the second half of the version-check interval and never under 30 s, and the
// one-shot fetch timer that waits for it.

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "mainwnd/main_wnd.h"
#include "platform/ui.h"
#include "tests/mainwnd/clients_fixture.h"
#include "tests/support/fake_platform.h"

namespace vvr::testing {
namespace {

constexpr int kNoEntropy = -1;

class AllRetryTest : public ClientsTest {
 protected:
  // The download of "a" is due (a first start), with the version-check interval `t2`.
  void StartDue(int t2) {
    Start();
    OfferVersions(R"({"a":1,"t2":)" + std::to_string(t2) + "}");
    ASSERT_EQ(wnd_.config_mgr().GetCheckInterval(), t2);
  }
  // One failed download with the draw `fill` (a GUID byte, or kNoEntropy).
  void Fail(int fill) {
    if (fill == kNoEntropy) {
      random_.set_fail(true);
    } else {
      random_.set_fail(false);
      random_.FillWith(static_cast<uint8_t>(fill));
    }
    wnd_.config_mgr().OnRequestFailed(CConfigMgr::Request::kAll);
  }
  // The retries armed so far: (seconds, timer id) from each log line.
  std::vector<std::pair<int, unsigned>> Retries() const {
    std::vector<std::pair<int, unsigned>> retries;
    const std::string log = installation_.Log();
    const std::string line = "request php failed, retry timer seconds=";
    for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) {
      size_t comma = log.find(", timerid=", at);
      retries.emplace_back(std::stoi(log.substr(at + line.size())),
                           static_cast<unsigned>(std::stoul(log.substr(comma + 10))));
    }
    return retries;
  }
  std::vector<int> RetrySeconds() const {
    std::vector<int> seconds;
    for (const auto& [delay, id] : Retries()) {
      seconds.push_back(delay);
    }
    return seconds;
  }
  // Whether the window still has the timer `id` armed; asking kills it.
  bool TimerArmed(unsigned id) {
    bool armed = false;
    OnUiThread([&] { armed = platform::KillTimer(wnd_.window(), id); });
    return armed;
  }

  FakeRandomSource random_;
};

struct DelayCase {
  const char* name;
  int t2;    // the version-check interval, minutes
  int fill;  // the draw: every GUID byte, or kNoEntropy
  int low;   // the delay, seconds, within [low, high]
  int high;
};

void PrintTo(const DelayCase& c, std::ostream* out) {
  *out << c.name;
}

class AllRetryDelayTest : public AllRetryTest, public ::testing::WithParamInterface<DelayCase> {};

TEST_P(AllRetryDelayTest, DrawnFromTheIntervalsSecondHalf) {
  const DelayCase& c = GetParam();
  StartDue(c.t2);
  Fail(c.fill);
  std::vector<std::pair<int, unsigned>> retries = Retries();
  ASSERT_EQ(retries.size(), 1u);
  EXPECT_GE(retries[0].first, c.low);
  EXPECT_LE(retries[0].first, c.high);
  EXPECT_TRUE(TimerArmed(retries[0].second));
}

// 0x80808080 / 2^32 of the 301 whole seconds in [300, 600] is 151; 0x40404040 / 2^32 of the
// 3601 in [3600, 7200] is 903.
INSTANTIATE_TEST_SUITE_P(
    Draws, AllRetryDelayTest,
    ::testing::Values(DelayCase{"LowestDrawIsHalfTheInterval", 10, 0x00, 300, 300},
                      DelayCase{"MiddleDraw", 10, 0x80, 451, 451},
                      DelayCase{"HighestDrawIsTheWholeInterval", 10, 0xFF, 600, 600},
                      DelayCase{"ShortIntervalLowestIsThirtySeconds", 1, 0x00, 30, 30},
                      DelayCase{"ShortIntervalHighest", 1, 0xFF, 60, 60},
                      DelayCase{"LongInterval", 120, 0x40, 4503, 4503},
                      DelayCase{"WithoutEntropyStillWithinTheBounds", 10, kNoEntropy, 300, 600}),
    [](const ::testing::TestParamInfo<DelayCase>& row) { return std::string(row.param.name); });

// Failure after failure the delay is drawn afresh within the same bounds, which follow the
// interval as the module list changes it; it neither grows nor starts over. One retry waits at
// a time, an error answer arms the next, a stored answer kills the one waiting, and a retry
// fires once and asks for the download.
TEST_F(AllRetryTest, EachFailureDrawsAfreshWithinTheCurrentInterval) {
  StartDue(10);
  for (int fill : {0x00, 0xFF, 0x80, 0x40}) {
    Fail(fill);
  }
  // 0x40404040 / 2^32 of 301 is 75.
  EXPECT_EQ(RetrySeconds(), (std::vector<int>{300, 600, 451, 375}));
  std::vector<std::pair<int, unsigned>> retries = Retries();
  for (size_t i = 0; i + 1 < retries.size(); ++i) {
    EXPECT_FALSE(TimerArmed(retries[i].second)) << "retry " << i << " still waits";
  }

  OfferVersions(R"({"a":1,"t2":4})");  // only the interval changes: no new download
  ASSERT_EQ(wnd_.config_mgr().GetCheckInterval(), 4);
  Fail(0xFF);
  Fail(0x00);
  random_.FillWith(0x80);
  AnswerAll(R"({"errno":7})");  // an error answer: the download is still due
  // 0x80808080 / 2^32 of the 121 whole seconds in [120, 240] is 60.
  EXPECT_EQ(RetrySeconds(), (std::vector<int>{300, 600, 451, 375, 240, 120, 180}));

  const unsigned waiting = Retries().back().second;
  AnswerAll(R"({"errno":0,"a":1})");
  EXPECT_FALSE(TimerArmed(waiting)) << "the retry still waits after the download arrived";

  Fail(0x00);
  EXPECT_EQ(RetrySeconds().back(), 120);
  const unsigned id = Retries().back().second;
  int requests = installation_.CountInLog("Start load php all cfg.");
  OnUiThread([&] { wnd_.OnTimer(id); });
  EXPECT_EQ(installation_.CountInLog("Start load php all cfg."), requests + 1);
  EXPECT_EQ(installation_.CountInLog("Kill timer id=" + std::to_string(id) +
                                     ", start to request all php cfg"),
            1);
  EXPECT_FALSE(TimerArmed(id)) << "a retry fires once";
}

}  // namespace
}  // namespace vvr::testing
