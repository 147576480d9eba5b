// Usage and failure statistics: an event (an action word and optional query text) becomes one
// HTTP GET of the edition's statistics URL template, filled with the event and the identity of
// the machine and the host product. Reports are fire-and-forget: each runs on a thread of its
// own, and nothing waits for it or looks at its answer.

#ifndef VVR_STAT_STATISTIC_REPORTER_H_
#define VVR_STAT_STATISTIC_REPORTER_H_

#include <atomic>
#include <cstdint>
#include <string>

#include "base/locks.h"
#include "base/result_types.h"

// The identity strings a report carries.
struct COrbStatisticBaseInfo {
  std::wstring mid;
  std::wstring mid2;
  std::wstring pid;
  std::wstring modver;
  std::wstring app;
  std::wstring appver;
};

class COrbStatisticImpl : public COrbStatisticBaseInfo {
 public:
  COrbStatisticImpl() = default;
  COrbStatisticImpl(const COrbStatisticImpl&) = delete;
  COrbStatisticImpl& operator=(const COrbStatisticImpl&) = delete;

  // Send and Post hold the first two virtual slots, in this order; the destructor follows.

  // Removes the system's cached copy of the URL, so that the report reaches the server, and
  // hands the URL to Post with no target file.
  virtual BOOL Send(const std::wstring& url, BOOL async);
  // 0 for a null URL. With async, starts a detached report thread (counted, see
  // StatisticReporter::ReportsInFlight) and returns 1, or 0 when no thread can be started and
  // the report is dropped; otherwise fetches on the calling thread and returns 1. Either way
  // the fetch happens only when IsOnline says so. A target file receives the answer.
  virtual BOOL Post(const wchar_t* url, const wchar_t* targetFile, BOOL async);

  virtual ~COrbStatisticImpl() = default;

  // Once per process (later calls return TRUE and change nothing): fixes the levels, the
  // default type and template, the identity strings and the sample value "stat_rand".
  // FALSE, leaving the object uninitialised, for negative levels.
  BOOL Init(int levels, const wchar_t* defaultType, const wchar_t* defaultTemplate);

  // Builds the report URL and sends it. 0 when the report is sampled out, the object is not
  // initialised or action is null; else Send's result.
  BOOL Report(int percentage, const wchar_t* action, const wchar_t* type,
              const wchar_t* urlTemplate, BOOL async, const wchar_t* extra);

  // The URL a report would be sent to, or empty when it would not be sent. Report's first
  // half, kept apart so that the filling rules can be checked without a network.
  std::wstring BuildUrl(int percentage, const wchar_t* action, const wchar_t* type,
                        const wchar_t* urlTemplate, const wchar_t* extra) const;

  int sample_value() const { return sampleValue_; }
  int levels() const { return levels_.load(std::memory_order_acquire); }

 private:
  // Whether a report at `percentage` is made at all: initialised, an action, and not sampled
  // out.
  bool WouldReport(int percentage, const wchar_t* action) const;

  int sampleValue_ = 0;
  // -1 until Init succeeded; stored last, so a report that sees it set sees every field Init
  // fixed.
  std::atomic<int> levels_{-1};
  std::wstring defaultTemplate_;
  std::wstring defaultType_;
  _BaseModule::CCriticalSection lock_;
};

class StatisticReporter {
 public:
  // Called once when the service starts: levels 1, type "links", the edition's template.
  static BOOL Init(int levels, const wchar_t* defaultType, const wchar_t* defaultTemplate);
  // Reports an event at sampling percentage 100. 0 when there is no reporter object.
  static BOOL Report(const wchar_t* action, const wchar_t* extra, BOOL async = TRUE,
                     const wchar_t* type = nullptr, const wchar_t* urlTemplate = nullptr);

  // The process's reporter, created on first use and never destroyed; null only when it
  // cannot be allocated.
  static COrbStatisticImpl* Instance();

  // Report threads that have not yet finished their report. They are detached; the library is
  // never unloaded (Post keeps it loaded), so their code stays mapped, and this lets a stopping
  // service wait a bounded time for them.
  static int ReportsInFlight();
  // Waits until no report thread is in flight or `timeoutMs` of real time passed (also under a
  // test clock); true when none is. Any thread may wait.
  static bool WaitForReports(uint32_t timeoutMs);
};

#endif  // VVR_STAT_STATISTIC_REPORTER_H_
