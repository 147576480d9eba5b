#include <dlfcn.h>
#include <limits.h>
#include <link.h>
#include <stdlib.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "platform/module.h"
#include "platform/module_internal.h"
#include "platform/posix/library_image_posix.h"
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
  return PathToWide(resolved);
}

// `path` made absolute against the current folder, without resolving any link: an installation
// whose folder is a link to a shared copy is found where it was installed. Only what cannot
// change the file meant goes: "." components and repeated separators ("a/../b" stays, since
// ".." after a link leads elsewhere than the text suggests). Empty when there is no current
// folder to resolve a relative path against.
std::string AbsoluteWithoutLinks(std::string_view path) {
  std::string joined;
  if (path.empty() || path.front() != '/') {
    char current[PATH_MAX];
    if (getcwd(current, sizeof(current)) == nullptr) {
      return std::string();
    }
    joined = current;
    joined.push_back('/');
  }
  joined.append(path);
  std::string clean;
  size_t start = 0;
  while (start < joined.size()) {
    size_t end = joined.find('/', start);
    if (end == std::string::npos) {
      end = joined.size();
    }
    std::string_view part(joined.data() + start, end - start);
    if (!part.empty() && part != ".") {
      clean.push_back('/');
      clean.append(part);
    }
    start = end + 1;
  }
  return clean.empty() ? std::string("/") : clean;
}

bool SameFile(const std::string& a, const char* b) {
  struct stat first;
  struct stat second;
  return stat(a.c_str(), &first) == 0 && stat(b, &second) == 0 && first.st_dev == second.st_dev &&
         first.st_ino == second.st_ino;
}

}  // namespace

std::wstring ThisModulePath() {
  if (std::wstring path = ModulePathOverride(); !path.empty()) {
    return path;
  }
  Dl_info info;
  link_map* object = nullptr;
  if (dladdr1(reinterpret_cast<void*>(&ModuleAnchor), &info, reinterpret_cast<void**>(&object),
              RTLD_DL_LINKMAP) == 0 ||
      object == nullptr || object->l_name == nullptr) {
    return std::wstring();
  }
  // The main program has no name of its own in the loader's list: it is the executable.
  if (object->l_name[0] == '\0') {
    return HostExecutablePath();
  }
  // The loader keeps the name the library was loaded by, links and all.
  std::string path = AbsoluteWithoutLinks(object->l_name);
  return path.empty() ? RealPath(object->l_name) : PathToWide(path);
}

void KeepThisModuleLoaded() {
  // Nothing to do: every shared object of ours is linked with -z nodelete.
}

std::wstring HostExecutablePath() {
  if (std::wstring path = HostPathOverride(); !path.empty()) {
    return path;
  }
  // The name the process was started by, as execve was given it: /proc/self/exe would resolve
  // the links of a host installed through one. It is taken only while it still names the file
  // that runs (a relative name read after a change of folder, or a script run through its
  // interpreter, does not).
  const char* started = reinterpret_cast<const char*>(getauxval(AT_EXECFN));
  if (started != nullptr) {
    std::string path = AbsoluteWithoutLinks(started);
    if (!path.empty() && SameFile(path, "/proc/self/exe")) {
      return PathToWide(path);
    }
  }
  return RealPath("/proc/self/exe");
}

std::wstring_view SharedLibrarySuffix() {
  return L".so";
}

Status DynamicLibrary::Load(std::wstring_view path, std::unique_ptr<DynamicLibrary>* out) {
  out->reset();
  std::string narrow = WideToPath(path);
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
