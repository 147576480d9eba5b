// The cache's writes on a disk that fails at one step or another: the file being written keeps
// its old text whole, ver.json never runs ahead of a cfg.json that failed, and each failure
// leaves its lines in the log, the cache's own and the reason.

#include <cerrno>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "config/config_cache.h"
#include "tests/config/manager_fixture.h"
#include "tests/support/failing_system_calls.h"

namespace {

using vvr::testing::ConfigProduct;
using vvr::testing::CountOf;
using vvr::testing::FailingSystemCalls;
using Call = FailingSystemCalls::Call;

// One way for the disk to misbehave during a store. Both tests run the whole table of these and
// use the fields twice: to set up the failing calls and, through Fails, to work out which text and
// log lines must result.
struct CacheFault {
  Call call;
  int error;  // 0 with kWrite: writes taken piecemeal, which must still store the file
  int times;
};

// Names the row in a failure trace. Error 0 is no errno, so it is shown as "short"; a row such as
// kWrite with EIO ends in "EIO".
std::string Label(const CacheFault& c) {
  return std::string(FailingSystemCalls::Name(c.call)) + " " +
         (c.error == 0 ? "short" : strerrorname_np(c.error));
}

// Of the ten rows, seven must fail the store and three must still succeed: the short writes and
// the two EINTR rows. Those two carry a finite count, so that a repeated call can get through.
const CacheFault kFaults[] = {
    {Call::kOpen, ENOSPC, -1}, {Call::kWrite, ENOSPC, -1}, {Call::kWrite, EIO, -1},
    {Call::kWrite, 0, -1},     {Call::kWrite, EINTR, 2},   {Call::kFsync, EIO, -1},
    {Call::kFsync, EINTR, 1},  {Call::kClose, EIO, -1},    {Call::kRename, EIO, -1},
    {Call::kFchmod, EIO, -1},
};

// EINTR counts as survivable because the store is expected to try the interrupted call again.
bool Fails(const CacheFault& c) {
  return c.error != 0 && c.error != EINTR;
}

TEST(ConfigCacheFaultsTest, AFailedCfgJsonKeepsBothFilesAsTheyWere) {
  const std::string oldAll = R"({"errno":0,"a":1})";
  const std::string oldVer = R"({"a":1})";
  const std::string newAll = R"({"errno":0,"a":2})";
  const std::string newVer = R"({"a":2})";
  for (const CacheFault& c : kFaults) {
    SCOPED_TRACE(Label(c));
    // A fresh product for each row keeps the log counts below at exactly one.
    ConfigProduct product;
    product.WriteCache("cfg.json", oldAll);
    product.WriteCache("ver.json", oldVer);
    CConfigCache cache;
    cache.Load();
    bool stored;
    {
      // The leading slash keeps this from also naming slowcfg.json. The block ends the faults
      // before the files are read back.
      FailingSystemCalls faults("/cfg.json", {c.call, c.error, c.times});
      stored = cache.StoreAll(newAll, newVer);
    }
    const bool fails = Fails(c);
    EXPECT_EQ(stored, !fails);
    EXPECT_EQ(product.ReadCache("cfg.json"), fails ? oldAll : newAll);
    EXPECT_EQ(product.ReadCache("ver.json"), fails ? oldVer : newVer);
    const std::string log = product.LogText();
    EXPECT_EQ(CountOf(log, std::string("Cache all config to file, ") + (fails ? "0" : "1")), 1u)
        << log;
    if (fails) {
      // After a failed cfg.json the ver.json write must not even be logged, neither as 0 nor as 1.
      EXPECT_EQ(CountOf(log, "Cache ver config"), 0u) << log;
      // "cannot write <path>: <reason>, ..." or "cannot create a temporary file beside <path>".
      const std::string reason = product.CacheFile("cfg.json").string() + ": " + strerror(c.error) +
                                 ", the file is kept as it was\r\n";
      EXPECT_EQ(CountOf(log, reason), 1u) << log;
    }
  }
}

TEST(ConfigCacheFaultsTest, AFailedVerJsonOrSlowcfgJsonKeepsItsOldText) {
  for (const CacheFault& c : kFaults) {
    SCOPED_TRACE(Label(c));
    ConfigProduct product;
    product.WriteCache("ver.json", R"({"a":1})");
    product.WriteCache("slowcfg.json", R"({"errno":0,"crc32":{}})");
    CConfigCache cache;
    cache.Load();
    {
      FailingSystemCalls faults("/ver.json", {c.call, c.error, c.times});
      // True for every row: the result tells of cfg.json alone, so a lost ver.json shows only in
      // the log and in the old file.
      EXPECT_TRUE(cache.StoreAll(R"({"errno":0,"a":2})", std::string(R"({"a":2})")));
    }
    {
      FailingSystemCalls faults("/slowcfg.json", {c.call, c.error, c.times});
      EXPECT_EQ(cache.StoreSlow(R"({"errno":0,"s":1,"crc32":{}})"), !Fails(c));
    }
    const bool fails = Fails(c);
    EXPECT_EQ(product.ReadCache("cfg.json"), R"({"errno":0,"a":2})");
    EXPECT_EQ(product.ReadCache("ver.json"), fails ? R"({"a":1})" : R"({"a":2})");
    EXPECT_EQ(product.ReadCache("slowcfg.json"),
              fails ? R"({"errno":0,"crc32":{}})" : R"({"errno":0,"s":1,"crc32":{}})");
    const std::string log = product.LogText();
    const char* flag = fails ? "0\r\n" : "1\r\n";
    EXPECT_EQ(CountOf(log, std::string("Cache ver config to file, ") + flag), 1u) << log;
    EXPECT_EQ(CountOf(log, std::string("Cache slow config to file, ") + flag), 1u) << log;
    // Two for a failing row, one each from ver.json and slowcfg.json; cfg.json was stored without
    // a fault and adds none.
    EXPECT_EQ(CountOf(log, ", the file is kept as it was\r\n"), fails ? 2u : 0u) << log;
  }
}

}  // namespace
