// Reading a file's version note with positioned reads: the ELF header, one header table and
// the note regions, a few kilobytes however large the binary is, so asking for the version of
// a library with its debug information costs no more than asking for a stripped one.

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <utility>

#include "platform/file_version.h"
#include "platform/file_version_internal.h"
#include "platform/posix/posix_status.h"
#include "platform/posix/scoped_fd.h"
#include "platform/text.h"

namespace vvr::platform {

namespace {

class FileReader : public internal::ImageReader {
 public:
  FileReader(int fd, uint64_t size) : fd_(fd), size_(size) {}

  uint64_t Size() const override { return size_; }

  bool Read(uint64_t offset, uint64_t length, std::vector<uint8_t>* storage,
            std::span<const uint8_t>* out) override {
    if (offset > size_ || length > size_ - offset) {
      return false;
    }
    storage->resize(static_cast<size_t>(length));
    size_t done = 0;
    while (done < length) {
      ssize_t got = pread(fd_, storage->data() + done, static_cast<size_t>(length) - done,
                          static_cast<off_t>(offset + done));
      if (got < 0 && errno == EINTR) {
        continue;
      }
      if (got <= 0) {
        // The file shrank under us or the read failed: either way the image is not what its
        // size promised.
        error_ = got < 0 ? errno : EIO;
        return false;
      }
      done += static_cast<size_t>(got);
    }
    *out = std::span<const uint8_t>(storage->data(), storage->size());
    return true;
  }

  // The errno of the first failed read, 0 when every read succeeded.
  int error() const { return error_; }

 private:
  int fd_;
  uint64_t size_;
  int error_ = 0;
};

}  // namespace

Status ReadFileVersion(std::wstring_view path, FileVersionInfo* out) {
  const std::string name = WideToPath(path);
  // A NUL would cut the name short and name another file.
  if (name.empty() || name.find('\0') != std::string::npos) {
    return Status::Error(ErrorKind::kInvalidInput, "invalid file name '" + name + "'");
  }
  // O_NONBLOCK so that a FIFO at the path cannot block the open; a regular file ignores it.
  ScopedFd fd(open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) {
    return ErrnoStatus("cannot open '" + name + "'");
  }
  struct stat info;
  if (fstat(fd.get(), &info) != 0) {
    return ErrnoStatus("cannot stat '" + name + "'");
  }
  if (!S_ISREG(info.st_mode)) {
    return Status::Error(ErrorKind::kInvalidInput, "'" + name + "' is not a regular file");
  }
  FileReader reader(fd.get(), static_cast<uint64_t>(info.st_size));
  FileVersionInfo version;
  if (!internal::FindFileVersionNote(reader, &version)) {
    if (reader.error() != 0) {
      return ErrnoStatus("cannot read '" + name + "'", reader.error());
    }
    return Status::Error(ErrorKind::kInvalidInput, "'" + name + "' has no version note");
  }
  *out = std::move(version);
  return Status::Ok();
}

}  // namespace vvr::platform
