// Named mutexes are kernel mutexes made by CreateMutexW, initially owned by the caller. A name
// that exists already comes back with ERROR_ALREADY_EXISTS and a handle to the existing mutex,
// which is closed at once: the caller is refused, and the holder keeps the mutex.

#include "platform/win32/windows_headers.h"

#include "platform/named_mutex.h"
#include "platform/win32/win32_util.h"

namespace vvr::platform {

namespace {

class Win32NamedMutex : public NamedMutex {
 public:
  explicit Win32NamedMutex(win32::ScopedHandle handle) : handle_(std::move(handle)) {}
  // Closing the last handle destroys the mutex; an owned mutex is released first so that a
  // waiter elsewhere sees it released rather than abandoned.
  ~Win32NamedMutex() override { ReleaseMutex(handle_.get()); }
  Win32NamedMutex(const Win32NamedMutex&) = delete;
  Win32NamedMutex& operator=(const Win32NamedMutex&) = delete;

  uintptr_t handle_value() const override { return reinterpret_cast<uintptr_t>(handle_.get()); }

 private:
  win32::ScopedHandle handle_;
};

}  // namespace

Status NamedMutex::Create(std::wstring_view name, std::unique_ptr<NamedMutex>* out) {
  out->reset();
  if (name.empty()) {
    return Status::Error(ErrorKind::kInvalidInput, "empty mutex name", ERROR_INVALID_PARAMETER);
  }
  const std::wstring terminated(name);
  win32::ScopedHandle handle(CreateMutexW(nullptr, TRUE, terminated.c_str()));
  // The error is read right after the call: it tells a new mutex from an existing one.
  const DWORD error = GetLastError();
  if (!handle.valid()) {
    return win32::ErrorFrom(static_cast<LONG>(error), "CreateMutexW", name);
  }
  if (error == ERROR_ALREADY_EXISTS) {
    return Status::Error(ErrorKind::kAlreadyExists, "held: " + WideToUtf8(name),
                         ERROR_ALREADY_EXISTS);
  }
  *out = std::make_unique<Win32NamedMutex>(std::move(handle));
  return Status::Ok();
}

}  // namespace vvr::platform
