/*
 * Packs items into a length-headed byte block and reads them back from one. Writers funnel through
 * WriteBytes into BeginWrite, which aligns, grows the block and updates the payload size word
 * stored in its first four bytes; readers funnel through ReadCount and Take, which do the bounds
 * checks. Both sides must step by the same 4-byte rounding, or every item after the first
 * odd-length one would be misread. The sign of capacity_ decides ownership: zero or more means the
 * block is freed here, -1 means it belongs to someone else.
 */
#include "ipc/pickle.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "ipc/little_endian.h"
#include "platform/text.h"

namespace {

using vvr::ipc::LoadLe32;
using vvr::ipc::StoreLe32;

// Works in 64 bits so that sizes near the 32-bit limit cannot wrap before they are compared with
// kMaxCapacity. Zero stays 0, 5 rounded to 4 gives 8, and 64 rounded to 64 stays 64.
constexpr uint64_t RoundUp(uint64_t value, uint64_t multiple) {
  return (value + multiple - 1) / multiple * multiple;
}

constexpr size_t kCountSize = 4;

}  // namespace

// ---------------------------------------------------------------------------------------------
// PickleIterator

PickleIterator::PickleIterator(const Pickle& pickle)
    : read_(pickle.payload()), end_(read_ ? read_ + pickle.payload_size() : nullptr) {}

bool PickleIterator::Fail() {
  failed_ = true;
  return false;
}

// Does not look at failed_, so callers must check it first, directly or through ReadCount. A zero
// length succeeds even at the end of the payload, which lets an empty string be the last item.
// With 5 bytes left, taking 5 would advance 8 but is clipped to 5, keeping read_ from passing
// end_.
const char* PickleIterator::Take(size_t length) {
  size_t remaining = RemainingBytes();
  if (read_ == nullptr || remaining < length) {
    Fail();
    return nullptr;
  }
  const char* at = read_;
  // The padding behind the final item is not transmitted, so it may be cut off.
  read_ += std::min<uint64_t>(RoundUp(length, 4), remaining);
  return at;
}

bool PickleIterator::ReadCount(int32_t* count) {
  // A count word that is not there in full fails without moving.
  if (failed_ || read_ == nullptr || RemainingBytes() < kCountSize) {
    return Fail();
  }
  *count = static_cast<int32_t>(LoadLe32(read_));
  read_ += kCountSize;
  return true;
}

bool PickleIterator::ReadInt(int32_t* out) {
  int32_t value;
  if (!ReadCount(&value)) {
    return false;
  }
  *out = value;
  return true;
}

bool PickleIterator::ReadBytes(const char** data, int length) {
  if (failed_ || length < 0) {
    return Fail();
  }
  const char* at = Take(static_cast<size_t>(length));
  if (at == nullptr) {
    return false;
  }
  *data = at;
  return true;
}

bool PickleIterator::ReadData(const char** data, int* length) {
  int32_t count;
  if (!ReadCount(&count)) {
    return false;
  }
  if (count < 0) {
    return Fail();
  }
  // The count word is already consumed here, so a failure leaves read_ between the count and its
  // bytes; the failed flag is what stops a later read from continuing there.
  const char* at = Take(static_cast<size_t>(count));
  if (at == nullptr) {
    return false;
  }
  *data = at;
  *length = count;
  return true;
}

bool PickleIterator::ReadString(std::string* out) {
  int32_t count;
  if (!ReadCount(&count)) {
    return false;
  }
  if (count < 0) {
    return Fail();
  }
  const char* at = Take(static_cast<size_t>(count));
  if (at == nullptr) {
    return false;
  }
  out->assign(at, static_cast<size_t>(count));
  return true;
}

bool PickleIterator::ReadWString(std::wstring* out) {
  int32_t count;
  if (!ReadCount(&count)) {
    return false;
  }
  // Two bytes per code unit, computed wide enough that a hostile count cannot wrap around.
  int64_t byteLength = int64_t{2} * count;
  // A count of 1073741823 gives 2147483646 bytes and passes; one more gives 2147483648 and is
  // refused.
  if (count < 0 || byteLength > std::numeric_limits<int32_t>::max()) {
    return Fail();
  }
  const char* at = Take(static_cast<size_t>(byteLength));
  if (at == nullptr) {
    return false;
  }
  *out = vvr::platform::Utf16LeToWide(std::string_view(at, static_cast<size_t>(byteLength)));
  return true;
}

