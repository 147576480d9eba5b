#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/named_mutex.h"
#include "platform/paths.h"
#include "platform/posix/folder_posix.h"
#include "platform/posix/posix_status.h"
#include "platform/posix/scoped_fd.h"
#include "platform/text.h"

namespace vvr::platform {

namespace {

// A mutex is an exclusive flock on "<runtime>/mutex/<escaped name>.lock". The lock belongs to
// the open file description, so each holder opens the file itself; closing releases it, also
// when the process dies. Lock files are never removed: removing one while another process is
// about to lock it would let two holders lock two different files of the same name.
constexpr char kMutexFolder[] = "mutex";
constexpr char kLockSuffix[] = ".lock";
constexpr size_t kMaxFileName = 255;

class PosixNamedMutex : public NamedMutex {
 public:
  explicit PosixNamedMutex(ScopedFd fd) : fd_(std::move(fd)) {}
  PosixNamedMutex(const PosixNamedMutex&) = delete;
  PosixNamedMutex& operator=(const PosixNamedMutex&) = delete;

  uintptr_t handle_value() const override { return static_cast<uintptr_t>(fd_.get()); }

 private:
  ScopedFd fd_;
};

bool IsPlainAscii(wchar_t c) {
  return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') || (c >= L'0' && c <= L'9') ||
         c == L'_' || c == L'-' || c == L'.';
}

bool IsScalarValue(wchar_t c) {
  auto value = static_cast<uint32_t>(c);
  return value <= 0x10FFFF && (value < 0xD800 || value > 0xDFFF);
}

void AppendHex(uint32_t value, int digits, std::string* out) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
    out->push_back(kHex[(value >> shift) & 0xF]);
  }
}

// The file name for a mutex name. One-to-one, so distinct names never share a lock, and
// never a path: letters, digits, '_', '-' and '.' stand as they are, other characters
// outside ASCII as their UTF-8 bytes, and everything else (separators, '%', controls) is
// escaped as %XX; a code unit that is no Unicode character becomes %uXXXXXXXX. The suffix
// makes "." and ".." ordinary names.
std::string MutexFileName(std::wstring_view name) {
  std::string file;
  for (wchar_t c : name) {
    auto value = static_cast<uint32_t>(c);
    if (IsPlainAscii(c)) {
      file.push_back(static_cast<char>(c));
    } else if (value < 0x80) {
      file.push_back('%');
      AppendHex(value, 2, &file);
    } else if (IsScalarValue(c)) {
      file += WideToUtf8(std::wstring_view(&c, 1));
    } else {
      file += "%u";
      AppendHex(value, 8, &file);
    }
  }
  file += kLockSuffix;
  return file;
}

}  // namespace

Status NamedMutex::Create(std::wstring_view name, std::unique_ptr<NamedMutex>* out) {
  out->reset();
  if (name.empty()) {
    return Status::Error(ErrorKind::kInvalidInput, "a named mutex needs a name", EINVAL);
  }
  std::string fileName = MutexFileName(name);
  if (fileName.size() > kMaxFileName) {
    return Status::Error(ErrorKind::kTooLarge, "mutex name too long: " + WideToUtf8(name),
                         ENAMETOOLONG);
  }
  std::wstring runtime;
  Status status = RuntimeDir(&runtime);
  if (!status.ok()) {
    // A folder refused for its owner or mode carries no errno; the caller's log line still
    // needs a number telling why.
    int code = status.system_code() != 0             ? status.system_code()
               : status.Is(ErrorKind::kAccessDenied) ? EACCES
                                                     : EIO;
    return Status::Error(status.kind(), status.message(), code);
  }
  // The runtime folder is private to this user and checked, so the folder below it needs
  // only to be a real folder, not a link.
  std::string folder = WideToPath(runtime) + "/" + kMutexFolder;
  if (!MakeFolder(folder, 0700) && errno != EEXIST) {
    return ErrnoStatus("cannot create " + folder);
  }
  ScopedFd dir(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valid()) {
    return ErrnoStatus("cannot open " + folder);
  }
  std::string path = folder + "/" + fileName;
  ScopedFd fd(openat(dir.get(), fileName.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) {
    return ErrnoStatus("cannot open " + path);
  }
  while (flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) {
      continue;
    }
    if (errno == EWOULDBLOCK) {
      return Status::Error(ErrorKind::kAlreadyExists, path + " is held by another owner", errno);
    }
    return ErrnoStatus("cannot lock " + path);
  }
  *out = std::make_unique<PosixNamedMutex>(std::move(fd));
  return Status::Ok();
}

}  // namespace vvr::platform
