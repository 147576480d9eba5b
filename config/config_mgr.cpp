#include "config/config_mgr.h"

#include <cjson/cJSON.h>

#include <algorithm>
#include <climits>
#include <functional>
#include <unordered_set>
#include <utility>

#include "base/file_util.h"
#include "base/json_tree.h"
#include "base/log.h"
#include "base/ui_thread_window.h"
#include "edition/identity.h"
#include "edition/service_names.h"
#include "platform/profile.h"
#include "platform/sync.h"
#include "platform/thread.h"
#include "platform/ui.h"
#include "stat/statistic_reporter.h"

namespace platform = vvr::platform;
using VevovuRerera::CFG_EVENT_CURRENT;
using VevovuRerera::CFG_EVENT_DELETED;
using VevovuRerera::CFG_EVENT_UPDATED;

namespace {

using vvr::JsonTree;
using vvr::kPhpRequestKey;
using vvr::kSettingsSection;

std::string PrintUnformatted(const cJSON* json) {
  char* printed = cJSON_PrintUnformatted(json);
  if (printed == nullptr) {
    return std::string();
  }
  std::string text(printed);
  cJSON_free(printed);
  return text;
}

// Whether a stored text is one JSON value. Texts go into the cache files as they are, not
// printed again from a parse: a number is kept as the back end wrote it, where a parse and print
// would round it.
bool IsJsonText(const std::string& text) {
  JsonTree value(cJSON_ParseWithLength(text.data(), text.size()));
  return value != nullptr;
}

// The longest "t" or "t2" a timer holds: its period is minutes × 60000 in 32-bit milliseconds.
constexpr int kMaxTimerMinutes = static_cast<int>(UINT32_MAX / 60000u);

// The "ids" strings of the body's "data" entries, each once, in body order.
std::vector<std::string> BodyIds(const std::string& body) {
  std::vector<std::string> ids;
  std::unordered_set<std::string> seen;
  JsonTree root(cJSON_ParseWithLength(body.data(), body.size()));
  const cJSON* data = cJSON_GetObjectItemCaseSensitive(root.get(), "data");
  const cJSON* list = cJSON_IsArray(data) ? data : nullptr;
  const cJSON* entry = nullptr;
  cJSON_ArrayForEach(entry, list) {
    const cJSON* name = cJSON_GetObjectItemCaseSensitive(entry, "ids");
    if (cJSON_IsString(name) && seen.insert(name->valuestring).second) {
      ids.emplace_back(name->valuestring);
    }
  }
  return ids;
}

bool IsSchedule(const std::string& name) {
  return name == "t" || name == "t2";
}

// Runs `work` on a thread of its own and returns once it has finished. Meanwhile the calling
// thread goes on running the sends made to it, so `work` may wait for a thread that is itself
// waiting for the caller: a network completion handing its result to the user-interface
// thread while that thread cancels the request.
void RunServingSends(const std::function<void()>& work) {
  constexpr uint32_t kRunWork = platform::WM_USER + 1;
  platform::Event ready(platform::Event::ResetMode::kManual);
  platform::WindowHandle window;  // written before `ready` is set
  auto thread = platform::NativeThread::Start([&] {
    window =
        platform::CreateWindow(L"", L"",
                               [&](platform::WindowHandle self, uint32_t message, uintptr_t wParam,
                                   intptr_t lParam) -> intptr_t {
                                 if (message != kRunWork) {
                                   return platform::DefWindowProc(self, message, wParam, lParam);
                                 }
                                 work();
                                 platform::PostQuitMessage(0);
                                 return 1;
                               });
    ready.Set();
    if (!window) {
      return;
    }
    platform::Message message;
    while (platform::GetMessage(&message)) {
      platform::DispatchMessage(message);
    }
    platform::DestroyWindow(window);
  });
  if (thread == nullptr) {
    work();  // out of threads: the caller waits itself
    return;
  }
  platform::WaitForEvent(ready, platform::kInfinite);
  const bool ran = window && platform::SendMessage(window, kRunWork, 0, 0) == 1;
  thread->Wait(platform::kInfinite);
  if (!ran) {
    work();
  }
}

}  // namespace

CConfigMgr::CConfigMgr() : online_(std::make_unique<COnlineConfig>()) {}

CConfigMgr::~CConfigMgr() {
  Stop();
}

