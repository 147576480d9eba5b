// What one answer costs the host's memory, seen from outside: the resident set of the host
// process (its VmRSS and VmHWM) before an answer and after it, against the reference back end.

#include <chrono>
#include <cstdint>
#include <iostream>
#include <memory>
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

// An all answer whose body never ends fails at the network library's cap, and the host then
// returns to within 4 MiB of its resident set before the answer, for the peak it reached in
// between. The back end holds the answer back for two seconds, so that the level before is
// read while the request waits. About 5 s.
TEST_F(FaultTest, AnEndlessAnswerFailsAtTheCapAndItsMemoryIsGivenBack) {
  SeedEarlierRun();
  backend().WriteModuleList(kRaisedList);
  backend().WriteEntry("a", R"({"v":"a-new"})");
  backend().WriteEntry("b", kOldB);
  backend().WriteFaults(R"({"faults":[{"kind":"all","delay_ms":2000,"endless":true,"times":1}]})");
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

  ASSERT_TRUE(WaitForLog("load all config failed.")) << "the endless answer did not fail";
  ASSERT_TRUE(WaitForLog("request php failed, retry timer seconds=60"));
  const int64_t peak = StatusKib(pid, "VmHWM");
  const int64_t after = StatusKib(pid, "VmRSS");
  std::cout << "host RSS before " << before << " KiB, peak " << peak << " KiB"
            << (peakReset ? "" : " (since start)") << ", after " << after << " KiB\n";
  RecordProperty("rss_before_kib", std::to_string(before));
  RecordProperty("rss_peak_kib", std::to_string(peak));
  RecordProperty("rss_after_kib", std::to_string(after));
  if (peakReset) {
    EXPECT_GE(peak - before, kCapKib / 2) << "the answer never reached the host";
  }
  EXPECT_LE(after - before, kBackWithinKib) << "memory of the failed answer stayed taken";
  EXPECT_EQ(ReadCache(), EarlierRun());
  EXPECT_TRUE(HostRunning());
  StopHost();
}

}  // namespace
}  // namespace vvr::testing
