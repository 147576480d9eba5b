#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <mutex>
#include <string>

#include "platform/library_image_posix.h"
#include "platform/module.h"
#include "platform/text.h"

namespace vvr::platform {

namespace {

// Any symbol of this file serves: dladdr names the object it was linked into.
void ModuleAnchor() {}

class PosixLibrary : public DynamicLibrary {
 public:
  explicit PosixLibrary(void* handle) : handle_(handle) {}
  ~PosixLibrary() override { dlclose(handle_); }
  PosixLibrary(const PosixLibrary&) = delete;
  PosixLibrary& operator=(const PosixLibrary&) = delete;

  void* Symbol(const char* name) const override { return dlsym(handle_, name); }

 private:
  void* handle_;
};

std::wstring RealPath(const char* path) {
  char resolved[PATH_MAX];
  if (path == nullptr || realpath(path, resolved) == nullptr) {
    return std::wstring();
  }
  return Utf8ToWide(resolved);
}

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

std::wstring ThisModulePath() {
  if (std::wstring path = Override(&Overrides::modulePath); !path.empty()) {
    return path;
  }
  Dl_info info;
  if (dladdr(reinterpret_cast<void*>(&ModuleAnchor), &info) == 0 || info.dli_fname == nullptr) {
    return std::wstring();
  }
  // The main program's own symbols may report a bare name; its real path comes from /proc.
  std::wstring path = RealPath(info.dli_fname);
  return path.empty() ? RealPath("/proc/self/exe") : path;
}

std::wstring HostExecutablePath() {
  if (std::wstring path = Override(&Overrides::hostPath); !path.empty()) {
    return path;
  }
  return RealPath("/proc/self/exe");
}

std::wstring_view SharedLibrarySuffix() {
  return L".so";
}

Status DynamicLibrary::Load(std::wstring_view path, std::unique_ptr<DynamicLibrary>* out) {
  out->reset();
  std::string narrow = WideToUtf8(path);
  // A bare name would make the loader search its own path list; callers name a file.
  if (narrow.find('/') == std::string::npos) {
    return Status::Error(ErrorKind::kInvalidInput, narrow + " is not a path");
  }
  void* handle = dlopen(narrow.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* error = dlerror();
    return Status::Error(ErrorKind::kNotFound, error != nullptr ? error : narrow);
  }
  *out = std::make_unique<PosixLibrary>(handle);
  return Status::Ok();
}

Status DynamicLibrary::LoadVerified(std::unique_ptr<VerifiedLibraryImage> image,
                                    std::unique_ptr<DynamicLibrary>* out) {
  out->reset();
  if (!image) {
    return Status::Error(ErrorKind::kInvalidInput, "no library image");
  }
  // Every image on this platform is a sealed memory file, reachable by this path only.
  auto& sealed = static_cast<PosixLibraryImage&>(*image);
  std::string path = "/proc/self/fd/" + std::to_string(sealed.fd());
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* error = dlerror();
    return Status::Error(ErrorKind::kNotFound, error != nullptr ? error : path);
  }
  // The loader knows the library by this path from now on and would hand it out again for any
  // later file opened under the same descriptor number, so the number is never given back: the
  // descriptor stays open, as the memory it names stays mapped.
  sealed.Release();
  *out = std::make_unique<PosixLibrary>(handle);
  return Status::Ok();
}

}  // namespace vvr::platform