void CConfigMgr::Init() {
  cache_.Load();
  // A list stored padded by an older build compares with the next one in its stored form.
  cache_.SetVersionText(CompactVersionText(cache_.version_text()));
  ReadVersionDoc(cache_.version_text(), versionMap_);
  int allRead;
  {
    CAllCfgBatch cached;
    allRead = ReadAllCfgDoc(cache_.all_text(), cached);
    // From now on the map holds what the file did: the text would only be a second copy.
    cache_.ReleaseAllText();
    _BaseModule::CAutoLocker guard(&allLock_);
    allMap_.Merge(std::move(cached));
  }
  ReadSlowCfgDoc(cache_.slow_text(), slowMap_, true);
  if (auto t = versionMap_.Find("t"); t && t->version() > 0) {
    randomWindow_ = TimerMinutes(t->version(), L"t");
  }
  if (auto t2 = versionMap_.Find("t2"); t2 && t2->version() > 0) {
    checkInterval_ = TimerMinutes(t2->version(), L"t2");
  }
  if (!allRead && versionMap_.Count() > 0) {
    ForgetUnreadableCache();
  }
  settingsFile_ = GetHostSettingsFilePath(1);
}

void CConfigMgr::ForgetUnreadableCache() {
  // Versions without their configuration would count as current forever: the next module
  // list would find nothing to fetch. The schedule taken from them above stays.
  versionMap_.Clear();
  cache_.SetVersionText(std::string());
  SmartLogW(L"local all cfg unreadable, local ver config dropped.");
}

void CConfigMgr::SetCfgCallback(UpdateCallback callback) {
  SmartLogW(L"Start setCfgCallback.");
  updateCallback_ = std::move(callback);
}

void CConfigMgr::SetSlowCfgCallback(SlowCallback callback) {
  slowCallback_ = std::move(callback);
}

void CConfigMgr::SetFailureCallback(FailureCallback callback) {
  failureCallback_ = std::move(callback);
}

int CConfigMgr::LoadVersionCfg(VersionCallback callback) {
  SmartLogW(L"Start load version cfg.");
  versionCallback_ = std::move(callback);
  if (stopping_) {
    return 0;
  }
  const int started =
      online_->FetchVersionDoc([this](int ok, std::string_view text) { OnVersionLoaded(ok, text); },
                               [this] { OnRequestFailed(Request::kVersion); });
  if (started == 0) {
    // Without a network library no request of the run ever starts, so no failure would ever
    // offer the cache either: a first request that cannot start counts as a failed one.
    OfferCacheOnce();
  }
  return started;
}

int CConfigMgr::LoadPhpAllCfg(const std::string& body) {
  SmartLogW(L"Start load php all cfg.");
  if (stopping_) {
    return 0;
  }
  // The entries this body takes: the main window marked them 1 while building it. Should the
  // download fail, they go back to 3, or the update would be lost for the run.
  std::vector<std::string> taken;
  for (std::string& ids : BodyIds(body)) {
    auto item = versionMap_.Find(ids);
    if (item && item->event() == CFG_EVENT_CURRENT) {
      taken.push_back(std::move(ids));
    }
  }
  // The module list this body was made for. Read before the entries are looked at: a merge
  // marks its entries before it sets its text, so a text newer than the body shows as an entry
  // still waiting, and then no list is known to be held once the answer has come.
  std::optional<std::string> madeFor = cache_.version_text();
  if (AnyEntryWaits()) {
    madeFor.reset();
  }
  {
    _BaseModule::CAutoLocker guard(&requestLock_);
    if (allInFlight_) {
      return 0;  // the one in flight keeps its entries
    }
    // Before the start: the answer may come before FetchAllCfg has returned.
    allInFlight_ = true;
    allRequested_ = std::move(taken);
    allMadeFor_ = std::move(madeFor);
  }
  const int started = online_->FetchAllCfg(
      body, [this](int ok, std::string_view text) { OnAllLoaded(ok, text); },
      [this] { OnRequestFailed(Request::kAll); });
  if (started == 0) {
    _BaseModule::CAutoLocker guard(&requestLock_);
    allInFlight_ = false;
    allRequested_.clear();
    allMadeFor_.reset();
  }
  return started;
}

int CConfigMgr::LoadSlowCfg(const std::string& body) {
  SmartLogW(L"Start load slow cfg.");
  if (stopping_) {
    return 0;
  }
  return online_->FetchSlowCfg(
      body, [this](int ok, std::string_view text) { OnSlowLoaded(ok, text); },
      [this] { OnRequestFailed(Request::kSlow); });
}

