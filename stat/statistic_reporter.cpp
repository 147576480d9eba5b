#include "stat/statistic_reporter.h"

#include <cwchar>
#include <memory>

#include "base/locks.h"
#include "base/os_util.h"
#include "base/singleton.h"
#include "edition/edition.h"
#include "edition/identity.h"
#include "mid/machine_id.h"
#include "platform/clock.h"
#include "platform/module.h"
#include "platform/network.h"
#include "platform/no_destructor.h"
#include "platform/profile.h"
#include "platform/random.h"
#include "platform/sync.h"
#include "platform/text.h"
#include "platform/thread.h"

namespace {

// A report that takes longer than this is abandoned; the network stack would give up too.
constexpr uint32_t kReportTimeoutMs = 60000;
// 16 MiB, passed only when the answer is kept for a file.
constexpr size_t kMaxAnswerBytes = 16u << 20;

// The report threads in flight, and an event that is set exactly while there are none.
class ReportCounter {
 public:
  ReportCounter() = default;
  ReportCounter(const ReportCounter&) = delete;
  ReportCounter& operator=(const ReportCounter&) = delete;

  // The count and the event change under one lock. Otherwise the Set of a finishing report could
  // land after the Reset of a new one, and the event would show idle while a thread runs.
  void Started() {
    _BaseModule::CAutoLocker guard(&lock_);
    if (count_++ == 0) {
      idle_.Reset();
    }
  }
  void Finished() {
    _BaseModule::CAutoLocker guard(&lock_);
    if (--count_ == 0) {
      idle_.Set();
    }
  }
  int count() {
    _BaseModule::CAutoLocker guard(&lock_);
    return count_;
  }
  // Waits without taking lock_, which Finished needs in order to set the event.
  bool WaitIdle(uint32_t timeoutMs) { return vvr::platform::WaitForEvent(idle_, timeoutMs); }

 private:
  _BaseModule::CCriticalSection lock_;
  int count_ = 0;
  // Starts set because the count starts at 0. Manual reset keeps it set for every waiter until the
  // next report starts.
  vvr::platform::Event idle_{vvr::platform::Event::ResetMode::kManual, true};
};

// Never destroyed: a report thread may still finish while the process exits.
ReportCounter& InFlightReports() {
  static vvr::NoDestructor<ReportCounter> counter;
  return *counter;
}

std::wstring Text(const wchar_t* text) {
  return text != nullptr ? text : L"";
}

// The search goes on behind the inserted value, so a value that contains its own placeholder is
// not expanded again without end. `placeholder` must not be empty.
void ReplaceAll(std::wstring* text, const std::wstring& placeholder, const std::wstring& value) {
  for (size_t at = text->find(placeholder); at != std::wstring::npos;
       at = text->find(placeholder, at + value.size())) {
    text->replace(at, placeholder.size(), value);
  }
}

void Fetch(const std::wstring& url, const std::wstring& targetFile) {
  if (url.empty()) {
    return;
  }
  std::string narrow = vvr::platform::WideToUtf8(url);
  if (targetFile.empty()) {
    vvr::platform::FetchAndDiscard(narrow, kReportTimeoutMs);
    return;
  }
  vvr::platform::FetchToFile(narrow, kReportTimeoutMs, kMaxAnswerBytes, targetFile);
}

// One report: the online test, then the fetch. Owns its copies; touches nothing shared.
void RunReport(const std::wstring& url, const std::wstring& targetFile) {
  if (!url.empty() && vvr::platform::IsOnline()) {
    Fetch(url, targetFile);
  }
}

std::wstring IdentityFrom(int (*get)(wchar_t*, size_t)) {
  wchar_t buffer[260] = {};
  return get(buffer, 260) ? std::wstring(buffer) : std::wstring();
}

// GetMid2 signals success with S_OK, which is zero, so the nonzero test in IdentityFrom would read
// it the wrong way round.
std::wstring Mid2Text() {
  wchar_t buffer[260] = {};
  return GetMid2(buffer, 260) == S_OK ? std::wstring(buffer) : std::wstring();
}

}  // namespace

BOOL COrbStatisticImpl::Send(const std::wstring& url, BOOL async) {
  // A copy in the system's URL cache would answer in the server's place.
  vvr::platform::ForgetCachedCopy(vvr::platform::WideToUtf8(url));
  return Post(url.c_str(), nullptr, async);
}

BOOL COrbStatisticImpl::Post(const wchar_t* url, const wchar_t* targetFile, BOOL async) {
  if (url == nullptr) {
    return 0;
  }
  std::wstring address = url;
  std::wstring target = Text(targetFile);
  if (!async) {
    RunReport(address, target);
    return 1;
  }
  // Nothing waits for the thread, so its code must stay when the host lets go of this library.
  vvr::platform::KeepThisModuleLoaded();
  InFlightReports().Started();
  auto thread = vvr::platform::NativeThread::Start(
      [address = std::move(address), target = std::move(target)]() mutable {
        {
          // The task's copies go before the report counts as finished.
          std::wstring reportUrl = std::move(address);
          std::wstring reportFile = std::move(target);
          RunReport(reportUrl, reportFile);
        }
        InFlightReports().Finished();
      });
  if (!thread) {
    InFlightReports().Finished();
    return 0;  // the report is dropped
  }
  return 1;  // the thread runs on by itself
}

