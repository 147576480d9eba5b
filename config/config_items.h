// The records of the configuration engine: the update event that travels with an entry, the
// version item of the module list, the slow item of the slow configuration, and the locked map
// that holds either kind by key.
//
// Items are shared between the manager's maps and the main window: the network thread changes
// them while the user-interface thread reads them (and marks version items as requested), so
// every field that changes after creation is read and written through the item's accessors,
// which are safe from any thread.

#ifndef VVR_CONFIG_CONFIG_ITEMS_H_
#define VVR_CONFIG_CONFIG_ITEMS_H_

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/locks.h"

namespace VevovuRerera {

// Sent to clients with every push, too.
enum _CFG_UPDATE_EVENT : int32_t {
  CFG_EVENT_CURRENT = 1,  // the stored configuration is valid
  CFG_EVENT_DELETED = 2,  // removed by the back end
  CFG_EVENT_UPDATED = 3,  // new or newer: to be fetched, or just replaced
};

}  // namespace VevovuRerera

// One member of the module list: an ids string, or one of the schedule names "t" and "t2".
class CVersionCfgItem {
 public:
  explicit CVersionCfgItem(std::string name) : name_(std::move(name)) {}
  CVersionCfgItem(const CVersionCfgItem&) = delete;
  CVersionCfgItem& operator=(const CVersionCfgItem&) = delete;

  const std::string& name() const { return name_; }
  int event() const { return event_.load(std::memory_order_acquire); }
  void set_event(int event) { event_.store(event, std::memory_order_release); }
  int version() const { return version_.load(std::memory_order_acquire); }
  void set_version(int version) { version_.store(version, std::memory_order_release); }

 private:
  const std::string name_;
  std::atomic<int32_t> event_{VevovuRerera::CFG_EVENT_CURRENT};
  std::atomic<int32_t> version_{0};
};

// One entry of the slow configuration, keyed by its ids string followed by "_slow". The data
// text is the entry's JSON value; the checksum text is the back end's and goes back to it
// unchanged with the next slow request.
class CSlowCfgItem {
 public:
  explicit CSlowCfgItem(std::string name) : name_(std::move(name)) {}
  CSlowCfgItem(const CSlowCfgItem&) = delete;
  CSlowCfgItem& operator=(const CSlowCfgItem&) = delete;

  const std::string& name() const { return name_; }
  int event() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return event_;
  }
  void set_event(int event) {
    std::lock_guard<std::mutex> lock(mutex_);
    event_ = event;
  }
  std::string data() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return data_;
  }
  void set_data(std::string data) {
    std::lock_guard<std::mutex> lock(mutex_);
    data_ = std::move(data);
  }
  std::string checksum() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return checksum_;
  }
  void set_checksum(std::string checksum) {
    std::lock_guard<std::mutex> lock(mutex_);
    checksum_ = std::move(checksum);
  }

 private:
  const std::string name_;
  mutable std::mutex mutex_;  // a leaf lock: nothing else is taken while it is held
  int32_t event_ = VevovuRerera::CFG_EVENT_UPDATED;
  std::string data_;
  std::string checksum_;
};

// An ordered map from narrow key to shared item, keys ordered by plain byte comparison. Each
// operation holds the map's lock for its own duration only, so the items it hands out may
// already have left the map when the caller looks at them.
template <typename Item>
class CLockedMap {
 public:
  using ItemPtr = std::shared_ptr<Item>;

  CLockedMap() = default;
  CLockedMap(const CLockedMap&) = delete;
  CLockedMap& operator=(const CLockedMap&) = delete;

