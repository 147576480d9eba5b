// A failed online request is reported once to the statistics endpoint and logged once. The
// reports follow the edition's own statistics template with only its port changed, to one the
// system picked for this test's endpoint; the requests themselves go through the OEM override
// to a back end on an address of this process's own. So no test waits for the devkit address.

#include <chrono>
#include <ostream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "edition/edition.h"
#include "net/net_library_loader.h"
#include "net/online_config.h"
#include "stat/statistic_reporter.h"
#include "tests/net/net_test_support.h"
#include "tests/net/test_backend.h"
#include "tests/stat/stat_test_support.h"

namespace {

using vvr::testing::CallbackRecorder;
using vvr::testing::LoggedRequest;
using vvr::testing::TestBackend;

constexpr char kAllBody[] = R"({"mid":"m","m2":"m2","pid":"7","data":[{"ids":"x","p":"1"}]})";
constexpr char kSlowBody[] =
    R"({"mid":"m","m2":"m2","app":"kestrel","appver":"1.0","pid":"7","modver":"2.0",)"
    R"("data":[{"ids":"x_slow","crc32":{"a":""}}]})";

enum class Kind { kVersion, kAll, kSlow };

struct FailureCase {
  const char* label;
  Kind kind;
  const char* faults;  // null: no back end listens at all
  const char* action;
  const char* ex1;  // a regular expression for the extra text's value
  const char* logged;
};

void PrintTo(const FailureCase& c, std::ostream* out) {
  *out << c.label;
}

const std::string kHundred(100, 'h');
const std::string kSixty(60, 's');

const std::string kAnnouncedLonger =
    R"({"faults": [{"kind": "slow", "body": ")" + kHundred + R"(", "content_length": 120}]})";
// Varied enough that its compressed form is longer than the cut.
const std::string kCompressible = [] {
  std::string text;
  for (int i = 0; i < 200; ++i) {
    text += "entry" + std::to_string(i * 7919 % 1000) + ";";
  }
  return text;
}();
const std::string kCompressedCutShort = R"({"faults": [{"kind": "slow", "body": ")" +
                                        kCompressible + R"(", "truncate_compressed": 40}]})";
