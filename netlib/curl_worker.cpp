#include "netlib/curl_worker.h"

#include <chrono>
#include <limits>
#include <system_error>
#include <utility>

#include "netlib/net_task.h"
#include "platform/memory.h"

namespace vvr::netlib {

namespace {

// How long the thread sleeps in one wait while transfers run and libcurl has no earlier
// deadline; with none running it sleeps until a request, a cancel or the stop wakes it (each
// of them does), so that an idle service does not wake once a second for nothing.
constexpr int kBusyWaitMs = 1000;
constexpr int kIdleWaitMs = std::numeric_limits<int>::max();

}  // namespace

std::shared_ptr<Transport> StartTransport(const TransferLimits& limits) {
  return CurlWorker::Start(limits);
}

CurlWorker::CurlWorker(Token, const TransferLimits& limits) : limits_(limits) {
  // Counted inside libcurl and safe against other threads in this libcurl build ("threadsafe"
  // feature); every init has its cleanup in the destructor.
  curlReady_ = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  if (curlReady_) {
    multi_.reset(curl_multi_init());
  }
}

CurlWorker::~CurlWorker() {
  multi_.reset();
  if (curlReady_) {
    curl_global_cleanup();
  }
}

std::shared_ptr<CurlWorker> CurlWorker::Start(const TransferLimits& limits) {
  auto worker = std::make_shared<CurlWorker>(Token{}, limits);
  if (!worker->multi_) {
    return nullptr;
  }
  std::lock_guard<std::mutex> lock(worker->threadMutex_);
  try {
    // The thread holds the worker, so that a thread left to end on its own (Stop from a
    // callback) still has it.
    worker->thread_ = std::thread([self = worker] { self->Run(); });
  } catch (const std::system_error&) {
    return nullptr;
  }
  return worker;
}

bool CurlWorker::Submit(std::shared_ptr<NetTask> task, std::uint64_t id,
                        const RequestSettings& request) {
  auto transfer = std::make_unique<CurlTransfer>(std::move(task), id);
  return transfer->Configure(request, limits_) && Enqueue(std::move(transfer));
}

bool CurlWorker::Enqueue(std::unique_ptr<CurlTransfer> transfer) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_.load()) {
      return false;
    }
    submitted_.push_back(std::move(transfer));
  }
  curl_multi_wakeup(multi_.get());
  return true;
}

void CurlWorker::Cancel(std::uint64_t id) {
  std::unique_ptr<CurlTransfer> dropped;  // destroyed once the lock is let go
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_.load()) {
      return;
    }
    for (auto it = submitted_.begin(); it != submitted_.end(); ++it) {
      if ((*it)->id() == id) {
        dropped = std::move(*it);
        submitted_.erase(it);
        return;
      }
    }
    cancelled_.push_back(id);
  }
  curl_multi_wakeup(multi_.get());
}

void CurlWorker::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_.store(true);
  }
  curl_multi_wakeup(multi_.get());
  std::lock_guard<std::mutex> lock(threadMutex_);
  if (!thread_.joinable()) {
    return;
  }
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();
  } else {
    thread_.join();
  }
}

void CurlWorker::TakeRequests() {
  std::vector<std::unique_ptr<CurlTransfer>> submitted;
  std::vector<std::uint64_t> cancelled;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    submitted.swap(submitted_);
    cancelled.swap(cancelled_);
  }
  for (std::unique_ptr<CurlTransfer>& transfer : submitted) {
    CURL* easy = transfer->easy();
    std::uint64_t id = transfer->id();
    if (curl_multi_add_handle(multi_.get(), easy) != CURLM_OK) {
      // Still exactly one report for an accepted request.
      if (!stopping_.load()) {
        transfer->Finish(CURLE_FAILED_INIT);
      }
      continue;
    }
    active_.emplace(id, std::move(transfer));
  }
  for (std::uint64_t id : cancelled) {
    auto it = active_.find(id);
    if (it != active_.end()) {
      curl_multi_remove_handle(multi_.get(), it->second->easy());
      active_.erase(it);
    }
  }
}

void CurlWorker::ReapFinished() {
  int queued = 0;
  bool reaped = false;
  while (CURLMsg* message = curl_multi_info_read(multi_.get(), &queued)) {
    if (message->msg != CURLMSG_DONE) {
      continue;
    }
    // The message dies with the handle's removal: take what it says first.
    CURL* easy = message->easy_handle;
    CURLcode code = message->data.result;
    char* owner = nullptr;
    curl_easy_getinfo(easy, CURLINFO_PRIVATE, &owner);
    curl_multi_remove_handle(multi_.get(), easy);
    auto node = active_.extract(reinterpret_cast<CurlTransfer*>(owner)->id());
    if (!node.empty() && !stopping_.load()) {
      node.mapped()->Finish(code);
    }
    reaped = true;
  }
  if (reaped) {
    // The bodies have been freed with their transfers; without this, a failed answer of the
    // full 64 MiB would stay in the host's resident memory, in blocks only our next answers
    // could reuse.
    platform::ReleaseFreeMemory();
  }
}

void CurlWorker::DropAll() {
  for (auto& [id, transfer] : active_) {
    curl_multi_remove_handle(multi_.get(), transfer->easy());
  }
  active_.clear();
  std::vector<std::unique_ptr<CurlTransfer>> submitted;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    submitted.swap(submitted_);
    cancelled_.clear();
  }
}

void CurlWorker::Run() {
  while (!stopping_.load()) {
    TakeRequests();
    int running = 0;
    CURLMcode performed = curl_multi_perform(multi_.get(), &running);
    ReapFinished();
    if (stopping_.load()) {
      break;
    }
    CURLMcode waited =
        curl_multi_poll(multi_.get(), nullptr, 0,
                        running > 0 || !active_.empty() ? kBusyWaitMs : kIdleWaitMs, nullptr);
    if (performed != CURLM_OK || waited != CURLM_OK) {
      // Only resource exhaustion gets here; do not spin while it lasts.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  DropAll();
}

}  // namespace vvr::netlib
