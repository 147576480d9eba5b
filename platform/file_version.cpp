// The version-note finder. Everything read from the image is untrusted: every offset, size,
// count and alignment is checked against the image before it is used, in 64-bit arithmetic
// that cannot wrap (each sum is compared with what is left rather than computed first).

#include "platform/file_version.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "platform/file_version_internal.h"

namespace vvr::platform {

namespace internal {

namespace {

constexpr uint8_t kElfMagic[4] = {0x7f, 'E', 'L', 'F'};
constexpr size_t kIdentSize = 16;
constexpr uint8_t kClass32 = 1;
constexpr uint8_t kClass64 = 2;
constexpr uint8_t kDataLittle = 1;
constexpr uint8_t kDataBig = 2;
constexpr uint8_t kCurrentVersion = 1;
constexpr uint32_t kShtNote = 7;
constexpr uint32_t kPtNote = 4;
constexpr uint16_t kPnXnum = 0xffff;

// Our note: the owner name with its terminator, as namesz counts it.
constexpr char kNoteName[] = "VevovuRerera";
constexpr uint32_t kNoteNameSize = sizeof(kNoteName);
constexpr uint32_t kNoteType = 1;
constexpr uint8_t kNoteFormat = 1;
constexpr uint8_t kFlagHasText = 0x01;
constexpr size_t kDescFixedSize = 16;
constexpr size_t kNoteHeaderSize = 12;

// True when [offset, offset + length) lies inside [0, size).
bool RangeInside(uint64_t offset, uint64_t length, uint64_t size) {
  return offset <= size && length <= size - offset;
}

// Reads of fixed-width integers from a span, each checking that it stays inside.
class Bytes {
 public:
  Bytes(std::span<const uint8_t> data, bool bigEndian) : data_(data), bigEndian_(bigEndian) {}

  bool U8(uint64_t offset, uint8_t* out) const { return Load(offset, 1, bigEndian_, out); }
  bool U16(uint64_t offset, uint16_t* out) const { return Load(offset, 2, bigEndian_, out); }
  bool U32(uint64_t offset, uint32_t* out) const { return Load(offset, 4, bigEndian_, out); }
  bool U64(uint64_t offset, uint64_t* out) const { return Load(offset, 8, bigEndian_, out); }
  // A field that is 32 bits wide in a 32-bit file and 64 bits wide in a 64-bit one.
  bool Word(uint64_t offset, bool is64, uint64_t* out) const {
    if (is64) {
      return U64(offset, out);
    }
    uint32_t value = 0;
    if (!U32(offset, &value)) {
      return false;
    }
    *out = value;
    return true;
  }
  // Little-endian whatever the file's order: the fields of our descriptor.
  bool Le16(uint64_t offset, uint16_t* out) const { return Load(offset, 2, false, out); }
  bool Le32(uint64_t offset, uint32_t* out) const { return Load(offset, 4, false, out); }

  std::span<const uint8_t> data() const { return data_; }

 private:
  template <typename T>
  bool Load(uint64_t offset, size_t width, bool bigEndian, T* out) const {
    if (!RangeInside(offset, width, data_.size())) {
      return false;
    }
    uint64_t value = 0;
    for (size_t i = 0; i < width; ++i) {
      size_t index = bigEndian ? i : width - 1 - i;
      value = (value << 8) | data_[static_cast<size_t>(offset) + index];
    }
    *out = static_cast<T>(value);
    return true;
  }

