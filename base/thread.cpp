#include "base/thread.h"

#include <cassert>

#include "platform/sync.h"

namespace platform = vvr::platform;

CThread::~CThread() {
  std::shared_ptr<platform::NativeThread> thread = thread_handle();
  // Destroying the object under its running thread, or from it, frees what the thread still
  // uses: see the ownership contract in the header.
  assert(thread == nullptr && "CThread destroyed while its thread runs");
  if (thread != nullptr) {
    thread->Wait(platform::kInfinite);
  }
}

void CThread::Start() {
  // The lock is held across the creation, so the thread cannot forget its handle (when its
  // body returns) before the handle has been stored. The new thread needs the lock only
  // after its body, so it never waits for this call to return before running.
  std::lock_guard<std::mutex> lock(handleMutex_);
  if (thread_ != nullptr) {
    return;
  }
  stopFlag_.store(0);
  std::shared_ptr<platform::NativeThread> thread =
      platform::NativeThread::Start([this] { ThreadProc(); });
  if (thread == nullptr) {
    stopFlag_.store(1);
    return;
  }
  thread_ = std::move(thread);
  threadId_ = thread_->id();
}

void CThread::Run() {}

int CThread::RequestStop() {
  return stopFlag_.exchange(1);
}

void CThread::Stop(bool wait) {
  stopFlag_.exchange(1);
  if (!wait) {
    return;
  }
  // Wait on a copy: the thread drops the held reference itself when its body returns.
  std::shared_ptr<platform::NativeThread> thread = thread_handle();
  if (thread == nullptr || thread->id() == platform::CurrentThreadId()) {
    return;
  }
  thread->Wait(platform::kInfinite);
  std::lock_guard<std::mutex> lock(handleMutex_);
  if (thread_ == thread) {
    thread_.reset();
    threadId_ = 0;
  }
}

bool CThread::Wait(uint32_t timeoutMs) {
  std::shared_ptr<platform::NativeThread> thread = thread_handle();
  if (thread == nullptr) {
    return true;
  }
  return thread->Wait(timeoutMs);
}

uint32_t CThread::thread_id() const {
  std::lock_guard<std::mutex> lock(handleMutex_);
  return threadId_;
}

std::shared_ptr<platform::NativeThread> CThread::thread_handle() const {
  std::lock_guard<std::mutex> lock(handleMutex_);
  return thread_;
}

// Runs on the new thread. COM needs no initialisation on this platform. The stop flag was
// set to 0 by Start, before this thread existed.
void CThread::ThreadProc() {
  Run();
  // The stop flag goes back to 1 under the lock too: a Start that follows at once sets it to
  // 0 for its new thread, and this store must not land after that one.
  std::lock_guard<std::mutex> lock(handleMutex_);
  thread_.reset();
  threadId_ = 0;
  stopFlag_.store(1);
}