BOOL COrbStatisticImpl::Init(int levels, const wchar_t* defaultType,
                             const wchar_t* defaultTemplate) {
  _BaseModule::CAutoLocker guard(&lock_);
  // A later call succeeds without changing anything, and its arguments are ignored.
  if (levels_.load() >= 0) {
    return TRUE;
  }
  // A negative levels_ means not initialised, so such a value cannot be stored as a level.
  if (levels < 0) {
    return FALSE;
  }
  if (defaultType != nullptr) {
    defaultType_ = defaultType;
  }
  defaultTemplate_ =
      defaultTemplate != nullptr ? std::wstring(defaultTemplate) : GetStatisticsUrlTemplate(levels);
  // This and the fields below are filled only while empty, so a value set before Init is kept.
  if (mid.empty())
    mid = IdentityFrom(&GetMid);
  if (mid2.empty())
    mid2 = Mid2Text();
  if (app.empty())
    app = GetProductCode(levels);
  if (appver.empty())
    appver = GetHostVersion(levels);
  if (pid.empty())
    pid = GetProductId(levels);
  if (modver.empty()) {
    std::wstring version;
    modver = GetFileVersionString(vvr::platform::ThisModulePath(), &version) ? version : L"";
  }

  std::wstring settings = GetStatisticsSettingsFilePath(levels);
  int sample =
      settings.empty() ? 0 : vvr::platform::ProfileGetInt(settings, L"statistic", L"stat_rand", 0);
  // Zero stands for no value yet; a draw gives 1 to 100. Saving it keeps this installation on the
  // same side of each percentage from one start to the next.
  if (sample == 0) {
    vvr::platform::CrtSeed(vvr::platform::Clock().TickCount());
    sample = vvr::platform::CrtRand() % 100 + 1;
    if (!settings.empty()) {
      // A failed write only means a new value is drawn on the next start.
      vvr::platform::ProfileWriteString(settings, L"statistic", L"stat_rand",
                                        std::to_wstring(sample));
    }
  }
  sampleValue_ = sample;
  // Must stay the last store: the release pairs with the acquire in WouldReport, so a thread that
  // sees the level also sees the fields written above.
  levels_.store(levels, std::memory_order_release);
  return TRUE;
}

// A report at 10 percent passes with a sample value of 7 and is refused with 11; one at 100 passes
// for each value Init can draw.
bool COrbStatisticImpl::WouldReport(int percentage, const wchar_t* action) const {
  // Both are compared as unsigned numbers, so a negative sample value suppresses every report.
  // The sample value is read only after levels_ showed that Init has fixed it.
  return levels_.load(std::memory_order_acquire) >= 0 && action != nullptr &&
         static_cast<uint32_t>(percentage) >= static_cast<uint32_t>(sampleValue_);
}

std::wstring COrbStatisticImpl::BuildUrl(int percentage, const wchar_t* action, const wchar_t* type,
                                         const wchar_t* urlTemplate, const wchar_t* extra) const {
  if (!WouldReport(percentage, action)) {
    return std::wstring();
  }
  std::wstring url = urlTemplate != nullptr ? std::wstring(urlTemplate) : defaultTemplate_;
  std::wstring actionText = action;
  // Marks a sampled action with its rate: "open" at 5 percent becomes "5per_open".
  if (percentage != 100) {
    wchar_t sampled[32];
    swprintf(sampled, 32, L"%dper_", percentage);
    actionText = sampled + actionText;
  }
  // The order counts, since later calls also search text that earlier ones inserted: an action
  // holding "{pid}" gets it filled in. The closing brace keeps "{mid}" from matching inside
  // "{mid2}".
  ReplaceAll(&url, L"{type}", type != nullptr ? std::wstring(type) : defaultType_);
  ReplaceAll(&url, L"{action}", actionText);
  ReplaceAll(&url, L"{appver}", appver);
  ReplaceAll(&url, L"{modver}", modver);
  ReplaceAll(&url, L"{mid}", mid);
  ReplaceAll(&url, L"{mid2}", mid2);
  ReplaceAll(&url, L"{pid}", pid);
  ReplaceAll(&url, L"{app}", app);
  // Added after the replacements, so placeholders in the extra text stay as they are.
  if (extra != nullptr) {
    url += extra;
  }
  return url;
}

BOOL COrbStatisticImpl::Report(int percentage, const wchar_t* action, const wchar_t* type,
                               const wchar_t* urlTemplate, BOOL async, const wchar_t* extra) {
  // BuildUrl checks this too, but answers with an empty URL, for which a synchronous Send would
  // return 1; the test here makes a refused report return 0.
  if (!WouldReport(percentage, action)) {
    return 0;
  }
  // An empty URL (no template and no extra text) is still handed on; Post drops it.
  return Send(BuildUrl(percentage, action, type, urlTemplate, extra), async);
}

COrbStatisticImpl* StatisticReporter::Instance() {
  return CSingletonT<COrbStatisticImpl>::Instance();
}

BOOL StatisticReporter::Init(int levels, const wchar_t* defaultType,
                             const wchar_t* defaultTemplate) {
  COrbStatisticImpl* reporter = Instance();
  return reporter != nullptr ? reporter->Init(levels, defaultType, defaultTemplate) : FALSE;
}

// Passes 100 percent, so no drawn sample value holds the report back. The arguments go on in a
// different order from the one they arrive in.
BOOL StatisticReporter::Report(const wchar_t* action, const wchar_t* extra, BOOL async,
                               const wchar_t* type, const wchar_t* urlTemplate) {
  COrbStatisticImpl* reporter = Instance();
  return reporter != nullptr ? reporter->Report(100, action, type, urlTemplate, async, extra) : 0;
}

int StatisticReporter::ReportsInFlight() {
  return InFlightReports().count();
}

// Covers asynchronous reports only. It does not hold off new ones, so callers should stop
// reporting before they rely on the answer.
bool StatisticReporter::WaitForReports(uint32_t timeoutMs) {
  return InFlightReports().WaitIdle(timeoutMs);
}
