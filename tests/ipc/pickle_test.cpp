/*
 * Checks the byte container underneath the messages: writing aligned items into a growing block,
 * viewing a received block without copying it, reading items back through an iterator, and copying
 * or moving both kinds of pickle. Items start at multiples of 4, and the first header word holds
 * the payload size without the last item's padding. A view works out its header size from that
 * word and the block length, and reads then check lengths against what remains. Much of the input
 * is malformed, and the tests pin down both the refusal and the state left behind: output
 * untouched, iterator failed, payload unchanged.
 */
#include "ipc/pickle.h"

#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/ipc/wire_bytes.h"

namespace {

using vvr::testing::B;
using vvr::testing::Hex;
using vvr::testing::Le32;

// The payload and its in-buffer padding up to the next multiple of 4.
std::string PaddedPayload(const Pickle& p) {
  // Rounds 7 up to 8 and leaves 8 as it is, so it reads up to 3 bytes past payload_size(). That
  // holds for a pickle owning its block; a view's block may end right at its last item.
  return std::string(p.payload(), (p.payload_size() + 3) / 4 * 4);
}

// A received block with a 4-byte header: the payload size word, then the payload.
std::string Framed(std::string_view payload) {
  // The block is 4 bytes longer than the declared payload, so a view derives a header of 4 and
  // reading starts right behind the size word.
  return Le32(static_cast<uint32_t>(payload.size())) + std::string(payload);
}

// ---------------------------------------------------------------------------------------------
// Construction and writing

TEST(PickleTest, HeaderSizeIsRoundedAndTheFirstBlockIs64Bytes) {
  // The requested size is raised to at least 4, the room for the size word, and rounded up to a
  // multiple of 4. The block then comes in steps of 64: 65 becomes a 68-byte header, which needs
  // 128 bytes. A 64-byte header fills the first block completely and leaves no room for payload
  // yet.
  struct Case {
    int requested;
    uint32_t headerSize;
    int32_t capacity;
  } cases[] = {
      {-5, 4, 64},  {0, 4, 64},   {1, 4, 64},    {4, 4, 64},      {5, 8, 64},
      {16, 16, 64}, {64, 64, 64}, {65, 68, 128}, {200, 200, 256},
  };
  for (const Case& c : cases) {
    Pickle p(c.requested);
    SCOPED_TRACE(c.requested);
    ASSERT_TRUE(p.is_valid());
    EXPECT_FALSE(p.is_read_only());
    EXPECT_EQ(p.header_size(), c.headerSize);
    EXPECT_EQ(p.capacity(), c.capacity);
    EXPECT_EQ(p.payload_size(), 0u);
    EXPECT_EQ(p.size(), c.headerSize);
    // The header must start zeroed, including the part behind the size word, because these bytes
    // are sent along with the payload.
    EXPECT_EQ(std::string(p.header(), c.headerSize), std::string(c.headerSize, '\0'));
  }
  // A header that cannot be allocated in whole 64-byte steps below 2^31.
  Pickle huge(std::numeric_limits<int>::max());
  EXPECT_FALSE(huge.is_valid());
  // A pickle whose allocation failed stays unusable: a write reports failure and does not try to
  // build a new block.
  EXPECT_FALSE(huge.WriteInt(1));
}

TEST(PickleTest, ItemsAreAlignedAndPaddedWithZeros) {
  using Write = std::function<void(Pickle&)>;
  // Narrow strings and data count bytes, wide strings count UTF-16 units, and WriteBytes stores no
  // count at all. The wide string of three characters shows the sum: 4 + 3 * 2 = 10 bytes of
  // payload, padded to 12 in the buffer. Data of length 0 is accepted with a null pointer and
  // still writes its count.
  struct Case {
    const char* name;
    Write write;
    uint32_t payloadSize;
    std::string padded;  // payload plus the padding that stays in the buffer
  } cases[] = {
      {"string of 3", [](Pickle& p) { p.WriteString("abc"); }, 7,
       B({3, 0, 0, 0, 'a', 'b', 'c', 0})},
      {"int after a string of 3",
       [](Pickle& p) {
         p.WriteString("abc");
         p.WriteInt(5);
       },
       12, B({3, 0, 0, 0, 'a', 'b', 'c', 0, 5, 0, 0, 0})},
      {"negative int", [](Pickle& p) { p.WriteInt(-2); }, 4, B({0xFE, 0xFF, 0xFF, 0xFF})},
      {"wide string of 1", [](Pickle& p) { p.WriteWString(L"A"); }, 6,
       B({1, 0, 0, 0, 'A', 0, 0, 0})},
      {"empty wide string", [](Pickle& p) { p.WriteWString(L""); }, 4, B({0, 0, 0, 0})},
      {"empty narrow string", [](Pickle& p) { p.WriteString(""); }, 4, B({0, 0, 0, 0})},
      {"wide string outside the basic plane", [](Pickle& p) { p.WriteWString(L"\U0001F600"); }, 8,
       B({2, 0, 0, 0, 0x3D, 0xD8, 0x00, 0xDE})},
      {"wide CJK", [](Pickle& p) { p.WriteWString(L"\u4e2d\u6587x"); }, 10,
       B({3, 0, 0, 0, 0x2D, 0x4E, 0x87, 0x65, 'x', 0, 0, 0})},
      {"bytes carry no length", [](Pickle& p) { p.WriteBytes("xy", 2); }, 2, B({'x', 'y', 0, 0})},
      {"data of 3", [](Pickle& p) { p.WriteData("xyz", 3); }, 7, B({3, 0, 0, 0, 'x', 'y', 'z', 0})},
      {"data of 0 writes the count", [](Pickle& p) { p.WriteData(nullptr, 0); }, 4,
       B({0, 0, 0, 0})},
      {"empty bytes move the end to the aligned offset",
       [](Pickle& p) {
         // After the string the payload ends at 7. The empty write adds no content but still
         // starts at an aligned offset, which moves the end to 8 and makes the padding byte part
         // of the payload.
         p.WriteString("abc");
         p.WriteBytes(nullptr, 0);
       },
       8, B({3, 0, 0, 0, 'a', 'b', 'c', 0})},
      {"embedded zero byte", [](Pickle& p) { p.WriteString(std::string_view("a\0b", 3)); }, 7,
       B({3, 0, 0, 0, 'a', 0, 'b', 0})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pickle p(16);
    c.write(p);
    EXPECT_EQ(p.payload_size(), c.payloadSize);
    EXPECT_EQ(p.size(), 16 + c.payloadSize);
    EXPECT_EQ(p.payload(), p.header() + 16);
    EXPECT_EQ(Hex(PaddedPayload(p)), Hex(c.padded));
    // The size word inside the block has to match after the write, because a receiver has no other
    // way to find where the header ends.
    EXPECT_EQ(Hex(std::string(p.header(), 4)), Hex(Le32(c.payloadSize)));
  }
}

TEST(PickleTest, RefusedWritesLeaveThePayloadAsItWas) {
  using Write = std::function<bool(Pickle&)>;
  const char text[] = "xyz";
  struct Case {
    const char* name;
    Write write;
    // The int written first accounts for 4 bytes. A result of 8 means a count word was added
    // before the content was refused, so a failed WriteData can leave a count without its data,
    // and the pickle should not be sent after that.
    uint32_t payloadSize;  // after the refused write
  } cases[] = {
      {"negative bytes", [&](Pickle& p) { return p.WriteBytes(text, -1); }, 4},
      {"negative data", [&](Pickle& p) { return p.WriteData(text, -1); }, 4},
      {"most negative data", [&](Pickle& p) { return p.WriteData(text, INT32_MIN); }, 4},
      {"null bytes", [](Pickle& p) { return p.WriteBytes(nullptr, 3); }, 4},
      {"null data", [](Pickle& p) { return p.WriteData(nullptr, 3); }, 4},
      // Refused before anything is copied: the pickle cannot reach 2^31 bytes.
      {"bytes past the size limit",
       [&](Pickle& p) { return p.WriteBytes(text, std::numeric_limits<int>::max()); }, 4},
      // The content cannot fit, and the count word written before it stays.
      {"data past the size limit",
       [&](Pickle& p) { return p.WriteData(text, std::numeric_limits<int>::max()); }, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pickle p(16);
    ASSERT_TRUE(p.WriteInt(7));
    EXPECT_FALSE(c.write(p));
    EXPECT_EQ(p.payload_size(), c.payloadSize);
    // An unchanged capacity shows that the refused write did not enlarge the block either.
    EXPECT_EQ(p.capacity(), 64);
    EXPECT_EQ(std::string(p.payload(), 4), B({7, 0, 0, 0}));
  }
}

// A block that is too small grows to the larger of twice its capacity and the bytes needed,
// rounded up to a multiple of 64. The bytes needed are the header, the aligned offset and the
// item: 16 + 52 + 200 = 268 exceeds 2 * 128 and becomes 320, while 16 + 656 + 40 = 712 is below 2
// * 704 and gives 1408.
TEST(PickleTest, GrowsToTwiceTheCapacityOrWhatIsNeededInSteps64) {
  struct Step {
    int bytes;         // WriteBytes of this many bytes
    uint32_t offset;   // payload offset of the item
    int32_t capacity;  // capacity after the write
  } steps[] = {
      {48, 0, 64},      // header 16 + 48 = 64: still fits
      {1, 48, 128},     // needs 65: 2 x 64
      {200, 52, 320},   // needs 268: more than 2 x 128, rounded up to 64
      {1, 252, 320},    // needs 269: fits
      {400, 256, 704},  // needs 672: more than 640, rounded to 704
      {40, 656, 1408},  // needs 712: 2 x 704
  };
  Pickle p(16);
  std::string expected;
  char fill = 'a';
  for (const Step& s : steps) {
    SCOPED_TRACE(s.bytes);
    // A different letter for each step, so that an item copied to the wrong place during a
    // reallocation shows up in the final comparison.
    std::string item(static_cast<size_t>(s.bytes), fill++);
    ASSERT_EQ(expected.size(), s.offset) << "the test's own arithmetic";
    ASSERT_TRUE(p.WriteBytes(item.data(), s.bytes));
    expected += item;
    // Models the padding: the next item starts at the following multiple of 4, and the gap is
    // zero. After 48 + 1 bytes this gives 52, the offset of the third step.
    expected.resize((expected.size() + 3) / 4 * 4, '\0');
    EXPECT_EQ(p.capacity(), s.capacity);
    EXPECT_EQ(p.payload_size(), s.offset + static_cast<uint32_t>(s.bytes));
  }
  // Every byte survives the reallocations.
  EXPECT_EQ(PaddedPayload(p), expected);
}

// ---------------------------------------------------------------------------------------------
// Views of received blocks

TEST(PickleTest, ViewDerivesTheHeaderSizeFromTheBlock) {
  // The header size is the block length minus the declared payload, and must be a multiple of 4,
  // at least 4 and no longer than the block. A 21-byte block declaring 5 gives 16. A 19-byte block
  // declaring 2 gives 17 and is refused, as is one that declares its whole length, since that
  // leaves 0.
  struct Case {
    const char* name;
    std::string block;
    uint32_t headerSize;  // 0: invalid view
  } cases[] = {
      {"empty", "", 0},
      {"3 bytes", B({0, 0, 0}), 0},
      {"4 bytes, no payload", Le32(0), 4},
      {"16 bytes, no payload", Le32(0) + std::string(12, 'h'), 16},
      {"16 + 5", Le32(5) + std::string(12, 'h') + "12345", 16},
      {"16 + 4", Le32(4) + std::string(12, 'h') + "1234", 16},
      {"20-byte header", Le32(0) + std::string(16, 'h'), 20},
      {"declared payload is the whole block", Le32(20) + std::string(16, 'h'), 0},
      {"declared payload longer than the block", Le32(21) + std::string(16, 'h'), 0},
      {"declared payload 2^32 - 1", Le32(0xFFFFFFFF) + std::string(16, 'h'), 0},
      // 8 - 0xFFFFFFF8 wraps to 16, which is longer than the 8-byte block.
      {"declared payload wraps the subtraction", Le32(0xFFFFFFF8) + std::string(4, 'h'), 0},
      {"header of 17", Le32(2) + std::string(15, 'h'), 0},
      {"header of 5", Le32(1) + std::string(2, 'h'), 0},
      {"header of 13", Le32(3) + std::string(12, 'h'), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // At an odd address, as a peer's block may lie.
    std::vector<char> storage(c.block.size() + 1);
    // The vector's storage is suitably aligned, so starting one byte in puts the size word at an
    // odd address. It must be read in a way that does not assume alignment.
    std::memcpy(storage.data() + 1, c.block.data(), c.block.size());
    const char* data = storage.data() + 1;
    Pickle view(data, static_cast<int>(c.block.size()));
    EXPECT_TRUE(view.is_read_only());
    // A refused block is still read-only, but its pointers are null and its sizes zero. A caller
    // that skips the validity check finds an empty pickle and not the bad block.
    if (c.headerSize == 0) {
      EXPECT_FALSE(view.is_valid());
      EXPECT_EQ(view.header(), nullptr);
      EXPECT_EQ(view.header_size(), 0u);
      EXPECT_EQ(view.payload(), nullptr);
      EXPECT_EQ(view.payload_size(), 0u);
      continue;
    }
    ASSERT_TRUE(view.is_valid());
    EXPECT_EQ(view.header(), data) << "a view copies nothing";
    EXPECT_EQ(view.header_size(), c.headerSize);
    EXPECT_EQ(view.payload(), data + c.headerSize);
    EXPECT_EQ(view.size(), c.block.size());
  }
}

TEST(PickleTest, ViewRejectsMissingDataAndNegativeLengths) {
  const std::string block = Le32(0) + std::string(12, 'h');
  // A null pointer is refused even when the length alone would be plausible.
  EXPECT_FALSE(Pickle(nullptr, 16).is_valid());
  EXPECT_FALSE(Pickle(block.data(), -16).is_valid());
  EXPECT_FALSE(Pickle(block.data(), std::numeric_limits<int>::min()).is_valid());
}

TEST(PickleTest, ViewIsNeverWritten) {
  std::string block = Le32(2) + std::string(12, 'h') + "ab";
  const std::string before = block;
  Pickle view(block.data(), static_cast<int>(block.size()));
  ASSERT_TRUE(view.is_valid());
  EXPECT_FALSE(view.WriteInt(1));
  EXPECT_FALSE(view.WriteString("x"));
  EXPECT_FALSE(view.WriteWString(L"x"));
  // Even an empty write is refused. On an owning pickle it would move the end from 2 to the
  // aligned 4 and change the size word, which here lies in the caller's block.
  EXPECT_FALSE(view.WriteBytes("x", 0));
  EXPECT_EQ(block, before);
  EXPECT_EQ(view.payload_size(), 2u);
}

// ---------------------------------------------------------------------------------------------
// Reading

struct ReadCase {
  const char* name;
  std::string payload;
  bool ok;
  std::wstring text;      // when ok
  // Shows how far a failed read got. A count that cannot be read leaves its bytes where they are,
  // while a bad count that was read in full is consumed and leaves what lies behind it.
  size_t remainingAfter;  // bytes left after the read, whether it succeeded or not
};

TEST(PickleIteratorTest, ReadWStringChecksEveryLength) {
  // A count must be checked before it is doubled into bytes: 2^30 units are 2^31 bytes, one more
  // than a signed 32-bit int can hold. 2^30 - 1 units still fit that range but run far past the
  // end. Missing padding behind the last item is no error, and a lone surrogate is read as U+FFFD
  // without failing.
  const ReadCase cases[] = {
      {"one unit, padded", B({1, 0, 0, 0, 'A', 0, 0, 0}), true, L"A", 0},
      {"one unit, final padding not sent", B({1, 0, 0, 0, 'A', 0}), true, L"A", 0},
      {"empty", B({0, 0, 0, 0}), true, L"", 0},
      {"followed by an int", B({1, 0, 0, 0, 'A', 0, 0, 0, 9, 0, 0, 0}), true, L"A", 4},
      {"surrogate pair", B({2, 0, 0, 0, 0x3D, 0xD8, 0x00, 0xDE}), true, L"\U0001F600", 0},
      {"lone surrogate", B({1, 0, 0, 0, 0x00, 0xD8}), true, L"\ufffd", 0},
      {"truncated count", B({1, 0, 0}), false, L"", 3},
      {"no count", "", false, L"", 0},
      {"odd byte count: one byte of one unit", B({1, 0, 0, 0, 'A'}), false, L"", 1},
      {"three bytes of two units", B({2, 0, 0, 0, 'A', 0, 'B'}), false, L"", 3},
      {"count past the end", B({3, 0, 0, 0, 'A', 0, 'B', 0}), false, L"", 4},
      {"negative count", B({0xFF, 0xFF, 0xFF, 0xFF, 'A', 0, 0, 0}), false, L"", 4},
      {"most negative count", B({0, 0, 0, 0x80, 'A', 0, 0, 0}), false, L"", 4},
      {"count 2^30: 2^31 bytes", B({0, 0, 0, 0x40, 'A', 0, 0, 0}), false, L"", 4},
      {"count 2^30 - 1: too long", B({0xFF, 0xFF, 0xFF, 0x3F, 'A', 0, 0, 0}), false, L"", 4},
      {"count 2^31 - 1", B({0xFF, 0xFF, 0xFF, 0x7F, 'A', 0, 0, 0}), false, L"", 4},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string block = Framed(c.payload);
    Pickle view(block.data(), static_cast<int>(block.size()));
    ASSERT_TRUE(view.is_valid());
    PickleIterator iter(view);
    // A marker value, so that a failed read which cleared or partly filled the output would be
    // noticed.
    std::wstring out = L"unchanged";
    EXPECT_EQ(view.ReadWString(&iter, &out), c.ok);
    EXPECT_EQ(out, c.ok ? c.text : L"unchanged");
    EXPECT_EQ(iter.RemainingBytes(), c.remainingAfter);
    EXPECT_EQ(iter.failed(), !c.ok);
  }
}

TEST(PickleIteratorTest, ReadersOfTheOtherItemKindsCheckTheirLengths) {
  using Read = std::function<bool(PickleIterator&, std::string*)>;
  // These adapters turn the different readers into one signature with a string result, so that a
  // single table can drive them. They return before touching the output when the read fails, and
  // the check for "unchanged" relies on that.
  const Read readInt = [](PickleIterator& it, std::string* out) {
    int32_t v;
    if (!it.ReadInt(&v)) {
      return false;
    }
    *out = std::to_string(v);
    return true;
  };
  const Read readString = [](PickleIterator& it, std::string* out) { return it.ReadString(out); };
  const Read readData = [](PickleIterator& it, std::string* out) {
    const char* data = nullptr;
    // Starts as an impossible length: if ReadData succeeded without setting it, the conversion to
    // size_t below would give a huge value and not pass unnoticed as an empty result.
    int length = -1;
    if (!it.ReadData(&data, &length)) {
      return false;
    }
    out->assign(data, static_cast<size_t>(length));
    return true;
  };
  // Raw bytes carry no count, so the caller supplies the length. It is captured by value because
  // the returned reader is used after this call has ended.
  const auto readBytes = [](int length) -> Read {
    return [length](PickleIterator& it, std::string* out) {
      const char* data = nullptr;
      if (!it.ReadBytes(&data, length)) {
        return false;
      }
      out->assign(data, static_cast<size_t>(length));
      return true;
    };
  };
  // A read skips the padding after its item when it is there: the 3-byte string takes 4 + 3 + 1
  // bytes and leaves 1 of 9. Six raw bytes out of 5 fail with all 5 remaining, since no count was
  // there to consume. Zero raw bytes succeed and move nothing.
  struct Case {
    const char* name;
    Read read;
    std::string payload;
    bool ok;
    std::string value;
    size_t remainingAfter;
  } cases[] = {
      {"int", readInt, B({0xFE, 0xFF, 0xFF, 0xFF}), true, "-2", 0},
      {"int of 3 bytes", readInt, B({1, 0, 0}), false, "", 3},
      {"string", readString, B({3, 0, 0, 0, 'a', 'b', 'c', 0, 1}), true, "abc", 1},
      {"string, final padding not sent", readString, B({3, 0, 0, 0, 'a', 'b', 'c'}), true, "abc",
       0},
      {"string past the end", readString, B({4, 0, 0, 0, 'a', 'b', 'c'}), false, "", 3},
      {"string with negative count", readString, B({0xFF, 0xFF, 0xFF, 0xFF, 'a'}), false, "", 1},
      {"string with count 2^31 - 1", readString, B({0xFF, 0xFF, 0xFF, 0x7F, 'a'}), false, "", 1},
      {"string with truncated count", readString, B({1, 0}), false, "", 2},
      {"data", readData, B({2, 0, 0, 0, 'x', 'y', 0, 0}), true, "xy", 0},
      {"data of 0", readData, B({0, 0, 0, 0}), true, "", 0},
      {"data past the end", readData, B({9, 0, 0, 0, 'x', 'y'}), false, "", 2},
      {"data with negative length", readData, B({0xF0, 0xFF, 0xFF, 0xFF, 'x'}), false, "", 1},
      {"bytes", readBytes(3), B({'x', 'y', 'z', 0, 'w'}), true, "xyz", 1},
      {"bytes of 0", readBytes(0), B({'x'}), true, "", 1},
      {"bytes past the end", readBytes(6), B({'x', 'y', 'z', 0, 'w'}), false, "", 5},
      {"negative bytes", readBytes(-1), B({'x'}), false, "", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string block = Framed(c.payload);
    Pickle view(block.data(), static_cast<int>(block.size()));
    PickleIterator iter(view);
    std::string out = "unchanged";
    EXPECT_EQ(c.read(iter, &out), c.ok);
    EXPECT_EQ(out, c.ok ? c.value : "unchanged");
    EXPECT_EQ(iter.RemainingBytes(), c.remainingAfter);
  }
}

TEST(PickleIteratorTest, AFailedReadFailsEveryLaterRead) {
  // The wide string's count is far too long; right behind the count lies what would read as
  // a perfectly good int and string.
  std::string block = Framed(B({0x10, 0, 0, 0, 7, 0, 0, 0, 1, 0, 0, 0, 'z'}));
  // The count of 0x10 units asks for 32 bytes and 9 remain. The failed read has consumed the
  // count, so without a lasting failure mark the next read would return the int 7 and the one
  // after it the string "z".
  Pickle view(block.data(), static_cast<int>(block.size()));
  PickleIterator iter(view);
  std::wstring text;
  EXPECT_FALSE(iter.ReadWString(&text));
  int32_t value = -1;
  EXPECT_FALSE(iter.ReadInt(&value));
  // The output still holds its initial value, so a refused int read stores nothing.
  EXPECT_EQ(value, -1);
  std::string narrow;
  EXPECT_FALSE(iter.ReadString(&narrow));
  const char* data = nullptr;
  // On an iterator that has not failed, a read of 0 bytes succeeds. Its refusal here shows that
  // the failure is remembered, since a length check alone would let it through.
  EXPECT_FALSE(iter.ReadBytes(&data, 0));
  EXPECT_TRUE(iter.failed());
}

TEST(PickleIteratorTest, ReadsBackWhatWasWritten) {
  Pickle p(16);
  p.WriteInt(-7);
  // Two characters but three units, since U+1F600 takes a surrogate pair. The item ends at payload
  // offset 14 and the next one starts at 16, so reading back also exercises the alignment.
  p.WriteWString(L"\u4e2d\U0001F600");
  p.WriteString("utf-8 \xe4\xb8\xad");
  // The explicit length matters because the data begins with a zero byte, where a C string would
  // already end.
  p.WriteData("\0\1\2", 3);
  p.WriteBytes("raw", 3);
  p.WriteWString(L"");

  // The items must be read in the order and with the kinds they were written in, because the
  // payload stores no type information.
  PickleIterator iter(p);
  int32_t i = 0;
  std::wstring wide;
  std::string narrow;
  const char* data = nullptr;
  int length = 0;
  ASSERT_TRUE(iter.ReadInt(&i));
  EXPECT_EQ(i, -7);
  ASSERT_TRUE(iter.ReadWString(&wide));
  EXPECT_EQ(wide, L"\u4e2d\U0001F600");
  ASSERT_TRUE(iter.ReadString(&narrow));
  EXPECT_EQ(narrow, "utf-8 \xe4\xb8\xad");
  ASSERT_TRUE(iter.ReadData(&data, &length));
  EXPECT_EQ(std::string(data, static_cast<size_t>(length)), std::string("\0\1\2", 3));
  // The length 3 has to be known to the reader. The read also skips the one padding byte, or the
  // count of the following empty string would be read from the wrong place.
  ASSERT_TRUE(iter.ReadBytes(&data, 3));
  EXPECT_EQ(std::string(data, 3), "raw");
  ASSERT_TRUE(iter.ReadWString(&wide));
  EXPECT_EQ(wide, L"");
  EXPECT_EQ(iter.RemainingBytes(), 0u);
  EXPECT_FALSE(iter.ReadInt(&i));
}

TEST(PickleIteratorTest, InvalidPickleReadsNothing) {
  Pickle invalid(nullptr, 0);
  PickleIterator iter(invalid);
  EXPECT_EQ(iter.RemainingBytes(), 0u);
  std::wstring out;
  EXPECT_FALSE(iter.ReadWString(&out));
  const char* data = nullptr;
  // A fresh iterator is needed because the one above has already failed. It shows that an invalid
  // pickle refuses even an empty read from the start.
  EXPECT_FALSE(PickleIterator(invalid).ReadBytes(&data, 0));
}

// ---------------------------------------------------------------------------------------------
// Copies

TEST(PickleCopyTest, CopiesOwnTheirBlockAndIgnoreTheSourceCapacity) {
  // The source grows by doubling to 256 bytes while using 143. A copy is sized by the bytes in
  // use, and 143 rounded up to a multiple of 64 is 192.
  Pickle source(16);
  std::string big(100, 'b');
  source.WriteBytes(big.data(), 100);  // 116 bytes: capacity 128
  source.WriteBytes(big.data(), 20);   // 136 bytes: capacity 256
  source.WriteString("abc");           // 143 bytes
  ASSERT_EQ(source.capacity(), 256);

  Pickle copy(source);
  EXPECT_EQ(copy.capacity(), 192);
  EXPECT_EQ(copy.header_size(), 16u);
  EXPECT_NE(copy.header(), source.header());
  EXPECT_EQ(std::string(copy.header(), copy.size()), std::string(source.header(), source.size()));

  copy.WriteInt(1);
  // Writing to the copy leaves the source at 100 + 20 + 7 = 127 bytes. The copy's int is aligned
  // to 128 and ends at 132.
  EXPECT_EQ(source.payload_size(), 127u);
  EXPECT_EQ(copy.payload_size(), 132u);
}

TEST(PickleCopyTest, ACopyOfAViewOwnsItsBytes) {
  std::string block = Le32(3) + std::string(12, 'h') + "xyz";
  Pickle view(block.data(), static_cast<int>(block.size()));
  Pickle copy(view);
  // Overwrites the received bytes after the copy was made, so a copy still pointing at them would
  // read question marks.
  block.assign(block.size(), '?');
  ASSERT_TRUE(copy.is_valid());
  EXPECT_FALSE(copy.is_read_only());
  EXPECT_EQ(copy.capacity(), 64);
  EXPECT_EQ(copy.header_size(), 16u);
  EXPECT_EQ(std::string(copy.payload(), 3), "xyz");
  // The copy accepts writes although its source was a view: being read-only belongs to the view
  // and is not passed on by copying.
  EXPECT_TRUE(copy.WriteInt(1));
}

// A copy ends at its last item, without that item's padding. A write behind it must still
// put zeros in the gap: the gap is transmitted.
TEST(PickleCopyTest, WritingBehindACopiedOddItemZeroesTheGap) {
  struct Case {
    const char* name;
    std::function<void(const Pickle&, Pickle*)> copy;
  } cases[] = {
      {"copy construction", [](const Pickle& p, Pickle* target) { *target = Pickle(p); }},
      {"assignment", [](const Pickle& p, Pickle* target) { *target = p; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pickle source(16);
    // Leaves a payload of 7 bytes. A copy takes exactly these, so the byte at payload offset 7 is
    // not carried over and has to be cleared separately before the int lands at 8.
    source.WriteString("abc");
    Pickle copy(16);
    // Dirty the allocator's next block of this size, so that stale bytes show without a
    // sanitizer's allocation filling.
    { std::vector<char> dirt(64, '\xAA'); }
    c.copy(source, &copy);
    copy.WriteInt(5);
    // Compares all 12 payload bytes, including the gap at offset 7. A stale 0xAA there would mean
    // that old heap content is sent to the receiver.
    EXPECT_EQ(Hex(std::string(copy.payload(), 12)),
              Hex(B({3, 0, 0, 0, 'a', 'b', 'c', 0, 5, 0, 0, 0})));
  }
}

TEST(PickleCopyTest, AssignmentTakesTheSourceHeaderSizeAndBytes) {
  Pickle source(8);
  source.WriteString("xyz");

  // The targets differ in header size, capacity, ownership and validity, yet must end up alike.
  // The 524-byte target falls back to a 64-byte block, so the assignment does not keep the larger
  // one, and the view becomes an owning pickle without writing to its block.
  struct Case {
    const char* name;
    std::function<Pickle()> target;
  } cases[] = {
      {"same header size", [] { return Pickle(8); }},
      {"different header size",
       [] {
         Pickle p(24);
         std::string big(500, 'q');
         p.WriteBytes(big.data(), 500);
         return p;
       }},
      {"read-only target",
       [] {
         // Static because the returned view keeps pointing at this string after the lambda has
         // returned.
         static const std::string block = Le32(0) + std::string(12, 'h');
         return Pickle(block.data(), static_cast<int>(block.size()));
       }},
      {"invalid target", [] { return Pickle(nullptr, 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pickle target = c.target();
    target = source;
    ASSERT_TRUE(target.is_valid());
    EXPECT_FALSE(target.is_read_only());
    EXPECT_EQ(target.header_size(), 8u);
    EXPECT_EQ(target.capacity(), 64);
    EXPECT_EQ(std::string(target.header(), target.size()),
              std::string(source.header(), source.size()));
  }
}

TEST(PickleCopyTest, SelfAssignmentAndAliasingViews) {
  Pickle p(16);
  p.WriteString("abc");
  const char* before = p.header();
  Pickle& alias = p;
  p = alias;
  // The same address shows that self-assignment keeps the block and does not reallocate it.
  EXPECT_EQ(p.header(), before);
  EXPECT_EQ(p.payload_size(), 7u);

  // A view of the target's own block stays readable while it is copied in.
  Pickle view(p.header(), static_cast<int>(p.size()));
  // The view points into the block that this assignment replaces, so the bytes must be copied out
  // before that block is released or overwritten. Checking for the same object is not enough,
  // because the two pickles are different objects.
  p = view;
  ASSERT_TRUE(p.is_valid());
  EXPECT_EQ(p.payload_size(), 7u);
  EXPECT_EQ(std::string(p.payload(), 7), B({3, 0, 0, 0, 'a', 'b', 'c'}));
}

TEST(PickleCopyTest, InvalidPicklesCopyAsInvalid) {
  Pickle invalid(nullptr, 0);
  Pickle copy(invalid);
  EXPECT_FALSE(copy.is_valid());
  Pickle target(16);
  target.WriteInt(1);
  // An invalid source makes a valid target invalid. Its old int is dropped and later writes fail,
  // so a failed copy cannot be mistaken for the previous content.
  target = invalid;
  EXPECT_FALSE(target.is_valid());
  EXPECT_FALSE(target.WriteInt(1));
}

TEST(PickleCopyTest, MovingKeepsAViewAView) {
  std::string block = Le32(1) + std::string(12, 'h') + "x";
  Pickle view(block.data(), static_cast<int>(block.size()));
  // A move takes over the pointer, so the result is still a view and the caller's block has to
  // outlive it, unlike with a copy.
  Pickle moved(std::move(view));
  EXPECT_TRUE(moved.is_read_only());
  EXPECT_EQ(moved.header(), block.data());
  EXPECT_FALSE(view.is_valid());  // NOLINT(bugprone-use-after-move): left invalid on purpose

  Pickle owner(16);
  owner.WriteInt(3);
  const char* ownerBlock = owner.header();
  // Replaces a view with an owning pickle, so both the pointer and the ownership must be taken
  // over. The received block is not the view's to free.
  moved = std::move(owner);
  EXPECT_FALSE(moved.is_read_only());
  EXPECT_EQ(moved.header(), ownerBlock);
  EXPECT_EQ(moved.payload_size(), 4u);
  // The source must give up its block when it is moved from; otherwise two pickles would own the
  // same memory and both would free it.
  EXPECT_FALSE(owner.is_valid());  // NOLINT(bugprone-use-after-move)
}

}  // namespace
