#include "stat/statistic_reporter.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mid/machine_id.h"
#include "platform/profile.h"
#include "tests/stat/stat_test_support.h"
#include "tests/support/fake_platform.h"

namespace {

using vvr::testing::KestrelInstallation;
using vvr::testing::Wide;

// A reporter whose Send records what it was given instead of sending it.
class RecordingReporter : public COrbStatisticImpl {
 public:
  struct Sent {
    std::wstring url;
    BOOL async;
  };

  BOOL Send(const std::wstring& url, BOOL async) override {
    sent.push_back({url, async});
    return sendResult;
  }

  std::vector<Sent> sent;
  BOOL sendResult = TRUE;
};

// The first value the C runtime's generator gives after being seeded with `seed`.
int FirstCrtRand(uint32_t seed) {
  return static_cast<int>(((seed * 214013u + 2531011u) >> 16) & 0x7fffu);
}

class StatisticReporterTest : public ::testing::Test {
 protected:
  int StoredSample() {
    return vvr::platform::ProfileGetInt(Wide(installation_.settings_file()), L"statistic",
                                        L"stat_rand", -12345);
  }

  KestrelInstallation installation_;
  vvr::testing::FakeClock clock_;
  RecordingReporter reporter_;
};

TEST_F(StatisticReporterTest, InitHappensOnce) {
  EXPECT_EQ(reporter_.levels(), -1);
  ASSERT_TRUE(reporter_.Init(1, L"links", L"http://first/{type}"));
  EXPECT_EQ(reporter_.levels(), 1);
  int sample = reporter_.sample_value();
  installation_.WriteSettings("[statistic]\nstat_rand=77\n");

  EXPECT_TRUE(reporter_.Init(2, L"other", L"http://second/{type}"));
  EXPECT_TRUE(reporter_.Init(-1, nullptr, nullptr)) << "already initialised";
  EXPECT_EQ(reporter_.levels(), 1);
  EXPECT_EQ(reporter_.sample_value(), sample) << "the sample value is fixed at the first Init";
  EXPECT_EQ(reporter_.BuildUrl(100, L"x", nullptr, nullptr, nullptr), L"http://first/links");
}

TEST_F(StatisticReporterTest, NegativeLevelsLeaveItUninitialised) {
  EXPECT_FALSE(reporter_.Init(-1, L"links", L"http://a/{type}"));
  EXPECT_EQ(reporter_.levels(), -1);
  EXPECT_EQ(reporter_.Report(100, L"cc_ver", nullptr, nullptr, TRUE, nullptr), 0);
  EXPECT_TRUE(reporter_.sent.empty());
  EXPECT_EQ(StoredSample(), -12345) << "nothing is drawn or stored";

  EXPECT_TRUE(reporter_.Init(1, L"links", L"http://b/{type}")) << "a later Init may succeed";
  EXPECT_EQ(reporter_.BuildUrl(100, L"x", nullptr, nullptr, nullptr), L"http://b/links");
}

// Init fills the identity strings that are still empty from the machine and the installation;
// ones already set stay.
TEST_F(StatisticReporterTest, InitFillsTheEmptyIdentityStrings) {
  reporter_.pid = L"preset-pid";
  ASSERT_TRUE(reporter_.Init(1, L"links", nullptr));
  EXPECT_EQ(reporter_.pid, L"preset-pid");
  EXPECT_EQ(reporter_.app, L"kestrel");
  wchar_t mid[260] = {};
  ASSERT_EQ(GetMid(mid, 260), 1);
  EXPECT_EQ(reporter_.mid, mid);
  wchar_t mid2[260] = {};
  if (GetMid2(mid2, 260) == S_OK) {
    EXPECT_EQ(reporter_.mid2, mid2);
  }
  EXPECT_EQ(reporter_.BuildUrl(100, L"x", nullptr, L"{app}", nullptr), L"kestrel");
  // No template given to Init: the edition's own is the default.
  std::wstring url = reporter_.BuildUrl(100, L"cc_ver", nullptr, nullptr, nullptr);
  EXPECT_EQ(
      url.rfind(L"http://127.0.0.1:47821/stat/kestrel.gif?pid=preset-pid&mid=" + reporter_.mid, 0),
      0u)
      << vvr::platform::WideToUtf8(url);
}

// A missing, empty or zero "stat_rand" makes Init draw 1..100 from the generator seeded with
// the tick count, and store it.
TEST_F(StatisticReporterTest, SampleValueIsDrawnWhenAbsentOrZero) {
  struct Case {
    const char* settings;  // null: no file
    uint32_t tick;
  } cases[] = {
      {nullptr, 1000},
      {"[statistic]\nstat_rand=0\n", 123456},
      {"[statistic]\nstat_rand=\n", 99},
      {"[statistic]\nstat_rand=none\n", 7},
      {"[other]\nstat_rand=40\n", 0x7fffffff},
  };
  for (const Case& c : cases) {
    KestrelInstallation installation;
    if (c.settings != nullptr) {
      installation.WriteSettings(c.settings);
    }
    RecordingReporter reporter;
    // Identity already known, so that nothing Init computes moves the test clock on.
    reporter.mid = reporter.mid2 = reporter.pid = reporter.modver = reporter.app = reporter.appver =
        L"x";
    clock_.SetTick(c.tick);
    ASSERT_TRUE(reporter.Init(1, L"links", L"t"));
    int expected = FirstCrtRand(c.tick) % 100 + 1;
    EXPECT_EQ(reporter.sample_value(), expected) << "tick " << c.tick;
    EXPECT_EQ(vvr::platform::ProfileGetInt(Wide(installation.settings_file()), L"statistic",
                                           L"stat_rand", 0),
              expected)
        << "tick " << c.tick;
  }
}

// Any other stored value is used as read, and is compared as an unsigned number with the
// report's percentage: above 100, or negative, it suppresses every report.
TEST_F(StatisticReporterTest, StoredSampleValueDecidesWhichReportsAreMade) {
  struct Case {
    const char* stored;
    int percentage;
    bool sent;
  } cases[] = {
      {"1", 100, true},   {"100", 100, true}, {"37", 100, true},   {"37", 37, true},
      {"37", 36, false},  {"37", 10, false},  {"150", 100, false}, {"101", 100, false},
      {"-5", 100, false}, {"-5", -6, false},  {"-5", -5, true},    {"-5", -1, true},
      {"37", -1, true},  // a negative percentage compares as a huge one
  };
  for (const Case& c : cases) {
    installation_.WriteSettings(std::string("[statistic]\nstat_rand=") + c.stored + "\n");
    RecordingReporter reporter;
    ASSERT_TRUE(reporter.Init(1, L"links", L"http://stat/{action}"));
    EXPECT_EQ(reporter.Report(c.percentage, L"a", nullptr, nullptr, TRUE, nullptr),
              c.sent ? TRUE : 0)
        << c.stored << " at " << c.percentage;
    EXPECT_EQ(reporter.sent.size(), c.sent ? 1u : 0u) << c.stored << " at " << c.percentage;
    EXPECT_EQ(StoredSample(), std::stoi(c.stored)) << "a value in use is not rewritten";
  }
}

// The placeholders are filled in a fixed order ({type}, {action}, then the identity strings),
// every occurrence of each, values inserted as they are; the extra text is appended after.
TEST_F(StatisticReporterTest, TemplateFilling) {
  reporter_.mid = L"M1";
  reporter_.mid2 = L"M2";
  reporter_.pid = L"P";
  reporter_.modver = L"1, 2, 3, 4";
  reporter_.app = L"kestrel";
  reporter_.appver = L"9.8";
  const wchar_t* const kFull =
      L"http://s/x.gif?pid={pid}&mid={mid}&mid2={mid2}&appver={appver}&modver={modver}"
      L"&type={type}&action={action}&app={app}";
  ASSERT_TRUE(reporter_.Init(1, L"links", kFull));

  struct Case {
    const char* what;
    int percentage;
    const wchar_t* action;
    const wchar_t* type;
    const wchar_t* urlTemplate;  // null: the default one
    const wchar_t* extra;
    const wchar_t* url;
  } cases[] = {
      {"the default template and type", 100, L"cc_ver", nullptr, nullptr, L"&ex1=5",
       L"http://s/x.gif?pid=P&mid=M1&mid2=M2&appver=9.8&modver=1, 2, 3, 4&type=links"
       L"&action=cc_ver&app=kestrel&ex1=5"},
      {"a sampled action", 10, L"x", L"t", L"{action}|{type}", nullptr, L"10per_x|t"},
      {"a sampled action at 100 exactly is plain", 100, L"x", nullptr, L"{action}", nullptr, L"x"},
      {"every occurrence", 100, L"a", nullptr, L"{mid}-{mid}/{action}{action}", nullptr,
       L"M1-M1/aa"},
      {"a template without {app}", 100, L"a", nullptr, L"http://s/?mid2={mid2}", nullptr,
       L"http://s/?mid2=M2"},
      {"an empty value", 100, L"a", L"", L"[{type}]", nullptr, L"[]"},
      {"no placeholders at all", 100, L"a", nullptr, L"http://plain/", L"&k=v",
       L"http://plain/&k=v"},
      {"the extra text is not filled", 100, L"a", nullptr, L"u?", L"&ex1={mid}", L"u?&ex1={mid}"},
      {"a type is filled before the action", 100, L"act", L"{action}", L"{type}", nullptr, L"act"},
      {"the action is filled after the type", 100, L"{type}", L"t", L"{action}", nullptr,
       L"{type}"},
      {"the identity strings after the action", 100, L"{app}", nullptr, L"{action}", nullptr,
       L"kestrel"},
      {"an unknown placeholder stays", 100, L"a", nullptr, L"{nope}{appver}", nullptr,
       L"{nope}9.8"},
      {"an empty template and no extra", 100, L"a", nullptr, L"", nullptr, L""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(reporter_.BuildUrl(c.percentage, c.action, c.type, c.urlTemplate, c.extra), c.url)
        << c.what;
  }
}

TEST_F(StatisticReporterTest, WithoutADefaultTypeTheTypeIsEmpty) {
  ASSERT_TRUE(reporter_.Init(1, nullptr, L"type={type}"));
  EXPECT_EQ(reporter_.BuildUrl(100, L"a", nullptr, nullptr, nullptr), L"type=");
}

// Report builds the URL and hands it to Send with the caller's async flag, returning what
// Send returns; an empty URL is handed on too (the sender drops it).
TEST_F(StatisticReporterTest, ReportHandsTheUrlToSend) {
  installation_.WriteSettings("[statistic]\nstat_rand=100\n");
  ASSERT_TRUE(reporter_.Init(1, L"links", L"http://s/{action}"));
  EXPECT_EQ(reporter_.Report(100, L"cc_ver", nullptr, nullptr, TRUE, L"&ex1=5"), TRUE);
  reporter_.sendResult = FALSE;
  EXPECT_EQ(reporter_.Report(100, L"slow_cfg", nullptr, nullptr, FALSE, nullptr), FALSE);
  reporter_.sendResult = TRUE;
  EXPECT_EQ(reporter_.Report(100, L"a", nullptr, L"", TRUE, nullptr), TRUE);
  EXPECT_EQ(reporter_.Report(100, nullptr, nullptr, nullptr, TRUE, nullptr), 0) << "no action";
  ASSERT_EQ(reporter_.sent.size(), 3u);
  EXPECT_EQ(reporter_.sent[0].url, L"http://s/cc_ver&ex1=5");
  EXPECT_EQ(reporter_.sent[0].async, TRUE);
  EXPECT_EQ(reporter_.sent[1].url, L"http://s/slow_cfg");
  EXPECT_EQ(reporter_.sent[1].async, FALSE);
  EXPECT_EQ(reporter_.sent[2].url, L"");
}

}  // namespace
