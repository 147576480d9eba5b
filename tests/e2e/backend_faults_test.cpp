// The back end failing in each way it can, one kind of request at a time. Every row starts the
// service on the cache an earlier run left for clients a and b, makes one kind of request fail
// (the module list, the all configuration or the slow configuration), and shows that both
// clients are still served, the cache files keep every byte, the failure leaves its report
// (or, where it reports nothing, its log line), and the same run takes the next good answer.
//
// These rows keep the whole chain on real timers and processes: the back end's fault on the
// wire, the network library's result for it and the service's answer to that. The rest of the
// module-list and all-configuration faults run at the main window with the library's result
// and the loop's timers on a clock the test moves (tests/mainwnd/backend_faults_test.cpp); the
// network library's suite shows which result each fault on the wire becomes.
//
// Durations: a module-list row waits for the next version check (t2 = 1 minute), an all row for
// the retry of the failed download (30 to 60 s), so each takes at most about 61 s; a slow row about
// 5 s, as the slow request repeats every 2 s under "slowcfg_test".

#include <filesystem>
#include <regex>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "tests/e2e/fault_fixture.h"

namespace vvr::testing {
namespace {

using Kind = BackendRequest::Kind;

// A list that raises entry "a", so that the cache's list is out of date and a download is due.
constexpr char kRaisedList[] = R"({"a":2,"b":1,"t":1,"t2":1})";
constexpr char kNewA[] = R"({"v":"a-new"})";
constexpr char kNewSlowA[] = R"({"s":"new"})";
// The short total time-out the host's environment gives the network library, and a delay that
// passes it.
constexpr char kTotalTimeoutMs[] = "2000";

struct BackendFault {
  const char* name;
  Kind kind;            // the request that fails
  const char* faults;   // faults.json; nullptr: nothing listens (the connection is refused)
  const char* logLine;  // what the service's log shows for the failure
  const char* report;   // the statistics action; nullptr when the failure reports nothing
  const char* ex1;      // a regular expression over the report's "ex1"
};

std::ostream& operator<<(std::ostream& out, const BackendFault& row) {
  return out << row.name;
}

constexpr char kVersionFailed[] = "load version config failed.";
constexpr char kVersionUnreadable[] = "online ver config 1, not readable, ignored.";
constexpr char kAllFailed[] = "load all config failed.";
constexpr char kAllRetry[] = "request php failed, retry timer seconds=";
constexpr char kSlowFailed[] = "load slow config failed.";
constexpr char kSlowLength[] = "load slow config length error, len(inf.pHttpData)=";
constexpr char kSlowUnparsed[] = "Error: ";

const BackendFault kFaults[] = {
    {"VersionRefused", Kind::kVersion, nullptr, kVersionFailed, "cc_ver", "7_0"},
    {"VersionCutShort", Kind::kVersion, R"({"faults":[{"kind":"version","truncate":10}]})",
     kVersionUnreadable, nullptr, nullptr},
    {"VersionShortContentLength", Kind::kVersion,
     R"({"faults":[{"kind":"version","content_length":10}]})", kVersionUnreadable, nullptr,
     nullptr},
    {"AllCompressedCutShort", Kind::kAll, R"({"faults":[{"kind":"all","truncate_compressed":20}]})",
     kAllFailed, "cc_cfg", "18_200"},
    {"AllShortContentLength", Kind::kAll, R"({"faults":[{"kind":"all","content_length":10}]})",
     kAllRetry, nullptr, nullptr},
    {"SlowRefused", Kind::kSlow, nullptr, kSlowFailed, "slow_cfg", "7_0"},
    {"SlowStatus500", Kind::kSlow, R"({"faults":[{"kind":"slow","status":500}]})", kSlowFailed,
     "slow_cfg", "0_500"},
    {"SlowSlowerThanTimeout", Kind::kSlow, R"({"faults":[{"kind":"slow","delay_ms":6000}]})",
     kSlowFailed, "slow_cfg", "28_0"},
    {"SlowCutShort", Kind::kSlow, R"({"faults":[{"kind":"slow","truncate":10}]})", kSlowLength,
     "slow_cfg_len", R"(10_10_\d+_\d+)"},
    {"SlowCompressedCutShort", Kind::kSlow,
     R"({"faults":[{"kind":"slow","truncate_compressed":20}]})", kSlowFailed, "slow_cfg", "18_200"},
    {"SlowLongContentLength", Kind::kSlow, R"({"faults":[{"kind":"slow","content_length":5000}]})",
     kSlowLength, "slow_cfg_len", R"((\d+)_\1_5000_\d+)"},
    {"SlowNotJson", Kind::kSlow, R"({"faults":[{"kind":"slow","garbage":64}]})", kSlowUnparsed,
     nullptr, nullptr},
    {"SlowErrnoNotZero", Kind::kSlow, R"({"faults":[{"kind":"slow","body":"{\"errno\":7}"}]})",
     "all config errno=7", nullptr, nullptr},
    {"SlowNulInside", Kind::kSlow, R"({"faults":[{"kind":"slow","nul_at":20}]})",
     "load slow config length error, len(inf.pHttpData)=20,", "slow_cfg_len", R"(20_(\d+)_\1_\d+)"},
};

