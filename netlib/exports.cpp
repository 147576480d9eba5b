// The library's only exported symbols, and the process-wide state behind them.

#include <memory>
#include <mutex>

#include "netlib/http_task.h"
#include "netlib/net_task.h"
#include "netlib/transport.h"
#include "platform/no_destructor.h"

#define VVR_NETLIB_EXPORT extern "C" __attribute__((visibility("default")))

namespace vvr::netlib {

namespace {

// The running transport, if any. Never destroyed: a process may exit with it running.
struct LibraryState {
  std::mutex mutex;
  std::shared_ptr<Transport> transport;
};

LibraryState& State() {
  static NoDestructor<LibraryState> state;
  return *state;
}

std::shared_ptr<Transport> RunningTransport() {
  LibraryState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  return state.transport;
}

// One factory for the life of the process, so that a pointer handed out stays callable after
// HttpUninit; it then makes no tasks.
class TaskFactory final : public ITaskFactory {
 public:
  IHttpTask* CreateTask() override {
    std::shared_ptr<Transport> transport = RunningTransport();
    return transport ? NetTask::Create(transport) : nullptr;
  }
};

TaskFactory gFactory;

}  // namespace

}  // namespace vvr::netlib

VVR_NETLIB_EXPORT ITaskFactory* HttpInit() {
  vvr::netlib::LibraryState& state = vvr::netlib::State();
  std::lock_guard<std::mutex> lock(state.mutex);
  if (!state.transport) {
    state.transport = vvr::netlib::StartTransport(vvr::netlib::LimitsFromEnvironment());
    if (!state.transport) {
      return nullptr;
    }
  }
  return &vvr::netlib::gFactory;
}

VVR_NETLIB_EXPORT void HttpUninit() {
  std::shared_ptr<vvr::netlib::Transport> transport;
  {
    vvr::netlib::LibraryState& state = vvr::netlib::State();
    std::lock_guard<std::mutex> lock(state.mutex);
    transport = std::move(state.transport);
  }
  // Outside the lock: a callback the transport is running may still call into the library.
  if (transport) {
    transport->Stop();
  }
}
