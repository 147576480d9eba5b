// The all configuration in memory: ids string -> the entry's configuration as compact JSON text,
// in plain byte order of the names. The entries of one answer are kept together in one block of
// bytes, each as its two lengths and then its name and text, and the map itself is one sorted
// array of 8-byte places in those blocks: an entry costs its own bytes and about 10 more, not
// the nodes and strings of a tree. The names an answer brought are handed on as places in the
// same block.
//
// Not thread-safe: the manager holds its lock around every call. A name list handed out stays
// valid on any thread, whatever happens to the map later.

#ifndef VVR_CONFIG_ALL_CFG_MAP_H_
#define VVR_CONFIG_ALL_CFG_MAP_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vvr::config_internal {

// One entry in a block: the lengths of its name and text as variable-length integers (seven
// bits a byte, the lowest first, the high bit set on every byte but the last), then the bytes.
struct CfgRecord {
  std::string_view name;
  std::string_view text;
  size_t size;  // of the whole record
};

inline size_t ReadLength(const char*& at) {
  size_t value = 0;
  for (int shift = 0;; shift += 7) {
    const auto byte = static_cast<unsigned char>(*at++);
    value |= static_cast<size_t>(byte & 0x7f) << shift;
    if ((byte & 0x80) == 0) {
      return value;
    }
  }
}

inline CfgRecord ReadRecord(const char* record) {
  const char* at = record;
  const size_t nameSize = ReadLength(at);
  const size_t textSize = ReadLength(at);
  const std::string_view name(at, nameSize);
  const std::string_view text(at + nameSize, textSize);
  return {name, text, static_cast<size_t>(at - record) + nameSize + textSize};
}

void AppendRecord(std::string& out, std::string_view name, std::string_view text);
size_t RecordSize(std::string_view name, std::string_view text);

}  // namespace vvr::config_internal

// The names of entries, in an order the maker chose, repeats included. Immutable once made; the
// bytes are shared with the map's block they came from, or owned when the list was made from
// loose names.
class CCfgNameList {
 public:
  CCfgNameList() = default;
  CCfgNameList(std::initializer_list<std::string_view> names);
  explicit CCfgNameList(const std::vector<std::string>& names);
  CCfgNameList(const CCfgNameList&) = default;
  CCfgNameList& operator=(const CCfgNameList&) = default;
  CCfgNameList(CCfgNameList&&) = default;
  CCfgNameList& operator=(CCfgNameList&&) = default;

  size_t size() const { return places_.size(); }
  bool empty() const { return places_.empty(); }
  std::string_view operator[](size_t index) const {
    return vvr::config_internal::ReadRecord(bytes_->data() + places_[index]).name;
  }
  std::vector<std::string> ToVector() const;

 private:
  friend class CAllCfgBatch;
  void Append(std::string_view name);

  std::shared_ptr<const std::string> bytes_;  // records, as in a map's block
  std::vector<uint32_t> places_;              // of each name's record in bytes_
};

// The entries one document brings, in the document's order, before they go into a map. Its
// bytes become one block of that map: nothing is copied again on the way in.
class CAllCfgBatch {
 public:
  CAllCfgBatch() = default;
  CAllCfgBatch(const CAllCfgBatch&) = delete;
  CAllCfgBatch& operator=(const CAllCfgBatch&) = delete;
  CAllCfgBatch(CAllCfgBatch&&) = default;
  CAllCfgBatch& operator=(CAllCfgBatch&&) = default;

  // Room for `entries` entries whose records come to `bytes` (RecordSize), so that adding them
  // allocates nothing more. A batch holds less than 2 GiB (an answer the reader takes, less
  // than a cache file).
  void Reserve(size_t entries, size_t bytes);
  // A later entry of the same name replaces an earlier one once merged.
  void Add(std::string_view name, std::string_view text);
  size_t size() const { return entries_.size(); }
  // The names in the order they were added, repeats included; once, as the list is handed
  // over, not copied. The bytes are shared, so the batch may still be merged afterwards.
  CCfgNameList TakeNames();
  // The names in the order they were added, until TakeNames.
  void ForEachName(const std::function<void(std::string_view name)>& visit) const;

