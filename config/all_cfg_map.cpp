#include "config/all_cfg_map.h"

#include <algorithm>
#include <cstring>

namespace vvr::config_internal {

namespace {

void AppendLength(std::string& out, size_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<char>(0x80 | (value & 0x7f)));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
}

size_t LengthSize(size_t value) {
  size_t size = 1;
  for (; value >= 0x80; value >>= 7) {
    ++size;
  }
  return size;
}

}  // namespace

void AppendRecord(std::string& out, std::string_view name, std::string_view text) {
  AppendLength(out, name.size());
  AppendLength(out, text.size());
  out.append(name);
  out.append(text);
}

size_t RecordSize(std::string_view name, std::string_view text) {
  return LengthSize(name.size()) + LengthSize(text.size()) + name.size() + text.size();
}

}  // namespace vvr::config_internal

using vvr::config_internal::AppendRecord;
using vvr::config_internal::ReadRecord;
using vvr::config_internal::RecordSize;

namespace {

// Bytes no longer used are copied away once they outnumber the used ones and come to this
// much: below it a block's waste costs less than the copy.
constexpr size_t kCompactAboveBytes = 1 << 20;

// How many bytes the cache file spends on one byte of a name: the quotation mark, the reverse
// solidus and the control characters are escaped (a short form where there is one, else \u
// and four digits).
size_t PrintedSize(unsigned char byte) {
  switch (byte) {
    case '"':
    case '\\':
    case '\b':
    case '\f':
    case '\n':
    case '\r':
    case '\t':
      return 2;
    default:
      return byte < 0x20 ? 6 : 1;
  }
}

}  // namespace

size_t CacheBytesOf(std::string_view name, std::string_view text) {
  size_t size = 4 + text.size();  // the comma, two quotation marks and the colon
  for (char c : name) {
    if (c == '\0') {
      break;  // a name ends at a NUL, as the file's writer reads it
    }
    size += PrintedSize(static_cast<unsigned char>(c));
  }
  return size;
}

// ---- CCfgNameList ----

CCfgNameList::CCfgNameList(std::initializer_list<std::string_view> names) {
  for (std::string_view name : names) {
    Append(name);
  }
}

CCfgNameList::CCfgNameList(const std::vector<std::string>& names) {
  size_t bytes = 0;
  for (const std::string& name : names) {
    bytes += RecordSize(name, {});
  }
  auto owned = std::make_shared<std::string>();
  owned->reserve(bytes);
  places_.reserve(names.size());
  for (const std::string& name : names) {
    places_.push_back(static_cast<uint32_t>(owned->size()));
    AppendRecord(*owned, name, {});
  }
  bytes_ = std::move(owned);
}

void CCfgNameList::Append(std::string_view name) {
  // Only while the list is being made, so the bytes are still this list's alone.
  auto owned = std::const_pointer_cast<std::string>(bytes_);
  if (!owned) {
    owned = std::make_shared<std::string>();
  }
  places_.push_back(static_cast<uint32_t>(owned->size()));
  AppendRecord(*owned, name, {});
  bytes_ = std::move(owned);
}

std::vector<std::string> CCfgNameList::ToVector() const {
  std::vector<std::string> names;
  names.reserve(size());
  for (size_t i = 0; i < size(); ++i) {
    names.emplace_back((*this)[i]);
  }
  return names;
}

// ---- CAllCfgBatch ----

void CAllCfgBatch::Reserve(size_t entries, size_t bytes) {
  entries_.reserve(entries_.size() + entries);
  order_.reserve(order_.size() + entries);
  bytes_->reserve(bytes_->size() + bytes);
}

void CAllCfgBatch::Add(std::string_view name, std::string_view text) {
  const auto offset = static_cast<uint32_t>(bytes_->size());
  entries_.push_back({0, offset});
  order_.push_back(offset);
  AppendRecord(*bytes_, name, text);
  settled_ = false;
}

CCfgNameList CAllCfgBatch::TakeNames() {
  CCfgNameList names;
  names.bytes_ = bytes_;
  names.places_ = std::move(order_);
  order_.clear();
  return names;
}

void CAllCfgBatch::ForEachName(const std::function<void(std::string_view name)>& visit) const {
  for (uint32_t place : order_) {
    visit(ReadRecord(bytes_->data() + place).name);
  }
}

