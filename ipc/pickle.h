// The byte layout of every message exchanged with the service's clients: a block that starts
// with a header whose first 32-bit word is the payload size, followed by items at 4-byte
// aligned offsets, each padded with zero bytes. `Pickle` writes such a block or views one
// received from another process; `PickleIterator` reads its items back in order.
//
// All multi-byte values are little-endian. The block travels as header_size + payload_size
// bytes: the padding behind the last item lies in the buffer but is not sent.

#ifndef VVR_IPC_PICKLE_H_
#define VVR_IPC_PICKLE_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

class Pickle;

// A cursor over the payload of one pickle; it must not outlive the pickle's memory.
//
// Every read checks the remaining length before it touches a byte. The first failed read
// marks the iterator as failed and every later read fails too, so a caller reading a fixed
// sequence of items never picks up the middle of an item as the start of the next one.
class PickleIterator {
 public:
  // Starts at the first payload byte; an invalid pickle gives an iterator whose reads fail.
  explicit PickleIterator(const Pickle& pickle);

  // Each returns false, leaving *out unchanged, when the item is not there in full.
  bool ReadInt(int32_t* out);
  // `length` raw bytes (no length prefix); *data points into the pickle, nothing is copied.
  bool ReadBytes(const char** data, int length);
  // An int32 length and that many bytes; *data points into the pickle.
  bool ReadData(const char** data, int* length);
  // An int32 byte count and the bytes (no terminator).
  bool ReadString(std::string* out);
  // An int32 count of UTF-16 code units and 2 x count bytes of UTF-16LE text. A count that is
  // negative, 2^30 or more, or longer than the rest of the payload fails.
  bool ReadWString(std::wstring* out);

  // Payload bytes not yet read.
  size_t RemainingBytes() const { return static_cast<size_t>(end_ - read_); }
  bool failed() const { return failed_; }

 private:
  // Reads the int32 count word of a length-prefixed item. Moves past it on success.
  bool ReadCount(int32_t* count);
  // The next `length` bytes, or nullptr (and the iterator fails) when fewer remain. Moves
  // past them and their padding; the padding of the final item may be missing.
  const char* Take(size_t length);
  bool Fail();

  const char* read_;
  const char* end_;
  bool failed_ = false;
};

// A growable message block (capacity >= 0) or a read-only view of a received one
// (capacity -1). A pickle with a null header is invalid: its writes and reads fail.
class Pickle {
 public:
  static constexpr int32_t kReadOnly = -1;
  // Capacities are multiples of this, and the first block has this size.
  static constexpr uint32_t kCapacityStep = 64;
  // The largest capacity a 32-bit signed field can hold in whole steps.
  static constexpr uint32_t kMaxCapacity = 0x7FFFFFC0u;

  // An owning, empty pickle. The header size is rounded up to a multiple of 4 and is at least
  // 4, the payload size word; the header bytes start as zeros. A header too large to allocate
  // gives an invalid pickle.
  explicit Pickle(int headerSize);

  // A read-only view of a block received from another process. The header size is what the
  // block's length leaves after the payload size its first word declares; the view is invalid
  // (null header) when the block is shorter than 4 bytes, declares more payload than it holds,
  // or leaves a header size that is zero or not a multiple of 4. Nothing is copied: the view
  // must not outlive `data`.
  Pickle(const char* data, int dataLength);

  // Copies own their block (header_size + payload_size rounded up to 64 bytes), also when the
  // source is a view. Copying an invalid pickle gives an invalid pickle.
  Pickle(const Pickle& other);
  Pickle& operator=(const Pickle& other);
  // Moving hands over the block, or the view: the moved-to pickle owns or views exactly what
  // the source did. The source is left invalid.
  Pickle(Pickle&& other) noexcept;
  Pickle& operator=(Pickle&& other) noexcept;
  virtual ~Pickle();

  bool is_valid() const { return header_ != nullptr; }
  bool is_read_only() const { return capacity_ == kReadOnly; }
  // The start of the block; what a sender transmits is size() bytes from here.
  const char* header() const { return header_; }
  uint32_t header_size() const { return header_size_; }
  int32_t capacity() const { return capacity_; }
  // 0 for an invalid pickle.
  uint32_t payload_size() const;
  // The first payload byte; nullptr for an invalid pickle.
  const char* payload() const;
  // header_size + payload_size.
  uint32_t size() const { return header_size_ + payload_size(); }

  // Each appends one item and returns false, leaving the items already written, when the
  // buffer cannot grow, when the pickle is a view or invalid, or when an argument is out of
  // range (a negative length, or a null pointer with a non-zero length). The length-prefixed
  // writers check their arguments before writing anything; one whose content then does not
  // fit leaves its count word behind.
  bool WriteInt(int32_t value);
  bool WriteBytes(const void* data, int length);
  bool WriteData(const char* data, int length);
  bool WriteString(std::string_view value);
  // The count is in UTF-16 code units: a character outside the basic plane counts two.
  bool WriteWString(std::wstring_view value);

  // PickleIterator::ReadWString, for an iterator made from this pickle; the other item kinds
  // are read through the iterator alone.
  bool ReadWString(PickleIterator* iter, std::wstring* out) const { return iter->ReadWString(out); }

 protected:
  // Writable header bytes of an owning pickle; nullptr for a view or an invalid pickle.
  char* mutable_header() { return capacity_ >= 0 ? header_ : nullptr; }

 private:
  // Reserves `length` bytes at the next 4-byte aligned payload offset, growing the block as
  // needed, and returns their address; nullptr when the block cannot grow (nothing changes).
  char* BeginWrite(size_t length);
  // Frees an owned block and leaves the pickle invalid.
  void Release();

  char* header_ = nullptr;
  uint32_t header_size_ = 0;
  int32_t capacity_ = 0;
};

#endif  // VVR_IPC_PICKLE_H_