void CConfigMgr::Stop() {
  // From now on no hand-over starts, and one already waiting for the user-interface thread
  // runs nothing when it gets there. Cancelling waits for a completion that is running; that
  // completion may be waiting for this very thread, which therefore keeps serving its sends
  // while the cancel runs elsewhere.
  stopping_ = true;
  RunServingSends([this] { online_->CancelAll(); });
  slowMap_.Clear();
}

int CConfigMgr::GetCheckInterval() const {
  return checkInterval_;
}

bool CConfigMgr::IsPhpRequestPending() const {
  if (settingsFile_.empty()) {
    return false;
  }
  return platform::ProfileGetInt(settingsFile_, kSettingsSection, kPhpRequestKey, 0) != 0;
}

void CConfigMgr::SetPhpRequest(int flag) {
  if (settingsFile_.empty()) {
    return;
  }
  platform::ProfileWriteString(settingsFile_, kSettingsSection, kPhpRequestKey,
                               flag != 0 ? L"1" : L"0");
}

int CConfigMgr::VS_Init() const {
  return vsInit_;
}

std::shared_ptr<CVersionCfgItem> CConfigMgr::GetVersionItem(const std::string& ids) const {
  return versionMap_.Find(ids);
}

int CConfigMgr::GetVersionItemCount() const {
  return static_cast<int>(versionMap_.Count());
}

std::shared_ptr<CVersionCfgItem> CConfigMgr::GetVersionItemAt(int index) const {
  return index < 0 ? nullptr : versionMap_.At(static_cast<size_t>(index));
}

std::optional<std::string> CConfigMgr::GetCfgData(const std::string& ids) const {
  _BaseModule::CAutoLocker guard(&allLock_);
  std::optional<std::string_view> found = allMap_.Find(ids);
  if (!found) {
    return std::nullopt;
  }
  return std::string(*found);
}

std::shared_ptr<CSlowCfgItem> CConfigMgr::GetSlowItem(const std::string& key) const {
  return slowMap_.Find(key);
}

void CConfigMgr::OnVersionLoaded(int ok, std::string_view text) {
  if (ok == 0 || stopping_) {
    return;
  }
  // Compared and kept in its stored form: a list that differs only in padding is the same
  // list, and no padding reaches ver.json.
  const std::string compact = CompactVersionText(text);
  if (compact != cache_.version_text()) {
    SmartLogW(L"load online ver config %d, changed.", ok);
    if (!CConfigCache::Fits(compact)) {
      // ver.json could not hold it, so the next start would compare with the older list and
      // fetch the same change again: the list is not taken at all. Told once per list.
      const size_t hash = std::hash<std::string>{}(compact);
      if (hash != refusedVersionHash_) {
        refusedVersionHash_ = hash;
        ReportUncachable(vvr::kVersionCacheFile, compact.size());
      }
      SmartLogW(L"online ver config %d, too large to cache, ignored.", ok);
      OnRequestFailed(Request::kVersion);
      return;
    }
    const int fetch = ApplyVersionDoc(compact);
    if (stopping_) {
      return;
    }
    if (fetch < 0) {
      SmartLogW(L"online ver config %d, not readable, ignored.", ok);
      OnRequestFailed(Request::kVersion);
      return;
    }
    vsInit_ = 2;
    mf_bind_t_1<CConfigMgr, int> bind(this, &CConfigMgr::DeliverVersionResult, fetch);
    HandToUIThread(&bind);
    if (stopping_) {
      return;
    }
    if (fetch != 0) {
      SetPhpRequest(1);
    }
    // Entries marked 2 have been pushed as deleted by now; they leave the map only here.
    for (const auto& removed : versionMap_.RemoveIf(
             [](const CVersionCfgItem& item) { return item.event() == CFG_EVENT_DELETED; })) {
      SmartLogA("[%s] off line, removed", removed->name().c_str());
    }
    return;
  }
  // The state is known before the offer is made: a client that registers while the offer is
  // on its way is served by its registration then, instead of falling between the two.
  if (vsInit_.exchange(1) == 0) {
    mf_bind_t_2<CConfigMgr, const CCfgNameList&, VevovuRerera::_CFG_UPDATE_EVENT> bind(
        this, &CConfigMgr::DeliverUpdate, CCfgNameList(versionMap_.Keys()), CFG_EVENT_CURRENT);
    HandToUIThread(&bind);
  }
  SmartLogW(L"online ver config %d, content is the same.", ok);
}

