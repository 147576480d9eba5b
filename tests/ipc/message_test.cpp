/*
 * Checks the 16-byte message header, the builders and parsers of five message types, and the
 * checks a received block must pass before it can be viewed. Expected bytes are written by hand,
 * so that writer and reader are compared with the wire layout and not just with one another.
 * Constructing a message takes the next number from a counter shared by the whole process, so the
 * tests compare a number with that of a neighbouring message, blank the flags, or run in a fresh
 * process. A view points into the test's own string, which has to outlive it.
 */
#include "ipc/ipc_message.h"

#include "platform/thread.h"

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/ipc/wire_bytes.h"

namespace vvr::ipc {
namespace {

using vvr::testing::B;
using vvr::testing::Hex;
using vvr::testing::Le32;

// What a sender transmits: the header and the payload, without the final padding.
std::string Transmitted(const IPC::Message& m) {
  // The length is passed explicitly because the header is full of zero bytes, at which a C string
  // constructor would stop. size() counts the header and the payload up to its last item, so a
  // message holding just "abc" gives 16 + 7 = 23 bytes here.
  return std::string(m.header(), m.size());
}

// A received block assembled from header fields (flags: priority 2, sequence 1).
std::string Block(int32_t routing, uint32_t type, std::string_view payload) {
  // The size word states exactly the bytes that follow the header, so the derived header size
  // comes out as 16 whatever the payload holds, even if its items are cut short. A malformed
  // payload therefore reaches the parser and is not refused as a bad block.
  return Le32(static_cast<uint32_t>(payload.size())) + Le32(static_cast<uint32_t>(routing)) +
         Le32(type) + Le32(0x00000102) + std::string(payload);
}

uint32_t Sequence(uint32_t flags) {
  // The shift drops the 8 priority bits and the mask drops the 10 process id bits above bit 21.
  // For 0x00000102 this gives 0x102 >> 8 = 1.
  return flags >> 8 & 0x3FFF;
}

// ---------------------------------------------------------------------------------------------
// Header and flags

TEST(MessageTest, NewMessageHasAnEmptyPayloadAndTheFieldsAtTheirOffsets) {
  IPC::Message m(-3, 0x01020304, 2);
  ASSERT_TRUE(m.is_valid());
  EXPECT_EQ(m.header_size(), 16u);
  EXPECT_EQ(m.capacity(), 64);
  EXPECT_EQ(m.payload_size(), 0u);
  EXPECT_EQ(m.size(), 16u);
  EXPECT_EQ(m.routing(), -3);
  EXPECT_EQ(m.type(), 0x01020304u);
  // Stops at 12 bytes because the last header word holds the sequence number, which depends on the
  // messages built earlier. The word is compared with flags() separately. Routing -3 appears as FD
  // FF FF FF, the little-endian two's complement form.
  EXPECT_EQ(Hex(std::string(m.header(), 12)),
            Hex(B({0, 0, 0, 0, 0xFD, 0xFF, 0xFF, 0xFF, 4, 3, 2, 1})));
  EXPECT_EQ(Hex(std::string(m.header() + 12, 4)), Hex(Le32(m.flags())));

  IPC::Message empty;
  EXPECT_EQ(empty.routing(), 0);
  EXPECT_EQ(empty.type(), 0u);
  EXPECT_EQ(empty.flags() & 0xFF, 0u);
}

TEST(MessageTest, ThreeByteStringThenIntGiveTheDocumentedSizes) {
  IPC::Message m(ROUTING_CONFIG_CENTER, MSG_REG_CLIENT, kPriority);
  m.WriteString("abc");
  EXPECT_EQ(m.payload_size(), 7u);
  EXPECT_EQ(m.size(), 23u);
  // Index 7 lies one past payload_size() but still inside the allocated block. The next item
  // starts at offset 8, so this byte becomes part of what is sent as soon as something is written
  // behind the string.
  EXPECT_EQ(m.payload()[7], '\0') << "the padding byte is in the buffer, and zero";
  m.WriteInt(5);
  // The int is aligned up from 7 to 8 and ends at 12. The gap byte now counts as payload, although
  // the string alone did not include it.
  EXPECT_EQ(m.payload_size(), 12u);
  EXPECT_EQ(std::string(m.payload() + 8, 4), B({5, 0, 0, 0}));
}

// Bits 0 to 7 hold the priority, 8 to 21 the sequence number and 22 to 31 the process id. An id is
// cut to its low 10 bits: 1234 - 1024 = 210, and 0xABCDE leaves 0x0DE. A priority of 0x1FF is cut
// to 0xFF, or its ninth bit would land in the sequence number.
TEST(MessageTest, FlagsCarryPriorityAndTheLow10BitsOfTheProcessId) {
  struct Case {
    uint32_t processId;
    uint32_t priority;
    uint32_t processBits;  // flags >> 22
    uint32_t priorityBits;
  } cases[] = {
      {1000, 2, 1000, 2},
      {1234, 2, 210, 2},
      {0x3FF, 0, 0x3FF, 0},
      {0xABCDE, 2, 0x0DE, 2},
      {0xFFFFFFFF, 0xFF, 0x3FF, 0xFF},
      {7, 0x1FF, 7, 0xFF},  // the priority never reaches the sequence number
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.processId);
    // Has to come before the messages are built, because the flags are stamped at construction.
    SetSenderProcessId(c.processId);
    // Built directly before the message under test so that its number is the reference. The
    // expected value is taken modulo kSequenceModulus because the counter may wrap between the
    // two.
    IPC::Message before(0, 1, 0);
    IPC::Message m(0, 1, c.priority);
    EXPECT_EQ(m.flags() >> 22, c.processBits);
    EXPECT_EQ(m.flags() & 0xFF, c.priorityBits);
    EXPECT_EQ(Sequence(m.flags()), (Sequence(before.flags()) + 1) % kSequenceModulus);
  }
  // Setting 0 goes back to the process's own id. It also keeps the last table value from leaking
  // into tests that run later in the same process.
  SetSenderProcessId(0);
  IPC::Message own(0, 1, 2);
  EXPECT_EQ(own.flags() >> 22, vvr::platform::CurrentProcessId() & 0x3FF)
      << "by default the process's own id";
}

TEST(MessageTest, SequenceStartsAtOneAndWrapsTo0At16384) {
  // In a fresh process, so that no earlier test has counted.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The body runs in a child process and reports through its exit code, since a failed expectation
  // in the child would not be recorded in the parent. The first two messages take 1 and 2, the
  // loop takes 3 to 16383, and the 16384th message wraps to 0.
  EXPECT_EXIT(
      {
        IPC::Message first;
        IPC::Message second(1, 4, 2);
        bool ok = Sequence(first.flags()) == 1 && Sequence(second.flags()) == 2;
        for (uint32_t n = 3; n < kSequenceModulus; ++n) {
          // Destroyed at once: constructing the message is what uses up a number, and destroying
          // it does not give the number back.
          IPC::Message m;
        }
        IPC::Message last;  // the 16384th
        IPC::Message next;
        ok = ok && Sequence(last.flags()) == 0 && Sequence(next.flags()) == 1;
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// With 8000 numbers drawn from a cycle of 16384, a repeat cannot come from wrapping, wherever the
// counter stood at the start. A repeat would mean that two threads were given the same number.
TEST(MessageTest, EveryThreadTakesItsOwnSequenceNumber) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 1000;  // 8000 in all: no wrap-around
  std::vector<std::vector<uint32_t>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&seen, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // No lock is needed: the outer vector has its final size before the threads start, and a
        // thread appends just to the element of its own index. The index is captured by value
        // because the loop variable changes while the threads run.
        seen[t].push_back(Sequence(IPC::Message(0, 1, 2).flags()));
      }
    });
  }
  for (std::thread& t : threads) {
    t.join();
  }
  std::set<uint32_t> all;
  for (const auto& s : seen) {
    all.insert(s.begin(), s.end());
  }
  // The set merges equal numbers, so one duplicate is enough to make its size fall short of 8000.
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kPerThread));
}