  std::span<const uint8_t> data_;
  bool bigEndian_;
};

// The note alignment of a region with the given header alignment: notes are padded to 4
// bytes, or to 8 in a region aligned to 8. Any other alignment is not a note region.
bool NoteAlignment(uint64_t regionAlign, uint64_t* out) {
  if (regionAlign <= 4) {
    *out = 4;
    return true;
  }
  if (regionAlign == 8) {
    *out = 8;
    return true;
  }
  return false;
}

// `value` rounded up to `align` (4 or 8). Here `value` is an offset inside a region of at most
// 1 MiB plus a 32-bit size, far from wrapping.
uint64_t PadTo(uint64_t value, uint64_t align) {
  return (value + align - 1) & ~(align - 1);
}

// Our descriptor, or false when it is one this reader does not understand.
bool ParseDescriptor(std::span<const uint8_t> desc, FileVersionInfo* out) {
  Bytes bytes(desc, false);
  uint8_t format = 0;
  uint8_t flags = 0;
  uint32_t textLength = 0;
  FileVersionInfo info;
  if (!bytes.U8(0, &format) || format != kNoteFormat || !bytes.U8(1, &flags) ||
      !bytes.Le32(12, &textLength)) {
    return false;
  }
  for (size_t i = 0; i < info.words.size(); ++i) {
    if (!bytes.Le16(4 + 2 * i, &info.words[i])) {
      return false;
    }
  }
  if (!RangeInside(kDescFixedSize, textLength, desc.size())) {
    return false;
  }
  if (flags & kFlagHasText) {
    const char* text = reinterpret_cast<const char*>(desc.data() + kDescFixedSize);
    // A text ends at its first NUL, as a string value read back from a resource does.
    const void* nul = std::memchr(text, 0, textLength);
    size_t length = nul ? static_cast<size_t>(static_cast<const char*>(nul) - text) : textLength;
    info.versionText.emplace(text, length);
  }
  *out = std::move(info);
  return true;
}

enum class Walk { kFound, kNotHere, kMalformed };

// Walks the notes of one region. A note whose sizes run past the region makes the region,
// and so the image, malformed; a note of ours whose descriptor is not understood is passed
// over, so that a later format never hides behind an earlier reader's refusal.
Walk WalkNotes(std::span<const uint8_t> region, bool bigEndian, uint64_t align,
               FileVersionInfo* out) {
  Bytes bytes(region, bigEndian);
  const uint64_t size = region.size();
  uint64_t pos = 0;
  // Fewer than a header's bytes at the end is padding.
  while (size - pos >= kNoteHeaderSize) {
    uint32_t nameSize = 0;
    uint32_t descSize = 0;
    uint32_t type = 0;
    if (!bytes.U32(pos, &nameSize) || !bytes.U32(pos + 4, &descSize) ||
        !bytes.U32(pos + 8, &type)) {
      return Walk::kMalformed;
    }
    // Padding is counted from the start of the region, where the first note starts aligned:
    // the descriptor begins at the first aligned offset after the name, the next note at the
    // first one after the descriptor. With 8-byte alignment that is not 12 + padded name.
    const uint64_t nameOffset = pos + kNoteHeaderSize;
    if (!RangeInside(nameOffset, nameSize, size)) {
      return Walk::kMalformed;
    }
    const uint64_t descOffset = PadTo(nameOffset + nameSize, align);
    if (!RangeInside(descOffset, descSize, size)) {
      return Walk::kMalformed;
    }
    if (type == kNoteType && nameSize == kNoteNameSize &&
        std::memcmp(region.data() + nameOffset, kNoteName, kNoteNameSize) == 0 &&
        ParseDescriptor(region.subspan(descOffset, descSize), out)) {
      return Walk::kFound;
    }
    // The last note of a region may come without its trailing padding.
    pos = std::min<uint64_t>(PadTo(descOffset + descSize, align), size);
  }
  return Walk::kNotHere;
}

// Where to find the notes: the regions named by one header table.
struct Table {
  uint64_t offset = 0;
  uint64_t count = 0;
  uint64_t entrySize = 0;
};

class NoteFinder {
 public:
  explicit NoteFinder(ImageReader& reader) : reader_(reader), size_(reader.Size()) {}

  bool Find(FileVersionInfo* out) {
    std::span<const uint8_t> header;
    if (!ReadHeader(&header)) {
      return false;
    }
    Bytes bytes(header, bigEndian_);
    Table sections;
    if (!SectionTable(bytes, &sections)) {
      return false;
    }
    if (sections.count != 0) {
      return WalkTable(sections, /*sectionHeaders=*/true, out);
    }
    Table segments;
    if (!SegmentTable(bytes, &segments)) {
      return false;
    }
    return WalkTable(segments, /*sectionHeaders=*/false, out);
  }

 private:
  bool ReadHeader(std::span<const uint8_t>* header) {
    std::span<const uint8_t> ident;
    if (!Read(0, kIdentSize, &headerStorage_, &ident) ||
        std::memcmp(ident.data(), kElfMagic, sizeof(kElfMagic)) != 0) {
      return false;
    }
    if (ident[4] == kClass32) {
      is64_ = false;
    } else if (ident[4] == kClass64) {
      is64_ = true;
    } else {
      return false;
    }
    if (ident[5] == kDataLittle) {
      bigEndian_ = false;
    } else if (ident[5] == kDataBig) {
      bigEndian_ = true;
    } else {
      return false;
    }
    if (ident[6] != kCurrentVersion) {
      return false;
    }
    return Read(0, is64_ ? 64 : 52, &headerStorage_, header);
  }

  // The section header table. No table (count 0) is not an error: the program headers are
  // used instead.
  bool SectionTable(const Bytes& header, Table* out) {
    uint64_t offset = 0;
    uint16_t count = 0;
    uint16_t entrySize = 0;
    if (!header.Word(is64_ ? 0x28 : 0x20, is64_, &offset) ||
        !header.U16(is64_ ? 0x3a : 0x2e, &entrySize) || !header.U16(is64_ ? 0x3c : 0x30, &count)) {
      return false;
    }
    *out = Table{offset, count, entrySize};
    if (offset == 0 || (count == 0 && entrySize == 0)) {
      out->count = 0;
      return true;
    }
    if (entrySize < SectionEntrySize()) {
      return false;
    }
    if (count == 0) {
      // More sections than the header's 16 bits hold: the count is in section 0's size.
      std::span<const uint8_t> first;
      if (!Read(offset, entrySize, &tableStorage_, &first) ||
          !Bytes(first, bigEndian_).Word(is64_ ? 32 : 20, is64_, &out->count)) {
        return false;
      }
    }
    return true;
  }

