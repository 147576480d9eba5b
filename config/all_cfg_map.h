// The all configuration in memory: ids string -> the entry's configuration as compact JSON text,
// in plain byte order of the names. The texts of one answer are kept together in one block of
// bytes, and the map itself is one sorted array of small records that point into those blocks,
// so that an entry costs its own bytes and 16 more, not the nodes and strings of a tree. The
// names an answer brought are handed on as views of the same block.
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

  size_t size() const { return spans_.size(); }
  bool empty() const { return spans_.empty(); }
  std::string_view operator[](size_t index) const {
    return std::string_view(bytes_->data() + spans_[index].first, spans_[index].second);
  }
  std::vector<std::string> ToVector() const;

 private:
  friend class CAllCfgBatch;
  void Append(std::string_view name);

  std::shared_ptr<const std::string> bytes_;
  std::vector<std::pair<uint32_t, uint32_t>> spans_;  // offset and length in bytes_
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

  // Room for `entries` entries whose names and texts come to `bytes`, so that adding them
  // allocates nothing more.
  void Reserve(size_t entries, size_t bytes);
  // A later entry of the same name replaces an earlier one once merged.
  void Add(std::string_view name, std::string_view text);
  size_t size() const { return entries_.size(); }
  // The names in the order they were added, repeats included; once, as the list is handed
  // over, not copied. The bytes are shared, so the batch may still be merged afterwards.
  CCfgNameList TakeNames();

 private:
  friend class CAllCfgMap;
  // The map's own record, so that the first batch of an empty map becomes its array as it is.
  struct Entry {
    uint32_t block;   // the map's block of the bytes; unused in a batch
    uint32_t offset;  // of the name in the bytes; the text follows it
    uint32_t nameSize;
    uint32_t textSize;  // CAllCfgMap::kErased's bit set for a removed entry of a map
  };
  // Sorted by name, the last of each name kept. Once only.
  void Settle();

  std::shared_ptr<std::string> bytes_ = std::make_shared<std::string>();
  std::vector<Entry> entries_;
  // The names as added: the entries lose that order when they are sorted for a merge.
  std::vector<std::pair<uint32_t, uint32_t>> order_;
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

  std::string_view NameOf(const Entry& entry) const {
    return std::string_view(blocks_[entry.block].bytes->data() + entry.offset, entry.nameSize);
  }
  std::string_view TextOf(const Entry& entry) const {
    return std::string_view(blocks_[entry.block].bytes->data() + entry.offset + entry.nameSize,
                            entry.textSize & ~kErased);
  }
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
