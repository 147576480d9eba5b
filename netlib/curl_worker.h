// The Linux transport: the thread that runs every request of one library instance. It owns a
// libcurl multi handle, takes new transfers and cancellations from other threads, and reports
// each ended transfer to its task.

#ifndef VVR_NETLIB_CURL_WORKER_H_
#define VVR_NETLIB_CURL_WORKER_H_

#include <curl/curl.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "netlib/curl_transfer.h"
#include "netlib/transport.h"

namespace vvr::netlib {

class CurlWorker final : public Transport {
 public:
  // Starts the thread; null when libcurl or the thread cannot be had.
  static std::shared_ptr<CurlWorker> Start(const TransferLimits& limits);

  ~CurlWorker() override;
  CurlWorker(const CurlWorker&) = delete;
  CurlWorker& operator=(const CurlWorker&) = delete;

  const TransferLimits& limits() const override { return limits_; }
  std::uint64_t NextTransferId() override {
    return nextId_.fetch_add(1, std::memory_order_relaxed);
  }
  bool Submit(std::shared_ptr<NetTask> task, std::uint64_t id,
              const RequestSettings& request) override;
  void Cancel(std::uint64_t id) override;
  void Stop() override;

  // Public for std::make_shared only; use Start.
  struct Token {};
  CurlWorker(Token, const TransferLimits& limits);

 private:
  struct MultiDeleter {
    void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
  };

  // Hands a configured transfer to the thread. False once Stop has begun; the transfer is
  // then dropped.
  bool Enqueue(std::unique_ptr<CurlTransfer> transfer);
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
  std::vector<std::unique_ptr<CurlTransfer>> submitted_;
  std::vector<std::uint64_t> cancelled_;

  // The transfers the multi handle holds. Worker thread only.
  std::unordered_map<std::uint64_t, std::unique_ptr<CurlTransfer>> active_;

  std::mutex threadMutex_;  // guards thread_ between Start and Stop
  std::thread thread_;
};

}  // namespace vvr::netlib

#endif  // VVR_NETLIB_CURL_WORKER_H_