int CConfigMgr::ApplyVersionDoc(const std::string& text) {
  CVersionCfgMap newMap;
  if (!ReadVersionDoc(text, newMap, &stopping_)) {
    return -1;
  }
  const int fetch = MergeVersions(newMap);
  if (fetch < 0) {
    return -1;
  }
  cache_.SetVersionText(text);
  if (fetch == 0) {
    SmartLogW(
        L"cache ver and all to local.\t\t\t ver config changed, but no version update,should be "
        L"some version off.");
    // Serialised and stored under one hold of the lock, so that a store of an all answer
    // cannot come between them and be overwritten by older text.
    _BaseModule::CAutoLocker guard(&allLock_);
    // An entry of an earlier change may still wait for its download, or be in a request
    // whose answer has not come: this list is then not what cfg.json holds.
    bool inFlight;
    {
      _BaseModule::CAutoLocker request(&requestLock_);
      inFlight = allInFlight_;
    }
    std::optional<std::string> versionFile = VersionFileText(std::nullopt);
    if (inFlight) {
      versionFile.reset();
    }
    const size_t bytes = StoreAllFromMap(true, versionFile);
    if (bytes >= kMaxWholeFileSize) {
      ReportUncachable(vvr::kAllCacheFile, bytes);
    }
  }
  return fetch;
}

int CConfigMgr::MergeVersions(CVersionCfgMap& newMap) {
  int result = 0;
  // One locked call at a time: the all-map lock is taken only around each erase, never while
  // the version map's own lock is held. A stop does not wait for the rest of a long list.
  for (size_t i = 0;; ++i) {
    if (stopping_) {
      return -1;
    }
    auto item = versionMap_.At(i);
    if (!item) {
      break;
    }
    const std::string& name = item->name();
    if (auto fresh = newMap.Find(name)) {
      SmartLogA("[%s] local ver=%d, CDN ver=%d", name.c_str(), item->version(), fresh->version());
      if (item->version() < fresh->version()) {
        item->set_event(CFG_EVENT_UPDATED);
        item->set_version(fresh->version());
        SmartLogA("[%s] updated ver.", name.c_str());
        result = 1;
      }
    } else {
      SmartLogA("[%s] delete from CDN file.", name.c_str());
      item->set_event(CFG_EVENT_DELETED);
      _BaseModule::CAutoLocker guard(&allLock_);
      allMap_.Erase(name);
    }
  }
  for (size_t i = 0;; ++i) {
    if (stopping_) {
      return -1;
    }
    auto fresh = newMap.At(i);
    if (!fresh) {
      break;
    }
    const std::string& name = fresh->name();
    if (!versionMap_.Find(name)) {
      SmartLogA("[%s] added to CDN file.", name.c_str());
      fresh->set_event(CFG_EVENT_UPDATED);
      versionMap_.Insert(name, fresh);
      result = 1;
    }
    if (name == "t" && fresh->version() > 0) {
      const int minutes = TimerMinutes(fresh->version(), L"t");
      if (minutes != randomWindow_) {
        fresh->set_event(CFG_EVENT_UPDATED);
        randomWindow_ = minutes;
        SmartLogW(L"update rand time to %d minutes", minutes);
      }
    }
    if (name == "t2" && fresh->version() > 0) {
      const int minutes = TimerMinutes(fresh->version(), L"t2");
      if (minutes != checkInterval_) {
        checkInterval_ = minutes;
        SmartLogW(L"update cdn timer to %d min", minutes);
      }
    }
  }
  return result;
}

bool CConfigMgr::AnyEntryWaits() const {
  return versionMap_.AnyOf([](const CVersionCfgItem& item) {
    return item.event() == CFG_EVENT_UPDATED && !IsSchedule(item.name());
  });
}

std::optional<std::string> CConfigMgr::VersionFileText(
    const std::optional<std::string>& heldText) const {
  std::string current = cache_.version_text();
  if (!AnyEntryWaits()) {
    return current;
  }
  return heldText;
}

void CConfigMgr::ReportUncachable(const wchar_t* file, size_t bytes) {
  SmartLogW(L"%ls of %zu bytes would not be read back, the cache is kept.", file, bytes);
  const std::wstring extra = std::wstring(L"&ex1=") + file + L"_" + std::to_wstring(bytes);
  StatisticReporter::Report(L"cache_too_large", extra.c_str());
}