TEST(MessageTest, CopiesKeepTheSourceFlags) {
  IPC::Message source(ROUTING_CONFIG_CENTER_STUB, MSG_PUSH_CFG, kPriority);
  source.WriteWString(L"stub");
  IPC::Message copy(source);
  EXPECT_EQ(copy.flags(), source.flags());
  EXPECT_EQ(Transmitted(copy), Transmitted(source));

  IPC::Message assigned(0, 1, 0);
  // Saved now because the assignment below overwrites these flags with the source's. This is the
  // last number handed out before the copy rule is checked.
  uint32_t lastNumber = Sequence(assigned.flags());
  assigned = source;
  EXPECT_EQ(assigned.flags(), source.flags());
  EXPECT_EQ(assigned.type(), MSG_PUSH_CFG);
  EXPECT_EQ(Transmitted(assigned), Transmitted(source));

  // The copy and the assignment took no number.
  IPC::Message next;
  // If the assignment had stamped fresh flags, the counter would have moved on and this number
  // would be at least one higher.
  EXPECT_EQ(Sequence(next.flags()), (lastNumber + 1) % kSequenceModulus);

  IPC::Message& alias = assigned;
  // Source and target are the same object here. An assignment that released its block before
  // copying would lose the content.
  assigned = alias;
  EXPECT_EQ(Transmitted(assigned), Transmitted(source));
}

