#include "net/online_config.h"

#include <cstdio>
#include <cstring>

#include "base/log.h"
#include "edition/edition.h"
#include "net/net_library_loader.h"
#include "platform/memory.h"
#include "stat/statistic_reporter.h"

namespace {

constexpr int kKindGet = 0;
constexpr int kKindPost = 1;

void SetCommonHeaders(IHttpTask* task) {
  task->SetHeader("Cookie", "");
  task->SetHeader("User-Agent", "");
  task->SetHeader("Referer", "");
}

void ReportFailure(const wchar_t* action, const HttpTaskResult& result) {
  wchar_t extra[64];
  swprintf(extra, 64, L"&ex1=%d_%d", result.firstError, result.secondError);
  StatisticReporter::Report(action, extra);
}

}  // namespace

COnlineConfig::COnlineConfig() {
  hostOverride_.Init(1);
}

COnlineConfig::~COnlineConfig() {
  CancelAll();
}

std::shared_ptr<IHttpTask> COnlineConfig::Prepare(Kind kind, Callback callback,
                                                  FailureCallback onFailure) {
  {
    _BaseModule::CAutoLocker guard(&lock_);
    if (slots_[kind].task) {
      return nullptr;  // in flight: the first request keeps its callback
    }
  }
  // Made outside the lock: the loader takes a lock of its own, and no path holds two.
  NetLibraryLoader* loader = NetLibraryLoader::Instance();
  std::shared_ptr<IHttpTask> task = loader != nullptr ? loader->CreateTask() : nullptr;
  if (!task) {
    return nullptr;
  }
  task->SetCallback(this);
  _BaseModule::CAutoLocker guard(&lock_);
  Slot& slot = slots_[kind];
  if (slot.task) {
    return nullptr;  // another request of this kind got in meanwhile; ours is released unused
  }
  // The callback is stored together with its task, so a refused request never replaces the
  // callback of the one in flight.
  slot.task = task;
  slot.callback = std::move(callback);
  slot.onFailure = std::move(onFailure);
  return task;
}

int COnlineConfig::Start(Kind kind, const std::shared_ptr<IHttpTask>& task, int httpKind,
                         const std::wstring& url) {
  int started = task->Start(httpKind, url.c_str());
  if (started == 0) {
    // Nothing follows a refused start (an empty URL, a stopped library), so no completion
    // would ever empty the slot: empty it here, or the kind would stay in flight for good.
    std::shared_ptr<IHttpTask> refused;
    _BaseModule::CAutoLocker guard(&lock_);
    if (slots_[kind].task == task) {
      refused = std::move(slots_[kind].task);
    }
  }
  return started;
}

int COnlineConfig::FetchVersionDoc(Callback callback, FailureCallback onFailure) {
  std::shared_ptr<IHttpTask> task = Prepare(kVersion, std::move(callback), std::move(onFailure));
  if (!task) {
    return 0;
  }
  std::wstring url = GetModuleListUrl(1);
  task->SetOption("gzip", 1);
  task->SetOption("ungzip", 1);
  SetCommonHeaders(task.get());
  url = hostOverride_.Translate(L"vevovurerera_ver", url);
  return Start(kVersion, task, kKindGet, url);
}

int COnlineConfig::StartBodyRequest(Kind kind, const std::string& body, Callback callback,
                                    FailureCallback onFailure) {
  std::shared_ptr<IHttpTask> task = Prepare(kind, std::move(callback), std::move(onFailure));
  if (!task) {
    return 0;
  }
  SetCommonHeaders(task.get());
  task->SetOption("gzip", 1);
  task->SetOption("ungzip", 1);
  task->SetPostData(0, body.c_str());
  std::wstring url = hostOverride_.Translate(L"vevovurerera_detail", GetVersionDetailUrl(1));
  return Start(kind, task, kKindPost, url);
}

int COnlineConfig::FetchAllCfg(const std::string& body, Callback callback,
                               FailureCallback onFailure) {
  return StartBodyRequest(kAll, body, std::move(callback), std::move(onFailure));
}