  // 1 when the key was absent and the pair was added; 0, and the map unchanged, otherwise.
  int Insert(const std::string& key, ItemPtr item) {
    _BaseModule::CAutoLocker lock(&lock_);
    auto [it, added] = items_.emplace(key, std::move(item));
    if (!added) {
      return 0;
    }
    for (Cursor& cursor : cursors_) {
      if (cursor.valid && key < cursor.at->first) {
        ++cursor.index;  // the cursor's item moved one place on
      }
    }
    return 1;
  }
  // The item of `key`, or an empty pointer.
  ItemPtr Find(const std::string& key) const {
    _BaseModule::CAutoLocker lock(&lock_);
    auto it = items_.find(key);
    return it == items_.end() ? ItemPtr() : it->second;
  }
  size_t Count() const {
    _BaseModule::CAutoLocker lock(&lock_);
    return items_.size();
  }
  // The item at `index` in key order; empty when the index is out of range. A walk by index
  // costs one step per call: the map remembers where the last calls ended and goes on from the
  // nearest of those places, the start or the end.
  ItemPtr At(size_t index) const {
    _BaseModule::CAutoLocker lock(&lock_);
    if (index >= items_.size()) {
      return ItemPtr();
    }
    return Seek(index)->second;
  }
  std::vector<std::string> Keys() const {
    _BaseModule::CAutoLocker lock(&lock_);
    std::vector<std::string> keys;
    keys.reserve(items_.size());
    for (const auto& [key, item] : items_) {
      keys.push_back(key);
    }
    return keys;
  }
  // Whether `predicate` is true of an item. It runs under the map's lock: it must take no
  // other.
  bool AnyOf(const std::function<bool(const Item&)>& predicate) const {
    _BaseModule::CAutoLocker lock(&lock_);
    for (const auto& [key, item] : items_) {
      if (item && predicate(*item)) {
        return true;
      }
    }
    return false;
  }
  void Clear() {
    _BaseModule::CAutoLocker lock(&lock_);
    items_.clear();
    for (Cursor& cursor : cursors_) {
      cursor.valid = false;
    }
  }
  // Removes every item for which `predicate` is true and returns them in key order, so the
  // caller can log what went. The predicate runs under the map's lock: it must take no other.
  std::vector<ItemPtr> RemoveIf(const std::function<bool(const Item&)>& predicate) {
    _BaseModule::CAutoLocker lock(&lock_);
    std::vector<ItemPtr> removed;
    for (auto it = items_.begin(); it != items_.end();) {
      if (it->second && predicate(*it->second)) {
        removed.push_back(it->second);
        it = Erase(it);
      } else {
        ++it;
      }
    }
    return removed;
  }

 private:
  using Map = std::map<std::string, ItemPtr>;

  // A place in the map: the item `at` stands at position `index`. Kept right through every
  // insertion and removal, so that it never has to be found again by walking from the start.
  struct Cursor {
    typename Map::const_iterator at;
    size_t index = 0;
    bool valid = false;
    uint64_t used = 0;  // when it was last moved, to pick the one to reuse
  };
  // Two walks may run at once (the network thread's merge, the user-interface thread's
  // request body); each keeps the cursor nearest to it.
  static constexpr size_t kCursors = 2;

  // The item at `index` < size, reached from the nearest known place. Under the lock.
  typename Map::const_iterator Seek(size_t index) const {
    const size_t size = items_.size();
    auto distance = [index](size_t from) { return from > index ? from - index : index - from; };
    Cursor* best = nullptr;
    size_t bestDistance = std::min(index, size - 1 - index);
    for (Cursor& cursor : cursors_) {
      if (cursor.valid && distance(cursor.index) <= bestDistance) {
        best = &cursor;
        bestDistance = distance(cursor.index);
      }
    }
    if (best == nullptr) {
      // From the start or the end, into the cursor used least recently.
      best = &cursors_[0];
      for (Cursor& cursor : cursors_) {
        if (!cursor.valid || cursor.used < best->used) {
          best = &cursor;
          if (!cursor.valid) {
            break;
          }
        }
      }
      if (index <= size - 1 - index) {
        best->at = items_.begin();
        best->index = 0;
      } else {
        best->at = std::prev(items_.end());
        best->index = size - 1;
      }
      best->valid = true;
    }
    while (best->index < index) {
      ++best->at;
      ++best->index;
    }
    while (best->index > index) {
      --best->at;
      --best->index;
    }
    best->used = ++clock_;
    return best->at;
  }

  // Erases `it` and keeps the cursors right. Under the lock.
  typename Map::iterator Erase(typename Map::iterator it) {
    for (Cursor& cursor : cursors_) {
      if (!cursor.valid) {
        continue;
      }
      if (cursor.at == typename Map::const_iterator(it)) {
        cursor.valid = false;
      } else if (it->first < cursor.at->first) {
        --cursor.index;
      }
    }
    return items_.erase(it);
  }

  mutable _BaseModule::CCriticalSection lock_;
  Map items_;
  mutable Cursor cursors_[kCursors];  // guarded by lock_
  mutable uint64_t clock_ = 0;        // guarded by lock_
};

using CVersionCfgMap = CLockedMap<CVersionCfgItem>;
using CSlowCfgMap = CLockedMap<CSlowCfgItem>;

#endif  // VVR_CONFIG_CONFIG_ITEMS_H_
