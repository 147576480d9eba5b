// The messages the service and its clients exchange: `IPC::Message` is a pickle with a fixed
// 16-byte header (payload size, route, type, flags), and the functions below build and read
// the payload of each message type, so that the service and the client library share one
// codec.
//
// Header, at byte offsets, little-endian:
//   0  uint32 payload_size   4  int32 routing   8  uint32 type   12  uint32 flags
// flags: bits 0-7 priority, bits 8-21 sequence number, bits 22-31 the sender's process id
// (its low 10 bits). No receiver interprets flags.

#ifndef VVR_IPC_IPC_MESSAGE_H_
#define VVR_IPC_IPC_MESSAGE_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ipc/pickle.h"

// Routes: where the channel delivers a message.
inline constexpr int32_t ROUTING_CONFIG_CENTER = 0;       // the service's window
inline constexpr int32_t ROUTING_CONFIG_CENTER_STUB = 1;  // the window of the stub named by
                                                          // the first payload item

// Message types. 0 means no message and is never transmitted.
inline constexpr uint32_t MSG_REG_CLIENT = 1;        // client -> service: stub, ids
inline constexpr uint32_t MSG_UNREG_CLIENT = 2;      // client -> service: stub, ids
inline constexpr uint32_t MSG_ADD_CLIENT_PARAM = 3;  // client -> service: stub, ids, key, value
inline constexpr uint32_t MSG_PUSH_CFG = 4;          // service -> client: stub, ids, event, data
inline constexpr uint32_t MSG_PUSH_SLOW_CFG = 5;     // service -> client: stub, ids, event, data

namespace IPC {

class Message : public Pickle {
 public:
  static constexpr int kHeaderSize = 16;

  // Owning messages: routing and type as given, flags stamped with this process's next
  // sequence number (the default constructor: routing 0, type 0, priority 0). Only the low
  // 8 bits of `priority` are kept, so it can never spill into the sequence number.
  Message();
  Message(int32_t routing, uint32_t type, uint32_t priority);

  // A read-only view of a received block, validated as Pickle's view is. A view with a header
  // shorter than 16 bytes is valid as a pickle; use vvr::ipc::ViewReceivedMessage to refuse
  // it. Must not outlive `data`.
  Message(const char* data, int dataLength);

  // A copy owns its block and keeps the source's flags: it takes no new sequence number.
  Message(const Message& other) = default;
  Message& operator=(const Message& other) = default;
  // A moved-to message owns or views what the source did; the source is left invalid.
  Message(Message&& other) noexcept = default;
  Message& operator=(Message&& other) noexcept = default;
  ~Message() override = default;

  // The header fields; 0 for a field that lies outside the header (an invalid message, or a
  // view whose header is shorter than 16 bytes).
  int32_t routing() const { return static_cast<int32_t>(HeaderWord(4)); }
  uint32_t type() const { return HeaderWord(8); }
  uint32_t flags() const { return HeaderWord(12); }

 private:
  uint32_t HeaderWord(uint32_t offset) const;
  void SetHeader(int32_t routing, uint32_t type, uint32_t priority);
};

}  // namespace IPC

namespace vvr::ipc {

// Priority of every message the system sends.
inline constexpr uint32_t kPriority = 2;
inline constexpr uint32_t kSequenceModulus = 16384;

// The process id whose low 10 bits every message constructed from now on carries in its
// flags, in place of this process's own id (0 restores it). For tests that compare flags.
void SetSenderProcessId(uint32_t processId);

// Views a block received from a peer. nullopt when it is longer than a pickle can be, is not a
// valid pickle view, or leaves a header shorter than the message header (16 bytes). The view
// copies nothing and must not outlive `data`; copy it (the copy owns) to keep the message.
std::optional<IPC::Message> ViewReceivedMessage(const void* data, size_t length);

// Payload of MSG_REG_CLIENT and MSG_UNREG_CLIENT.
struct ClientIds {
  std::wstring stub;
  std::wstring ids;
};

// Payload of MSG_ADD_CLIENT_PARAM.
struct ClientParam {
  std::wstring stub;
  std::wstring ids;
  std::wstring key;
  std::wstring value;
};

// Payload of MSG_PUSH_CFG and MSG_PUSH_SLOW_CFG. `data` is UTF-8 text.
struct ConfigPush {
  std::wstring stub;
  std::wstring ids;
  int32_t event = 0;
  std::string data;
};

// Builders: a message with its route, type and priority 2, items in the order of the payload.
// nullopt when the message cannot hold the items.
std::optional<IPC::Message> BuildRegClient(std::wstring_view stub, std::wstring_view ids);
std::optional<IPC::Message> BuildUnregClient(std::wstring_view stub, std::wstring_view ids);
std::optional<IPC::Message> BuildAddClientParam(std::wstring_view stub, std::wstring_view ids,
                                                std::wstring_view key, std::wstring_view value);
std::optional<IPC::Message> BuildPushCfg(std::wstring_view stub, std::wstring_view ids,
                                         int32_t event, std::string_view data);
std::optional<IPC::Message> BuildPushSlowCfg(std::wstring_view stub, std::wstring_view ids,
                                             int32_t event, std::string_view data);

// Parsers: true when the message has the parser's type and every item was read. Items are
// read in order into a fresh *out; at the first item that cannot be read the reading stops,
// and that field and the later ones stay empty (0 for the event), so a caller that goes on
// with what it has (the service does) may use *out even when false is returned. A message of
// another type leaves *out empty.
bool ParseRegClient(const IPC::Message& message, ClientIds* out);
bool ParseUnregClient(const IPC::Message& message, ClientIds* out);
bool ParseAddClientParam(const IPC::Message& message, ClientParam* out);
bool ParsePushCfg(const IPC::Message& message, ConfigPush* out);
bool ParsePushSlowCfg(const IPC::Message& message, ConfigPush* out);

// The first payload item as a wide string: the stub id every message type starts with, which
// addresses a route-1 message. Empty when it cannot be read.
std::wstring ReadStubId(const IPC::Message& message);

}  // namespace vvr::ipc

#endif  // VVR_IPC_IPC_MESSAGE_H_
