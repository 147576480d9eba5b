// The local cache: the last module list, all configuration and slow configuration as files in
// the "VevovuRerera" folder of the edition's data directory, so that the service starts from
// the last known state and a module list equal to the cached one causes no download.
//
// Files are read once per process and replaced whole and atomically when written; ver.json is
// only ever written right after cfg.json was written successfully.

#ifndef VVR_CONFIG_CONFIG_CACHE_H_
#define VVR_CONFIG_CONFIG_CACHE_H_

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/locks.h"

class CConfigCache {
 public:
  CConfigCache() = default;
  CConfigCache(const CConfigCache&) = delete;
  CConfigCache& operator=(const CConfigCache&) = delete;

  // Reads ver.json, cfg.json and slowcfg.json once per object, creating the folder when it is
  // missing; a missing, unreadable or too large file leaves its text empty.
  void Load();
  // Writes cfg.json; only when that succeeded, writes the version text to ver.json. Returns
  // whether cfg.json was written. Failures are logged. The all text is not kept: the manager's
  // map holds the entries, and a second copy of them would double what they cost.
  bool StoreAll(const std::string& text);
  // The same, with the text for ver.json given: the module list that cfg.json now holds every
  // entry of, at its version. Without one, ver.json keeps what it holds ("Cache ver config
  // kept" in the log), which was true of the older cfg.json and stays true of this one.
  bool StoreAll(const std::string& text, const std::optional<std::string>& versionFileText);
  // The same, with cfg.json's `bytes` bytes given piece by piece until an empty piece, so that
  // they are never whole in memory.
  bool StoreAll(size_t bytes, const std::function<std::string_view()>& pieces,
                const std::optional<std::string>& versionFileText);
  // Sets the slow text and writes slowcfg.json; returns whether it was written.
  bool StoreSlow(const std::string& text);
  // Whether a file of `text` would be read back: Load refuses kMaxWholeFileSize bytes or
  // more, so nothing that long is ever written in place of a file that can be read.
  static bool Fits(const std::string& text);
  // Sets the version text in memory only.
  void SetVersionText(const std::string& text);
  // Frees the all text read by Load, once its entries have been taken.
  void ReleaseAllText();

  std::string version_text() const;
  // What Load read from cfg.json, until ReleaseAllText.
  std::string all_text() const;
  std::string slow_text() const;
  bool loaded() const;
  // Full paths of ver.json, cfg.json and slowcfg.json; empty before Load or without a data
  // directory.
  std::wstring version_path() const;
  std::wstring all_path() const;
  std::wstring slow_path() const;

 private:
  std::string versionText_;  // guarded by lock_
  std::string allText_;      // guarded by lock_
  std::string slowText_;     // guarded by lock_
  int loaded_ = 0;           // guarded by lock_
  mutable _BaseModule::CCriticalSection lock_;
  std::wstring versionPath_;
  std::wstring allPath_;
  std::wstring slowPath_;
};

#endif  // VVR_CONFIG_CONFIG_CACHE_H_
