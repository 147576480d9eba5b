// The configuration engine: owns the module list's version items, the all configuration, the
// slow configuration, the local cache and the online requests, and decides on each answer
// what to store, what to fetch and which entries to push with which event.
//
// The main window owns one manager and drives it from the user-interface thread. Answers
// arrive on the network library's thread; every callback into the main window is handed to the
// user-interface thread with RunOnUIThread. Lock order: the all-map lock may be held while a
// version-map operation runs, never the reverse.

#ifndef VVR_CONFIG_CONFIG_MGR_H_
#define VVR_CONFIG_CONFIG_MGR_H_

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/bind.h"
#include "base/locks.h"
#include "config/config_cache.h"
#include "config/config_docs.h"
#include "config/config_items.h"
#include "net/online_config.h"

class CConfigMgr {
 public:
  // (random window in minutes, fetch): each changed version result.
  using VersionCallback = std::function<void(int minutes, int fetch)>;
  // (UTF-8 ids strings, event): the entries to push and the event that applies to them.
  using UpdateCallback =
      std::function<void(const CCfgNameList& ids, VevovuRerera::_CFG_UPDATE_EVENT)>;
  using SlowCallback = std::function<void()>;

  // The three requests, for the failure entry point.
  enum class Request { kVersion, kAll, kSlow };
  using FailureCallback = std::function<void(Request)>;

  CConfigMgr();
  // Stops the requests; no callback runs once it has returned.
  ~CConfigMgr();
  CConfigMgr(const CConfigMgr&) = delete;
  CConfigMgr& operator=(const CConfigMgr&) = delete;

  // The calls of the main window, on the user-interface thread.

  // Loads the cached state: the three files, parsed into the maps; "t" and "t2" taken from the
  // cached module list; the host settings file's path stored.
  void Init();
  void SetCfgCallback(UpdateCallback callback);
  void SetSlowCfgCallback(SlowCallback callback);
  // Called on the user-interface thread when a request of the kind failed (not started counts
  // as not failed: the Load call's 0 says so). Optional.
  void SetFailureCallback(FailureCallback callback);
  // Each returns 0 when the request was not started (one of its kind is in flight, or the
  // network library is missing), else non-zero.
  int LoadVersionCfg(VersionCallback callback);
  int LoadPhpAllCfg(const std::string& body);
  int LoadSlowCfg(const std::string& body);
  // Drops the requests in flight (their answers are ignored) and empties the slow map. Safe on
  // the user-interface thread while an answer is being delivered: a completion waiting for that
  // thread is released without running its callback. Not from inside one of the manager's own
  // callbacks, whose completion waits for that callback to return. Once stopped, the manager
  // starts no request any more.
  void Stop();

  // t2, the version-check interval in minutes (default 10).
  int GetCheckInterval() const;
  // True when "PhpRequest" in the host settings file is non-zero: a download was due when the
  // service last stopped.
  bool IsPhpRequestPending() const;
  void SetPhpRequest(int flag);
  // 0 no version result yet in this run; 1 the module list was unchanged or the all
  // configuration was loaded; 2 the module list changed and the download is awaited.
  int VS_Init() const;

  // Look-ups, any thread, each under its map's lock.
  std::shared_ptr<CVersionCfgItem> GetVersionItem(const std::string& ids) const;
  int GetVersionItemCount() const;
  // The item at `index` in key order, or empty.
  std::shared_ptr<CVersionCfgItem> GetVersionItemAt(int index) const;
  // The stored configuration text of `ids`, or nothing.
  std::optional<std::string> GetCfgData(const std::string& ids) const;
  std::shared_ptr<CSlowCfgItem> GetSlowItem(const std::string& key) const;

  // Completions, on the network library's thread (a test may call them from any thread that is
  // not the user-interface thread). `ok` is 1 with the answer's bytes.
  void OnVersionLoaded(int ok, std::string_view text);
  void OnAllLoaded(int ok, std::string_view text);
  void OnSlowLoaded(int ok, std::string_view text);
  // A request of the kind failed (refused, timed out, non-2xx, cut short); its report was sent.
  void OnRequestFailed(Request request);

  // The three readers, with what they found said as it always has been: the log lines of each
  // document and the "parse_ver_err" and "parse_cfg_err" reports of a malformed one. The
  // readers only read; these say. Any thread.
  static int ReadVersionDoc(std::string_view text, CVersionCfgMap& map,
                            const std::atomic<bool>* abandon = nullptr);
  static int ReadAllCfgDoc(std::string_view text, CAllCfgBatch& batch,
                           bool* tooLargeToCache = nullptr);
  static int ReadSlowCfgDoc(std::string_view text, CSlowCfgMap& map, bool fromCache);