int CConfigMgr::TimerMinutes(int minutes, const wchar_t* name) {
  if (minutes <= kMaxTimerMinutes) {
    return minutes;
  }
  SmartLogW(L"%ls=%d min is longer than its timer holds, %d min taken", name, minutes,
            kMaxTimerMinutes);
  return kMaxTimerMinutes;
}

void CConfigMgr::OnAllLoaded(int ok, std::string_view text) {
  if (stopping_) {
    return;
  }
  SmartLogW(L"load online all config %d", ok);
  std::optional<std::string> madeFor;
  {
    _BaseModule::CAutoLocker guard(&requestLock_);
    madeFor = std::move(allMadeFor_);
    allMadeFor_.reset();
  }
  // Read apart from the all map, so that an answer too large to cache can be set aside whole.
  CAllCfgBatch incoming;
  bool tooLarge = false;
  int parsed = ReadAllCfgDoc(text, incoming, &tooLarge);
  // An answer the reader refused for its size is settled as one the cache could not hold below:
  // the same answer would only come again at every retry and start.
  bool refused = tooLarge;
  if (tooLarge) {
    ReportUncachable(vvr::kAllCacheFile, text.size());
    parsed = TRUE;
  }
  // The names of the entries stored, in the answer's order; their bytes are the map's own.
  CCfgNameList added;
  if (parsed) {
    _BaseModule::CAutoLocker guard(&allLock_);
    // Measured before anything changes, so that an answer the file could not hold leaves the
    // map as it was without a copy of what it would have replaced.
    const size_t bytes = allMap_.CacheBytesAfter(incoming);
    if (!refused && bytes >= kMaxWholeFileSize) {
      // cfg.json could not hold it: the answer is set aside, the cache stays whole and
      // current for what it holds, and the entries asked for count as settled at their
      // versions, so that the same answer is not asked for at every retry and start.
      refused = true;
      ReportUncachable(vvr::kAllCacheFile, bytes);
    } else if (!refused) {
      added = incoming.TakeNames();
      allMap_.Merge(std::move(incoming));
    }
    incoming = CAllCfgBatch();
    // The module list's text first, then the entries: see VersionFileText.
    std::optional<std::string> versionFile = VersionFileText(madeFor);
    if (StoreAllFromMap(false, versionFile) < kMaxWholeFileSize && !refused) {
      SmartLogW(L"cache all cfg to local");
    }
  }
  // "PhpRequest" goes to 0 only once the download has arrived whole: an answer that does not
  // parse or carries an error leaves the download due, and its entries to be fetched again.
  // An entry that a later module list marked meanwhile is not in this download: ver.json does
  // not list it as held, so the next start finds it to fetch whatever the flag says.
  if (parsed) {
    SetPhpRequest(0);
    _BaseModule::CAutoLocker guard(&requestLock_);
    allRequested_.clear();
  } else {
    ReturnRequestedEntries(added.ToVector());
  }
  {
    _BaseModule::CAutoLocker guard(&requestLock_);
    allInFlight_ = false;
  }
  vsInit_ = 1;
  mf_bind_t_2<CConfigMgr, const CCfgNameList&, VevovuRerera::_CFG_UPDATE_EVENT> bind(
      this, &CConfigMgr::DeliverUpdate, added, CFG_EVENT_UPDATED);
  HandToUIThread(&bind);
  if (!parsed) {
    mf_bind_t_1<CConfigMgr, int> failure(this, &CConfigMgr::DeliverFailure,
                                         static_cast<int>(Request::kAll));
    HandToUIThread(&failure);
  }
}

