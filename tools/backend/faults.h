// Faults the reference back end injects into its answers, as DIR/faults.json describes them.
// The file is read on every request, so a test changes the faults by rewriting it; an entry
// limited by "times" is counted down in the file itself, so its count survives a restart of
// the back end and a test can read what is left. docs/backend.md gives the format.

#ifndef VVR_TOOLS_BACKEND_FAULTS_H_
#define VVR_TOOLS_BACKEND_FAULTS_H_

#include <cstddef>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "tools/backend/answers.h"

namespace vvr::backend {

// One entry of faults.json. Which requests it applies to: `path` (a glob over the request's
// path) and `kind`; what it does: the rest, each optional.
struct Fault {
  std::string path = "*";
  std::optional<RequestKind> kind;
  std::optional<int> status;            // the answer's status code
  int delayMs = 0;                      // wait this long before answering
  std::optional<std::string> body;      // the answer's body replaced by this text
  std::optional<size_t> garbage;        // ... or by this many bytes that are not JSON
  std::optional<size_t> nulAt;          // the byte at this offset replaced by NUL
  std::optional<size_t> truncate;       // only this many body bytes sent, then closed
  std::optional<size_t> contentLength;  // announced as the body's length, then closed
  // The body gzip-compressed, announced whole and cut after this many compressed bytes.
  std::optional<size_t> truncateCompressed;
  // The body sent chunked and followed by white space without end, until the client hangs up.
  bool endless = false;
  std::optional<long long> times;  // how many more requests it applies to
};

// Glob match of the whole of `text`: '*' stands for any run of characters ('/' included), '?'
// for any one character; every other character stands for itself.
bool GlobMatch(std::string_view pattern, std::string_view text);

// `size` deterministic bytes that can never be read as JSON (the first is 0xFF).
std::string GarbageBytes(size_t size);

// Chooses the fault for each request. Thread-safe: choosing and counting down run under one
// lock, so a fault with "times": 1 is given to exactly one of two concurrent requests.
class FaultBook {
 public:
  struct Choice {
    std::optional<Fault> fault;  // the first entry that applies, if any
    std::string error;           // not empty when faults.json is malformed
  };

  FaultBook() = default;
  FaultBook(const FaultBook&) = delete;
  FaultBook& operator=(const FaultBook&) = delete;

  // Reads `dir`/faults.json afresh and returns its first entry that matches the request and
  // has requests left; uses one of its "times", rewriting the file. A missing file means no
  // fault; a malformed one gives `error` (naming the entry and member at fault) and no fault.
  Choice Take(const std::filesystem::path& dir, std::string_view path, RequestKind kind);

 private:
  std::mutex mutex_;
};

}  // namespace vvr::backend

#endif  // VVR_TOOLS_BACKEND_FAULTS_H_
