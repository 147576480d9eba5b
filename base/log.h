// The service's optional diagnostic log: one text file per host program, written only when
// the marker file "Log/VevovuRerera.log.on" exists in the data folder at start. Each call
// formats one line, stamps it with the local time and appends it at once, in code page 936
// with CR LF line ends. While the log is off a call costs one test of a flag.

#ifndef VVR_BASE_LOG_H_
#define VVR_BASE_LOG_H_

#include <atomic>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/locks.h"

class CSmartLogger {
 public:
  CSmartLogger() = default;
  virtual ~CSmartLogger();
  CSmartLogger(const CSmartLogger&) = delete;
  CSmartLogger& operator=(const CSmartLogger&) = delete;

  // Works out the marker and file paths under `dataDirectory` (the host product's data folder)
  // and switches the log on when the marker exists. Called once when the service starts,
  // before it logs anything; the marker is not looked at again.
  void Init(const std::wstring& dataDirectory);

  // Stamps and buffers one line (a line feed is added unless it ends with one); flushes when
  // more than 100 lines wait. Returns the number of lines left in the buffer.
  size_t AddLine(const std::wstring& text);
  // Appends the buffered lines to the file (with the start header before the first write of
  // this logger) and empties the buffer. Returns 1 when the file was opened, else 0.
  int Flush();
  void Clear();

  // One public call's work, under the lock so that its line reaches the file as one unit.
  void Write(const std::wstring& text);

  const std::wstring& file_path() const { return filePath_; }

  // For tests that run one after another in one process: back to the state of a logger that
  // has never been initialised (off, no file, the start header still to come).
  void ResetForTesting();

 private:
  _BaseModule::CCriticalSection lock_;
  std::vector<std::wstring> buffer_;
  std::wstring filePath_;
  int headerPending_ = 1;
};

// The process's logger.
CSmartLogger& SmartLogger();

namespace vvr::internal {
extern std::atomic<int> smartLogOn;
}  // namespace vvr::internal

// True once Init found the marker. Read without a lock: written once, before any line.
inline bool IsSmartLogOn() {
  return vvr::internal::smartLogOn.load(std::memory_order_relaxed) != 0;
}

// The formatting half of SmartLogW, out of line so that a call made while the log is off costs
// the flag test and nothing else.
void SmartLogWFormatted(const wchar_t* format, ...);

// `text` as a client's text stands in a log line: a backslash and every C0 control, the tab
// and NUL included, written as an escape (\\, \t, \r, \n, \xHH), so that the line shows the
// text as it came and nothing in it reads as the log's own. Pass the result with %ls (%s).
std::wstring LogText(std::wstring_view text);
std::string LogText(std::string_view text);

// printf-style calls; each returns at once while the log is off. A line longer than the call's
// limit is dropped whole: 511 characters for SmartLogW, 511 bytes for SmartLogA, n + 19 bytes
// for SmartLogSizedA. Narrow text is UTF-8. Wide arguments take %ls.
//
// A call writes one line whatever its arguments hold: in the formatted text every C0 control
// but the tab (which the service's own texts use) and a line feed that ends it is written as
// an escape (\r, \n, \xHH), so that a text from a document or a client can never start a
// line of its own.
template <typename... Args>
inline void SmartLogW(const wchar_t* format, Args... args) {
  if (IsSmartLogOn()) {
    SmartLogWFormatted(format, args...);
  }
}
void SmartLogA(const char* format, ...) __attribute__((format(printf, 1, 2)));
void SmartLogSizedA(size_t n, const char* format, ...) __attribute__((format(printf, 2, 3)));

#endif  // VVR_BASE_LOG_H_
