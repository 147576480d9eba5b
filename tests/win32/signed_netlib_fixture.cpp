// A network library that makes no tasks, for the tests of the signer check and the loader: it
// offers the two entry points and a factory, which is all the loader asks of a library. The
// build signs copies of it in every way the check tells apart.

#include "netlib/http_task.h"

namespace {

class NoTaskFactory final : public ITaskFactory {
 public:
  IHttpTask* CreateTask() override { return nullptr; }
};

NoTaskFactory factory;

}  // namespace

extern "C" __declspec(dllexport) ITaskFactory* HttpInit() {
  return &factory;
}

extern "C" __declspec(dllexport) void HttpUninit() {}