void CAllCfgBatch::Settle() {
  if (settled_) {
    return;
  }
  settled_ = true;
  const char* bytes = bytes_->data();
  auto name = [bytes](const Entry& entry) { return ReadRecord(bytes + entry.offset).name; };
  // Offsets grow in the order of adding: with them as the second key no stable sort (and its
  // buffer) is needed. A back end that sends its names in order costs one look at each.
  auto before = [&](const Entry& a, const Entry& b) {
    const int order = name(a).compare(name(b));
    return order != 0 ? order < 0 : a.offset < b.offset;
  };
  if (!std::is_sorted(entries_.begin(), entries_.end(), before)) {
    std::sort(entries_.begin(), entries_.end(), before);
  }
  // Of a run of one name the last was added last: it is the one that counts.
  size_t kept = 0;
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (i + 1 < entries_.size() && name(entries_[i]) == name(entries_[i + 1])) {
      continue;
    }
    entries_[kept++] = entries_[i];
  }
  entries_.resize(kept);
}

// ---- CAllCfgMap ----

CAllCfgMap::CAllCfgMap(
    std::initializer_list<std::pair<std::string_view, std::string_view>> entries) {
  CAllCfgBatch batch;
  for (const auto& [name, text] : entries) {
    batch.Add(name, text);
  }
  Merge(std::move(batch));
}

std::vector<CAllCfgMap::Entry>::const_iterator CAllCfgMap::LowerBound(std::string_view name) const {
  return std::lower_bound(
      entries_.begin(), entries_.end(), name,
      [this](const Entry& entry, std::string_view key) { return NameOf(entry) < key; });
}

std::optional<std::string_view> CAllCfgMap::Find(std::string_view name) const {
  auto found = LowerBound(name);
  if (found == entries_.end() || IsErased(*found) || NameOf(*found) != name) {
    return std::nullopt;
  }
  return TextOf(*found);
}

bool CAllCfgMap::Erase(std::string_view name) {
  auto found = LowerBound(name);
  if (found == entries_.end() || IsErased(*found) || NameOf(*found) != name) {
    return false;
  }
  Entry& entry = entries_[static_cast<size_t>(found - entries_.begin())];
  cacheBytes_ -= CacheBytesOf(NameOf(entry), TextOf(entry));
  entry.offset |= kErased;  // its bytes stay until the mark is cleared: the name is searched
  --live_;
  ++erased_;
  return true;
}

void CAllCfgMap::Set(std::string_view name, std::string_view text) {
  CAllCfgBatch batch;
  batch.Reserve(1, RecordSize(name, text));
  batch.Add(name, text);
  Merge(std::move(batch));
}

uint32_t CAllCfgMap::AddBlock(std::shared_ptr<const std::string> bytes) {
  Block block{std::move(bytes), 0};
  if (!freeBlocks_.empty()) {
    const uint32_t index = freeBlocks_.back();
    freeBlocks_.pop_back();
    blocks_[index] = std::move(block);
    return index;
  }
  blocks_.push_back(std::move(block));
  return static_cast<uint32_t>(blocks_.size() - 1);
}

void CAllCfgMap::Release(const Entry& entry) {
  const size_t bytes = RecordOf(entry).size;
  Block& block = blocks_[entry.block];
  block.liveBytes -= bytes;
  liveBytes_ -= bytes;
  if (block.liveBytes == 0) {
    deadBytes_ -= block.bytes->size() - bytes;  // what else it held was counted dead already
    block.bytes.reset();
    freeBlocks_.push_back(entry.block);
  } else {
    deadBytes_ += bytes;
  }
}

size_t CAllCfgMap::CacheBytesAfter(CAllCfgBatch& batch) const {
  batch.Settle();
  const char* bytes = batch.bytes_->data();
  size_t size = cacheBytes_;
  auto held = entries_.begin();
  for (const CAllCfgBatch::Entry& entry : batch.entries_) {
    const auto [name, text, recordSize] = ReadRecord(bytes + entry.offset);
    while (held != entries_.end() && NameOf(*held) < name) {
      ++held;
    }
    if (held != entries_.end() && !IsErased(*held) && NameOf(*held) == name) {
      size -= CacheBytesOf(name, TextOf(*held));
    }
    size += CacheBytesOf(name, text);
  }
  return size;
}

