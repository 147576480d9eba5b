// Client registration through real clients in processes of their own: the same ids string
// registered twice, a registration before the manager has a version result, the pending set
// and the update thread, parameters, unregistration, and messages the window drops.

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ipc/ipc_message.h"
#include "mainwnd/main_wnd.h"
#include "platform/text.h"
#include "tests/mainwnd/clients_fixture.h"
#ifndef _WIN32
#include "tests/support/failing_system_calls.h"
#endif

namespace vvr::testing {
namespace {

using namespace std::chrono_literals;

class RegistrationTest : public ClientsTest {};

// A cache of one entry whose module list the back end still serves unchanged.
constexpr char kVersions[] = R"({"a":1,"b":1})";
constexpr char kCached[] = R"({"errno":0,"a":{"k":1}})";

// One client per ids string: while the first client's window exists, a second one under
// another stub id gets nothing and later pushes go on to the first; the log names the holder.
TEST_F(RegistrationTest, TheSameIdsFromALiveSecondClientLeavesTheRecordWithTheFirst) {
  installation_.WriteServiceFile("ver.json", kVersions);
  installation_.WriteServiceFile("cfg.json", kCached);
  Start();
  OfferVersions(kVersions);  // unchanged: the cache is current
  StubPeer first(L"first");
  StubPeer second(L"second");

  RegisterAndWait(first, L"a");
  std::optional<ReceivedPush> push = first.NextPush();
  ASSERT_TRUE(push.has_value());
  EXPECT_EQ(push->Text(), R"(type 4, route 1, stub first, ids a, event 1, data {"k":1})");

  RegisterAndWait(second, L"a");
  EXPECT_EQ(
      installation_.CountInLog("client [a] held by stub [first], stub [second] not registered"), 1);
  EXPECT_EQ(installation_.CountInLog("end register client [a] ="), 1);
  EXPECT_EQ(installation_.CountInLog("CMainWnd::RegClient ids=a VS_Init=1"), 1);
  EXPECT_EQ(installation_.CountInLog("send cfg to stub,ids=a,stub=first,event=1"), 1);
  EXPECT_EQ(wnd_.stubs().Find(L"a")->stub(), L"first");
  // Later pushes of the entry go to the first client only.
  OnUiThread([&] { wnd_.OnCfgUpdate({"a"}, VevovuRerera::CFG_EVENT_UPDATED); });
  push = first.NextPush();
  ASSERT_TRUE(push.has_value());
  EXPECT_EQ(push->push.event, 3);
  EXPECT_FALSE(second.NextPush(300ms).has_value());
  EXPECT_EQ(FileValue(L"a"), L"1");
}

// Before the manager has a version result the cache serves a registering client at once; the
// first version result that leaves the entry current pushes nothing more.
TEST_F(RegistrationTest, BeforeAnyVersionResultTheCacheServesAtOnce) {
  if (!InstallNetworkThatNeverAnswers()) {
    GTEST_SKIP() << "this deployment does not trust the build's signatures";
  }
  installation_.WriteServiceFile("ver.json", kVersions);
  installation_.WriteServiceFile("cfg.json", kCached);
  Start();
  StubPeer peer(L"early");
  RegisterAndWait(peer, L"a");
  std::optional<ReceivedPush> push = peer.NextPush();
  ASSERT_TRUE(push.has_value());
  EXPECT_EQ(push->Text(), R"(type 4, route 1, stub early, ids a, event 1, data {"k":1})");
  EXPECT_EQ(installation_.CountInLog("CMainWnd::RegClient ids=a VS_Init=0"), 1);
  RegisterAndWait(peer, L"b");  // listed, but the cache has no text for it
  EXPECT_EQ(installation_.CountInLog("no cache, ids=b,stub=early"), 1);

  OfferVersions(R"({"a":1,"b":2})");  // changed, but not for "a"
  EXPECT_FALSE(peer.NextPush(300ms).has_value());
  EXPECT_EQ(installation_.CountInLog("CMainWnd::PushCfgToStub wsIds=a, nEvent=1"), 1);
}

TEST_F(RegistrationTest, TheLastPendingClientReleasesTheWaitingUpdateThread) {
  // "c = 1" as an editor left it: the file is not rewritten for clients that were pending.
  installation_.WriteRegistrationFile("[VevovuRereraIDS]\nb=1\nc = 1\nz=0\n");
  Start();
  ASSERT_EQ(wnd_.PendingIds(), (std::set<std::wstring>{L"b", L"c"}));
  StubPeer peer(L"back");

  RegisterAndWait(peer, L"b");
  EXPECT_EQ(wnd_.PendingIds(), std::set<std::wstring>{L"c"});
  RegisterAndWait(peer, L"x");  // new: written to the file, pending nothing
  EXPECT_EQ(FileValue(L"x"), L"1");
  platform::SleepMs(200);
  EXPECT_EQ(installation_.CountInLog("Signal to StartUpdateAllConfig"), 0);

  RegisterAndWait(peer, L"c");
  EXPECT_TRUE(wnd_.PendingIds().empty());
  ASSERT_TRUE(installation_.WaitForLog(
      "CMainWnd::StartUpdAllCfgThreadProc, Signal to StartUpdateAllConfig"));
  EXPECT_NE(installation_.ReadServiceFile("regclient.dat").find("c = 1\n"), std::string::npos);
  EXPECT_EQ(installation_.CountInLog("Timeout"), 0);

  // Now waiting for a version result that asks for a fetch; it is made at once.
  EXPECT_TRUE(wnd_.UpdateThreadRuns());
  EXPECT_EQ(installation_.CountInLog("Start load php all cfg."), 0);
  OfferVersions(R"({"b":1})");
  ASSERT_TRUE(installation_.WaitForLog("Start load php all cfg."));
  ASSERT_TRUE(Eventually([&] { return !wnd_.UpdateThreadRuns(); }));
  EXPECT_EQ(installation_.CountInLog("start timer to request php"), 0);

  // With the thread gone, a pending client that registers only leaves the set.
  installation_.WriteRegistrationFile("[VevovuRereraIDS]\nlate = 1\n");
  OnUiThread([&] { wnd_.LoadRegClients(); });
  ASSERT_EQ(wnd_.PendingIds(), std::set<std::wstring>{L"late"});
  RegisterAndWait(peer, L"late");
  EXPECT_TRUE(wnd_.PendingIds().empty());
  EXPECT_EQ(installation_.ReadServiceFile("regclient.dat"), "[VevovuRereraIDS]\nlate = 1\n");
  EXPECT_EQ(installation_.CountInLog("Signal to StartUpdateAllConfig"), 1);
}

TEST_F(RegistrationTest, ParametersKeepTheirFirstValueAndUnknownIdsDropThem) {
  Start();
  OfferVersions(R"({"a":1})");  // a first start: "a" is to be fetched
  StubPeer peer(L"params");
  RegisterAndWait(peer, L"a");
  ASSERT_TRUE(peer.AddParam(L"a", L"k", L"1"));
  ASSERT_TRUE(peer.AddParam(L"a", L"k", L"2"));
  ASSERT_TRUE(peer.AddParam(L"nobody", L"k", L"3"));
  ASSERT_TRUE(installation_.WaitForLog("stub[params] client[nobody] add k=3"));
  OnUiThread([] {});
  EXPECT_EQ(installation_.CountInLog("stub[params] client[a] add k=1"), 1);
  EXPECT_EQ(installation_.CountInLog("stub[params] client[a] add k=2"), 1);
  EXPECT_NE(AllBody().find(R"("data":[{"ids":"a","k":"1"}])"), std::string::npos);
}

TEST_F(RegistrationTest, UnregistrationKeepsTheFileEntry) {
  Start();
  StubPeer peer(L"leaving");
  RegisterAndWait(peer, L"a");
  ASSERT_TRUE(peer.Unregister(L"a"));
  ASSERT_TRUE(peer.Unregister(L"a"));
  ASSERT_TRUE(installation_.WaitForLog("end delete client [a] = 0"));
  EXPECT_EQ(installation_.CountInLog("end delete client [a] = 1"), 1);
  EXPECT_EQ(installation_.CountInLog("Delete stub client a leaving"), 1);
  EXPECT_EQ(wnd_.stubs().Find(L"a"), nullptr);
  EXPECT_EQ(FileValue(L"a"), L"1");

  // The next start expects the client again.
  CMainWnd next;
  EXPECT_EQ(next.LoadRegClients(), 1);
  EXPECT_EQ(next.PendingIds(), std::set<std::wstring>{L"a"});
}

struct DroppedCase {
  const char* name;
  uint32_t type;
  std::wstring stub;
  std::optional<std::wstring> ids;  // nullopt: the message ends after the stub id
};

void PrintTo(const DroppedCase& c, std::ostream* out) {
  *out << c.name;
}

class DroppedMessageTest : public ClientsTest, public ::testing::WithParamInterface<DroppedCase> {};

// A message the window cannot act on leaves no record and no file entry; the window goes on
// with the next one.
TEST_P(DroppedMessageTest, LeavesNoRecord) {
  const DroppedCase& c = GetParam();
  Start();
  StubPeer peer(L"odd");
  IPC::Message message(ROUTING_CONFIG_CENTER, c.type, 2);
  message.WriteWString(c.stub);
  if (c.ids) {
    message.WriteWString(*c.ids);
  }
  ASSERT_TRUE(peer.Send(message));
  RegisterAndWait(peer, L"after");

  EXPECT_EQ(wnd_.stubs().Count(), 1u);
  EXPECT_EQ(installation_.CountInLog("end register client"), 1);
  EXPECT_EQ(installation_.ReadServiceFile("regclient.dat"), "[VevovuRereraIDS]\nafter=1\n");
}

INSTANTIATE_TEST_SUITE_P(
    Messages, DroppedMessageTest,
    ::testing::Values(DroppedCase{"empty_ids", MSG_REG_CLIENT, L"odd", L""},
                      DroppedCase{"empty_stub", MSG_REG_CLIENT, L"", L"a"},
                      DroppedCase{"no_ids_item", MSG_REG_CLIENT, L"odd", std::nullopt},
                      DroppedCase{"a_push_type", MSG_PUSH_CFG, L"odd", L"a"},
                      DroppedCase{"unknown_type", 99, L"odd", L"a"}),
    [](const ::testing::TestParamInfo<DroppedCase>& param) { return param.param.name; });

// Wide items as they travel, for texts that no conversion of a wide string would produce (a
// lone surrogate): each is UTF-16LE bytes.
IPC::Message RawMessage(uint32_t type, const std::vector<std::string>& items) {
  IPC::Message message(ROUTING_CONFIG_CENTER, type, 2);
  for (const std::string& units : items) {
    message.WriteInt(static_cast<int32_t>(units.size() / 2));
    message.WriteBytes(units.data(), static_cast<int>(units.size()));
  }
  return message;
}

std::string Units(const std::wstring& text) {
  return platform::WideToUtf16Le(text);
}

// `text` `count` times: a character beyond U+FFFF is one wide character on Linux and two on
// Windows, so it is repeated as a string.
std::wstring Repeated(std::wstring_view text, size_t count) {
  std::wstring repeated;
  for (size_t i = 0; i < count; ++i) {
    repeated += text;
  }
  return repeated;
}

const std::string kLoneSurrogate("a\0\x00\xD8", 4);  // "a", then a high surrogate alone
const std::string kNul = Units(std::wstring(L"~\0", 2));

struct DroppedTextCase {
  const char* name;
  uint32_t type;
  std::vector<std::string> items;
  const char* dropLine;
};

void PrintTo(const DroppedTextCase& c, std::ostream* out) {
  *out << c.name;
}

class DroppedTextTest : public ClientsTest,
                        public ::testing::WithParamInterface<DroppedTextCase> {};

// A text the service cannot keep as it came is dropped with its line, and nothing of it is
// kept: no record, no parameter, no key in the registration file.
TEST_P(DroppedTextTest, IsDroppedWithItsLine) {
  const DroppedTextCase& c = GetParam();
  Start();
  StubPeer peer(L"odd");
  RegisterAndWait(peer, L"after");
  ASSERT_TRUE(peer.Send(RawMessage(c.type, c.items)));
  ASSERT_TRUE(installation_.WaitForLog(c.dropLine)) << installation_.Log();
  OnUiThread([] {});
  EXPECT_EQ(wnd_.stubs().Count(), 1u);
  EXPECT_EQ(installation_.CountInLog("end register client"), 1);
  EXPECT_EQ(installation_.ReadServiceFile("regclient.dat"), "[VevovuRereraIDS]\nafter=1\n");
  EXPECT_NE(SlowBody().find(R"("data":[{"ids":"after_slow","crc32":{"a":""}}])"),
            std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, DroppedTextTest,
    ::testing::Values(DroppedTextCase{"nul_in_ids",
                                      MSG_REG_CLIENT,
                                      {Units(L"odd"), kNul},
                                      "drop register client [~\\x00], stub [odd]"},
                      DroppedTextCase{"nul_in_stub",
                                      MSG_REG_CLIENT,
                                      {Units(std::wstring(L"o\0d", 3)), Units(L"a")},
                                      "drop register client [a], stub [o\\x00d]"},
                      DroppedTextCase{"lone_surrogate_in_ids",
                                      MSG_REG_CLIENT,
                                      {Units(L"odd"), kLoneSurrogate},
                                      "drop register client [a"},
                      DroppedTextCase{"ids_past_its_limit",
                                      MSG_REG_CLIENT,
                                      {Units(L"odd"), Units(std::wstring(1025, L'i'))},
                                      "drop register client [iii"},
                      // A character beyond U+FFFF counts two code units: 513 of them are 1026.
                      DroppedTextCase{"ids_past_its_limit_in_code_units",
                                      MSG_REG_CLIENT,
                                      {Units(L"odd"), Units(Repeated(L"\U0001F600", 513))},
                                      "drop register client ["},
                      DroppedTextCase{"stub_past_its_limit",
                                      MSG_REG_CLIENT,
                                      {Units(std::wstring(257, L's')), Units(L"a")},
                                      "drop register client [a]"},
                      DroppedTextCase{"nul_in_a_value",
                                      MSG_ADD_CLIENT_PARAM,
                                      {Units(L"odd"), Units(L"after"), Units(L"k"),
                                       Units(std::wstring(L"a\0b", 3))},
                                      "drop client param [k], stub [odd], client [after]"},
                      DroppedTextCase{"lone_surrogate_in_a_key",
                                      MSG_ADD_CLIENT_PARAM,
                                      {Units(L"odd"), Units(L"after"), kLoneSurrogate, Units(L"v")},
                                      "drop client param [a"},
                      DroppedTextCase{"key_past_its_limit",
                                      MSG_ADD_CLIENT_PARAM,
                                      {Units(L"odd"), Units(L"after"),
                                       Units(std::wstring(129, L'k')), Units(L"v")},
                                      "drop client param [kkk"},
                      DroppedTextCase{"value_past_its_limit",
                                      MSG_ADD_CLIENT_PARAM,
                                      {Units(L"odd"), Units(L"after"), Units(L"k"),
                                       Units(std::wstring(1025, L'v'))},
                                      "drop client param [k], stub [odd], client [after]"}),
    [](const ::testing::TestParamInfo<DroppedTextCase>& param) { return param.param.name; });

// A record takes 32 parameters and 4096 code units of keys and values; past either, a new key
// is dropped with its line, while a key already there still keeps its first value silently.
TEST_F(RegistrationTest, ARecordsParametersAreBounded) {
  Start();
  StubPeer peer(L"p");
  RegisterAndWait(peer, L"a");
  RegisterAndWait(peer, L"b");
  for (int i = 0; i < 33; ++i) {
    ASSERT_TRUE(peer.AddParam(L"a", L"k" + std::to_wstring(100 + i), L"v"));
  }
  // b: four keys of 4 with values of 1020 make 4096, the most; a fifth is one too many.
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(peer.AddParam(L"b", L"b" + std::to_wstring(100 + i), std::wstring(1020, L'v')));
  }
  ASSERT_TRUE(peer.AddParam(L"b", L"b100", L"again"));
  ASSERT_TRUE(installation_.WaitForLog("stub[p] client[b] add b100=again"));
  EXPECT_EQ(installation_.CountInLog("drop client param [k132], stub [p], client [a]"), 1);
  EXPECT_EQ(installation_.CountInLog("drop client param [b104], stub [p], client [b]"), 1);
  EXPECT_EQ(installation_.CountInLog("drop client param"), 2);
  std::string body = SlowBody();
  EXPECT_NE(body.find(R"("k131":"v","crc32")"), std::string::npos);
  EXPECT_EQ(body.find("k132"), std::string::npos);
  EXPECT_NE(body.find(R"("b103":")" + std::string(1020, 'v') + R"(","crc32")"), std::string::npos);
  EXPECT_EQ(body.find("b104"), std::string::npos);
  EXPECT_EQ(body.find("again"), std::string::npos);
}

// Records are bounded too: at 1024, a new one takes the place of a record whose client's
// window is gone, and when every client lives the registration is dropped with its line.
TEST_F(RegistrationTest, TheNumberOfRecordsIsBounded) {
  Start();
  StubPeer holder(L"holder");
  OnUiThread([&] {
    for (int i = 0; i < 1023; ++i) {
      wnd_.stubs().Register(L"r" + std::to_wstring(i), L"holder");
    }
    wnd_.stubs().Register(L"r-gone", L"gone");  // no window of that name exists
  });
  StubPeer late(L"late");
  RegisterAndWait(late, L"one");
  EXPECT_EQ(installation_.CountInLog(
                "records full, client [r-gone] of stub [gone] gone, dropped for [one]"),
            1);
  EXPECT_NE(wnd_.stubs().Find(L"one"), nullptr);
  EXPECT_EQ(wnd_.stubs().Find(L"r-gone"), nullptr);

  ASSERT_TRUE(late.Register(L"two"));
  ASSERT_TRUE(installation_.WaitForLog("drop register client [two], stub [late]"));
  OnUiThread([] {});
  EXPECT_EQ(wnd_.stubs().Count(), 1024u);
  EXPECT_EQ(wnd_.stubs().Find(L"two"), nullptr);
  EXPECT_EQ(FileValue(L"two"), L"missing");
  EXPECT_EQ(FileValue(L"one"), L"1");
}

// The registration file never grows past what the next start reads: with its section nearly
// full, a new client's key makes room by removing the oldest keys marked "0", and when only
// keys expected at the next start are left it is not written at all.
TEST_F(RegistrationTest, TheRegistrationFileStaysReadableAtTheNextStart) {
  std::string file = "[VevovuRereraIDS]\n";
  char key[32];
  for (int i = 0; i < 2520; ++i) {  // 2520 entries of 13 characters: 32760, the limit 32765
    std::snprintf(key, sizeof(key), "i%09d=%d\n", i, i < 3 ? 0 : 1);
    file += key;
  }
  installation_.WriteRegistrationFile(file);
  Start();
  ASSERT_EQ(wnd_.PendingIds().size(), 2517u);
  StubPeer peer(L"big");
  const std::wstring first(40, L'x');  // 43 characters: the three keys marked "0" must go
  const std::wstring second(40, L'y');
  RegisterAndWait(peer, first);
  RegisterAndWait(peer, second);
  for (const char* removed : {"i000000000", "i000000001", "i000000002"}) {
    EXPECT_EQ(installation_.CountInLog(std::string("remove client [") + removed +
                                       "] from the registration file"),
              1);
  }
  EXPECT_EQ(installation_.CountInLog("registration file full, client [" +
                                     platform::WideToUtf8(second) + "] not written"),
            1);
  EXPECT_EQ(FileValue(first.c_str()), L"1");
  EXPECT_EQ(FileValue(second.c_str()), L"missing");
  EXPECT_EQ(FileValue(L"i000000000"), L"missing");

  CMainWnd next;  // the next start still reads the section, the new client among it
  EXPECT_EQ(next.LoadRegClients(), 1);
  EXPECT_EQ(next.PendingIds().size(), 2518u);
  EXPECT_EQ(next.PendingIds().count(first), 1u);
}

// A client's text cannot write log lines of its own: its control characters and backslashes
// are escaped wherever it is logged.
TEST_F(RegistrationTest, ClientTextsCannotForgeLogLines) {
  Start();
  StubPeer peer(L"s\tt");
  const std::wstring ids = L"x\r\nFAKE LINE=1\\";
  ASSERT_TRUE(peer.Register(ids));
  ASSERT_TRUE(peer.AddParam(ids, L"k\r\nFAKE KEY=1", L"v\x01"));
  ASSERT_TRUE(installation_.WaitForLog(
      "stub[s\\tt] client[x\\r\\nFAKE LINE=1\\\\] add k\\r\\nFAKE KEY=1=v\\x01"));
  EXPECT_EQ(installation_.CountInLog("end register client [x\\r\\nFAKE LINE=1\\\\] = 1"), 1);
  std::string log = installation_.Log();
  for (size_t at = log.find('\n'); at != std::string::npos; at = log.find('\n', at + 1)) {
    EXPECT_NE(log.compare(at + 1, 4, "FAKE"), 0) << "a forged line";
  }
  EXPECT_EQ(log.find("\r\nFAKE"), std::string::npos);
}

// A registration the disk will not take leaves the registration file as it was, says so in the
// log with the reason, and the window serves on; an interrupted or piecemeal write still
// stores it. The file system calls are replaceable in the POSIX platform layer only, so the
// case is Linux's.
#ifndef _WIN32
TEST_F(RegistrationTest, ARegistrationFileTheDiskRefusesStaysWhole) {
  using Call = FailingSystemCalls::Call;
  const struct {
    Call call;
    int error;  // 0 with kWrite: writes taken piecemeal
    int times;
    bool stored;
  } cases[] = {
      {Call::kOpen, ENOSPC, -1, false},   {Call::kRead, EIO, -1, false},
      {Call::kWrite, ENOSPC, -1, false},  {Call::kWrite, EIO, -1, false},
      {Call::kWrite, 0, -1, true},        {Call::kWrite, EINTR, 2, true},
      {Call::kFsync, EIO, -1, false},     {Call::kClose, EIO, -1, false},
      {Call::kRename, ENOSPC, -1, false},
  };
  installation_.WriteRegistrationFile("[VevovuRereraIDS]\nkept=0\n");
  Start();
  StubPeer peer(L"disk");
  int failures = 0;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(std::string(FailingSystemCalls::Name(c.call)) + " " + std::to_string(c.error));
    const std::wstring ids = L"r" + std::to_wstring(i);
    const std::string before = installation_.ReadServiceFile("regclient.dat");
    const std::string reason = std::string(strerror(c.error)) + "\r\n";
    const int reasonsBefore = installation_.CountInLog(reason);
    {
      FailingSystemCalls faults("regclient.dat", {c.call, c.error, c.times});
      RegisterAndWait(peer, ids);
      EXPECT_GT(faults.hits(), 0);
    }
    const std::string after = installation_.ReadServiceFile("regclient.dat");
    if (c.stored) {
      EXPECT_EQ(after, before + platform::WideToUtf8(ids) + "=1\n");
    } else {
      ++failures;
      EXPECT_EQ(after, before);
      EXPECT_EQ(installation_.CountInLog("client [" + platform::WideToUtf8(ids) +
                                         "] not written to the registration file, "),
                1)
          << "error " << strerror(c.error);
      EXPECT_EQ(installation_.CountInLog(reason), reasonsBefore + 1) << "the line ends with why";
    }
  }
  EXPECT_EQ(installation_.CountInLog("not written to the registration file"), failures);
  RegisterAndWait(peer, L"later");
  EXPECT_EQ(FileValue(L"later"), L"1") << "the window serves on";
}
#endif

}  // namespace
}  // namespace vvr::testing
