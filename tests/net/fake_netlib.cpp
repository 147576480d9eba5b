// The fake network library's exports: "HttpInit" and "HttpUninit" as the service looks them
// up, and "VvrFakeNetlib", through which a test reads the tasks and steers their Start.

#include "tests/net/fake_netlib.h"

// A Windows DLL exports what it marks; a Linux shared object built with hidden visibility shows
// only what it makes visible.
#ifdef _WIN32
#define VVR_FAKE_NETLIB_EXPORT extern "C" __declspec(dllexport)
#else
#define VVR_FAKE_NETLIB_EXPORT extern "C" __attribute__((visibility("default")))
#endif

namespace {

vvr::testing::FakeNetlib& State() {
  static vvr::testing::FakeNetlib state;
  return state;
}

class FakeTaskFactory final : public ITaskFactory {
 public:
  IHttpTask* CreateTask() override { return State().CreateTask(); }
};

FakeTaskFactory& Factory() {
  static FakeTaskFactory factory;
  return factory;
}

}  // namespace

VVR_FAKE_NETLIB_EXPORT ITaskFactory* HttpInit() {
  return &Factory();
}

VVR_FAKE_NETLIB_EXPORT void HttpUninit() {}

VVR_FAKE_NETLIB_EXPORT vvr::testing::FakeNetlib* VvrFakeNetlib() {
  return &State();
}
