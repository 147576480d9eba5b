// Whole-file reads and writes with CreateFileW, the atomic replacement by MoveFileExW over the
// target, and lock files held with LockFileEx.

#include "platform/win32/windows_headers.h"

#include <memory>

#include "platform/file.h"
#include "platform/paths.h"
#include "platform/random.h"
#include "platform/win32/win32_util.h"

namespace vvr::platform {

namespace {

bool WriteAll(HANDLE file, std::string_view data) {
  while (!data.empty()) {
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size(), 1u << 30));
    DWORD written = 0;
    if (!WriteFile(file, data.data(), chunk, &written, nullptr) || written == 0) {
      return false;
    }
    data.remove_prefix(written);
  }
  return true;
}

class Win32FileLock : public FileLock {
 public:
  explicit Win32FileLock(win32::ScopedHandle file) : file_(std::move(file)) {}
  ~Win32FileLock() override {
    OVERLAPPED whole{};
    UnlockFileEx(file_.get(), 0, MAXDWORD, MAXDWORD, &whole);
  }
  Win32FileLock(const Win32FileLock&) = delete;
  Win32FileLock& operator=(const Win32FileLock&) = delete;

 private:
  win32::ScopedHandle file_;
};

}  // namespace

Status ReadFile(std::wstring_view path, size_t maxBytes, std::string* out) {
  out->clear();
  win32::ScopedHandle file(CreateFileW(win32::Terminated(path).c_str(), GENERIC_READ,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                       nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) {
    return win32::LastError("cannot open", path);
  }
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(file.get(), &size)) {
    return win32::LastError("cannot size", path);
  }
  if (static_cast<uint64_t>(size.QuadPart) > maxBytes) {
    return Status::Error(ErrorKind::kTooLarge, "too large: " + WideToUtf8(path));
  }
  std::string data(static_cast<size_t>(size.QuadPart), '\0');
  size_t filled = 0;
  while (filled < data.size()) {
    DWORD got = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size() - filled, 1u << 30));
    if (!::ReadFile(file.get(), data.data() + filled, chunk, &got, nullptr)) {
      return win32::LastError("cannot read", path);
    }
    if (got == 0) {
      break;
    }
    filled += got;
  }
  data.resize(filled);
  *out = std::move(data);
  return Status::Ok();
}

Status ReplaceFile(std::wstring_view path, const ContentPieces& next) {
  std::wstring folder(path);
  if (!RemoveLastComponent(&folder)) {
    folder.clear();
  }
  Guid guid{};
  RandomSource().NewGuid(&guid);
  wchar_t suffix[40];
  swprintf(suffix, 40, L".%02x%02x%02x%02x%02x%02x.tmp", guid[0], guid[1], guid[2], guid[3],
           guid[4], guid[5]);
  const std::wstring temporary = std::wstring(path) + suffix;
  {
    win32::ScopedHandle file(CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                         FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) {
      return win32::LastError("cannot create", temporary);
    }
    bool written = true;
    for (std::string_view piece = next(); written && !piece.empty(); piece = next()) {
      written = WriteAll(file.get(), piece);
    }
    if (!written || !FlushFileBuffers(file.get())) {
      Status status = win32::LastError("cannot write", temporary);
      file.Reset();
      DeleteFileW(temporary.c_str());
      return status;
    }
  }
  if (!MoveFileExW(temporary.c_str(), win32::Terminated(path).c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    Status status = win32::LastError("cannot replace", path);
    DeleteFileW(temporary.c_str());
    return status;
  }
  return Status::Ok();
}

Status AppendFile(std::wstring_view path, std::string_view data) {
  // FILE_APPEND_DATA alone makes every write land at the end, also with other writers.
  win32::ScopedHandle file(CreateFileW(win32::Terminated(path).c_str(), FILE_APPEND_DATA,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                       nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) {
    return win32::LastError("cannot open", path);
  }
  if (!WriteAll(file.get(), data)) {
    return win32::LastError("cannot write", path);
  }
  return Status::Ok();
}

Status FileLock::Acquire(std::wstring_view path, Mode mode, std::unique_ptr<FileLock>* out,
                         uint32_t waitMs) {
  out->reset();
  win32::ScopedHandle file(CreateFileW(win32::Terminated(path).c_str(),
                                       GENERIC_READ | GENERIC_WRITE,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                       nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) {
    return win32::LastError("cannot open lock", path);
  }
  // A wait is bounded: the lock is tried again every few milliseconds until `waitMs` has
  // passed, so that a holder that hangs never holds the waiter for good.
  const ULONGLONG deadline = GetTickCount64() + (mode == Mode::kTry ? 0 : waitMs);
  for (;;) {
    OVERLAPPED whole{};
    if (LockFileEx(file.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD,
                   MAXDWORD, &whole)) {
      break;
    }
    const DWORD error = GetLastError();
    if (error != ERROR_LOCK_VIOLATION && error != ERROR_IO_PENDING) {
      return win32::ErrorFrom(static_cast<LONG>(error), "cannot lock", path);
    }
    if (mode == Mode::kTry) {
      return Status::Error(ErrorKind::kBusy, "held: " + WideToUtf8(path), static_cast<int>(error));
    }
    if (GetTickCount64() >= deadline) {
      return Status::Error(ErrorKind::kTimedOut, "still held after the wait: " + WideToUtf8(path),
                           static_cast<int>(error));
    }
    Sleep(5);
  }
  *out = std::make_unique<Win32FileLock>(std::move(file));
  return Status::Ok();
}

}  // namespace vvr::platform
