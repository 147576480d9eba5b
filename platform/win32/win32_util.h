// Private to the Win32 implementation: handle ownership, the mapping of Win32 error numbers to
// the seam's error kinds, and wide-string helpers for calls that want NUL-terminated text.

#ifndef VVR_PLATFORM_WIN32_WIN32_UTIL_H_
#define VVR_PLATFORM_WIN32_WIN32_UTIL_H_

#include "platform/win32/windows_headers.h"

#include <string>
#include <string_view>
#include <utility>

#include "platform/status.h"
#include "platform/text.h"

namespace vvr::platform::win32 {

// A kernel handle, closed when the owner goes. Holds either null or INVALID_HANDLE_VALUE when
// empty, as the call that made it reports failure.
class ScopedHandle {
 public:
  ScopedHandle() = default;
  explicit ScopedHandle(HANDLE handle) : handle_(handle) {}
  ~ScopedHandle() { Reset(); }
  ScopedHandle(const ScopedHandle&) = delete;
  ScopedHandle& operator=(const ScopedHandle&) = delete;
  ScopedHandle(ScopedHandle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  ScopedHandle& operator=(ScopedHandle&& other) noexcept {
    if (this != &other) {
      Reset();
      handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
  }

  bool valid() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }
  HANDLE get() const { return handle_; }
  void Reset(HANDLE handle = nullptr) {
    if (valid()) {
      CloseHandle(handle_);
    }
    handle_ = handle;
  }

 private:
  HANDLE handle_ = nullptr;
};

inline ErrorKind KindOf(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_WINDOW_HANDLE:
      return ErrorKind::kNotFound;
    case ERROR_ACCESS_DENIED:
    case ERROR_WRITE_PROTECT:
      return ErrorKind::kAccessDenied;
    case ERROR_ALREADY_EXISTS:
    case ERROR_FILE_EXISTS:
      return ErrorKind::kAlreadyExists;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return ErrorKind::kBusy;
    case ERROR_INVALID_NAME:
    case ERROR_INVALID_PARAMETER:
    case ERROR_BAD_PATHNAME:
      return ErrorKind::kInvalidInput;
    case ERROR_TIMEOUT:
    case WAIT_TIMEOUT:
      return ErrorKind::kTimedOut;
    default:
      return ErrorKind::kIoError;
  }
}

// A failure of the call `what` on `subject`, with the thread's last error. Read right after the
// failed call: a call that succeeded may leave a stale value behind.
inline Status LastError(std::string_view what, std::wstring_view subject) {
  const DWORD error = GetLastError();
  std::string message(what);
  if (!subject.empty()) {
    message += " ";
    message += WideToUtf8(subject);
  }
  return Status::Error(KindOf(error), std::move(message), static_cast<int>(error));
}

inline Status ErrorFrom(LONG error, std::string_view what, std::wstring_view subject) {
  SetLastError(static_cast<DWORD>(error));
  return LastError(what, subject);
}

// A NUL-terminated copy, for calls that take LPCWSTR.
inline std::wstring Terminated(std::wstring_view text) {
  return std::wstring(text);
}

}  // namespace vvr::platform::win32

#endif  // VVR_PLATFORM_WIN32_WIN32_UTIL_H_
