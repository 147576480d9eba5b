// Feeds arbitrary bytes, as a peer could send them, to the received-block view, the item
// readers and every payload parser, and checks the invariants they promise: a view never
// reaches outside the block, a copy holds the same bytes, a parsed payload builds back into a
// message that parses to the same fields.
//
// Input: byte 0 gives the number n (0..15) of reader opcodes that follow it; the rest is the
// received block.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <string>

#include "ipc/ipc_message.h"
#include "ipc/pickle.h"

namespace {

void Check(bool condition) {
  if (!condition) {
    std::abort();
  }
}

// Runs the readers in the order the opcodes give; each read must stay inside the payload.
void ReadItems(const Pickle& pickle, const uint8_t* ops, size_t opCount) {
  PickleIterator iter(pickle);
  const char* begin = pickle.payload();
  const char* end = begin ? begin + pickle.payload_size() : nullptr;
  for (size_t i = 0; i < opCount; ++i) {
    size_t before = iter.RemainingBytes();
    bool failedBefore = iter.failed();
    bool ok = false;
    switch (ops[i] % 5) {
      case 0: {
        int32_t value;
        ok = iter.ReadInt(&value);
        break;
      }
      case 1: {
        const char* data = nullptr;
        int length = ops[i] >> 3;
        ok = iter.ReadBytes(&data, length);
        if (ok && length > 0) {
          Check(data >= begin && data + length <= end);
        }
        break;
      }
      case 2: {
        const char* data = nullptr;
        int length = -1;
        ok = iter.ReadData(&data, &length);
        if (ok && length > 0) {
          Check(data >= begin && data + length <= end);
        }
        break;
      }
      case 3: {
        std::string text;
        ok = iter.ReadString(&text);
        Check(!ok || text.size() <= before);
        break;
      }
      case 4: {
        std::wstring text;
        ok = iter.ReadWString(&text);
        Check(!ok || text.size() * 2 <= before);
        break;
      }
    }
    Check(iter.RemainingBytes() <= before);
    Check(!(failedBefore && ok));
    Check(ok != iter.failed());
  }
}

void ParseAll(const IPC::Message& message) {
  using namespace vvr::ipc;
  ReadStubId(message);

  ClientIds ids;
  if (ParseRegClient(message, &ids)) {
    std::optional<IPC::Message> again = BuildRegClient(ids.stub, ids.ids);
    ClientIds reread;
    Check(again && ParseRegClient(*again, &reread) && reread.stub == ids.stub &&
          reread.ids == ids.ids);
  }
  if (ParseUnregClient(message, &ids)) {
    std::optional<IPC::Message> again = BuildUnregClient(ids.stub, ids.ids);
    ClientIds reread;
    Check(again && ParseUnregClient(*again, &reread) && reread.stub == ids.stub &&
          reread.ids == ids.ids);
  }
  ClientParam param;
  if (ParseAddClientParam(message, &param)) {
    std::optional<IPC::Message> again =
        BuildAddClientParam(param.stub, param.ids, param.key, param.value);
    ClientParam reread;
    Check(again && ParseAddClientParam(*again, &reread) && reread.stub == param.stub &&
          reread.ids == param.ids && reread.key == param.key && reread.value == param.value);
  }
  ConfigPush push;
  for (bool slow : {false, true}) {
    bool parsed = slow ? ParsePushSlowCfg(message, &push) : ParsePushCfg(message, &push);
    if (!parsed) {
      continue;
    }
    std::optional<IPC::Message> again =
        slow ? BuildPushSlowCfg(push.stub, push.ids, push.event, push.data)
             : BuildPushCfg(push.stub, push.ids, push.event, push.data);
    ConfigPush reread;
    Check(again && (slow ? ParsePushSlowCfg(*again, &reread) : ParsePushCfg(*again, &reread)));
    Check(reread.stub == push.stub && reread.ids == push.ids && reread.event == push.event &&
          reread.data == push.data);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t inputSize) {
  if (inputSize == 0) {
    return 0;
  }
  size_t opCount = std::min<size_t>(input[0] % 16, inputSize - 1);
  const uint8_t* ops = input + 1;
  const char* block = reinterpret_cast<const char*>(input + 1 + opCount);
  size_t size = inputSize - 1 - opCount;
  if (size > static_cast<size_t>(std::numeric_limits<int>::max())) {
    return 0;
  }

  Pickle view(block, static_cast<int>(size));
  if (view.is_valid()) {
    Check(view.header() == block);
    Check(view.header_size() % 4 == 0 && view.header_size() >= 4);
    Check(view.size() == size);
  }
  ReadItems(view, ops, opCount);

  std::optional<IPC::Message> message = vvr::ipc::ViewReceivedMessage(block, size);
  Check(!message || (view.is_valid() && view.header_size() >= 16));
  if (!message) {
    return 0;
  }
  ReadItems(*message, ops, opCount);
  ParseAll(*message);

  // What the channel queues: an owning copy, byte for byte; a write behind it is aligned and
  // its gap is zero.
  IPC::Message copy(*message);
  Check(copy.is_valid() && !copy.is_read_only() && copy.flags() == message->flags());
  Check(std::memcmp(copy.header(), block, size) == 0);
  uint32_t oldPayload = copy.payload_size();
  Check(copy.WriteInt(0x7F7F7F7F));
  uint32_t offset = (oldPayload + 3) / 4 * 4;
  Check(copy.payload_size() == offset + 4);
  for (uint32_t i = oldPayload; i < offset; ++i) {
    Check(copy.payload()[i] == 0);
  }
  return 0;
}
