// Module file names from GetModuleFileNameW (the library's own module, found from an address in
// it, and the process's executable), and libraries loaded with LoadLibraryExW: by name, or
// the file a signature check holds open.

#include "platform/win32/windows_headers.h"

#include <atomic>

#include "platform/module.h"
#include "platform/module_internal.h"
#include "platform/win32/library_image_win32.h"
#include "platform/win32/win32_util.h"

namespace vvr::platform {

namespace {

// An address inside this module, whatever it is linked into.
void ModuleAnchor() {}

std::wstring ModuleFileName(HMODULE module) {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = GetModuleFileNameW(module, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0) {
      return {};
    }
    if (length < path.size()) {
      path.resize(length);
      return path;
    }
    if (path.size() >= 32768) {
      return {};
    }
    path.resize(path.size() * 2);
  }
}

// Whether `path` names the file `held` is open on, by volume and file index.
bool IsSameFile(HANDLE held, const std::wstring& path) {
  win32::ScopedHandle other(CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                        nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  BY_HANDLE_FILE_INFORMATION a = {};
  BY_HANDLE_FILE_INFORMATION b = {};
  return other.valid() && GetFileInformationByHandle(held, &a) &&
         GetFileInformationByHandle(other.get(), &b) &&
         a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
         a.nFileIndexLow == b.nFileIndexLow;
}

class Win32Library : public DynamicLibrary {
 public:
  explicit Win32Library(HMODULE module) : module_(module) {}
  // Libraries are never unloaded: a thread they started may still be running their code.
  ~Win32Library() override = default;
  Win32Library(const Win32Library&) = delete;
  Win32Library& operator=(const Win32Library&) = delete;

  void* Symbol(const char* name) const override {
    return reinterpret_cast<void*>(GetProcAddress(module_, name));
  }

 private:
  HMODULE module_;
};

}  // namespace

std::wstring ThisModulePath() {
  if (std::wstring path = ModulePathOverride(); !path.empty()) {
    return path;
  }
  HMODULE module = nullptr;
  if (!GetModuleHandleExW(
          GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
          reinterpret_cast<LPCWSTR>(reinterpret_cast<void*>(&ModuleAnchor)), &module)) {
    return {};
  }
  return ModuleFileName(module);
}

void KeepThisModuleLoaded() {
  // A pinned module stays until the process ends, so one success is enough; a failed attempt is
  // made again by the next caller.
  static std::atomic<bool> pinned{false};
  if (pinned.load(std::memory_order_acquire)) {
    return;
  }
  HMODULE module = nullptr;
  if (GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                         reinterpret_cast<LPCWSTR>(reinterpret_cast<void*>(&ModuleAnchor)),
                         &module)) {
    pinned.store(true, std::memory_order_release);
  }
}

std::wstring HostExecutablePath() {
  if (std::wstring path = HostPathOverride(); !path.empty()) {
    return path;
  }
  return ModuleFileName(nullptr);
}

std::wstring_view SharedLibrarySuffix() {
  return L".dll";
}

Status DynamicLibrary::Load(std::wstring_view path, std::unique_ptr<DynamicLibrary>* out) {
  out->reset();
  // A bare name would make the loader search its own path list; callers name a file.
  if (path.find_first_of(L"\\/") == std::wstring_view::npos) {
    return Status::Error(ErrorKind::kInvalidInput, WideToUtf8(path) + " is not a path");
  }
  // The library's own folder is searched first for the libraries it depends on.
  HMODULE module =
      LoadLibraryExW(win32::Terminated(path).c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (module == nullptr) {
    return win32::LastError("LoadLibraryExW", path);
  }
  *out = std::make_unique<Win32Library>(module);
  return Status::Ok();
}

// Windows loads images from files only: the image is the checked file, held open since its check
// with read sharing only, so nobody can have written, renamed or deleted it. A folder above it
// can still be renamed where the system allows that (Windows refuses it while a file inside is
// open; Wine does not), so the file the loader mapped must be the one held, or the load is
// undone.
Status DynamicLibrary::LoadVerified(std::unique_ptr<VerifiedLibraryImage> image,
                                    std::unique_ptr<DynamicLibrary>* out) {
  out->reset();
  if (!image) {
    return Status::Error(ErrorKind::kInvalidInput, "no library image");
  }
  // Every image on this platform is a held file.
  auto& held = static_cast<Win32LibraryImage&>(*image);
  HMODULE module = LoadLibraryExW(win32::Terminated(held.path()).c_str(), nullptr,
                                  LOAD_WITH_ALTERED_SEARCH_PATH);
  if (module == nullptr) {
    return win32::LastError("LoadLibraryExW", held.path());
  }
  if (!IsSameFile(held.held(), ModuleFileName(module))) {
    FreeLibrary(module);
    return Status::Error(ErrorKind::kAccessDenied,
                         WideToUtf8(held.path()) + " is no longer the file that was checked");
  }
  // The mapped image keeps the file from being written or deleted from now on.
  *out = std::make_unique<Win32Library>(module);
  return Status::Ok();
}

}  // namespace vvr::platform