TEST(MessageTest, AssigningAViewMakesAnOwningCopy) {
  std::string block = Block(1, MSG_PUSH_CFG, B({1, 0, 0, 0, 'x', 0}));
  std::optional<IPC::Message> view = ViewReceivedMessage(block.data(), block.size());
  ASSERT_TRUE(view);
  IPC::Message owner(0, 1, 2);
  owner = *view;
  // Overwrites the bytes the view points at. The checks below use the owner alone, and they pass
  // only if the assignment copied the bytes and did not take over the view's pointer.
  block.assign(block.size(), '\0');
  EXPECT_FALSE(owner.is_read_only());
  EXPECT_EQ(owner.flags(), 0x102u);
  EXPECT_EQ(owner.routing(), 1);
  EXPECT_EQ(ReadStubId(owner), L"x");
}

// ---------------------------------------------------------------------------------------------
// Received blocks

TEST(MessageTest, ReceivedBlocksNeedAFullMessageHeader) {
  // The header size is the block length minus the declared payload size, and it must be a multiple
  // of 4 and at least 16. A 16-byte block that declares 4 payload bytes leaves a header of 12 and
  // is refused, and 20 bytes declaring 2 leave 18. A 20-byte header is accepted, so a longer
  // header than the known fields need is no error.
  struct Case {
    const char* name;
    std::string block;
    bool accepted;
  } cases[] = {
      {"16 + 0", Block(0, 1, ""), true},
      {"16 + 6", Block(0, 1, B({1, 0, 0, 0, 'x', 0})), true},
      {"20-byte header", Le32(0) + Le32(0) + Le32(1) + Le32(0) + Le32(0), true},
      {"3 bytes", B({0, 0, 0}), false},
      {"empty", "", false},
      {"derived header 4", Le32(0), false},
      {"derived header 8", Le32(0) + Le32(1), false},
      {"derived header 12", Le32(4) + Le32(1) + Le32(2) + Le32(3), false},
      {"payload size larger than the block", Le32(17) + Le32(0) + Le32(1) + Le32(0), false},
      {"derived header 18", Le32(2) + std::string(16, '\0'), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<IPC::Message> view = ViewReceivedMessage(c.block.data(), c.block.size());
    ASSERT_EQ(view.has_value(), c.accepted);
    if (view) {
      EXPECT_TRUE(view->is_read_only());
      EXPECT_EQ(view->header(), c.block.data()) << "a view copies nothing";
      EXPECT_EQ(view->size(), c.block.size());
    }
  }
  const char small[16] = {};
  EXPECT_FALSE(ViewReceivedMessage(nullptr, 16));
  // Longer than a pickle can be: refused before a byte is read.
  EXPECT_FALSE(ViewReceivedMessage(small, size_t{1} << 31));
  EXPECT_FALSE(ViewReceivedMessage(small, SIZE_MAX));
}

// Constructing a message directly over a block is more lenient than ViewReceivedMessage: a header
// of 4, 8 or 12 bytes gives a valid view. The accessors must then check the header size before
// reading a field, or they would read past the end of these short strings.
TEST(MessageTest, ShortHeaderViewReadsItsMissingFieldsAsZero) {
  struct Case {
    std::string block;
    int32_t routing;
    uint32_t type;
  } cases[] = {
      {Le32(0), 0, 0},
      {Le32(0) + Le32(7), 7, 0},
      {Le32(0) + Le32(7) + Le32(9), 7, 9},
  };
  for (const Case& c : cases) {
    IPC::Message view(c.block.data(), static_cast<int>(c.block.size()));
    ASSERT_TRUE(view.is_valid());
    EXPECT_EQ(view.routing(), c.routing);
    EXPECT_EQ(view.type(), c.type);
    EXPECT_EQ(view.flags(), 0u);
  }
  IPC::Message invalid(nullptr, 0);
  EXPECT_EQ(invalid.type(), 0u);
}

// ---------------------------------------------------------------------------------------------
// Payloads of the message types

// Flags are left out of the comparison: their sequence number depends on what ran before.
std::string WithoutFlags(std::string block) {
  // Blanks the four bytes at offset 12. The string must hold a full 16-byte header, or the
  // replacement would no longer cover exactly the flags.
  return block.replace(12, 4, 4, '\0');
}

struct WireCase {
  const char* name;
  std::string block;  // written out by hand, flags as a priority-2 sender stamps them
  std::function<std::optional<IPC::Message>()> build;
  std::function<void(const IPC::Message&)> expectParsed;
};

// The order matters: the entry at index i has message type i + 1, which the test of parsers
// against types relies on. Size words count the padding between items but not behind the last one.
// Type 2 has 4 + 4 for the stub and 4 + 2 for the ids, 14 = 0x0E in all.
const WireCase kWireCases[] = {
    {"type 1: stub 7 registers ab",
     B({0x10, 0, 0, 0, /*routing*/ 0, 0, 0,   0, /*type*/ 1, 0, 0, 0, /*flags*/ 2, 1, 0, 0,
        1,    0, 0, 0, '7',           0, 0,   0,  // stub: 1 unit, 2 padding bytes
        2,    0, 0, 0, 'a',           0, 'b', 0}),
     [] { return BuildRegClient(L"7", L"ab"); },
     [](const IPC::Message& m) {
       // A failed ASSERT leaves just this lambda, which must return void for the macro to compile.
       // The calling loop carries on with the next case.
       ClientIds out;
       ASSERT_TRUE(ParseRegClient(m, &out));
       EXPECT_EQ(out.stub, L"7");
       EXPECT_EQ(out.ids, L"ab");
     }},
    {"type 2: stub s1 unregisters x, final padding not sent",
     B({0x0E, 0, 0, 0, 0,   0, 0,   0, 2, 0, 0, 0, 2, 1, 0, 0,  //
        2,    0, 0, 0, 's', 0, '1', 0,                          //
        1,    0, 0, 0, 'x', 0}),
     [] { return BuildUnregClient(L"s1", L"x"); },
     [](const IPC::Message& m) {
       ClientIds out;
       ASSERT_TRUE(ParseUnregClient(m, &out));
       EXPECT_EQ(out.stub, L"s1");
       EXPECT_EQ(out.ids, L"x");
     }},
    {"type 3: k=v1 for stub 7, ids ab",
     B({0x20, 0, 0, 0, 0,   0, 0,   0, 3, 0, 0, 0, 2, 1, 0, 0,  //
        1,    0, 0, 0, '7', 0, 0,   0,                          //
        2,    0, 0, 0, 'a', 0, 'b', 0,                          //
        1,    0, 0, 0, 'k', 0, 0,   0,                          //
        2,    0, 0, 0, 'v', 0, '1', 0}),
     [] { return BuildAddClientParam(L"7", L"ab", L"k", L"v1"); },
     [](const IPC::Message& m) {
       ClientParam out;
       ASSERT_TRUE(ParseAddClientParam(m, &out));
       EXPECT_EQ(out.stub, L"7");
       EXPECT_EQ(out.ids, L"ab");
       EXPECT_EQ(out.key, L"k");
       EXPECT_EQ(out.value, L"v1");
     }},
    {"type 4: event 3, data ok, to stub 7",
     B({0x1A, 0, 0, 0, /*routing*/ 1, 0,  0,   0, 4, 0, 0, 0, 2, 1, 0, 0,  //
        1,    0, 0, 0, '7',           0,  0,   0,                          //
        2,    0, 0, 0, 'a',           0,  'b', 0,                          //
        3,    0, 0, 0,                                                     // event
        2,    0, 0, 0, 'o',           'k'}),
     [] { return BuildPushCfg(L"7", L"ab", 3, "ok"); },
     [](const IPC::Message& m) {
       ConfigPush out;
       ASSERT_TRUE(ParsePushCfg(m, &out));
       EXPECT_EQ(out.stub, L"7");
       EXPECT_EQ(out.ids, L"ab");
       EXPECT_EQ(out.event, 3);
       EXPECT_EQ(out.data, "ok");
     }},
    {"type 5: CJK stub, ids outside the basic plane, UTF-8 data",
     B({0x1B, 0, 0, 0, 1,    0,    0,    0,    5, 0, 0, 0, 2, 1, 0, 0,  //
        1,    0, 0, 0, 0x2D, 0x4E, 0,    0,                             // U+4E2D
        2,    0, 0, 0, 0x3D, 0xD8, 0x00, 0xDE,  // U+1F600 as a surrogate pair
        2,    0, 0, 0,                          //
        3,    0, 0, 0, 0xE4, 0xB8, 0xAD}),
     [] { return BuildPushSlowCfg(L"\u4e2d", L"\U0001F600", 2, "\xe4\xb8\xad"); },
     [](const IPC::Message& m) {
       // Wide strings count UTF-16 units, so the single character U+1F600 has a count of 2. The
       // data string counts bytes, so one CJK character in UTF-8 has a count of 3.
       ConfigPush out;
       ASSERT_TRUE(ParsePushSlowCfg(m, &out));
       EXPECT_EQ(out.stub, L"\u4e2d");
       EXPECT_EQ(out.ids, L"\U0001F600");
       EXPECT_EQ(out.event, 2);
       EXPECT_EQ(out.data, "\xe4\xb8\xad");
     }},
};

TEST(MessagePayloadTest, BuildersWriteTheDocumentedBytes) {
  for (const WireCase& c : kWireCases) {
    SCOPED_TRACE(c.name);
    std::optional<IPC::Message> built = c.build();
    ASSERT_TRUE(built);
    EXPECT_EQ(Hex(WithoutFlags(Transmitted(*built))), Hex(WithoutFlags(c.block)));
    EXPECT_EQ(built->flags() & 0xFF, kPriority);
    c.expectParsed(*built);
  }
}

TEST(MessagePayloadTest, ParsersReadTheDocumentedBytes) {
  for (const WireCase& c : kWireCases) {
    SCOPED_TRACE(c.name);
    std::optional<IPC::Message> view = ViewReceivedMessage(c.block.data(), c.block.size());
    ASSERT_TRUE(view);
    c.expectParsed(*view);
    // The same checks run on a view and on an owning copy, whose block ends without the last
    // item's padding just as the received one does.
    IPC::Message copy(*view);
    c.expectParsed(copy);
  }
}

TEST(MessagePayloadTest, EachParserTakesOnlyItsOwnType) {
  using Parse = std::function<bool(const IPC::Message&)>;
  const Parse parsers[] = {
      [](const IPC::Message& m) {
        ClientIds out;
        bool ok = ParseRegClient(m, &out);
        // A refused message must leave the output empty, so a caller that ignores the result does
        // not see another type's fields.
        EXPECT_TRUE(ok || (out.stub.empty() && out.ids.empty()));
        return ok;
      },
      [](const IPC::Message& m) {
        ClientIds out;
        bool ok = ParseUnregClient(m, &out);
        EXPECT_TRUE(ok || (out.stub.empty() && out.ids.empty()));
        return ok;
      },
      [](const IPC::Message& m) {
        ClientParam out;
        bool ok = ParseAddClientParam(m, &out);
        EXPECT_TRUE(ok || out.stub.empty());
        return ok;
      },
      [](const IPC::Message& m) {
        ConfigPush out;
        bool ok = ParsePushCfg(m, &out);
        EXPECT_TRUE(ok || out.stub.empty());
        return ok;
      },
      [](const IPC::Message& m) {
        ConfigPush out;
        bool ok = ParsePushSlowCfg(m, &out);
        EXPECT_TRUE(ok || out.stub.empty());
        return ok;
      },
  };
  for (size_t type = 0; type < std::size(kWireCases); ++type) {
    std::optional<IPC::Message> m = kWireCases[type].build();
    ASSERT_TRUE(m);
    for (size_t parser = 0; parser < std::size(parsers); ++parser) {
      SCOPED_TRACE(::testing::Message() << "type " << type + 1 << ", parser " << parser + 1);
      // Runs the full 5 by 5 table and expects success on the diagonal alone. Types 1 and 2 share
      // one payload layout, as do 4 and 5, so nothing but the type field can tell those pairs
      // apart.
      EXPECT_EQ(parsers[parser](*m), parser == type);
    }
  }
}

TEST(MessagePayloadTest, TruncatedPushKeepsTheItemsReadBeforeTheCut) {
  // Type 4: stub 7, ids ab, event 3, data ok; cut at each item boundary and inside items.
  const std::string full = B({1, 0, 0, 0, '7', 0, 0, 0, 2,   0,  0, 0, 'a', 0, 'b', 0,  //
                              3, 0, 0, 0, 2,   0, 0, 0, 'o', 'k'});
  // The stub's unit ends at 6, the ids at 16, the event at 20 and the data at 26. A cut at 6 still
  // yields the stub because its padding may be absent, while a cut at 15 leaves the ids one byte
  // short and they stay empty.
  struct Case {
    size_t cut;
    bool ok;
    std::wstring stub;
    std::wstring ids;
    int32_t event;
    std::string data;
  } cases[] = {
      {0, false, L"", L"", 0, ""},     {3, false, L"", L"", 0, ""},
      {5, false, L"", L"", 0, ""},     {6, false, L"7", L"", 0, ""},
      {15, false, L"7", L"", 0, ""},   {16, false, L"7", L"ab", 0, ""},
      {19, false, L"7", L"ab", 0, ""}, {20, false, L"7", L"ab", 3, ""},
      {25, false, L"7", L"ab", 3, ""}, {26, true, L"7", L"ab", 3, "ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cut);
    // Block writes the shortened length into the size word, so the block itself is well formed and
    // the failure has to come from reading the items.
    std::string block = Block(1, MSG_PUSH_CFG, full.substr(0, c.cut));
    std::optional<IPC::Message> view = ViewReceivedMessage(block.data(), block.size());
    ASSERT_TRUE(view);
    ConfigPush out;
    EXPECT_EQ(ParsePushCfg(*view, &out), c.ok);
    EXPECT_EQ(out.stub, c.stub);
    EXPECT_EQ(out.ids, c.ids);
    EXPECT_EQ(out.event, c.event);
    EXPECT_EQ(out.data, c.data);
  }
}

TEST(MessagePayloadTest, AnUnreadableItemLeavesEveryLaterFieldEmpty) {
  // The key's count runs past the end; behind it lies what would read as a valid value.
  std::string block =
      Block(0, MSG_ADD_CLIENT_PARAM, B({1,    0, 0, 0, '7', 0, 0, 0, 1, 0, 0, 0, 'a', 0, 0, 0,  //
                                        0x40, 0, 0, 0,  // key
                                        1,    0, 0, 0, 'v', 0}));
  // The key claims 0x40 = 64 units, or 128 bytes, with 6 bytes left. Those 6 bytes would parse as
  // the value "v" if reading went on after the failure, and a shifted field would be taken for a
  // real one.
  std::optional<IPC::Message> view = ViewReceivedMessage(block.data(), block.size());
  ASSERT_TRUE(view);
  ClientParam out;
  EXPECT_FALSE(ParseAddClientParam(*view, &out));
  EXPECT_EQ(out.stub, L"7");
  EXPECT_EQ(out.ids, L"a");
  EXPECT_EQ(out.key, L"");
  EXPECT_EQ(out.value, L"");
}

TEST(MessagePayloadTest, ReadStubIdAddressesRouteOneMessages) {
  std::optional<IPC::Message> push = BuildPushCfg(L"stub-9", L"ids", 1, "");
  ASSERT_TRUE(push);
  EXPECT_EQ(ReadStubId(*push), L"stub-9");

  // None of these payloads yields a stub id, and the result is an empty string with no separate
  // error. A count of 2 units needs 4 bytes where 2 are present.
  struct Case {
    const char* name;
    std::string payload;
  } unreadable[] = {
      {"empty payload", ""},
      {"negative count", B({0xFF, 0xFF, 0xFF, 0xFF})},
      {"count past the end", B({2, 0, 0, 0, 'x', 0})},
  };
  for (const Case& c : unreadable) {
    SCOPED_TRACE(c.name);
    std::string block = Block(1, MSG_PUSH_CFG, c.payload);
    std::optional<IPC::Message> view = ViewReceivedMessage(block.data(), block.size());
    ASSERT_TRUE(view);
    EXPECT_EQ(ReadStubId(*view), L"");
  }
}

TEST(MessagePayloadTest, EmptyFieldsAndLargeData) {
  std::string data(100000, 'd');
  std::optional<IPC::Message> m = BuildPushSlowCfg(L"", L"", -1, data);
  ASSERT_TRUE(m);
  // Two empty strings give a count word each, followed by the event and the data count. These four
  // words keep the data aligned at offset 16, so no padding is added and the payload is 100016
  // bytes.
  EXPECT_EQ(m->payload_size(), 4u + 4u + 4u + 4u + data.size());
  ConfigPush out;
  ASSERT_TRUE(ParsePushSlowCfg(*m, &out));
  EXPECT_EQ(out.stub, L"");
  EXPECT_EQ(out.event, -1);
  EXPECT_EQ(out.data, data);
}

}  // namespace
}  // namespace vvr::ipc
