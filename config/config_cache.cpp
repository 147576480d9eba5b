/*
 * Keeps three configuration documents (version, all, slow) as text in memory and as files in one
 * folder under the data directory. Load fills paths and texts once; until it has run the paths are
 * empty and every store returns false. The StoreAll overloads end in the one taking pieces, which
 * writes the all file first and the version file only after that succeeded. Each method that
 * touches the members takes lock_, and the getters return copies made under it.
 */
#include "config/config_cache.h"

#include <utility>

#include "base/file_util.h"
#include "base/log.h"
#include "edition/identity.h"
#include "edition/service_names.h"
#include "platform/paths.h"

namespace platform = vvr::platform;

namespace {

// A file that is missing, unreadable or too large leaves the text empty: the caller then
// starts from nothing for that document rather than from a part of it.
int ReadCacheFile(const std::wstring& path, std::string* text) {
  // Read into a local first, so that whatever a failed read leaves behind never reaches the
  // caller's text.
  std::string read;
  if (path.empty() || !ReadWholeFile(path, &read)) {
    text->clear();
    return 0;
  }
  *text = std::move(read);
  return 1;
}

int WriteCacheFile(const std::wstring& path, size_t bytes,
                   const std::function<std::string_view()>& pieces) {
  // A size equal to the limit is refused too, the same bound as in Fits. `bytes` is taken on
  // trust: nothing here compares it with what `pieces` yields.
  if (bytes >= kMaxWholeFileSize) {
    SmartLogW(L"cache file of %zu bytes would not be read back, not written.", bytes);
    return 0;
  }
  return !path.empty() && WriteWholeFile(path, pieces) ? 1 : 0;
}

int WriteCacheFile(const std::wstring& path, const std::string& text) {
  // The first call finds false and yields the whole text; the second finds true and yields the
  // empty piece that ends the sequence.
  bool given = false;
  return WriteCacheFile(path, text.size(), [&]() -> std::string_view {
    return std::exchange(given, true) ? std::string_view() : std::string_view(text);
  });
}

}  // namespace

void CConfigCache::Load() {
  _BaseModule::CAutoLocker guard(&lock_);
  if (loaded_ != 0) {
    return;
  }
  // Set before the reads, so a failed load is not tried again by a later call.
  loaded_ = 1;
  const std::wstring dataDir = GetDataDirectory(1);
  if (!dataDir.empty()) {
    const std::wstring folder = platform::JoinPath(dataDir, vvr::kKeptFolder);
    if (!platform::IsDirectory(folder)) {
      platform::CreateDirectories(folder);  // a failure shows as unreadable, unwritable files
    }
    versionPath_ = platform::JoinPath(folder, vvr::kVersionCacheFile);
    allPath_ = platform::JoinPath(folder, vvr::kAllCacheFile);
    slowPath_ = platform::JoinPath(folder, vvr::kSlowCacheFile);
  }
  const int ver = ReadCacheFile(versionPath_, &versionText_);
  const int all = ReadCacheFile(allPath_, &allText_);
  const int slow = ReadCacheFile(slowPath_, &slowText_);
  SmartLogW(L"Load local cache cfg, ver=%d, allraw=%d, slowcfg=%d", ver, all, slow);
}

bool CConfigCache::StoreAll(const std::string& text) {
  _BaseModule::CAutoLocker guard(&lock_);
  // lock_ is taken again in the overload that does the writing, so it has to allow re-entry by the
  // same thread.
  return StoreAll(text, versionText_);
}

bool CConfigCache::StoreAll(const std::string& text,
                            const std::optional<std::string>& versionFileText) {
  bool given = false;
  return StoreAll(
      text.size(),
      [&]() -> std::string_view {
        return std::exchange(given, true) ? std::string_view() : std::string_view(text);
      },
      versionFileText);
}

bool CConfigCache::StoreAll(size_t bytes, const std::function<std::string_view()>& pieces,
                            const std::optional<std::string>& versionFileText) {
  _BaseModule::CAutoLocker guard(&lock_);
  const int written = WriteCacheFile(allPath_, bytes, pieces);
  SmartLogW(L"Cache all config to file, %d", written);
  if (written != 0) {
    // Only now: a module list whose download has not arrived must not reach the file, or the
    // next start would take the change as known and never fetch it.
    if (versionFileText) {
      SmartLogW(L"Cache ver config to file, %d", WriteCacheFile(versionPath_, *versionFileText));
    } else {
      SmartLogW(L"Cache ver config kept, an entry awaits its download");
    }
  }
  // Speaks for the all file only; a failed version write shows up in the log alone.
  return written != 0;
}

bool CConfigCache::Fits(const std::string& text) {
  return text.size() < kMaxWholeFileSize;
}

bool CConfigCache::StoreSlow(const std::string& text) {
  _BaseModule::CAutoLocker guard(&lock_);
  // Replaced before the write, so memory holds the new text even when the file could not be
  // written.
  slowText_ = text;
  const int written = WriteCacheFile(slowPath_, slowText_);
  SmartLogW(L"Cache slow config to file, %d", written);
  return written != 0;
}

void CConfigCache::SetVersionText(const std::string& text) {
  _BaseModule::CAutoLocker guard(&lock_);
  // Memory only; the file follows with the next StoreAll that passes this text.
  versionText_ = text;
}

void CConfigCache::ReleaseAllText() {
  _BaseModule::CAutoLocker guard(&lock_);
  // Swapping with a temporary gives the buffer back, which clear() need not do. all_text() is
  // empty from here on, as loaded_ stays set and Load will not read the file again.
  std::string().swap(allText_);
}

std::string CConfigCache::version_text() const {
  _BaseModule::CAutoLocker guard(&lock_);
  return versionText_;
}

std::string CConfigCache::all_text() const {
  _BaseModule::CAutoLocker guard(&lock_);
  return allText_;
}

std::string CConfigCache::slow_text() const {
  _BaseModule::CAutoLocker guard(&lock_);
  return slowText_;
}

bool CConfigCache::loaded() const {
  _BaseModule::CAutoLocker guard(&lock_);
  return loaded_ != 0;
}

std::wstring CConfigCache::version_path() const {
  _BaseModule::CAutoLocker guard(&lock_);
  return versionPath_;
}

std::wstring CConfigCache::all_path() const {
  _BaseModule::CAutoLocker guard(&lock_);
  return allPath_;
}

std::wstring CConfigCache::slow_path() const {
  _BaseModule::CAutoLocker guard(&lock_);
  return slowPath_;
}