  // The manager's own parts, for tests and the status tool's reader.
  const CConfigCache& cache() const { return cache_; }

 private:
  // The fetch flag of a merged module list (`text` in its stored form), or -1 when the
  // document does not parse or the manager stops meanwhile: then nothing changes at all, so
  // the next good document is compared with the last good one.
  int ApplyVersionDoc(const std::string& text);
  // The fetch flag, or -1 when stopping began during the walk (the rest is not merged).
  int MergeVersions(CVersionCfgMap& newMap);
  // Whether an entry of the module list (not "t" or "t2", which are never fetched) waits for
  // its download (event 3).
  bool AnyEntryWaits() const;
  // What ver.json may hold once cfg.json has been written from the all map: the current module
  // list when no entry of it waits for a download, else `heldText` (a list that cfg.json holds
  // every entry of), else nothing, and ver.json keeps what it holds. The text is read before
  // the entries are looked at: a merge marks its entries before it sets its text.
  std::optional<std::string> VersionFileText(const std::optional<std::string>& heldText) const;
  // The log line and the report of a document whose cache file would not be read back.
  static void ReportUncachable(const wchar_t* file, size_t bytes);
  // "t" or "t2" in minutes, as long as the timers of 32-bit milliseconds that run them hold.
  static int TimerMinutes(int minutes, const wchar_t* name);
  // Writes cfg.json straight from the all map, and ver.json after it as CConfigCache::StoreAll
  // does; `skipDeleted` leaves out entries whose version item has event 2. Returns the file's
  // size, and writes nothing when it is too large to be read back. Takes the all-map lock.
  size_t StoreAllFromMap(bool skipDeleted, const std::optional<std::string>& versionFile);
  std::string SerializeSlow() const;
  // Cached entries that cannot all be read back make the cached module list unknown, so that
  // the next module list is compared with nothing and every entry is fetched again.
  void ForgetUnreadableCache();
  // The first module list of a run could not be had: the cache is offered as if it were
  // unchanged. No-op once a version result arrived.
  void OfferCacheOnce();
  // Puts the entries the failed all request took (event 1) back to 3, but for `received`.
  void ReturnRequestedEntries(const std::vector<std::string>& received);

  // Runs `bind` on the user-interface thread and waits for it, unless stopping has begun.
  void HandToUIThread(ISimpleBind* bind);
  // The user-interface side of the hand-overs; each does nothing once stopping has begun.
  void DeliverVersionResult(int fetch);
  void DeliverUpdate(const CCfgNameList& ids, VevovuRerera::_CFG_UPDATE_EVENT event);
  void DeliverSlow();
  void DeliverFailure(int request);

  VersionCallback versionCallback_;  // user-interface thread
  UpdateCallback updateCallback_;    // user-interface thread
  SlowCallback slowCallback_;        // user-interface thread
  FailureCallback failureCallback_;  // user-interface thread
  std::unique_ptr<COnlineConfig> online_;
  CConfigCache cache_;
  // t, the random window for a download in minutes, handed to the main window with each
  // version result.
  std::atomic<int> randomWindow_{120};
  std::atomic<int> checkInterval_{10};
  CAllCfgMap allMap_;  // guarded by allLock_
  mutable _BaseModule::CCriticalSection allLock_;
  CVersionCfgMap versionMap_;
  std::wstring settingsFile_;  // set by Init on the user-interface thread, read-only after
  std::atomic<int> vsInit_{0};
  _BaseModule::CCriticalSection slowDocLock_;
  CSlowCfgMap slowMap_;
  std::atomic<bool> stopping_{false};
  // The all request in flight and the entries its body took (their event was 1 when it
  // started). A leaf lock: nothing else is taken while it is held.
  _BaseModule::CCriticalSection requestLock_;
  bool allInFlight_ = false;               // guarded by requestLock_
  std::vector<std::string> allRequested_;  // guarded by requestLock_
  // The module list the all request in flight was made for, when every entry it marks was in
  // the request's body or already held; empty when a merge came between the body and the
  // request.
  std::optional<std::string> allMadeFor_;  // guarded by requestLock_
  // The hash of the stored form of the last module list refused as too large to cache, so that
  // the same list fetched again is not reported at every check. Version completions only,
  // which come one at a time.
  size_t refusedVersionHash_ = 0;
};

#endif  // VVR_CONFIG_CONFIG_MGR_H_
