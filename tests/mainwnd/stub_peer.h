// A client of the service in a process of its own: the channel peer in the stub role, under
// the installed edition's window names, sending the clients' messages and reporting the pushes
// it receives.

#ifndef VVR_TESTS_MAINWND_STUB_PEER_H_
#define VVR_TESTS_MAINWND_STUB_PEER_H_

#include <chrono>
#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "edition/edition.h"
#include "ipc/ipc_message.h"
#include "platform/text.h"
#include "tests/ipc/channel_peer.h"

namespace vvr::testing {

// One push as a client received it.
struct ReceivedPush {
  uint32_t type = 0;
  int32_t routing = -1;
  vvr::ipc::ConfigPush push;

  // "type 4, route 1, stub S, ids I, event E, data D": every field at once, for comparing.
  std::string Text() const {
    return "type " + std::to_string(type) + ", route " + std::to_string(routing) + ", stub " +
           platform::WideToUtf8(push.stub) + ", ids " + platform::WideToUtf8(push.ids) +
           ", event " + std::to_string(push.event) + ", data " + push.data;
  }
};

class StubPeer {
 public:
  // Opens stub `stubId` of the edition installed in the calling test's sandbox.
  explicit StubPeer(std::wstring stubId)
      : stubId_(std::move(stubId)),
        peer_(ChannelPeer::Options{false, GetMainWndClassName(1), GetStubWndClassPrefix(1), stubId_,
                                   ""}) {
    EXPECT_TRUE(peer_.open()) << "the stub peer did not open";
  }

  const std::wstring& stub_id() const { return stubId_; }

  // Each true once the message was handed to the service's window.
  bool Register(const std::wstring& ids) { return Send(vvr::ipc::BuildRegClient(stubId_, ids)); }
  bool Unregister(const std::wstring& ids) {
    return Send(vvr::ipc::BuildUnregClient(stubId_, ids));
  }
  bool AddParam(const std::wstring& ids, const std::wstring& key, const std::wstring& value) {
    return Send(vvr::ipc::BuildAddClientParam(stubId_, ids, key, value));
  }
  // A push may come while the peer confirms the send (a registration's push does): it is kept
  // for NextPush rather than passed over.
  bool Send(const std::optional<IPC::Message>& message) {
    if (!message) {
      return false;
    }
    peer_.process().Send("PUSH " + ToHex(std::string_view(message->header(), message->size())));
    peer_.process().Send("FLUSH");
    while (std::optional<std::string> line = peer_.process().ReadLine(std::chrono::seconds(15))) {
      if (line->rfind("RECV ", 0) == 0) {
        received_.push_back(FromHex(line->substr(5)));
      } else if (line->rfind("SENT ", 0) == 0) {
        return *line == "SENT 1";
      }
    }
    return false;
  }
  // Queues the registration in the peer without waiting for its delivery.
  void QueueRegister(const std::wstring& ids) {
    std::optional<IPC::Message> message = vvr::ipc::BuildRegClient(stubId_, ids);
    peer_.process().Send("PUSH " + ToHex(std::string_view(message->header(), message->size())));
  }

  // The next push received, or nullopt after `timeout`.
  std::optional<ReceivedPush> NextPush(
      std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    if (received_.empty()) {
      std::optional<std::string> next = peer_.Receive(timeout);
      if (!next) {
        return std::nullopt;
      }
      received_.push_back(std::move(*next));
    }
    const std::string block = std::move(received_.front());
    received_.pop_front();
    IPC::Message message(block.data(), static_cast<int>(block.size()));
    ReceivedPush received;
    received.type = message.type();
    received.routing = message.routing();
    if (received.type == MSG_PUSH_CFG) {
      vvr::ipc::ParsePushCfg(message, &received.push);
    } else if (received.type == MSG_PUSH_SLOW_CFG) {
      vvr::ipc::ParsePushSlowCfg(message, &received.push);
    }
    return received;
  }
  // The pushes received before the first one for `markerIds`: a push the test makes last, so
  // that what came before it is all that came (one send thread delivers in order). nullopt
  // when the marker did not come.
  std::optional<std::vector<ReceivedPush>> PushesBefore(const std::wstring& markerIds) {
    std::vector<ReceivedPush> before;
    while (std::optional<ReceivedPush> received = NextPush()) {
      if (received->push.ids == markerIds) {
        return before;
      }
      before.push_back(*received);
    }
    return std::nullopt;
  }

 private:
  std::wstring stubId_;
  ChannelPeer peer_;
  std::deque<std::string> received_;  // blocks read while a send was confirmed
};

}  // namespace vvr::testing

#endif  // VVR_TESTS_MAINWND_STUB_PEER_H_
