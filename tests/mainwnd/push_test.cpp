// Pushes to real clients and the request bodies: the first-push flag across events, the texts
// a client receives, slow pushes, and the members and their order in both bodies.

#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "edition/identity.h"
#include "ipc/ipc_message.h"
#include "mainwnd/main_wnd.h"
#include "platform/text.h"
#include "tests/mainwnd/clients_fixture.h"

namespace vvr::testing {
namespace {

using namespace std::chrono_literals;
using VevovuRerera::_CFG_UPDATE_EVENT;

class PushTest : public ClientsTest {};

struct FirstPushCase {
  const char* name;
  std::vector<int> events;  // handed to the window in this order
  std::vector<int> pushed;  // the events the client receives
};

void PrintTo(const FirstPushCase& c, std::ostream* out) {
  *out << c.name;
}

class ClientFirstPushTest : public ClientsTest,
                            public ::testing::WithParamInterface<FirstPushCase> {};

// Event 1 reaches a client only while nothing was pushed to it before; 2 and 3 always do.
TEST_P(ClientFirstPushTest, EventOneOnlyFirst) {
  // Texts without a module list: the registrations push nothing, the events do.
  installation_.WriteServiceFile("cfg.json", R"({"errno":0,"a":1,"marker":2})");
  Start();
  StubPeer peer(L"first");
  RegisterAndWait(peer, L"a");
  RegisterAndWait(peer, L"marker");
  OnUiThread([&] {
    for (int event : GetParam().events) {
      wnd_.OnCfgUpdate({"a"}, static_cast<_CFG_UPDATE_EVENT>(event));
    }
    wnd_.OnCfgUpdate({"marker"}, VevovuRerera::CFG_EVENT_UPDATED);
  });
  std::optional<std::vector<ReceivedPush>> before = peer.PushesBefore(L"marker");
  ASSERT_TRUE(before.has_value()) << "the marker push did not come";
  std::vector<int> events;
  for (const ReceivedPush& push : *before) {
    events.push_back(push.push.event);
  }
  EXPECT_EQ(events, GetParam().pushed);
}

INSTANTIATE_TEST_SUITE_P(
    Sequences, ClientFirstPushTest,
    ::testing::Values(FirstPushCase{"current_twice", {1, 1}, {1}},
                      FirstPushCase{"deleted_then_current", {2, 1, 3}, {2, 3}},
                      FirstPushCase{"updated_then_current", {3, 1}, {3}},
                      FirstPushCase{"current_deleted_current", {1, 2, 1}, {1, 2}}),
    [](const ::testing::TestParamInfo<FirstPushCase>& param) { return param.param.name; });

struct QuoteCase {
  const char* name;
  std::string stored;
  std::string sent;
};

void PrintTo(const QuoteCase& c, std::ostream* out) {
  *out << c.name;
}

class QuoteTest : public ::testing::TestWithParam<QuoteCase> {};

TEST_P(QuoteTest, OnlyTheOuterPairGoes) {
  EXPECT_EQ(CMainWnd::StripQuotes(GetParam().stored), GetParam().sent);
}

INSTANTIATE_TEST_SUITE_P(Texts, QuoteTest,
                         ::testing::Values(QuoteCase{"quoted", "\"x\"", "x"},
                                           QuoteCase{"one_quote", "\"", "\""},
                                           QuoteCase{"two_quotes", "\"\"", ""},
                                           QuoteCase{"escapes_kept", R"("a\"b")", R"(a\"b)"},
                                           QuoteCase{"open_only", "\"x", "\"x"},
                                           QuoteCase{"object", R"({"a":"b"})", R"({"a":"b"})"},
                                           QuoteCase{"empty", "", ""}),
                         [](const ::testing::TestParamInfo<QuoteCase>& param) {
                           return param.param.name;
                         });

// What a client receives for each kind of stored text, with a cache that is current. An
// entry the service holds no text for is not pushed at all: "current" with nothing in it
// would have the client wipe what it has.
TEST_F(PushTest, ClientsReceiveTheStoredTextWithoutItsQuotes) {
  constexpr char kVersions[] = R"({"n":1,"o":1,"q":1})";
  installation_.WriteServiceFile("ver.json", kVersions);
  installation_.WriteServiceFile("cfg.json", R"({"errno":0,"o":{"k":"v"},"q":"x"})");
  Start();
  OfferVersions(kVersions);
  StubPeer peer(L"texts");
  for (const wchar_t* ids : {L"n", L"o", L"q"}) {
    RegisterAndWait(peer, ids);
  }
  for (const char* expected : {R"(ids o, event 1, data {"k":"v"})", "ids q, event 1, data x"}) {
    std::optional<ReceivedPush> push = peer.NextPush();
    ASSERT_TRUE(push.has_value()) << expected;
    EXPECT_EQ(push->Text(), std::string("type 4, route 1, stub texts, ") + expected);
  }
  EXPECT_FALSE(peer.NextPush(300ms).has_value()) << "an entry without text was pushed";
  EXPECT_EQ(installation_.CountInLog("send cfg to stub,ids=q,stub=texts,event=1"), 1);
  EXPECT_EQ(installation_.CountInLog("no cache, ids=n,stub=texts"), 1);
}

// An answer's entries reach the clients that registered for them, as event 3; entries gone
// from the module list reach them as event 2 right after the version result.
TEST_F(PushTest, AnswersAndDeletionsReachTheirClients) {
  if (!InstallNetworkThatNeverAnswers()) {
    GTEST_SKIP() << "this deployment does not trust the build's signatures";
  }
  installation_.WriteServiceFile("ver.json", R"({"a":1,"gone":1})");
  installation_.WriteServiceFile("cfg.json", R"({"errno":0,"a":1,"gone":2})");
  Start();
  StubPeer peer(L"follow");
  RegisterAndWait(peer, L"a");
  RegisterAndWait(peer, L"gone");
  // Before any module list the cache serves both.
  for (const char* expected : {"ids a, event 1, data 1", "ids gone, event 1, data 2"}) {
    std::optional<ReceivedPush> push = peer.NextPush();
    ASSERT_TRUE(push.has_value()) << expected;
    EXPECT_EQ(push->Text(), std::string("type 4, route 1, stub follow, ") + expected);
  }
  OfferVersions(R"({"a":2})");
  std::optional<ReceivedPush> push = peer.NextPush();
  ASSERT_TRUE(push.has_value());
  EXPECT_EQ(push->push.ids, L"gone");
  EXPECT_EQ(push->push.event, 2);
  EXPECT_EQ(push->push.data, "") << "its configuration left with the entry";

  EXPECT_EQ(AllBody().find(R"("data":[{"ids":"a"}])") != std::string::npos, true);
  AnswerAll(R"({"errno":0,"a":"new"})");
  push = peer.NextPush();
  ASSERT_TRUE(push.has_value());
  EXPECT_EQ(push->push.ids, L"a");
  EXPECT_EQ(push->push.event, 3);
  EXPECT_EQ(push->push.data, "new");
  EXPECT_FALSE(peer.NextPush(300ms).has_value());
}

TEST_F(PushTest, ASlowAnswerPushesToEveryClientWithASlowEntry) {
  Start();
  StubPeer peer(L"slow");
  RegisterAndWait(peer, L"a");
  RegisterAndWait(peer, L"b");
  OnUiThread([&] { wnd_.OnTimer(TIMER_SLOW_REPEAT); });  // the request the answer is for
  AnswerSlow(R"({"errno":0,"a_slow":"v","crc32":{"a_slow":{"a":2,"o":"0badf00d"}}})");
  std::optional<ReceivedPush> push = peer.NextPush();
  ASSERT_TRUE(push.has_value());
  // Changed since the (empty) checksum sent: updated.
  EXPECT_EQ(push->Text(), "type 5, route 1, stub slow, ids a, event 3, data v");
  EXPECT_EQ(installation_.CountInLog("send slowcfg to stub,ids=a_slow,"), 1);
  EXPECT_FALSE(peer.NextPush(300ms).has_value()) << "b has no slow entry";
}

std::string IdentityMembers(bool slow) {
  auto member = [](const char* name, const std::wstring& value) {
    return std::string("\"") + name + "\":\"" + platform::WideToUtf8(value) + "\",";
  };
  if (!slow) {
    return member("mid", GetCachedMid()) + member("m2", GetCachedMid2()) +
           member("pid", GetProductId(1));
  }
  return member("mid", GetCachedMid()) + member("m2", GetCachedMid2()) +
         member("app", GetCachedApp()) + member("appver", GetCachedAppVer()) +
         member("pid", GetCachedPid()) + member("modver", GetCachedModVer());
}

TEST_F(PushTest, TheAllBodyTakesEachEntryToFetchOnce) {
  Start();
  // A first start: every member is to be fetched, "t" and "t2" too, yet those two are the
  // schedule's own and never asked for.
  OfferVersions(R"({"b":1,"t":120,"t2":10,"a":1,"nobody":1})");
  ASSERT_EQ(wnd_.config_mgr().GetVersionItem("t")->event(), 3);
  OnUiThread([&] {
    wnd_.stubs().Register(L"a", L"s");
    wnd_.stubs().Find(L"a")->AddParam(L"z", L"26");
    wnd_.stubs().Find(L"a")->AddParam(L"y", L"25");
    wnd_.stubs().Register(L"b", L"s");
  });
  EXPECT_EQ(AllBody(), "{" + IdentityMembers(false) +
                           R"("data":[{"ids":"a","y":"25","z":"26"},{"ids":"b"},)"
                           R"({"ids":"nobody"}]})");
  for (const char* name : {"a", "b", "nobody"}) {
    EXPECT_EQ(wnd_.config_mgr().GetVersionItem(name)->event(), 1) << name;
  }
  EXPECT_EQ(AllBody(), "{" + IdentityMembers(false) + R"("data":[]})");
}

TEST_F(PushTest, TheSlowBodyListsEveryClientWithItsChecksumLast) {
  Start();
  AnswerSlow(R"({"errno":0,"a_slow":{"v":1},"crc32":{"a_slow":{"a":2,"o":"0badf00d"}}})");
  OnUiThread([&] {
    wnd_.stubs().Register(L"c", L"s");
    wnd_.stubs().Register(L"a", L"s");
    wnd_.stubs().Find(L"a")->AddParam(L"b", L"2");
    wnd_.stubs().Find(L"a")->AddParam(L"a", L"1");
  });
  EXPECT_EQ(SlowBody(), "{" + IdentityMembers(true) +
                            R"("data":[{"ids":"a_slow","a":"1","b":"2","crc32":{"a":"0badf00d"}},)"
                            R"({"ids":"c_slow","crc32":{"a":""}}]})");
}

}  // namespace
}  // namespace vvr::testing
