// The thread that runs every request of one library instance: it owns a libcurl multi
// handle, takes new transfers and cancellations from other threads, and reports each ended
// transfer to its task. One exists between HttpInit and HttpUninit.

#ifndef VVR_NETLIB_HTTP_WORKER_H_
#define VVR_NETLIB_HTTP_WORKER_H_

#include <curl/curl.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "netlib/transfer.h"

namespace vvr::netlib {

// Read from the environment when the library starts; a value that is not a positive decimal
// number of milliseconds leaves the default.
inline constexpr char kConnectTimeoutVariable[] = "VEVOVURERERA_HTTP_CONNECT_TIMEOUT_MS";
inline constexpr char kTotalTimeoutVariable[] = "VEVOVURERERA_HTTP_TOTAL_TIMEOUT_MS";
inline constexpr long kDefaultConnectTimeoutMs = 10'000;
inline constexpr long kDefaultTotalTimeoutMs = 60'000;

TransferLimits LimitsFromEnvironment();

class HttpWorker {
 public:
  // Starts the thread; null when libcurl or the thread cannot be had.
  static std::shared_ptr<HttpWorker> Start(const TransferLimits& limits);

  ~HttpWorker();
  HttpWorker(const HttpWorker&) = delete;
  HttpWorker& operator=(const HttpWorker&) = delete;

  const TransferLimits& limits() const { return limits_; }
  std::uint64_t NextTransferId() { return nextId_.fetch_add(1, std::memory_order_relaxed); }

  // Hands a configured transfer to the thread. False once Stop has begun; the transfer is
  // then dropped.
  bool Submit(std::unique_ptr<Transfer> transfer);
  // Drops the transfer with this id, wherever it is; an unknown id is ignored.
  void Cancel(std::uint64_t id);
  // Ends the thread: transfers in flight are dropped without a report. Waits for the thread
  // (and so for a callback it is running) unless called on the thread itself, from a
  // callback: then the thread ends as soon as that callback returns. Idempotent.
  void Stop();

  // Public for std::make_shared only; use Start.
  struct Token {};
  HttpWorker(Token, const TransferLimits& limits);

 private:
  struct MultiDeleter {
    void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
  };

  void Run();
  void TakeRequests();
  void ReapFinished();
  void DropAll();

  const TransferLimits limits_;
  std::atomic<std::uint64_t> nextId_{1};
  std::atomic<bool> stopping_{false};
  bool curlReady_ = false;
  std::unique_ptr<CURLM, MultiDeleter> multi_;

  std::mutex mutex_;  // guards the two queues
  std::vector<std::unique_ptr<Transfer>> submitted_;
  std::vector<std::uint64_t> cancelled_;

  // The transfers the multi handle holds. Worker thread only.
  std::unordered_map<std::uint64_t, std::unique_ptr<Transfer>> active_;

  std::mutex threadMutex_;  // guards thread_ between Start and Stop
  std::thread thread_;
};

}  // namespace vvr::netlib

#endif  // VVR_NETLIB_HTTP_WORKER_H_
