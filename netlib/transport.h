// What the library's tasks need of the code that moves their bytes, and what every transport
// shares: the limits requests run under, the size cap, and the rules that turn the end of a
// transfer into the one result its task reports. One transport runs between HttpInit and
// HttpUninit: libcurl's multi interface on Linux (curl_worker.*), WinHTTP's asynchronous mode
// on Windows (winhttp_transport.cpp).

#ifndef VVR_NETLIB_TRANSPORT_H_
#define VVR_NETLIB_TRANSPORT_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "netlib/http_task.h"

namespace vvr::netlib {

class NetTask;

// Read from the environment when the library starts; a value that is not a positive decimal
// number of milliseconds leaves the default.
inline constexpr char kConnectTimeoutVariable[] = "VEVOVURERERA_HTTP_CONNECT_TIMEOUT_MS";
inline constexpr char kTotalTimeoutVariable[] = "VEVOVURERERA_HTTP_TOTAL_TIMEOUT_MS";
inline constexpr long kDefaultConnectTimeoutMs = 10'000;
inline constexpr long kDefaultTotalTimeoutMs = 60'000;

// Limits every request of one library instance works under.
struct TransferLimits {
  long connectTimeoutMs;
  long totalTimeoutMs;
};

TransferLimits LimitsFromEnvironment();

// Every answer body is held in memory and its length reported in 32 bits; a larger answer,
// announced or delivered, raw or once decoded, fails.
inline constexpr std::size_t kMaxBodyBytes = 64u << 20;

// Appends `length` bytes to `body` unless that would pass kMaxBodyBytes or memory runs out;
// false then, and `body` is left as it was.
bool AppendWithinCap(std::string* body, const char* data, std::size_t length);

// What a task asked for, copied at Start so later setter calls leave the request alone.
struct RequestSettings {
  int kind = 0;  // 0 GET, 1 POST
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string postData;
  bool gzip = false;
  bool ungzip = false;
};

// ASCII case-insensitive comparison, as header names are compared.
bool EqualsIgnoreCase(std::string_view a, std::string_view b);
bool HasHeader(const RequestSettings& request, std::string_view name);

// How one transfer ended, in the transport's own terms.
struct TransferOutcome {
  // The transport's error code (libcurl's CURLcode, or the Windows error number); 0 when the
  // transfer itself succeeded.
  std::int32_t error = 0;
  // The connection ended before the announced length had arrived; `error` then holds the
  // transport's code for that.
  bool cutShort = false;
  long httpStatus = 0;          // of the last answer; 0 when none arrived
  std::int64_t announced = -1;  // the answer's Content-Length; -1 when it announced none
  std::int64_t wireBytes = 0;   // body bytes that came over the wire, before decoding
  // The answer declared a content coding and the task asked for decoding.
  bool decoded = false;
  const std::string* body = nullptr;  // what is delivered; lives until the report is made
};

// The result record for `outcome`. A 2xx body that ended before its announced length is
// delivered with both lengths, so that the caller's own checks decide: the slow configuration
// compares them, the other documents fail to parse. A decoded body cut short has no such pair:
// the announced length counts compressed bytes, and no length of the decoded text was ever
// announced, so handing it on as received would make a cut text look whole. It fails as a
// transfer error instead. A transfer error reports the delivered length as the announced one.
HttpTaskResult MakeResult(const TransferOutcome& outcome);

class Transport {
 public:
  virtual ~Transport() = default;

  virtual const TransferLimits& limits() const = 0;
  // A process-unique, nonzero id for the next transfer.
  virtual std::uint64_t NextTransferId() = 0;
  // Takes request `id` of `task`; the transport reports its end through NetTask::Complete on
  // its own thread. False when it cannot be taken (the transport is stopping, or out of
  // resources): nothing is reported then.
  virtual bool Submit(std::shared_ptr<NetTask> task, std::uint64_t id,
                      const RequestSettings& request) = 0;
  // Drops the transfer with this id, wherever it is, without a report; an unknown id is
  // ignored.
  virtual void Cancel(std::uint64_t id) = 0;
  // Ends the transport: transfers in flight are dropped without a report. Waits for its
  // thread (and so for a callback it is running) unless called on that thread, from a
  // callback: then the thread ends as soon as that callback returns. Idempotent.
  virtual void Stop() = 0;
};

// The platform's transport, started; null when it cannot be had.
std::shared_ptr<Transport> StartTransport(const TransferLimits& limits);

}  // namespace vvr::netlib

#endif  // VVR_NETLIB_TRANSPORT_H_
