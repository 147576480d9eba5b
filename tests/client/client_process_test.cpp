// Clients in processes of their own against one service-role channel peer: a product whose
// push callback is slow must hold back neither the service's send thread nor the pushes to
// every other client.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ipc/ipc_message.h"
#include "platform/text.h"
#include "tests/ipc/channel_peer.h"
#include "tests/support/eventually.h"
#include "tests/support/sandbox.h"

namespace {

using namespace std::chrono_literals;
using vvr::testing::ChannelPeer;
using vvr::testing::LineProcess;
using vvr::testing::MsSince;
using Clock = std::chrono::steady_clock;

constexpr char kMain[] = "VvrClientProcMain";
constexpr char kPrefix[] = "VvrClientProcStub_";

std::string Block(const std::optional<IPC::Message>& message) {
  return message ? std::string(message->header(), message->size()) : std::string();
}

// Queues the block at the service without waiting for its send thread, so that several pushes
// are under way at once.
void QueuePush(ChannelPeer& service, const std::optional<IPC::Message>& message) {
  service.process().Send("PUSH " + vvr::testing::ToHex(Block(message)));
}

class ClientProcessTest : public vvr::testing::SandboxTest {
 protected:
  ClientProcessTest()
      : service_(
            {true, vvr::platform::Utf8ToWide(kMain), vvr::platform::Utf8ToWide(kPrefix), L"", ""}) {
    EXPECT_TRUE(service_.open());
  }
  // Waits until the service has the registration of `stub`.
  void AwaitRegistration(const std::wstring& stub) {
    std::optional<std::string> block = service_.Receive(10s);
    ASSERT_TRUE(block) << "no registration reached the service";
    vvr::ipc::ClientIds ids;
    ASSERT_TRUE(vvr::ipc::ParseRegClient(
        IPC::Message(block->data(), static_cast<int>(block->size())), &ids));
    EXPECT_EQ(ids.stub, stub);
  }

  ChannelPeer service_;
};

TEST_F(ClientProcessTest, ASlowCallbackHoldsBackNoOtherClientAndKeepsItsOwnOrder) {
  LineProcess slow(VVR_CLIENT_PEER_PATH, {"--class", kMain, "--prefix", kPrefix, "--stub-id",
                                          "slow", "--ids", "ids_s", "--first-sleep-ms", "10000"});
  ASSERT_TRUE(slow.ReadLine(10s).has_value());
  AwaitRegistration(L"slow");
  LineProcess other(VVR_CLI_PATH, {"stub", "--stub-id", "other", "--ids", "ids_o", "--class", kMain,
                                   "--prefix", kPrefix});
  AwaitRegistration(L"other");

  ASSERT_TRUE(service_.Push(Block(vvr::ipc::BuildPushCfg(L"slow", L"ids_s", 3, "one"))));
  ASSERT_EQ(slow.ReadLine(10s).value_or(""), "BEGIN one");
  // The slow client is inside its 10 s callback now: its further pushes must be taken at once,
  // and the pushes queued behind them must reach the other client without delay.
  Clock::time_point queued = Clock::now();
  QueuePush(service_, vvr::ipc::BuildPushCfg(L"slow", L"ids_s", 3, "two"));
  QueuePush(service_, vvr::ipc::BuildPushCfg(L"slow", L"ids_s", 3, "three"));
  for (const char* text : {"o1", "o2", "o3"}) {
    QueuePush(service_, vvr::ipc::BuildPushCfg(L"other", L"ids_o", 3, text));
  }
  for (const char* text : {"o1", "o2", "o3"}) {
    std::optional<std::string> line = other.ReadLine(10s);
    ASSERT_TRUE(line) << "no push reached the other client";
    EXPECT_LT(MsSince(queued), 800) << *line;
    EXPECT_EQ(*line, std::string("{\"type\":4,\"stub\":\"other\",\"ids\":\"ids_o\",\"event\":3,"
                                 "\"data\":\"") +
                         text + "\"}");
  }

  std::vector<std::string> callbacks;
  for (int i = 0; i < 5; ++i) {
    callbacks.push_back(slow.ReadLine(20s).value_or("(nothing)"));
  }
  EXPECT_EQ(callbacks, (std::vector<std::string>{"END one", "BEGIN two", "END two", "BEGIN three",
                                                 "END three"}));
  slow.CloseInput();
  EXPECT_EQ(slow.Wait(10s), 0) << slow.ErrorOutput();
}

}  // namespace
