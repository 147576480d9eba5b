// Clients that misbehave, and the service's window under bytes no client should send: a stub
// whose window never answers, frames that are not frames, blocks that are not messages, ten
// thousand registrations in a row, and a stub killed while a push is on its way. In each the
// service serves on: the other clients get their configuration and nothing stored is lost.
//
// Durations: about 6 s for the silent stub, 1 s each for the bad frames and blocks, 10 s for
// the killed stub; the registrations take as long as the service needs for them (about 26 s
// in a Debug build; the case records "processed_ms").

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ipc/ipc_message.h"
#include "platform/window_protocol.h"
#include "tests/e2e/fault_fixture.h"
#include "tests/ipc/wire_bytes.h"
#include "tests/support/eventually.h"

namespace vvr::testing {
namespace {

using Kind = BackendRequest::Kind;
using SteadyClock = std::chrono::steady_clock;

constexpr char kStubSendFailed[] = "SendMessageTimeout failed, route=ROUTING_CONFIG_CENTER_STUB";

class ClientFaultTest : public FaultTest {
 protected:
  // A first start that expects the clients `ids` back, with each of them and of `others` on
  // the back end (entry <ids> holding {"v":"<ids>"}), so that the pushes come with the
  // download the returning clients let start at once.
  void FirstStartExpecting(const std::vector<std::string>& ids,
                           const std::vector<std::string>& others = {}) {
    std::string list = "{";
    std::string registrations = "[VevovuRereraIDS]\n";
    for (const std::string& name : ids) {
      registrations += name + "=1\n";
    }
    for (const std::vector<std::string>* names : {&ids, &others}) {
      for (const std::string& name : *names) {
        list += "\"" + name + "\":1,";
        backend().WriteEntry(name, EntryOf(name));
      }
    }
    backend().WriteModuleList(list + R"("t2":10})");
    WriteServiceFile("regclient.dat", registrations);
    StartBackend();
    StartHost();
  }
  static std::string EntryOf(const std::string& ids) { return R"({"v":")" + ids + R"("})"; }
};

// A client whose window is published but never answers holds up only its own messages: the
// pushes to the others go out at once, and its own send still fails after its time-out.
TEST_F(ClientFaultTest, SilentStubStallsOnlyItsOwnMessagesForItsTimeout) {
  // "a0" comes first in every walk over the entries, so its push goes out first.
  FirstStartExpecting({"a0", "b", "c"});
  SilentStubWindow silent(L"silent");
  ASSERT_TRUE(silent.published());
  ASSERT_EQ(SendToService(RegistrationBlock(L"silent", L"a0")), 1);
  std::unique_ptr<StubProcess> b = StartStub("sb", "b");
  std::unique_ptr<StubProcess> c = StartStub("sc", "c");

  // The pushes are queued as soon as the download's answer has been handled.
  ASSERT_TRUE(Eventually([&] { return !backend().Requests(Kind::kAll).empty(); }, 20000));
  const SteadyClock::time_point answered = SteadyClock::now();
  std::optional<Push> pushB = b->NextPush(20s);
  std::optional<Push> pushC = c->NextPush(20s);
  SteadyClock::time_point atC = SteadyClock::now();
  ASSERT_TRUE(pushB.has_value()) << "the push to sb never came";
  ASSERT_TRUE(pushC.has_value()) << "the push to sc never came";
  // The silent stub's send is still waiting for its answer meanwhile.
  EXPECT_EQ(CountInLog(std::string(kStubSendFailed) + ", msg type=4"), 0);
  EXPECT_EQ(pushB->data, EntryOf("b"));
  EXPECT_EQ(pushB->event, 3);
  EXPECT_EQ(pushC->data, EntryOf("c"));
  ASSERT_TRUE(WaitForLog(std::string(kStubSendFailed) + ", msg type=4"));
  SteadyClock::time_point failed = SteadyClock::now();

  const auto others = std::chrono::duration_cast<std::chrono::milliseconds>(atC - answered);
  const auto timeout = std::chrono::duration_cast<std::chrono::milliseconds>(failed - answered);
  EXPECT_LT(others, 4000ms) << "the others waited for the silent stub";
  RecordProperty("others_pushed_after_ms", static_cast<int>(others.count()));
  RecordProperty("silent_stub_failed_after_ms", static_cast<int>(timeout.count()));
  std::cout << "the others had their pushes " << others.count()
            << " ms after the answer; the silent stub's send failed after " << timeout.count()
            << " ms\n";
  EXPECT_EQ(ServiceFile("cfg.json"), R"({"errno":0,"a0":{"v":"a0"},"b":{"v":"b"},"c":{"v":"c"}})");
  EXPECT_TRUE(HostRunning());
  StopHost();
}

// Bytes that are not frames of the window protocol: each closes its connection at once,
// before anything is handed to the service, and the window serves the next client.
TEST_F(ClientFaultTest, MalformedFramesCloseTheirConnectionAndChangeNothing) {
  FirstStartExpecting({"a"});
  const std::string magic = "VVW1";
  const struct {
    const char* name;
    std::string bytes;
  } kFrames[] = {
      {"wrong magic", "VVW2" + B({1, 0, 0, 0}) + Le32(8) + std::string(8, '\0')},
      {"unknown type", magic + B({9, 0, 0, 0}) + Le32(8) + std::string(8, '\0')},
      {"flags set", magic + B({1, 0, 1, 0}) + Le32(8) + std::string(8, '\0')},
      {"body above the cap", magic + B({1, 0, 0, 0}) + Le32(platform::kMaxFrameBodySize + 1)},
      {"largest length there is", magic + B({1, 0, 0, 0}) + Le32(0xFFFFFFFFu)},
      {"copy-data without its dwData", magic + B({1, 0, 0, 0}) + Le32(4) + "abcd"},
      {"a reply sent to the window", platform::EncodeReply(1)},
      {"broadcast without a name", magic + B({3, 0, 0, 0}) + Le32(16) + std::string(16, '\0')},
      {"text", "GET / HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"bytes of nothing", std::string(4096, '\xFF')},
  };
  for (const auto& frame : kFrames) {
    SCOPED_TRACE(frame.name);
    RawWindowConnection connection;
    ASSERT_TRUE(connection.connected());
    connection.Send(frame.bytes);
    EXPECT_TRUE(connection.ClosedByPeer(5s)) << "the connection stayed open";
  }
  // A well-formed frame on a fresh connection is still answered.
  RawWindowConnection connection;
  ASSERT_TRUE(connection.Send(CopyDataFrame(0x8888, RegistrationBlock(L"raw", L"r"))));
  EXPECT_EQ(connection.ReadReply(5s), 1);
  EXPECT_EQ(CountInLog("Channle received copydata"), 1) << "a malformed frame reached the window";

  std::unique_ptr<StubProcess> a = StartStub("sa", "a");
  std::optional<Push> push = a->NextPush(20s);
  ASSERT_TRUE(push.has_value()) << "the service no longer serves";
  EXPECT_EQ(push->data, EntryOf("a"));
  EXPECT_TRUE(HostRunning());
  StopHost();
}

// Copy-data the window takes, carrying blocks that are not messages of the channel, or
// messages the service cannot use: each is answered, dropped, and leaves no record.
TEST_F(ClientFaultTest, BadBlocksAreDroppedAndRegisterNothing) {
  FirstStartExpecting({"a"});
  std::string registration = RegistrationBlock(L"bad", L"x");
  std::string stubOnly = registration.substr(0, 16 + 4 + 8);  // header, then the stub id alone
  // The payload size names what the block holds no longer.
  Le32(static_cast<uint32_t>(stubOnly.size() - 16)).copy(stubOnly.data(), 4);
  IPC::Message unknown(ROUTING_CONFIG_CENTER, 99, 2);
  const struct {
    const char* name;
    std::string block;
    uintptr_t dwData;
  } kBlocks[] = {
      {"another marker", registration, 0x1234},
      {"empty block", "", 0x8888},
      {"three bytes", "abc", 0x8888},
      {"header of 15 bytes", registration.substr(0, 15), 0x8888},
      {"payload size past the block", Le32(1000) + registration.substr(4, 12), 0x8888},
      {"payload size not aligned", Le32(3) + registration.substr(4, 12) + "abc", 0x8888},
      {"registration without its ids", stubOnly, 0x8888},
      {"unknown type", std::string(unknown.header(), unknown.size()), 0x8888},
  };
  for (const auto& block : kBlocks) {
    SCOPED_TRACE(block.name);
    EXPECT_EQ(SendToService(block.block, block.dwData), 1);
  }
  std::unique_ptr<StubProcess> a = StartStub("sa", "a");
  std::optional<Push> push = a->NextPush(20s);
  ASSERT_TRUE(push.has_value()) << "the service no longer serves";
  EXPECT_EQ(push->data, EntryOf("a"));
  EXPECT_EQ(CountInLog("drop register client [], stub [bad]"), 1);
  EXPECT_EQ(CountInLog("end register client ["), 1) << "a bad block was registered";
  EXPECT_EQ(Registration("x"), std::nullopt);
  EXPECT_EQ(Registration("a"), "1");
  EXPECT_TRUE(HostRunning());
  StopHost();
}

// Ten thousand clients register one after another, none with a window. The service holds at
// most 1024 records, each new one in the place of one whose client is gone, and writes new
// ones to the registration file only while its section stays readable at the next start. It
// gets through them and still serves a client that comes next.
TEST_F(ClientFaultTest, TenThousandRegistrationsAreRecordedAndTheServiceServesOn) {
  constexpr int kClients = 10000;
  FirstStartExpecting({"a"}, {"b"});
  std::unique_ptr<StubProcess> a = StartStub("sa", "a");
  ASSERT_TRUE(a->NextPush(20s).has_value());

  SteadyClock::time_point start = SteadyClock::now();
  for (int i = 0; i < kClients; ++i) {
    std::wstring name = L"r" + std::to_wstring(i);
    ASSERT_EQ(SendToService(RegistrationBlock(name, name)), 1) << "registration " << i;
  }
  const auto sent = MsSince(start);
  const std::string last = "end register client [r" + std::to_string(kClients - 1) + "] = 1";
  ASSERT_TRUE(WaitForLog(last, 1, 500s)) << "the registrations were not all handled";
  const auto processed = MsSince(start);
  RecordProperty("sent_ms", static_cast<int>(sent));
  RecordProperty("processed_ms", static_cast<int>(processed));
  std::cout << kClients << " registrations sent in " << sent << " ms, handled in " << processed
            << " ms\n";

  EXPECT_EQ(CountInLog("end register client [r"), kClients);
  // "a" and r0 to r1022 make the 1024 records; each later one takes the place of a gone one.
  EXPECT_EQ(CountInLog("records full, client [r"), kClients - 1023);
  for (int i : {0, 1000}) {
    EXPECT_EQ(Registration("r" + std::to_string(i)), "1") << i;
  }
  EXPECT_EQ(Registration("r" + std::to_string(kClients - 1)), std::nullopt);
  EXPECT_GT(CountInLog("registration file full, client [r"), 0);
  // Its entries, each with its terminator, fit the 32766 characters the next start reads.
  const std::string file = ServiceFile("regclient.dat");
  EXPECT_LT(file.size() - std::string("[VevovuRereraIDS]\n").size(), 32766u);
  EXPECT_EQ(Registration("a"), "1");
  // A client that comes now is served from what the service holds.
  SteadyClock::time_point asked = SteadyClock::now();
  std::unique_ptr<StubProcess> late = StartStub("sb", "b");
  std::optional<Push> push = late->NextPush(60s);
  ASSERT_TRUE(push.has_value()) << "a client after them got nothing";
  EXPECT_EQ(push->data, EntryOf("b"));
  RecordProperty("next_client_served_ms", static_cast<int>(MsSince(asked)));
  std::cout << "a client after them waited " << MsSince(asked) << " ms for its push\n";
  EXPECT_TRUE(HostRunning());
  StopHost();
}

// A stub killed while pushes are on their way to it: the send to it fails and the service's
// other clients keep getting theirs; a client that comes back under the same id is served.
TEST_F(ClientFaultTest, StubKilledDuringAPushLeavesTheOthersServed) {
  SetSlowCfgTest(300);
  // A slow entry of a megabyte keeps each push to "a" on the wire for a while.
  backend().WriteSlowEntry("a_slow", "\"" + std::string(1 << 20, 'x') + "\"");
  backend().WriteSlowEntry("b_slow", R"({"s":"b"})");
  FirstStartExpecting({"a", "b"});
  std::unique_ptr<StubProcess> a = StartStub("sa", "a");
  std::unique_ptr<StubProcess> b = StartStub("sb", "b");
  ASSERT_TRUE(WaitForLog("send slowcfg to stub,ids=a_slow,"));
  const int queued = CountInLog("send slowcfg to stub,ids=a_slow,");
  ASSERT_TRUE(WaitForLog("send slowcfg to stub,ids=a_slow,", queued + 1));
  a.reset();  // SIGKILL, with the next megabyte to it just queued

  ASSERT_TRUE(WaitForLog(std::string(kStubSendFailed) + ", msg type=5", 1, 20s));
  int slowPushesToB = 0;
  for (const Push& push : b->PushesWithin(3s)) {
    slowPushesToB += push.type == 5 && push.data == R"({"s":"b"})";
  }
  EXPECT_GE(slowPushesToB, 3) << "sb stopped getting its pushes";

  std::unique_ptr<StubProcess> again = StartStub("sa", "a");
  bool served = false;
  for (const Push& push : again->PushesWithin(5s)) {
    served = served || (push.type == 5 && push.data.size() == 1 << 20);
  }
  EXPECT_TRUE(served) << "a stub back under the killed one's id got nothing";
  EXPECT_TRUE(HostRunning());
  StopHost();
}

}  // namespace
}  // namespace vvr::testing