// ---------------------------------------------------------------------------------------------
// Pickle

Pickle::Pickle(int headerSize) {
  // The header holds at least the payload size word.
  uint64_t size = headerSize < 4 ? 4 : RoundUp(static_cast<uint64_t>(headerSize), 4);
  // A header of 16 gets a 64-byte block; a header of 65 becomes 68 and gets 128.
  uint64_t first = std::max<uint64_t>(kCapacityStep, RoundUp(size, kCapacityStep));
  if (first > kMaxCapacity) {
    return;
  }
  auto* block = static_cast<char*>(std::malloc(first));
  if (block == nullptr) {
    return;
  }
  // Zeroing the size word makes the payload empty. The rest of the block stays uninitialised, so
  // writers must clear any gap or padding they leave.
  std::memset(block, 0, size);
  header_ = block;
  header_size_ = static_cast<uint32_t>(size);
  capacity_ = static_cast<int32_t>(first);
}

Pickle::Pickle(const char* data, int dataLength) : capacity_(kReadOnly) {
  if (data == nullptr) {
    return;
  }
  uint32_t length = static_cast<uint32_t>(dataLength);
  uint32_t headerSize = 0;
  if (dataLength >= 4) {
    // Wraps around when the declared payload is longer than the block; caught just below.
    headerSize = length - LoadLe32(data);
  }
  // A 20-byte block declaring 4 payload bytes leaves a 16-byte header. Declaring 24 wraps to
  // 4294967292, which exceeds 20 and is turned into the invalid size 0.
  if (headerSize > length) {
    headerSize = 0;
  }
  if (headerSize == 0 || headerSize % 4 != 0) {
    return;
  }
  // The view never writes: every writer refuses a read-only pickle.
  header_ = const_cast<char*>(data);
  header_size_ = headerSize;
}

Pickle::Pickle(const Pickle& other) {
  if (!other.is_valid()) {
    return;
  }
  uint64_t total = other.size();
  uint64_t allocation = RoundUp(total, kCapacityStep);
  if (allocation > kMaxCapacity) {
    return;
  }
  auto* block = static_cast<char*>(std::malloc(allocation));
  if (block == nullptr) {
    return;
  }
  std::memcpy(block, other.header_, total);
  header_ = block;
  header_size_ = other.header_size_;
  capacity_ = static_cast<int32_t>(allocation);
}

Pickle& Pickle::operator=(const Pickle& other) {
  if (this == &other) {
    return *this;
  }
  if (!other.is_valid()) {
    Release();
    return *this;
  }
  // The new block is filled before the old one goes, so a source that views this pickle's
  // own memory stays readable while it is copied.
  uint64_t total = other.size();
  uint64_t allocation = RoundUp(total, kCapacityStep);
  char* block = allocation <= kMaxCapacity ? static_cast<char*>(std::malloc(allocation)) : nullptr;
  if (block != nullptr) {
    std::memcpy(block, other.header_, total);
  }
  // The old contents go even when the allocation failed, so a failed assignment leaves this pickle
  // invalid rather than holding stale data.
  Release();
  if (block == nullptr) {
    return *this;
  }
  header_ = block;
  header_size_ = other.header_size_;
  capacity_ = static_cast<int32_t>(allocation);
  return *this;
}

Pickle::Pickle(Pickle&& other) noexcept
    : header_(other.header_), header_size_(other.header_size_), capacity_(other.capacity_) {
  // Without this reset both objects would free the same block.
  other.header_ = nullptr;
  other.header_size_ = 0;
  other.capacity_ = 0;
}

Pickle& Pickle::operator=(Pickle&& other) noexcept {
  if (this != &other) {
    Release();
    header_ = other.header_;
    header_size_ = other.header_size_;
    capacity_ = other.capacity_;
    other.header_ = nullptr;
    other.header_size_ = 0;
    other.capacity_ = 0;
  }
  return *this;
}

Pickle::~Pickle() {
  Release();
}