  bool SegmentTable(const Bytes& header, Table* out) {
    uint64_t offset = 0;
    uint16_t count = 0;
    uint16_t entrySize = 0;
    if (!header.Word(is64_ ? 0x20 : 0x1c, is64_, &offset) ||
        !header.U16(is64_ ? 0x36 : 0x2a, &entrySize) || !header.U16(is64_ ? 0x38 : 0x2c, &count)) {
      return false;
    }
    // The real count of PN_XNUM lives in section 0, and there are no sections.
    if (count == kPnXnum) {
      return false;
    }
    *out = Table{offset, count, entrySize};
    if (count != 0 && (offset == 0 || entrySize < SegmentEntrySize())) {
      return false;
    }
    return true;
  }

  uint64_t SectionEntrySize() const { return is64_ ? 64 : 40; }
  uint64_t SegmentEntrySize() const { return is64_ ? 56 : 32; }

  bool WalkTable(const Table& table, bool sectionHeaders, FileVersionInfo* out) {
    if (table.count == 0) {
      return false;
    }
    // count * entrySize must fit the limit; dividing first keeps the product from wrapping.
    if (table.count > kMaxHeaderTableBytes / table.entrySize) {
      return false;
    }
    std::span<const uint8_t> entries;
    if (!Read(table.offset, table.count * table.entrySize, &tableStorage_, &entries)) {
      return false;
    }
    Bytes bytes(entries, bigEndian_);
    for (uint64_t i = 0; i < table.count; ++i) {
      const uint64_t entry = i * table.entrySize;
      uint32_t type = 0;
      uint64_t offset = 0;
      uint64_t size = 0;
      uint64_t align = 0;
      bool ok = false;
      if (sectionHeaders) {
        ok = bytes.U32(entry + 4, &type) && bytes.Word(entry + (is64_ ? 24 : 16), is64_, &offset) &&
             bytes.Word(entry + (is64_ ? 32 : 20), is64_, &size) &&
             bytes.Word(entry + (is64_ ? 48 : 32), is64_, &align);
      } else {
        ok = bytes.U32(entry, &type) && bytes.Word(entry + (is64_ ? 8 : 4), is64_, &offset) &&
             bytes.Word(entry + (is64_ ? 32 : 16), is64_, &size) &&
             bytes.Word(entry + (is64_ ? 48 : 28), is64_, &align);
      }
      if (!ok) {
        return false;
      }
      if (type != (sectionHeaders ? kShtNote : kPtNote)) {
        continue;
      }
      uint64_t noteAlign = 0;
      if (!RangeInside(offset, size, size_) || !NoteAlignment(align, &noteAlign)) {
        return false;
      }
      // Our note is a few dozen bytes in a region of its own: a region larger than what is
      // left of the budget is passed over unread, which also bounds the work that a table of
      // many overlapping note regions could ask for.
      if (size > noteBudget_) {
        continue;
      }
      noteBudget_ -= size;
      std::span<const uint8_t> region;
      if (!Read(offset, size, &regionStorage_, &region)) {
        return false;
      }
      switch (WalkNotes(region, bigEndian_, noteAlign, out)) {
        case Walk::kFound:
          return true;
        case Walk::kMalformed:
          return false;
        case Walk::kNotHere:
          break;
      }
    }
    return false;
  }

  bool Read(uint64_t offset, uint64_t length, std::vector<uint8_t>* storage,
            std::span<const uint8_t>* out) {
    if (!RangeInside(offset, length, size_)) {
      return false;
    }
    std::span<const uint8_t> got;
    // The reader's answer is checked as well: a short answer must not be read past.
    if (!reader_.Read(offset, length, storage, &got) || got.size() != length) {
      return false;
    }
    *out = got;
    return true;
  }

  ImageReader& reader_;
  const uint64_t size_;
  bool is64_ = false;
  bool bigEndian_ = false;
  uint64_t noteBudget_ = kMaxNoteBytes;
  // One storage per kind of read, so that a span into one stays valid while another is read.
  std::vector<uint8_t> headerStorage_;
  std::vector<uint8_t> tableStorage_;
  std::vector<uint8_t> regionStorage_;
};

class SpanReader : public ImageReader {
 public:
  explicit SpanReader(std::span<const uint8_t> image) : image_(image) {}

  uint64_t Size() const override { return image_.size(); }
  bool Read(uint64_t offset, uint64_t length, std::vector<uint8_t>* /*storage*/,
            std::span<const uint8_t>* out) override {
    if (!RangeInside(offset, length, image_.size())) {
      return false;
    }
    *out = image_.subspan(static_cast<size_t>(offset), static_cast<size_t>(length));
    return true;
  }

 private:
  std::span<const uint8_t> image_;
};

}  // namespace

bool FindFileVersionNote(ImageReader& reader, FileVersionInfo* out) {
  FileVersionInfo info;
  if (!NoteFinder(reader).Find(&info)) {
    return false;
  }
  *out = std::move(info);
  return true;
}

}  // namespace internal

bool ParseFileVersionNote(std::span<const uint8_t> image, FileVersionInfo* out) {
  internal::SpanReader reader(image);
  return internal::FindFileVersionNote(reader, out);
}

}  // namespace vvr::platform