void CConfigMgr::OnSlowLoaded(int ok, std::string_view text) {
  SmartLogW(L"load online slow config %d", ok);
  if (ok == 0 || stopping_) {
    return;
  }
  {
    _BaseModule::CAutoLocker guard(&slowDocLock_);
    // What each item held before the answer, to put back should slowcfg.json not hold it.
    struct Held {
      std::shared_ptr<CSlowCfgItem> item;
      std::string data;
      int event;
    };
    std::vector<Held> before;
    for (size_t i = 0;; ++i) {
      auto item = slowMap_.At(i);
      if (!item) {
        break;
      }
      before.push_back({item, item->data(), item->event()});
    }
    if (ReadSlowCfgDoc(text, slowMap_, false)) {
      std::string slow = SerializeSlow();
      if (!CConfigCache::Fits(slow)) {
        // The data go back to what the cache holds; the answer's checksums stay, so that the
        // next request does not bring the same answer again. Items the answer added go.
        ReportUncachable(vvr::kSlowCacheFile, slow.size());
        std::unordered_set<const CSlowCfgItem*> known;
        for (Held& held : before) {
          held.item->set_data(std::move(held.data));
          held.item->set_event(held.event);
          known.insert(held.item.get());
        }
        slowMap_.RemoveIf([&known](const CSlowCfgItem& item) { return known.count(&item) == 0; });
        slow = SerializeSlow();
      }
      if (CConfigCache::Fits(slow)) {
        cache_.StoreSlow(slow);
        SmartLogW(L"cache slow cfg to local");
      }
    }
  }
  mf_bind_t<CConfigMgr> bind(this, &CConfigMgr::DeliverSlow);
  HandToUIThread(&bind);
}

void CConfigMgr::OnRequestFailed(Request request) {
  if (stopping_) {
    return;
  }
  if (request == Request::kVersion) {
    OfferCacheOnce();
  } else if (request == Request::kAll) {
    ReturnRequestedEntries({});
    _BaseModule::CAutoLocker guard(&requestLock_);
    allInFlight_ = false;
  }
  mf_bind_t_1<CConfigMgr, int> bind(this, &CConfigMgr::DeliverFailure, static_cast<int>(request));
  HandToUIThread(&bind);
}

void CConfigMgr::OfferCacheOnce() {
  // A back end out of reach must not keep the clients from what the cache holds: the first
  // failure of a run offers it exactly as an unchanged module list would, and writes nothing.
  // As there, the state is known before the offer is on its way.
  int unknown = 0;
  if (!vsInit_.compare_exchange_strong(unknown, 1)) {
    return;
  }
  mf_bind_t_2<CConfigMgr, const CCfgNameList&, VevovuRerera::_CFG_UPDATE_EVENT> bind(
      this, &CConfigMgr::DeliverUpdate, CCfgNameList(versionMap_.Keys()), CFG_EVENT_CURRENT);
  HandToUIThread(&bind);
}

void CConfigMgr::ReturnRequestedEntries(const std::vector<std::string>& received) {
  std::vector<std::string> requested;
  {
    _BaseModule::CAutoLocker guard(&requestLock_);
    requested = std::move(allRequested_);
    allRequested_.clear();
  }
  const std::unordered_set<std::string> answered(received.begin(), received.end());
  for (const std::string& ids : requested) {
    if (answered.count(ids) != 0) {
      continue;
    }
    // A newer module list may have marked the entry meanwhile; that mark stands.
    auto item = versionMap_.Find(ids);
    if (item && item->event() == CFG_EVENT_CURRENT) {
      item->set_event(CFG_EVENT_UPDATED);
    }
  }
}

size_t CConfigMgr::StoreAllFromMap(bool skipDeleted,
                                   const std::optional<std::string>& versionFile) {
  _BaseModule::CAutoLocker guard(&allLock_);
  // Every text is one JSON value: the reader keeps nothing else.
  auto keep = [this, skipDeleted](std::string_view ids, std::string_view) {
    if (!skipDeleted) {
      return true;
    }
    // The one lock allowed under the all-map lock.
    auto item = versionMap_.Find(std::string(ids));
    return !item || item->event() != CFG_EVENT_DELETED;
  };
  const size_t bytes = skipDeleted ? AllCfgCacheBytes(allMap_, keep) : allMap_.CacheBytes();
  if (bytes < kMaxWholeFileSize) {
    cache_.StoreAll(bytes, AllCfgCachePieces(allMap_, keep), versionFile);
  }
  return bytes;
}

std::string CConfigMgr::SerializeSlow() const {
  JsonTree root(cJSON_CreateObject());
  if (!root) {
    return std::string();
  }
  cJSON_AddNumberToObject(root.get(), "errno", 0);
  JsonTree crc32(cJSON_CreateObject());
  for (size_t i = 0;; ++i) {
    auto item = slowMap_.At(i);
    if (!item) {
      break;
    }
    const std::string data = item->data();
    if (data.empty()) {
      continue;
    }
    if (!IsJsonText(data)) {
      continue;  // its checksum alone would read back as nothing
    }
    cJSON_AddRawToObject(root.get(), item->name().c_str(), data.c_str());
    cJSON* record = cJSON_AddObjectToObject(crc32.get(), item->name().c_str());
    cJSON_AddStringToObject(record, "o", item->checksum().c_str());
  }
  cJSON_AddItemToObject(root.get(), "crc32", crc32.release());
  return PrintUnformatted(root.get());
}

