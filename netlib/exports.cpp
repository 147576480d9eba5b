// The library's only exported symbols, and the process-wide state behind them.

#include <memory>
#include <mutex>

#include "base/no_destructor.h"
#include "netlib/curl_http_task.h"
#include "netlib/http_task.h"
#include "netlib/http_worker.h"

#define VVR_NETLIB_EXPORT extern "C" __attribute__((visibility("default")))

namespace vvr::netlib {

namespace {

// The running worker, if any. Never destroyed: a process may exit with the worker running.
struct LibraryState {
  std::mutex mutex;
  std::shared_ptr<HttpWorker> worker;
};

LibraryState& State() {
  static NoDestructor<LibraryState> state;
  return *state;
}

std::shared_ptr<HttpWorker> RunningWorker() {
  LibraryState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  return state.worker;
}

// One factory for the life of the process, so that a pointer handed out stays callable after
// HttpUninit; it then makes no tasks.
class TaskFactory final : public ITaskFactory {
 public:
  IHttpTask* CreateTask() override {
    std::shared_ptr<HttpWorker> worker = RunningWorker();
    return worker ? CurlHttpTask::Create(worker) : nullptr;
  }
};

TaskFactory gFactory;

}  // namespace

}  // namespace vvr::netlib

VVR_NETLIB_EXPORT ITaskFactory* HttpInit() {
  using vvr::netlib::HttpWorker;
  vvr::netlib::LibraryState& state = vvr::netlib::State();
  std::lock_guard<std::mutex> lock(state.mutex);
  if (!state.worker) {
    state.worker = HttpWorker::Start(vvr::netlib::LimitsFromEnvironment());
    if (!state.worker) {
      return nullptr;
    }
  }
  return &vvr::netlib::gFactory;
}

VVR_NETLIB_EXPORT void HttpUninit() {
  std::shared_ptr<vvr::netlib::HttpWorker> worker;
  {
    vvr::netlib::LibraryState& state = vvr::netlib::State();
    std::lock_guard<std::mutex> lock(state.mutex);
    worker = std::move(state.worker);
  }
  // Outside the lock: a callback the worker is running may still call into the library.
  if (worker) {
    worker->Stop();
  }
}