int COnlineConfig::FetchSlowCfg(const std::string& body, Callback callback,
                                FailureCallback onFailure) {
  return StartBodyRequest(kSlow, body, std::move(callback), std::move(onFailure));
}

void COnlineConfig::OnTaskComplete(IHttpTask* task, const HttpTaskResult* result) {
  if (task == nullptr || result == nullptr || result->status == vvr::kHttpTaskPending ||
      result->status == vvr::kHttpTaskRunning) {
    return;
  }
  Kind kind = kKinds;
  Callback callback;
  FailureCallback onFailure;
  {
    _BaseModule::CAutoLocker guard(&lock_);
    for (int k = kVersion; k < kKinds; ++k) {
      if (slots_[k].task.get() == task) {
        kind = static_cast<Kind>(k);
        callback = slots_[k].callback;
        onFailure = slots_[k].onFailure;
        break;
      }
    }
  }
  if (kind == kKinds) {
    return;  // not one of ours (any more)
  }
  if (!Complete(kind, *result, callback) && onFailure) {
    onFailure();
  }
  // Emptying the slot releases the task; the library allows that from its own callback.
  std::shared_ptr<IHttpTask> finished;
  {
    _BaseModule::CAutoLocker guard(&lock_);
    if (slots_[kind].task.get() == task) {
      finished = std::move(slots_[kind].task);
    }
  }
  finished.reset();
  // Reading and storing a large answer leaves many freed blocks behind; handed back now, the
  // host returns to its size before the answer instead of keeping its peak.
  vvr::platform::ReleaseFreeMemory();
}

bool COnlineConfig::Complete(Kind kind, const HttpTaskResult& result, const Callback& callback) {
  const bool done = result.status == vvr::kHttpTaskDone;
  if (kind != kSlow) {
    if (done) {
      if (callback) {
        callback(1, std::string_view(result.pHttpData != nullptr ? result.pHttpData : "",
                                     result.pHttpData != nullptr ? result.dwHttpDataLen : 0));
      }
      return true;
    }
    ReportFailure(kind == kVersion ? L"cc_ver" : L"cc_cfg", result);
    SmartLogW(kind == kVersion ? L"load version config failed." : L"load all config failed.");
    return false;
  }
  if (!done) {
    ReportFailure(L"slow_cfg", result);
    SmartLogW(L"load slow config failed.");
    return false;
  }
  // A slow answer must be exactly the text it announced: no NUL inside, nothing cut off. The
  // text is measured within the delivered bytes only: a NUL after them is the library's
  // promise, not something to read on trust.
  size_t length = 0;
  if (result.pHttpData != nullptr) {
    length = strnlen(result.pHttpData, result.dwHttpDataLen);
  }
  int n = static_cast<int>(length);
  if (length != result.dwHttpDataLen || length != result.dwHttpDataCntLen) {
    wchar_t extra[96];
    swprintf(extra, 96, L"&ex1=%d_%d_%d_%d", n, static_cast<int>(result.dwHttpDataLen),
             static_cast<int>(result.dwHttpDataCntLen), result.extra);
    StatisticReporter::Report(L"slow_cfg_len", extra);
    SmartLogW(
        L"load slow config length error, len(inf.pHttpData)=%d, dwHttpDataLen=%d,"
        L"dwHttpDataCntLen=%d",
        n, static_cast<int>(result.dwHttpDataLen), static_cast<int>(result.dwHttpDataCntLen));
    return false;
  }
  if (callback) {
    callback(1, std::string_view(result.pHttpData != nullptr ? result.pHttpData : "", length));
  }
  return true;
}

void COnlineConfig::CancelAll() {
  std::shared_ptr<IHttpTask> tasks[kKinds];
  {
    _BaseModule::CAutoLocker guard(&lock_);
    for (int k = kVersion; k < kKinds; ++k) {
      tasks[k] = std::move(slots_[k].task);
      slots_[k].callback = nullptr;
      slots_[k].onFailure = nullptr;
    }
  }
  // Released outside the lock: Release waits for a running callback, which may itself be
  // waiting for this lock.
  for (std::shared_ptr<IHttpTask>& task : tasks) {
    task.reset();
  }
}