void Pickle::Release() {
  // A view's memory is the caller's and must not be freed. An invalid pickle with capacity 0
  // passes a null pointer, which free ignores.
  if (capacity_ >= 0) {
    std::free(header_);
  }
  header_ = nullptr;
  header_size_ = 0;
  capacity_ = 0;
}

uint32_t Pickle::payload_size() const {
  return header_ != nullptr ? LoadLe32(header_) : 0;
}

const char* Pickle::payload() const {
  return header_ != nullptr ? header_ + header_size_ : nullptr;
}

// With a 16-byte header and 5 payload bytes, a 4-byte write lands at payload offset 8, makes the
// payload 12 and needs 28 bytes in total. The new size is recorded before the caller fills the
// bytes, so the caller must fill all of them.
char* Pickle::BeginWrite(size_t length) {
  if (header_ == nullptr || capacity_ < 0) {
    return nullptr;
  }
  uint64_t oldPayload = payload_size();
  uint64_t offset = RoundUp(oldPayload, 4);
  // Checked before the additions so that a huge length cannot wrap the sums.
  if (length > kMaxCapacity) {
    return nullptr;
  }
  uint64_t newPayload = offset + length;
  uint64_t needed = header_size_ + newPayload;
  if (needed > kMaxCapacity) {
    return nullptr;
  }
  uint64_t capacity = static_cast<uint64_t>(capacity_);
  if (needed > capacity) {
    // Doubling keeps repeated small appends from reallocating each time. Capping at kMaxCapacity
    // still leaves room, because needed was checked against it.
    uint64_t grown = RoundUp(std::max(2 * capacity, needed), kCapacityStep);
    grown = std::min<uint64_t>(grown, kMaxCapacity);
    auto* block = static_cast<char*>(std::realloc(header_, grown));
    if (block == nullptr) {
      return nullptr;
    }
    // The block may have moved, so iterators and payload pointers obtained before a growing write
    // are no longer valid. On failure realloc keeps the old block, hence the separate variable.
    header_ = block;
    capacity_ = static_cast<int32_t>(grown);
  }
  // The gap up to the aligned offset is normally the previous item's zero padding, but a
  // copied block ends at its last item, so the gap may be fresh memory: it would be sent.
  std::memset(header_ + header_size_ + oldPayload, 0, offset - oldPayload);
  StoreLe32(header_, static_cast<uint32_t>(newPayload));
  return header_ + header_size_ + offset;
}

bool Pickle::WriteBytes(const void* data, int length) {
  if (length < 0 || (length > 0 && data == nullptr)) {
    return false;
  }
  size_t size = static_cast<size_t>(length);
  char* at = BeginWrite(size);
  if (at == nullptr) {
    return false;
  }
  // An empty item may come with a null pointer, which memcpy must not receive even for zero bytes.
  if (size > 0) {
    std::memcpy(at, data, size);
  }
  // Capacities are whole steps of 64 and offsets multiples of 4, so the padding always fits.
  std::memset(at + size, 0, RoundUp(size, 4) - size);
  return true;
}

bool Pickle::WriteInt(int32_t value) {
  char bytes[4];
  StoreLe32(bytes, static_cast<uint32_t>(value));
  return WriteBytes(bytes, sizeof(bytes));
}

bool Pickle::WriteData(const char* data, int length) {
  // WriteBytes would refuse the same arguments, but only after the count had been appended.
  if (length < 0 || (length > 0 && data == nullptr)) {
    return false;
  }
  return WriteInt(length) && WriteBytes(data, length);
}

bool Pickle::WriteString(std::string_view value) {
  if (value.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
    return false;
  }
  int length = static_cast<int>(value.size());
  return WriteInt(length) && WriteBytes(value.data(), length);
}

bool Pickle::WriteWString(std::wstring_view value) {
  std::string units = vvr::platform::WideToUtf16Le(value);
  if (units.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
    return false;
  }
  int byteLength = static_cast<int>(units.size());
  // Three basic-plane letters write a count of 3 and 6 bytes; in an empty pickle that makes the
  // payload size 10, with two padding bytes behind it uncounted.
  return WriteInt(byteLength / 2) && WriteBytes(units.data(), byteLength);
}
