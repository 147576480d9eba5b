#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "platform/file.h"
#include "platform/notices.h"
#include "platform/posix/posix_status.h"
#include "platform/posix/scoped_fd.h"
#include "platform/posix/system_calls.h"
#include "platform/text.h"

namespace vvr::platform {

namespace {

// Every file the service writes holds one user's state: readable and writable by that user.
constexpr mode_t kPrivateFileMode = 0600;

// A short write goes on with the rest; EINTR tries again.
bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t written = Sys().write(fd, data.data(), data.size());
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    data.remove_prefix(static_cast<size_t>(written));
  }
  return true;
}

// fsync may be interrupted before it has flushed anything; only a real failure counts.
bool SyncFile(int fd) {
  int result;
  do {
    result = Sys().fsync(fd);
  } while (result != 0 && errno == EINTR);
  return result == 0;
}

std::string FolderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    return ".";
  }
  return slash == 0 ? "/" : path.substr(0, slash);
}

class PosixFileLock : public FileLock {
 public:
  explicit PosixFileLock(ScopedFd fd) : fd_(std::move(fd)) {}
  PosixFileLock(const PosixFileLock&) = delete;
  PosixFileLock& operator=(const PosixFileLock&) = delete;

 private:
  ScopedFd fd_;  // closing the description releases the lock
};

}  // namespace

Status ReadFile(std::wstring_view path, size_t maxBytes, std::string* out) {
  out->clear();
  std::string narrow = WideToPath(path);
  // Opened without waiting: a FIFO in the file's place would hold an ordinary open until some
  // other process opened it for writing, and a device its reads. Only a regular file is read,
  // and then as any file is.
  ScopedFd fd(Sys().open(narrow.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0));
  if (!fd.valid()) {
    return ErrnoStatus("cannot open " + narrow);
  }
  struct stat info;
  if (Sys().fstat(fd.get(), &info) != 0) {
    return ErrnoStatus("cannot inspect " + narrow);
  }
  if (!S_ISREG(info.st_mode)) {
    Status refused = NotARegularFile(narrow, info.st_mode);
    Notice("not read: " + refused.message());
    return refused;
  }
  if (!ClearNonBlocking(fd.get())) {
    return ErrnoStatus("cannot read " + narrow);
  }
  if (static_cast<uint64_t>(info.st_size) > maxBytes) {
    return Status::Error(ErrorKind::kTooLarge,
                         narrow + " is larger than " + std::to_string(maxBytes) + " bytes");
  }
  // Read to the end rather than trusting the size: the file may change while it is read.
  std::string content;
  content.reserve(static_cast<size_t>(info.st_size));
  char buffer[65536];
  for (;;) {
    ssize_t got = Sys().read(fd.get(), buffer, sizeof(buffer));
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      return ErrnoStatus("cannot read " + narrow);
    }
    if (got == 0) {
      break;
    }
    if (content.size() + static_cast<size_t>(got) > maxBytes) {
      return Status::Error(ErrorKind::kTooLarge,
                           narrow + " grew past " + std::to_string(maxBytes) + " bytes");
    }
    content.append(buffer, static_cast<size_t>(got));
  }
  *out = std::move(content);
  return Status::Ok();
}

Status ReplaceFile(std::wstring_view path, const ContentPieces& next) {
  std::string narrow = WideToPath(path);
  std::string folder = FolderOf(narrow);
  std::string pattern = narrow + ".tmp-XXXXXX";
  ScopedFd fd(Sys().mkostemp(pattern.data(), O_CLOEXEC));
  if (!fd.valid()) {
    return ErrnoStatus("cannot create a temporary file beside " + narrow);
  }
  const std::string& temporary = pattern;
  // The temporary file is the one that stays, so its mode is the file's from now on; set
  // explicitly, since mkostemp's 0600 is subject to the umask.
  bool written = Sys().fchmod(fd.get(), kPrivateFileMode) == 0;
  for (std::string_view piece = next(); written && !piece.empty(); piece = next()) {
    written = WriteAll(fd.get(), piece);
  }
  written = written && SyncFile(fd.get());
  int error = errno;
  // A failed close is a failure of the write too (the data may not have reached the disk), and
  // its own errno says why, where the earlier steps all went well.
  if (!fd.Close() && written) {
    written = false;
    error = errno;
  }
  if (written && Sys().rename(temporary.c_str(), narrow.c_str()) != 0) {
    written = false;
    error = errno;
  }
  if (!written) {
    Sys().unlink(temporary.c_str());
    return ErrnoStatus("cannot write " + narrow, error);
  }
  // Make the rename itself durable.
  ScopedFd dir(Sys().open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
  if (dir.valid()) {
    SyncFile(dir.get());
  }
  return Status::Ok();
}

Status AppendFile(std::wstring_view path, std::string_view data) {
  std::string narrow = WideToPath(path);
  // Without waiting, as ReadFile opens: a FIFO with no reader fails at once (ENXIO) instead of
  // holding the writer, and one with a reader is refused below. No notice: the one file
  // appended to is the log, which would be asked to write the notice.
  ScopedFd fd(Sys().open(narrow.c_str(),
                         O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY,
                         kPrivateFileMode));
  if (!fd.valid()) {
    return errno == ENXIO ? NotARegularFile(narrow, S_IFIFO) : ErrnoStatus("cannot open " + narrow);
  }
  struct stat info;
  if (Sys().fstat(fd.get(), &info) != 0) {
    return ErrnoStatus("cannot inspect " + narrow);
  }
  if (!S_ISREG(info.st_mode)) {
    return NotARegularFile(narrow, info.st_mode);
  }
  if (!ClearNonBlocking(fd.get())) {
    return ErrnoStatus("cannot append to " + narrow);
  }
  // A file made under a tight umask would refuse the next append; one made before files were
  // private is closed to others now.
  if ((info.st_mode & 0777) != kPrivateFileMode && info.st_uid == geteuid()) {
    Sys().fchmod(fd.get(), kPrivateFileMode);
  }
  if (!WriteAll(fd.get(), data)) {
    return ErrnoStatus("cannot append to " + narrow);
  }
  if (!fd.Close()) {
    return ErrnoStatus("cannot close " + narrow);
  }
  return Status::Ok();
}

Status FileLock::Acquire(std::wstring_view path, Mode mode, std::unique_ptr<FileLock>* out,
                         uint32_t waitMs) {
  out->reset();
  std::string narrow = WideToPath(path);
  ScopedFd fd(Sys().open(narrow.c_str(),
                         O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600));
  if (!fd.valid()) {
    return ErrnoStatus("cannot open lock file " + narrow);
  }
  // A waiting flock cannot be given a time limit, so the wait tries again and again, each pause
  // twice the last up to 20 ms: a lock held for a moment is taken within a millisecond or two.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  auto pause = std::chrono::microseconds(250);
  while (Sys().flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) {
      continue;
    }
    if (errno != EWOULDBLOCK) {
      return ErrnoStatus("cannot lock " + narrow);
    }
    if (mode == Mode::kTry) {
      return Status::Error(ErrorKind::kBusy, narrow + " is held by another owner", errno);
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return Status::Error(
          ErrorKind::kTimedOut,
          narrow + " was held by another owner for " + std::to_string(waitMs) + " ms", ETIMEDOUT);
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::microseconds(20000));
  }
  *out = std::make_unique<PosixFileLock>(std::move(fd));
  return Status::Ok();
}

}  // namespace vvr::platform