const std::string kNulInside =
    R"({"faults": [{"kind": "slow", "body": ")" + kSixty + R"(", "nul_at": 20}]})";

class OnlineConfigReportTest : public ::testing::TestWithParam<FailureCase> {
 protected:
  OnlineConfigReportTest()
      : statistics_(product_.sandbox(), "statistics", "127.0.0.1", 0),
        backend_(product_.sandbox(), "backend", vvr::testing::OwnLoopbackAddress(0)) {}

  void SetUp() override {
    if (vvr::testing::BuiltNetworkLibrary().empty()) {
      GTEST_SKIP() << "this deployment does not trust the build's signatures";
    }
    product_.InstallLibrary(vvr::testing::BuiltNetworkLibrary(), "RavArovud.so");
    NetLibraryLoader::Instance()->ResetForTesting();
    ASSERT_EQ(NetLibraryLoader::Instance()->Load(1), TRUE);
    product_.SetOemHost("vevovurerera_ver", backend_.address());
    product_.SetOemHost("vevovurerera_detail", backend_.address());
    product_.SwitchLogOn();
    ASSERT_TRUE(statistics_.Start());
    // The edition's template, on this test's port instead of the devkit's shared one.
    std::wstring urlTemplate = GetStatisticsUrlTemplate(1);
    const std::wstring devkit = L"127.0.0.1:47821/";
    size_t at = urlTemplate.find(devkit);
    ASSERT_NE(at, std::wstring::npos) << "the devkit edition's template points at the devkit port";
    urlTemplate.replace(at, devkit.size(),
                        L"127.0.0.1:" + std::to_wstring(statistics_.port()) + L"/");
    ASSERT_TRUE(StatisticReporter::Init(1, L"links", urlTemplate.c_str()));
  }

  void TearDown() override { EXPECT_TRUE(StatisticReporter::WaitForReports(10000)); }

  // The statistics requests that carry `action`.
  std::vector<LoggedRequest> Reports(const std::string& action) const {
    std::vector<LoggedRequest> reports;
    for (const LoggedRequest& request : statistics_.Requests()) {
      if (request.query.find("&action=" + action + "&") != std::string::npos) {
        reports.push_back(request);
      }
    }
    return reports;
  }

  vvr::testing::KestrelProduct product_;
  vvr::testing::FixedRouteTables online_{true};
  TestBackend statistics_;
  TestBackend backend_;
};

TEST_P(OnlineConfigReportTest, OneReportAndOneLogLine) {
  const FailureCase& c = GetParam();
  if (c.faults != nullptr) {
    backend_.WriteFaults(c.faults);
    ASSERT_TRUE(backend_.Start());
  }
  COnlineConfig config;
  CallbackRecorder recorder;
  switch (c.kind) {
    case Kind::kVersion:
      ASSERT_NE(config.FetchVersionDoc(recorder.Callback()), 0);
      break;
    case Kind::kAll:
      ASSERT_NE(config.FetchAllCfg(kAllBody, recorder.Callback()), 0);
      break;
    case Kind::kSlow:
      ASSERT_NE(config.FetchSlowCfg(kSlowBody, recorder.Callback()), 0);
      break;
  }

  // The log line follows the report; wait for both, then for any report still on its way.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while ((Reports(c.action).empty() || product_.LogText().find(c.logged) == std::string::npos) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(StatisticReporter::WaitForReports(10000));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));

  const std::vector<LoggedRequest> reports = Reports(c.action);
  ASSERT_EQ(reports.size(), 1u) << "exactly one report";
  EXPECT_EQ(reports[0].method, "GET");
  EXPECT_EQ(reports[0].path, "/stat/kestrel.gif");
  EXPECT_TRUE(std::regex_search(reports[0].query, std::regex(std::string("&ex1=") + c.ex1 + "$")))
      << reports[0].query;
  EXPECT_EQ(statistics_.Requests().size(), 1u) << "nothing else was reported";
  EXPECT_EQ(vvr::testing::CountOf(product_.LogText(), std::string(c.logged) + "\r\n"), 1u)
      << product_.LogText();
  EXPECT_EQ(recorder.count(), 0u) << "a failed answer is not handed on";
}

INSTANTIATE_TEST_SUITE_P(
    Failures, OnlineConfigReportTest,
    ::testing::Values(
        FailureCase{"VersionStatus", Kind::kVersion,
                    R"({"faults": [{"kind": "version", "status": 503}]})", "cc_ver", "0_503",
                    "load version config failed."},
        FailureCase{"AllStatus", Kind::kAll, R"({"faults": [{"kind": "all", "status": 500}]})",
                    "cc_cfg", "0_500", "load all config failed."},
        FailureCase{"SlowStatus", Kind::kSlow, R"({"faults": [{"kind": "slow", "status": 404}]})",
                    "slow_cfg", "0_404", "load slow config failed."},
        FailureCase{"VersionNoServer", Kind::kVersion, nullptr, "cc_ver", "7_0",
                    "load version config failed."},
        FailureCase{"AllNoServer", Kind::kAll, nullptr, "cc_cfg", "7_0", "load all config failed."},
        FailureCase{"SlowNoServer", Kind::kSlow, nullptr, "slow_cfg", "7_0",
                    "load slow config failed."},
        // 100 bytes sent where 120 were announced: the library delivers the 100 it got.
        FailureCase{"SlowAnnouncedLonger", Kind::kSlow, kAnnouncedLonger.c_str(), "slow_cfg_len",
                    "100_100_120_100",
                    "load slow config length error, len(inf.pHttpData)=100, "
                    "dwHttpDataLen=100,dwHttpDataCntLen=120"},
        // Decoded, a cut compressed answer has no announced length to compare with: it fails
        // as a transfer cut short, and none of it is handed on.
        FailureCase{"SlowCompressedCutShort", Kind::kSlow, kCompressedCutShort.c_str(), "slow_cfg",
                    "18_200", "load slow config failed."},
        // The answer may come compressed, so the bytes on the wire (the fourth number) vary.
        FailureCase{"SlowNulBeforeTheEnd", Kind::kSlow, kNulInside.c_str(), "slow_cfg_len",
                    "20_60_60_[0-9]+",
                    "load slow config length error, len(inf.pHttpData)=20, "
                    "dwHttpDataLen=60,dwHttpDataCntLen=60"}),
    [](const ::testing::TestParamInfo<FailureCase>& each) { return each.param.label; });

}  // namespace
