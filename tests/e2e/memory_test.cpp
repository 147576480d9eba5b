// What one answer costs the host's memory, seen from outside: the resident set of the host
// process (its VmRSS and VmHWM) before an answer and after it, against the reference back end.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <memory>
#include <ostream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/e2e/fault_fixture.h"
#include "tests/support/process_counts.h"

namespace vvr::testing {
namespace {

using Kind = BackendRequest::Kind;

constexpr char kRaisedList[] = R"({"a":2,"b":1,"t":1,"t2":1})";
constexpr int64_t kBackWithinKib = 4 << 10;  // "given back": within 4 MiB of the level before
constexpr int64_t kCapKib = 64 << 10;        // the network library's cap on an answer
constexpr int64_t kMaxRiseKib = 256 << 10;   // what one answer may cost at most

// The body of an all answer of about `bytes` of tiny members: the most memory per byte.
std::string TinyMembers(size_t bytes) {
  std::string text = R"({"errno":0)";
  char member[32];
  for (int i = 0; text.size() < bytes - 16; ++i) {
    snprintf(member, sizeof(member), ",\"m%07d\":%d", i, i % 10);
    text += member;
  }
  return text + "}";
}

struct AnswerRow {
  const char* name;
  const char* fault;    // the "all" fault's members besides the delay
  const char* logLine;  // what the service says of the answer
  const char* endLine;  // what it says once it is done with the answer
  bool settled;         // the answer is settled (not asked for again), so ver.json moves on
  int64_t answerKib;    // the answer's size, for the bound on the peak
  size_t tinyBytes;     // when not 0: the body is this many bytes of tiny members
  // What may stay taken: for an answer that is stored, its entries as the map holds them.
  int64_t keptKib = kBackWithinKib;
  bool stored = false;  // cfg.json takes the answer's members beside the earlier entries
};

std::ostream& operator<<(std::ostream& out, const AnswerRow& row) {
  return out << row.name;
}

class AnswerMemoryTest : public FaultTest, public ::testing::WithParamInterface<AnswerRow> {};

// An all answer that cannot be stored costs the host at most 4 times its size and 256 MiB at
// its peak, and the host then returns to within 4 MiB of its resident set before the answer;
// the cache stays as it was. The back end holds the answer back for two seconds, so that the
// level before is read while the request waits. About 5 s a row.
TEST_P(AnswerMemoryTest, TheHostGivesTheMemoryOfAnAnswerBack) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizers' allocators keep freed memory in quarantine and map shadow memory of their
  // own: the host's resident set then says nothing about the service's.
  GTEST_SKIP() << "resident sizes mean nothing under a sanitizer's allocator";
#endif
  const AnswerRow& row = GetParam();
  SeedEarlierRun();
  backend().WriteModuleList(kRaisedList);
  backend().WriteEntry("a", R"({"v":"a-new"})");
  backend().WriteEntry("b", kOldB);
  std::string fault = row.fault;
  std::string body;
  if (row.tinyBytes != 0) {
    // Made here, not with the rows: every case of this binary would pay for it otherwise.
    body = TinyMembers(row.tinyBytes);
    fault = R"("body":")";
    for (char c : body) {
      if (c == '"') {
        fault += '\\';
      }
      fault += c;
    }
    fault += '"';
  }
  backend().WriteFaults(R"({"faults":[{"kind":"all","delay_ms":2000,"times":1,)" + fault + "}]}");
  StartBackend();
  StartHost();
  std::unique_ptr<StubProcess> a = StartStub("sa", "a");
  std::unique_ptr<StubProcess> b = StartStub("sb", "b");
  ASSERT_TRUE(WaitUntil([&] { return !backend().BodyData(Kind::kAll).empty(); }, 20s))
      << "no all request came";
  // The request is out and held: what the host holds now is its level before the answer.
  std::this_thread::sleep_for(500ms);
  const int pid = HostPid();
  const int64_t before = StatusKib(pid, "VmRSS");
  ASSERT_GT(before, 0);
  const bool peakReset = ResetPeakResident(pid);

  ASSERT_TRUE(WaitForLog(row.logLine, 1, 60s)) << "no line \"" << row.logLine << "\"";
  ASSERT_TRUE(WaitForLog(row.endLine)) << "no line \"" << row.endLine << "\"";
  // The line is written while the answer is still being handed back: the memory goes once the
  // network thread is done with it, moments later.
  int64_t after = 0;
  WaitUntil(
      [&] {
        after = StatusKib(pid, "VmRSS");
        return after - before <= row.keptKib;
      },
      5s);
  const int64_t peak = StatusKib(pid, "VmHWM");
  std::cout << "host RSS before " << before << " KiB, peak " << peak << " KiB"
            << (peakReset ? "" : " (since start)") << ", after " << after << " KiB\n";
  RecordProperty("rss_before_kib", std::to_string(before));
  RecordProperty("rss_peak_kib", std::to_string(peak));
  RecordProperty("rss_after_kib", std::to_string(after));
  if (peakReset) {
    EXPECT_GE(peak - before, row.answerKib / 2) << "the answer never reached the host";
    EXPECT_LE(peak - before, std::min<int64_t>(4 * row.answerKib, kMaxRiseKib));
  }
  EXPECT_LE(after - before, row.keptKib) << "memory of the answer stayed taken";
  CacheFiles expected = EarlierRun();
  if (row.settled) {
    expected.ver = kRaisedList;  // what cfg.json holds counts as current at these versions
  }
  if (row.stored) {
    // The earlier entries first in key order, then the answer's, which is compact already.
    expected.cfg = std::string(R"({"errno":0,"a":)") + kOldA + R"(,"b":)" + kOldB +
                   body.substr(sizeof(R"({"errno":0)") - 1);
  }
  EXPECT_EQ(ReadCache(), expected);
  EXPECT_TRUE(HostRunning());
  StopHost();
}

INSTANTIATE_TEST_SUITE_P(
    Memory, AnswerMemoryTest,
    ::testing::Values(
        // A body without end fails at the network library's cap.
        AnswerRow{"Endless", R"("endless":true)", "load all config failed.",
                  "request php failed, retry timer seconds=", false, kCapKib, 0},
        // 60 MiB of tiny members could never be cached: refused as soon as that is known, and
        // not asked for again.
        AnswerRow{"TooLargeToCache", "", "all config too large to cache",
                  "would not be read back, the cache is kept.", true, 60 << 10, 60 << 20},
        // 4 MiB of tiny members, stored: the most entries an answer the cache holds can
        // bring. What stays is the map's entries, their bytes and about 10 more each (under
        // twice the answer), besides the slack of every row.
        AnswerRow{"StoredTinyMembers", "", "cache all cfg to local", "cache all cfg to local", true,
                  4 << 10, 4 << 20, 12 << 10, true}),
    [](const ::testing::TestParamInfo<AnswerRow>& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace vvr::testing
