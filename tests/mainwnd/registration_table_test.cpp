// What a registering client receives, row by row: the record's state, the manager's version
// state and whether the cache holds the entry's text decide what is pushed at once and what
// follows. Real clients in processes of their own; the manager's answers handed in by the test.

#include <chrono>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mainwnd/main_wnd.h"
#include "tests/mainwnd/clients_fixture.h"

namespace vvr::testing {
namespace {

using namespace std::chrono_literals;

struct ReceiveCase {
  const char* name;
  const char* cachedVersions;  // ver.json of the last run; "" for none
  const char* cachedAll;       // cfg.json of the last run; "" for none
  bool noVersionResult;        // the module list never comes (a library that never answers)
  const char* offered;         // the module list that comes, before the registration; "" none
  bool downloadInFlight;       // the download's body was built (its entries taken) before
  const char* atOnce;          // the push at the registration ("" for none): "event E, data D"
  const char* answer;          // then the all answer; "" for none
  const char* then;            // the push that follows it ("" for none)
};

void PrintTo(const ReceiveCase& c, std::ostream* out) {
  *out << c.name;
}

class RegistrationReceivesTest : public ClientsTest,
                                 public ::testing::WithParamInterface<ReceiveCase> {};

std::string Described(const std::optional<ReceivedPush>& push) {
  if (!push) {
    return "";
  }
  return "event " + std::to_string(push->push.event) + ", data " + push->push.data;
}

TEST_P(RegistrationReceivesTest, ANewRecord) {
  const ReceiveCase& c = GetParam();
  if (c.noVersionResult && !InstallNetworkThatNeverAnswers()) {
    GTEST_SKIP() << "this deployment does not trust the build's signatures";
  }
  if (*c.cachedVersions != '\0') {
    installation_.WriteServiceFile("ver.json", c.cachedVersions);
  }
  if (*c.cachedAll != '\0') {
    installation_.WriteServiceFile("cfg.json", c.cachedAll);
  }
  Start();
  if (*c.offered != '\0') {
    OfferVersions(c.offered);
  }
  if (c.downloadInFlight) {
    AllBody();
  }
  StubPeer peer(L"s");
  RegisterAndWait(peer, L"a");
  std::optional<ReceivedPush> push = peer.NextPush(*c.atOnce != '\0' ? 10000ms : 300ms);
  EXPECT_EQ(Described(push), c.atOnce);
  if (*c.answer != '\0') {
    AnswerAll(c.answer);
  }
  push = peer.NextPush(*c.then != '\0' ? 10000ms : 300ms);
  EXPECT_EQ(Described(push), c.then);
  EXPECT_FALSE(peer.NextPush(300ms).has_value()) << "more than the table says";
}

constexpr char kOne[] = R"({"a":1})";
constexpr char kTwo[] = R"({"a":2})";
constexpr char kOld[] = R"({"errno":0,"a":"old"})";
constexpr char kNew[] = R"({"errno":0,"a":"new"})";

INSTANTIATE_TEST_SUITE_P(
    Rows, RegistrationReceivesTest,
    ::testing::Values(
        // The cache is current: its text at once.
        ReceiveCase{"current", kOne, kOld, false, kOne, false, "event 1, data old", "", ""},
        // No module list yet (none comes, or it trickles): the cache all the same.
        ReceiveCase{"before_the_first_module_list", kOne, kOld, true, "", false,
                    "event 1, data old", "", ""},
        // The entry waits for its download (which may keep failing): the cached text now,
        // the download's text when it arrives.
        ReceiveCase{"awaiting_its_download", kOne, kOld, false, kTwo, false, "event 1, data old",
                    kNew, "event 3, data new"},
        ReceiveCase{"download_in_flight_with_a_cache", kOne, kOld, false, kTwo, true,
                    "event 1, data old", kNew, "event 3, data new"},
        // The first download is in flight and nothing is cached: no "current, empty"; the
        // text goes out when it comes.
        ReceiveCase{"first_download_in_flight", "", "", false, kOne, true, "", kNew,
                    "event 3, data new"},
        // A text without its module-list entry is not offered.
        ReceiveCase{"not_listed", "", kOld, true, "", false, "", "", ""}),
    [](const ::testing::TestParamInfo<ReceiveCase>& param) { return param.param.name; });

// After the first download, an entry the answer left out is still without text: a later
// version result offers nothing for it, and the text goes out once it comes.
TEST_F(ClientsTest, AnEntryLeftOutOfTheAnswerIsNotPushedEmpty) {
  Start();
  OfferVersions(R"({"a":1,"b":1})");
  AllBody();
  StubPeer peer(L"s");
  RegisterAndWait(peer, L"a");
  AnswerAll(R"({"errno":0,"b":"b"})");
  OfferVersions(R"({"a":1,"b":1,"c":1})");  // "a" now counts as current
  EXPECT_FALSE(peer.NextPush(300ms).has_value());
  EXPECT_EQ(installation_.CountInLog("hold cfg of stub,ids=a,stub=s,event=1, no text yet"), 1);
  AnswerAll(R"({"errno":0,"a":"late"})");
  std::optional<ReceivedPush> push = peer.NextPush();
  EXPECT_EQ(Described(push), "event 3, data late");
}

class RecordStateTest : public ClientsTest {
 protected:
  // A current cache of "a" with parameters that the client adds.
  void StartCurrent() {
    installation_.WriteServiceFile("ver.json", kOne);
    installation_.WriteServiceFile("cfg.json", kOld);
    Start();
    OfferVersions(kOne);
  }
};

// A client restarted under its own stub id is served again at once; it keeps its record.
TEST_F(RecordStateTest, TheSameStubIdAgainIsPushedAgain) {
  StartCurrent();
  {
    StubPeer first(L"s");
    RegisterAndWait(first, L"a");
    ASSERT_TRUE(first.AddParam(L"a", L"k", L"1"));
    EXPECT_EQ(Described(first.NextPush()), "event 1, data old");
  }  // the client process ends without unregistering
  StubPeer restarted(L"s");
  RegisterAndWait(restarted, L"a");
  EXPECT_EQ(Described(restarted.NextPush()), "event 1, data old");
  EXPECT_EQ(installation_.CountInLog("send cfg to stub,ids=a,stub=s,event=1"), 2);
  EXPECT_EQ(installation_.CountInLog("Create stub client a s"), 1);
  EXPECT_NE(SlowBody().find(R"({"ids":"a_slow","k":"1",)"), std::string::npos)
      << "the record and its parameters stay";
  // A repeat from a live client is served again too: it asked.
  RegisterAndWait(restarted, L"a");
  EXPECT_EQ(Described(restarted.NextPush()), "event 1, data old");
}

// A new stub id takes over a record whose client is gone: the record is made afresh for it
// (parameters gone with the old client), it is served at once, and later pushes go to it.
TEST_F(RecordStateTest, AnotherStubIdTakesOverWhenTheHolderIsGone) {
  StartCurrent();
  {
    StubPeer first(L"old");
    RegisterAndWait(first, L"a");
    ASSERT_TRUE(first.AddParam(L"a", L"k", L"1"));
    EXPECT_EQ(Described(first.NextPush()), "event 1, data old");
  }
  StubPeer next(L"new");
  RegisterAndWait(next, L"a");
  EXPECT_EQ(Described(next.NextPush()), "event 1, data old");
  EXPECT_EQ(installation_.CountInLog("take over client [a] from stub [old], stub [new]"), 1);
  ASSERT_NE(wnd_.stubs().Find(L"a"), nullptr);
  EXPECT_EQ(wnd_.stubs().Find(L"a")->stub(), L"new");
  EXPECT_EQ(installation_.CountInLog("Delete stub client a old"), 1);
  EXPECT_EQ(FileValue(L"a"), L"1");
  OnUiThread([&] { wnd_.OnCfgUpdate({"a"}, VevovuRerera::CFG_EVENT_UPDATED); });
  EXPECT_EQ(Described(next.NextPush()), "event 3, data old");
  OnUiThread([&] {
    wnd_.OnVersionResult(0, 0);  // nothing new, nothing more
  });
  EXPECT_FALSE(next.NextPush(300ms).has_value());
}

// Unregistration and parameters act only for the record's own stub id: a stale word from a
// client that is gone, or from a second one, changes nothing.
TEST_F(RecordStateTest, OnlyTheHolderUnregistersOrAddsParameters) {
  StartCurrent();
  StubPeer holder(L"holder");
  StubPeer other(L"other");
  RegisterAndWait(holder, L"a");
  ASSERT_TRUE(holder.AddParam(L"a", L"k", L"mine"));
  ASSERT_TRUE(other.AddParam(L"a", L"x", L"theirs"));
  ASSERT_TRUE(other.Unregister(L"a"));
  ASSERT_TRUE(installation_.WaitForLog(
      "unregister client [a] from stub [other] ignored, held by stub [holder]"));
  EXPECT_EQ(
      installation_.CountInLog("stub[other] client[a] add x=theirs ignored, held by stub[holder]"),
      1);
  EXPECT_EQ(installation_.CountInLog("end delete client"), 0);
  ASSERT_NE(wnd_.stubs().Find(L"a"), nullptr);
  EXPECT_EQ(wnd_.stubs().Find(L"a")->stub(), L"holder");
  EXPECT_NE(SlowBody().find(R"({"ids":"a_slow","k":"mine","crc32":{"a":""}})"), std::string::npos);

  ASSERT_TRUE(holder.Unregister(L"a"));
  ASSERT_TRUE(installation_.WaitForLog("end delete client [a] = 1"));
  EXPECT_EQ(wnd_.stubs().Find(L"a"), nullptr);
}

}  // namespace
}  // namespace vvr::testing
