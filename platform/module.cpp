// The module paths a test puts in place of the real ones, the same on every target.

#include <mutex>
#include <string>
#include <utility>

#include "platform/module.h"
#include "platform/module_internal.h"

namespace vvr::platform {

namespace {

struct Overrides {
  std::mutex mutex;
  std::wstring modulePath;
  std::wstring hostPath;
};

Overrides& TestOverrides() {
  static Overrides overrides;
  return overrides;
}

std::wstring Override(std::wstring Overrides::*field) {
  Overrides& overrides = TestOverrides();
  std::lock_guard<std::mutex> lock(overrides.mutex);
  return overrides.*field;
}

std::wstring Exchange(std::wstring Overrides::*field, std::wstring path) {
  Overrides& overrides = TestOverrides();
  std::lock_guard<std::mutex> lock(overrides.mutex);
  std::swap(overrides.*field, path);
  return path;
}

}  // namespace

std::wstring SetThisModulePathForTesting(std::wstring path) {
  return Exchange(&Overrides::modulePath, std::move(path));
}

std::wstring SetHostExecutablePathForTesting(std::wstring path) {
  return Exchange(&Overrides::hostPath, std::move(path));
}

std::wstring ModulePathOverride() {
  return Override(&Overrides::modulePath);
}

std::wstring HostPathOverride() {
  return Override(&Overrides::hostPath);
}

}  // namespace vvr::platform
