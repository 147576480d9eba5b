#include "ipc/ipc_message.h"

#include <atomic>
#include <limits>

#include "ipc/little_endian.h"
#include "platform/thread.h"

namespace {

// Counts the messages this process has constructed; shared by every thread.
std::atomic<uint32_t> gMessageCount{0};
std::atomic<uint32_t> gSenderProcessId{0};  // 0: this process's own id

uint32_t StampFlags(uint32_t priority) {
  uint32_t processId = gSenderProcessId.load(std::memory_order_relaxed);
  if (processId == 0) {
    processId = vvr::platform::CurrentProcessId();
  }
  // The counter wraps at 2^32, a multiple of the modulus, so the sequence stays continuous.
  uint32_t sequence =
      (gMessageCount.fetch_add(1, std::memory_order_relaxed) + 1) % vvr::ipc::kSequenceModulus;
  // Computed in 32 bits: only the low 10 bits of the process id survive the shifts.
  return ((processId << 14 | sequence) << 8) | (priority & 0xFFu);
}

}  // namespace

namespace IPC {

Message::Message() : Pickle(kHeaderSize) {
  SetHeader(0, 0, 0);
}

Message::Message(int32_t routing, uint32_t type, uint32_t priority) : Pickle(kHeaderSize) {
  SetHeader(routing, type, priority);
}

Message::Message(const char* data, int dataLength) : Pickle(data, dataLength) {}

void Message::SetHeader(int32_t routing, uint32_t type, uint32_t priority) {
  // Stamped even when the block could not be allocated, so sequence numbers count every
  // message constructed.
  uint32_t flags = StampFlags(priority);
  char* header = mutable_header();
  if (header == nullptr) {
    return;
  }
  vvr::ipc::StoreLe32(header + 4, static_cast<uint32_t>(routing));
  vvr::ipc::StoreLe32(header + 8, type);
  vvr::ipc::StoreLe32(header + 12, flags);
}

uint32_t Message::HeaderWord(uint32_t offset) const {
  if (header() == nullptr || offset + 4 > header_size()) {
    return 0;
  }
  return vvr::ipc::LoadLe32(header() + offset);
}

}  // namespace IPC

namespace vvr::ipc {

namespace {

// The parsers stop at the first item that cannot be read: the iterator would fail every later
// read anyway, so the fields behind it stay empty.
bool ParseClientIds(const IPC::Message& message, uint32_t type, ClientIds* out) {
  *out = ClientIds();
  if (message.type() != type) {
    return false;
  }
  PickleIterator iter(message);
  return iter.ReadWString(&out->stub) && iter.ReadWString(&out->ids);
}

bool ParseConfigPush(const IPC::Message& message, uint32_t type, ConfigPush* out) {
  *out = ConfigPush();
  if (message.type() != type) {
    return false;
  }
  PickleIterator iter(message);
  return iter.ReadWString(&out->stub) && iter.ReadWString(&out->ids) && iter.ReadInt(&out->event) &&
         iter.ReadString(&out->data);
}

std::optional<IPC::Message> BuildClientIds(uint32_t type, std::wstring_view stub,
                                           std::wstring_view ids) {
  IPC::Message message(ROUTING_CONFIG_CENTER, type, kPriority);
  if (!message.WriteWString(stub) || !message.WriteWString(ids)) {
    return std::nullopt;
  }
  return message;
}

std::optional<IPC::Message> BuildConfigPush(uint32_t type, std::wstring_view stub,
                                            std::wstring_view ids, int32_t event,
                                            std::string_view data) {
  IPC::Message message(ROUTING_CONFIG_CENTER_STUB, type, kPriority);
  if (!message.WriteWString(stub) || !message.WriteWString(ids) || !message.WriteInt(event) ||
      !message.WriteString(data)) {
    return std::nullopt;
  }
  return message;
}

}  // namespace

void SetSenderProcessId(uint32_t processId) {
  gSenderProcessId.store(processId, std::memory_order_relaxed);
}

std::optional<IPC::Message> ViewReceivedMessage(const void* data, size_t length) {
  if (data == nullptr || length > static_cast<size_t>(std::numeric_limits<int>::max())) {
    return std::nullopt;
  }
  std::optional<IPC::Message> view(std::in_place, static_cast<const char*>(data),
                                   static_cast<int>(length));
  // A pickle view may derive a header of 4, 8 or 12 bytes, too short to hold the route, type
  // and flags a message header carries.
  if (!view->is_valid() || view->header_size() < IPC::Message::kHeaderSize) {
    return std::nullopt;
  }
  return view;
}

std::optional<IPC::Message> BuildRegClient(std::wstring_view stub, std::wstring_view ids) {
  return BuildClientIds(MSG_REG_CLIENT, stub, ids);
}

std::optional<IPC::Message> BuildUnregClient(std::wstring_view stub, std::wstring_view ids) {
  return BuildClientIds(MSG_UNREG_CLIENT, stub, ids);
}

std::optional<IPC::Message> BuildAddClientParam(std::wstring_view stub, std::wstring_view ids,
                                                std::wstring_view key, std::wstring_view value) {
  IPC::Message message(ROUTING_CONFIG_CENTER, MSG_ADD_CLIENT_PARAM, kPriority);
  if (!message.WriteWString(stub) || !message.WriteWString(ids) || !message.WriteWString(key) ||
      !message.WriteWString(value)) {
    return std::nullopt;
  }
  return message;
}

std::optional<IPC::Message> BuildPushCfg(std::wstring_view stub, std::wstring_view ids,
                                         int32_t event, std::string_view data) {
  return BuildConfigPush(MSG_PUSH_CFG, stub, ids, event, data);
}

std::optional<IPC::Message> BuildPushSlowCfg(std::wstring_view stub, std::wstring_view ids,
                                             int32_t event, std::string_view data) {
  return BuildConfigPush(MSG_PUSH_SLOW_CFG, stub, ids, event, data);
}

bool ParseRegClient(const IPC::Message& message, ClientIds* out) {
  return ParseClientIds(message, MSG_REG_CLIENT, out);
}

bool ParseUnregClient(const IPC::Message& message, ClientIds* out) {
  return ParseClientIds(message, MSG_UNREG_CLIENT, out);
}

bool ParseAddClientParam(const IPC::Message& message, ClientParam* out) {
  *out = ClientParam();
  if (message.type() != MSG_ADD_CLIENT_PARAM) {
    return false;
  }
  PickleIterator iter(message);
  return iter.ReadWString(&out->stub) && iter.ReadWString(&out->ids) &&
         iter.ReadWString(&out->key) && iter.ReadWString(&out->value);
}

bool ParsePushCfg(const IPC::Message& message, ConfigPush* out) {
  return ParseConfigPush(message, MSG_PUSH_CFG, out);
}

bool ParsePushSlowCfg(const IPC::Message& message, ConfigPush* out) {
  return ParseConfigPush(message, MSG_PUSH_SLOW_CFG, out);
}

std::wstring ReadStubId(const IPC::Message& message) {
  std::wstring stub;
  PickleIterator iter(message);
  iter.ReadWString(&stub);
  return stub;
}

}  // namespace vvr::ipc
