// The back end failing in each way the network library can deliver, at the main window with its
// real parts and the loop's timers on a clock the test moves. Every row starts the service on
// the cache an earlier run left for clients a and b, fails the module list or the all
// configuration with the result the library gives for that fault (the library's own suite
// shows which result each fault on the wire becomes), and shows that both clients are still
// served, the cache files keep every byte, the failure leaves its log line and report, and the
// same run takes the next good answer once the version check or the retry comes round.

#include <chrono>
#include <optional>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "netlib/http_task.h"
#include "tests/mainwnd/clocked_service.h"

namespace vvr::testing {
namespace {

constexpr char kOldVer[] = R"({"a":1,"b":1,"t":1,"t2":1})";
constexpr char kOldA[] = R"({"v":"a-old"})";
constexpr char kOldB[] = R"({"v":"b-old"})";
constexpr char kOldSlow[] =
    R"({"errno":0,"a_slow":{"s":"old"},"crc32":{"a_slow":{"o":"0badf00d"}}})";
// A list that raises entry "a", so that the cache's list is out of date and a download is due.
constexpr char kRaisedList[] = R"({"a":2,"b":1,"t":1,"t2":1})";
constexpr char kNewA[] = R"({"v":"a-new"})";

std::string OldAll() {
  return std::string(R"({"errno":0,"a":)") + kOldA + R"(,"b":)" + kOldB + "}";
}

enum class Kind { kVersion, kAll };

struct BackendFault {
  const char* name;
  Kind kind;
  Delivered delivered;
  const char* logLine;
  const char* report;  // the statistics action; nullptr when the failure reports nothing
  const char* ex1;     // a regular expression over the report's "ex1"
};

std::ostream& operator<<(std::ostream& out, const BackendFault& row) {
  return out << row.name;
}

constexpr char kVersionFailed[] = "load version config failed.";
constexpr char kVersionUnreadable[] = "online ver config 1, not readable, ignored.";
constexpr char kAllFailed[] = "load all config failed.";
constexpr char kAllRetry[] = "request php failed, retry timer seconds=";

constexpr int32_t kDone = vvr::kHttpTaskDone;
constexpr int32_t kHttp = vvr::kHttpTaskHttpError;
constexpr int32_t kTransfer = vvr::kHttpTaskTransferError;
// 64 bytes of what a broken proxy might answer.
constexpr char kGarbage[] = "\x1f\x8b\x08 not json at all, just bytes that fill sixty-four place";

const BackendFault kFaults[] = {
    // Refused connection, HTTP 500, the total time-out, a compressed body cut short.
    {"VersionRefused", Kind::kVersion, {kTransfer, 7, 0, ""}, kVersionFailed, "cc_ver", "7_0"},
    {"VersionStatus500", Kind::kVersion, {kHttp, 0, 500, ""}, kVersionFailed, "cc_ver", "0_500"},
    {"VersionSlowerThanTimeout",
     Kind::kVersion,
     {kTransfer, 28, 0, ""},
     kVersionFailed,
     "cc_ver",
     "28_0"},
    {"VersionCompressedCutShort",
     Kind::kVersion,
     {kTransfer, 18, 200, ""},
     kVersionFailed,
     "cc_ver",
     "18_200"},
    // Delivered as done, with a body that is no module list.
    {"VersionCutShort",
     Kind::kVersion,
     {kDone, 0, 200, R"({"a":2,"b")"},
     kVersionUnreadable,
     nullptr,
     nullptr},
    {"VersionNotJson",
     Kind::kVersion,
     {kDone, 0, 200, kGarbage},
     kVersionUnreadable,
     nullptr,
     nullptr},
    {"VersionNotAnObject",
     Kind::kVersion,
     {kDone, 0, 200, "[1,2]"},
     kVersionUnreadable,
     "parse_ver_err",
     ".+"},

    {"AllRefused", Kind::kAll, {kTransfer, 7, 0, ""}, kAllFailed, "cc_cfg", "7_0"},
    {"AllStatus500", Kind::kAll, {kHttp, 0, 500, ""}, kAllFailed, "cc_cfg", "0_500"},
    {"AllSlowerThanTimeout", Kind::kAll, {kTransfer, 28, 0, ""}, kAllFailed, "cc_cfg", "28_0"},
    {"AllCompressedCutShort", Kind::kAll, {kTransfer, 18, 200, ""}, kAllFailed, "cc_cfg", "18_200"},
    {"AllCutShort", Kind::kAll, {kDone, 0, 200, R"({"errno":0)"}, kAllRetry, nullptr, nullptr},
    {"AllNotJson", Kind::kAll, {kDone, 0, 200, kGarbage}, kAllRetry, nullptr, nullptr},
    {"AllNotAnObject", Kind::kAll, {kDone, 0, 200, "[1,2]"}, kAllRetry, "parse_cfg_err", ".+"},
    {"AllErrnoNotZero",
     Kind::kAll,
     {kDone, 0, 200, R"({"errno":7})"},
     "all config errno=7",
     nullptr,
     nullptr},
};

class MainWndBackendFaultTest : public ClockedServiceTest,
                                public ::testing::WithParamInterface<BackendFault> {};

TEST_P(MainWndBackendFaultTest, ClientsAreServedTheCacheStaysAndTheNextGoodAnswerIsTaken) {
  const BackendFault& row = GetParam();
  WriteCache("ver.json", kOldVer);
  WriteCache("cfg.json", OldAll());
  WriteCache("slowcfg.json", kOldSlow);
  WriteCache("regclient.dat", "[VevovuRereraIDS]\na=1\nb=1\n");
  Start();
  StubPeer a(L"sa");
  StubPeer b(L"sb");
  ASSERT_TRUE(a.Register(L"a"));
  ASSERT_TRUE(b.Register(L"b"));

  FakeHttpTask* list = NextRequest("mod_list.js");
  if (row.kind == Kind::kVersion) {
    Finish(list, row.delivered);
    // Both are served from the cache.
    ExpectPush(a, 1, kOldA);
    ExpectPush(b, 1, kOldB);
  } else {
    Finish(list, {kDone, 0, 200, kRaisedList});
    // "a" waits for the download of its raised version; "b" is served from the cache.
    ExpectPush(b, 1, kOldB);
    // The update thread's short settling pause after the last client came back is on the clock.
    FakeHttpTask* all = NextRequest("_detail.php", true);
    ASSERT_NE(all, nullptr) << "no download";
    Finish(all, row.delivered);
  }

  ASSERT_TRUE(WaitForLog(row.logLine)) << "the failure left no line \"" << row.logLine << "\"";
  if (row.kind == Kind::kAll) {
    ASSERT_TRUE(WaitForLog(kAllRetry));
  }
  if (row.report != nullptr) {
    std::optional<std::string> ex1 = ReportEx1(row.report);
    ASSERT_TRUE(ex1.has_value()) << "no report \"" << row.report << "\" came";
    EXPECT_TRUE(std::regex_match(*ex1, std::regex(row.ex1))) << row.report << " with ex1=" << *ex1;
  }
  EXPECT_EQ(ReadCache("ver.json"), kOldVer) << "a failed request changed the cache";
  EXPECT_EQ(ReadCache("cfg.json"), OldAll());
  EXPECT_EQ(ReadCache("slowcfg.json"), kOldSlow);
  if (row.kind == Kind::kAll) {
    EXPECT_EQ(PhpRequest(), "1") << "the download is still due";
  }

  // The next version check (t2 = 1 minute), or the retry of the download, comes round on the
  // clock and takes the good answer.
  if (row.kind == Kind::kVersion) {
    FakeHttpTask* again = NextRequest("mod_list.js", true);
    ASSERT_NE(again, nullptr) << "no version check after the failure";
    EXPECT_GE(MsSinceStart(), 55000) << "the next check came before its minute";
    Finish(again, {kDone, 0, 200, kRaisedList});
  }
  FakeHttpTask* download = NextRequest("_detail.php", true);
  ASSERT_NE(download, nullptr) << "no download after the failure";
  EXPECT_NE(Body(download).find(R"("data":[{"ids":"a"}])"), std::string::npos) << Body(download);
  Finish(download, {kDone, 0, 200, (std::string(R"({"errno":0,"a":)") + kNewA + "}").c_str()});
  std::optional<ReceivedPush> push;
  ASSERT_TRUE(Eventually([&] {
    push = a.NextPush(std::chrono::milliseconds(100));
    return push && push->push.data == kNewA;
  })) << "the next good answer did not reach sa";
  EXPECT_FALSE(b.NextPush(std::chrono::milliseconds(500)))
      << "the unchanged entry was pushed again";
  EXPECT_TRUE(Eventually([&] { return ReadCache("ver.json") == kRaisedList; }));
  EXPECT_NE(ReadCache("cfg.json").find(kNewA), std::string::npos);
  EXPECT_NE(ReadCache("cfg.json").find(kOldB), std::string::npos);
  EXPECT_EQ(PhpRequest(), "0");
}

INSTANTIATE_TEST_SUITE_P(Faults, MainWndBackendFaultTest, ::testing::ValuesIn(kFaults),
                         [](const ::testing::TestParamInfo<BackendFault>& row) {
                           return std::string(row.param.name);
                         });

}  // namespace
}  // namespace vvr::testing