 private:
  friend class CAllCfgMap;
  // The map's own place of an entry, so that the first batch of an empty map becomes its array
  // as it is.
  struct Entry {
    uint32_t block;   // the map's block of the record; unused in a batch
    uint32_t offset;  // of the record; CAllCfgMap::kErased's bit set for a removed entry
  };
  // Sorted by name, the last of each name kept. Once only.
  void Settle();

  std::shared_ptr<std::string> bytes_ = std::make_shared<std::string>();
  std::vector<Entry> entries_;
  // The names as added: the entries lose that order when they are sorted for a merge.
  std::vector<uint32_t> order_;
  bool settled_ = false;
};

class CAllCfgMap {
 public:
  CAllCfgMap() = default;
  CAllCfgMap(std::initializer_list<std::pair<std::string_view, std::string_view>> entries);
  CAllCfgMap(const CAllCfgMap&) = delete;
  CAllCfgMap& operator=(const CAllCfgMap&) = delete;
  CAllCfgMap(CAllCfgMap&&) = default;
  CAllCfgMap& operator=(CAllCfgMap&&) = default;

  size_t size() const { return live_; }
  bool empty() const { return live_ == 0; }
  // The text of `name`; valid until the map next changes.
  std::optional<std::string_view> Find(std::string_view name) const;
  // Whether the name was there. Costs no move of the other entries: the place is only marked,
  // and cleared away by the next merge, so that many removals stay linear.
  bool Erase(std::string_view name);
  // One entry, added or replaced.
  void Set(std::string_view name, std::string_view text);
  // Takes every entry of `batch`, replacing the texts of names already held. Linear in the
  // map's and the batch's sizes, after the batch's sort.
  void Merge(CAllCfgBatch&& batch);
  // The size of the cache file that holds every entry (see WriteAllCfgCache), now and as it
  // would be after Merge(batch).
  size_t CacheBytes() const { return cacheBytes_; }
  size_t CacheBytesAfter(CAllCfgBatch& batch) const;
  // Every entry in key order; the views are valid during the call only.
  void ForEach(
      const std::function<void(std::string_view name, std::string_view text)>& visit) const;
  // The entries from place `from` on, until `visit` says false: the place of the entry it
  // refused, or the end's, to go on from later while the map is unchanged. 0 is the start.
  size_t ForEachFrom(
      size_t from,
      const std::function<bool(std::string_view name, std::string_view text)>& visit) const;

  bool operator==(const CAllCfgMap& other) const;

 private:
  using Entry = CAllCfgBatch::Entry;
  static constexpr uint32_t kErased = 0x80000000u;
  struct Block {
    std::shared_ptr<const std::string> bytes;
    size_t liveBytes = 0;
  };

  static bool IsErased(const Entry& entry) { return (entry.offset & kErased) != 0; }
  vvr::config_internal::CfgRecord RecordOf(const Entry& entry) const {
    return vvr::config_internal::ReadRecord(blocks_[entry.block].bytes->data() +
                                            (entry.offset & ~kErased));
  }
  std::string_view NameOf(const Entry& entry) const { return RecordOf(entry).name; }
  std::string_view TextOf(const Entry& entry) const { return RecordOf(entry).text; }
  // The first entry whose name is not less than `name`.
  std::vector<Entry>::const_iterator LowerBound(std::string_view name) const;
  uint32_t AddBlock(std::shared_ptr<const std::string> bytes);
  // An entry's bytes are no longer used; its block goes once none of its bytes is.
  void Release(const Entry& entry);
  // Drops the marked entries, and copies the live bytes into one block once the blocks hold
  // more bytes no longer used than used.
  void Compact();

  std::vector<Entry> entries_;
  std::vector<Block> blocks_;
  std::vector<uint32_t> freeBlocks_;
  size_t live_ = 0;
  size_t erased_ = 0;
  size_t liveBytes_ = 0;
  size_t deadBytes_ = 0;
  size_t cacheBytes_ = sizeof("{\"errno\":0}") - 1;
};

// What an entry adds to the cache file: its name as the file writes it, quoted, a colon, its
// text and the comma before it.
size_t CacheBytesOf(std::string_view name, std::string_view text);

#endif  // VVR_CONFIG_ALL_CFG_MAP_H_