int CConfigMgr::ReadVersionDoc(std::string_view text, CVersionCfgMap& map,
                               const std::atomic<bool>* abandon) {
  CfgDocError error;
  if (ParseVersionDoc(text, map, abandon, &error)) {
    return TRUE;
  }
  switch (error.kind) {
    case CfgDocError::Kind::kNotUtf8:
      SmartLogW(L"ver config member name is not UTF-8, document refused.");
      ReportBadDocument(text, L"parse_ver_err");
      break;
    case CfgDocError::Kind::kBadForm:
      ReportBadDocument(text, L"parse_ver_err");
      break;
    default:
      break;  // not JSON, or a stop: nothing to say
  }
  return FALSE;
}

int CConfigMgr::ReadAllCfgDoc(std::string_view text, CAllCfgBatch& batch, bool* tooLargeToCache) {
  CfgDocReading reading;
  const int read = ParseAllCfgDoc(text, batch, &reading);
  switch (reading.error.kind) {
    case CfgDocError::Kind::kNotUtf8:
      SmartLogW(L"all config has text that is not UTF-8, not stored.");
      ReportBadDocument(text, L"parse_cfg_err");
      break;
    case CfgDocError::Kind::kTooLarge:
      SmartLogW(L"all config too large to cache (%u bytes or more), not stored.",
                static_cast<unsigned>(kMaxWholeFileSize));
      if (tooLargeToCache != nullptr) {
        *tooLargeToCache = true;  // no fault of the document's form: the caller says why
      }
      break;
    case CfgDocError::Kind::kBadForm:
      ReportBadDocument(text, L"parse_cfg_err");
      break;
    default:
      break;  // not JSON: no report, as for any text a server may send by mistake
  }
  for (int value : reading.errnos) {
    SmartLogW(L"all config errno=%d", value);
  }
  if (read) {
    batch.ForEachName([](std::string_view name) {
      SmartLogA("add [%.*s] to all cfg", static_cast<int>(name.size()), name.data());
    });
  }
  return read;
}

int CConfigMgr::ReadSlowCfgDoc(std::string_view text, CSlowCfgMap& map, bool fromCache) {
  CfgDocReading reading;
  const int read = ParseSlowCfgDoc(text, map, fromCache, &reading);
  // In the order the reader met them: each "errno" as it came, the keys once the root closed,
  // then the end.
  for (int value : reading.errnos) {
    SmartLogW(L"all config errno=%d", value);
  }
  for (const std::string& key : reading.taken) {
    SmartLogA("add [%s] to slow cfg", key.c_str());
  }
  if (read) {
    SmartLogA("Parse Suc");
  } else if (reading.error.kind == CfgDocError::Kind::kTooLarge) {
    SmartLogW(L"slow config too large to cache (%u bytes or more), not stored.",
              static_cast<unsigned>(kMaxWholeFileSize));
  } else if (IsSmartLogOn()) {
    const size_t offset = reading.error.offset;
    std::string near(text.substr(std::min(offset, text.size()), 10));
    SmartLogA("Error: %s at offset %ld near ' %s ...'", reading.error.text.c_str(),
              static_cast<long>(offset), near.c_str());
  }
  return read;
}

void CConfigMgr::HandToUIThread(ISimpleBind* bind) {
  if (!stopping_) {
    RunOnUIThread(bind);
  }
}

void CConfigMgr::DeliverVersionResult(int fetch) {
  if (!stopping_ && versionCallback_) {
    versionCallback_(randomWindow_, fetch);
  }
}

void CConfigMgr::DeliverUpdate(const CCfgNameList& ids, VevovuRerera::_CFG_UPDATE_EVENT event) {
  if (!stopping_ && updateCallback_) {
    updateCallback_(ids, event);
  }
}

void CConfigMgr::DeliverSlow() {
  if (!stopping_ && slowCallback_) {
    slowCallback_();
  }
}

void CConfigMgr::DeliverFailure(int request) {
  if (!stopping_ && failureCallback_) {
    failureCallback_(static_cast<Request>(request));
  }
}