void CAllCfgMap::Merge(CAllCfgBatch&& batch) {
  batch.Settle();
  if (batch.entries_.empty()) {
    return;
  }
  Compact();  // no marked entries from here on
  std::shared_ptr<std::string> bytes = std::move(batch.bytes_);
  std::vector<CAllCfgBatch::Entry> incoming = std::move(batch.entries_);
  const uint32_t block = AddBlock(bytes);
  // Every byte of the block counts as dead until an entry of it is placed.
  deadBytes_ += bytes->size();
  auto place = [&](Entry entry) {
    entry.block = block;
    const auto record = RecordOf(entry);
    blocks_[block].liveBytes += record.size;
    liveBytes_ += record.size;
    deadBytes_ -= record.size;
    cacheBytes_ += CacheBytesOf(record.name, record.text);
    return entry;
  };
  if (entries_.empty()) {
    // The batch's array becomes the map's: no second array of the same size at any moment.
    entries_ = std::move(incoming);
    for (Entry& entry : entries_) {
      entry = place(entry);
    }
    live_ = entries_.size();
    return;
  }
  auto nameOf = [&](const CAllCfgBatch::Entry& entry) {
    return ReadRecord(bytes->data() + entry.offset).name;
  };
  // How many names are new, to make room for them at the end once.
  size_t added = 0;
  {
    auto held = entries_.cbegin();
    for (const CAllCfgBatch::Entry& entry : incoming) {
      const std::string_view name = nameOf(entry);
      while (held != entries_.cend() && NameOf(*held) < name) {
        ++held;
      }
      if (held == entries_.cend() || NameOf(*held) != name) {
        ++added;
      }
    }
  }
  // From the back, so that every entry moves once and the map's old entries are read before
  // their places are written.
  size_t held = entries_.size();
  size_t next = incoming.size();
  entries_.reserve(entries_.size() + added);  // exactly: a resize alone may double the array
  entries_.resize(entries_.size() + added);
  size_t write = entries_.size();
  while (next > 0) {
    const CAllCfgBatch::Entry& entry = incoming[next - 1];
    const std::string_view name = nameOf(entry);
    if (held > 0 && NameOf(entries_[held - 1]) > name) {
      entries_[--write] = entries_[--held];
      continue;
    }
    if (held > 0 && NameOf(entries_[held - 1]) == name) {
      const Entry old = entries_[--held];
      cacheBytes_ -= CacheBytesOf(NameOf(old), TextOf(old));
      Release(old);
      entries_[--write] = place(entry);
    } else {
      entries_[--write] = place(entry);
      ++live_;
    }
    --next;
  }
  if (blocks_[block].liveBytes == 0) {
    // Every name of the batch was given again later in it: nothing of the block is used.
    deadBytes_ -= bytes->size();
    blocks_[block].bytes.reset();
    freeBlocks_.push_back(block);
  }
  Compact();
}

void CAllCfgMap::Compact() {
  if (erased_ != 0) {
    size_t kept = 0;
    for (const Entry& entry : entries_) {
      if (IsErased(entry)) {
        Release(entry);
      } else {
        entries_[kept++] = entry;
      }
    }
    entries_.resize(kept);
    erased_ = 0;
  }
  if (deadBytes_ <= liveBytes_ || deadBytes_ < kCompactAboveBytes) {
    return;
  }
  auto bytes = std::make_shared<std::string>();
  bytes->reserve(liveBytes_);
  for (Entry& entry : entries_) {
    const uint32_t offset = static_cast<uint32_t>(bytes->size());
    bytes->append(blocks_[entry.block].bytes->data() + entry.offset, RecordOf(entry).size);
    entry.offset = offset;
    entry.block = 0;
  }
  blocks_.clear();
  freeBlocks_.clear();
  blocks_.push_back({std::move(bytes), liveBytes_});
  deadBytes_ = 0;
}

void CAllCfgMap::ForEach(
    const std::function<void(std::string_view name, std::string_view text)>& visit) const {
  for (const Entry& entry : entries_) {
    if (!IsErased(entry)) {
      visit(NameOf(entry), TextOf(entry));
    }
  }
}

size_t CAllCfgMap::ForEachFrom(
    size_t from,
    const std::function<bool(std::string_view name, std::string_view text)>& visit) const {
  for (size_t at = from; at < entries_.size(); ++at) {
    const Entry& entry = entries_[at];
    if (!IsErased(entry) && !visit(NameOf(entry), TextOf(entry))) {
      return at;
    }
  }
  return entries_.size();
}

bool CAllCfgMap::operator==(const CAllCfgMap& other) const {
  if (size() != other.size()) {
    return false;
  }
  auto mine = entries_.begin();
  auto theirs = other.entries_.begin();
  auto skipErased = [](auto& at, const std::vector<Entry>& all) {
    while (at != all.end() && IsErased(*at)) {
      ++at;
    }
  };
  for (;;) {
    skipErased(mine, entries_);
    skipErased(theirs, other.entries_);
    if (mine == entries_.end() || theirs == other.entries_.end()) {
      return mine == entries_.end() && theirs == other.entries_.end();
    }
    if (NameOf(*mine) != other.NameOf(*theirs) || TextOf(*mine) != other.TextOf(*theirs)) {
      return false;
    }
    ++mine;
    ++theirs;
  }
}