class BackendFaultTest : public FaultTest, public ::testing::WithParamInterface<BackendFault> {
 protected:
  // The first push a stub gets, which must be `expected`.
  static void ExpectFirstPush(StubProcess& stub, const Push& expected) {
    std::optional<Push> push = stub.NextPush();
    ASSERT_TRUE(push.has_value()) << "no push reached " << expected.stub;
    EXPECT_EQ(push->type, expected.type) << *push;
    EXPECT_EQ(push->event, expected.event) << *push;
    EXPECT_EQ(push->data, expected.data) << *push;
  }
};

TEST_P(BackendFaultTest, ClientsAreServedTheCacheStaysAndTheNextGoodAnswerIsTaken) {
  const BackendFault& row = GetParam();
  const bool refused = row.faults == nullptr;
  ScopedEnvironment timeout("VEVOVURERERA_HTTP_TOTAL_TIMEOUT_MS", kTotalTimeoutMs);
  SeedEarlierRun();
  // A slow row keeps the list as it was; the others raise "a", so that a download is due.
  backend().WriteModuleList(row.kind == Kind::kSlow ? EarlierRun().ver : kRaisedList);
  backend().WriteEntry("a", kNewA);
  backend().WriteEntry("b", kOldB);
  backend().WriteSlowEntry("a_slow", kNewSlowA);
  if (row.kind == Kind::kSlow) {
    SetSlowCfgTest(2000);
  }
  if (!refused) {
    backend().WriteFaults(row.faults);
  }
  StartBackend();
  if (refused && row.kind == Kind::kVersion) {
    backend().Stop();
  }
  StartHost();
  if (refused && row.kind != Kind::kVersion) {
    // The list was taken; what follows it finds nobody listening.
    ASSERT_TRUE(WaitForLog(row.kind == Kind::kSlow ? "content is the same." : "changed."));
    backend().Stop();
  }
  std::unique_ptr<StubProcess> a = StartStub("sa", "a");
  std::unique_ptr<StubProcess> b = StartStub("sb", "b");

  // Both are served from the cache, except "a" when its raised version waits for the download.
  ExpectFirstPush(*b, {4, "sb", "b", 1, kOldB});
  if (row.kind != Kind::kAll) {
    ExpectFirstPush(*a, {4, "sa", "a", 1, kOldA});
  }

  ASSERT_TRUE(WaitForLog(row.logLine)) << "the failure left no line \"" << row.logLine << "\"";
  if (row.kind == Kind::kAll) {
    ASSERT_TRUE(WaitForLog(kAllRetry));
  }
  if (row.report != nullptr && SeesReports()) {
    std::optional<std::map<std::string, std::string>> report = WaitForReport(row.report);
    ASSERT_TRUE(report.has_value()) << "no report \"" << row.report << "\" came";
    EXPECT_TRUE(std::regex_match((*report)["ex1"], std::regex(row.ex1)))
        << row.report << " with ex1=" << (*report)["ex1"];
  }
  EXPECT_EQ(ReadCache(), EarlierRun()) << "a failed request changed the cache";
  if (row.kind == Kind::kAll) {
    EXPECT_EQ(PhpRequest(), "1") << "the download is still due";
  }

  if (refused) {
    StartBackend();
  } else {
    backend().WriteFaults("");
  }
  if (row.kind == Kind::kSlow) {
    EXPECT_TRUE(WaitForPush(*a, 5, kNewSlowA, 20s)) << "the next slow answer did not reach sa";
    EXPECT_NE(ServiceFile("slowcfg.json").find(kNewSlowA), std::string::npos);
  } else {
    EXPECT_TRUE(WaitForPush(*a, 4, kNewA, 100s)) << "the next good answer did not reach sa";
    EXPECT_EQ(ServiceFile("ver.json"), kRaisedList);
    EXPECT_NE(ServiceFile("cfg.json").find(kNewA), std::string::npos);
    EXPECT_NE(ServiceFile("cfg.json").find(kOldB), std::string::npos);
    EXPECT_EQ(PhpRequest(), "0");
    // Whatever was asked before the failure is asked again.
    std::vector<std::string> asked = backend().BodyData(Kind::kAll);
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(asked.back(), R"([{"ids":"a"}])");
  }
  EXPECT_TRUE(HostRunning());
  EXPECT_EQ(CountInLog("Init VevovuRerera channel"), 1) << "the service was started again";
  StopHost();
}

INSTANTIATE_TEST_SUITE_P(Faults, BackendFaultTest, ::testing::ValuesIn(kFaults),
                         [](const ::testing::TestParamInfo<BackendFault>& row) {
                           return std::string(row.param.name);
                         });

// No network library it may trust (its signature is gone): no request ever starts, and the
// clients are served what the cache holds all the same. About 2 s.
TEST_F(FaultTest, WithoutATrustedNetworkLibraryClientsAreServedTheCache) {
  SeedEarlierRun();
  std::filesystem::remove(sandbox_.Path("product/RavArovud.so.p7s"));
  StartHost();
  std::unique_ptr<StubProcess> a = StartStub("sa", "a");
  std::unique_ptr<StubProcess> b = StartStub("sb", "b");
  ASSERT_TRUE(a->NextPushIsCached(kOldA));
  ASSERT_TRUE(b->NextPushIsCached(kOldB));
  EXPECT_EQ(CountInLog("refused"), 1);
  EXPECT_EQ(ReadCache(), EarlierRun());
  StopHost();
}

}  // namespace
}  // namespace vvr::testing
