// Whole-file reads and atomic whole-file replacement, and advisory file locks: the file
// operations every store of the service is built from.

#ifndef VVR_PLATFORM_FILE_H_
#define VVR_PLATFORM_FILE_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/status.h"

namespace vvr::platform {

// Reads the whole of a regular file into *out. Fails with kTooLarge, leaving *out empty, when
// the file holds more than `maxBytes` bytes, and with kNotFound when it is missing.
Status ReadFile(std::wstring_view path, size_t maxBytes, std::string* out);

// Replaces the file with `data` so that a reader, or a crash at any moment, sees either the
// old content or the new, never a mixture: the bytes go to a temporary file in the same
// folder, are flushed to disk, and the temporary file is renamed over the target. The file
// written is this user's alone (0600 here, whatever the umask), also when the file it replaces
// was open to others: every file the service writes holds one user's state.
Status ReplaceFile(std::wstring_view path, std::string_view data);

// The same, with the content asked for piece by piece until a piece is empty, so that a large
// file need never be whole in memory. The pieces are written as they come.
using ContentPieces = std::function<std::string_view()>;
Status ReplaceFile(std::wstring_view path, const ContentPieces& next);

// Appends `data` to the file with one write, creating the file when missing. The file is this
// user's alone afterwards (0600 here, whatever the umask), as ReplaceFile leaves it. Appends
// from several processes never interleave within one call's data.
Status AppendFile(std::wstring_view path, std::string_view data);

// An exclusive advisory lock on a lock file, held until the object is destroyed. Each
// acquisition opens its own file description, so a second lock on the same file is refused
// even inside one process.
class FileLock {
 public:
  enum class Mode { kTry, kWait };
  // How long kWait waits at most: a holder that never lets go (a process of the user's that
  // hangs while it holds the lock) must not hold the waiter's thread, the service's window
  // among them, for good.
  static constexpr uint32_t kDefaultWaitMs = 10000;

  // Creates the lock file when missing. kTry fails with kBusy when another holder has it;
  // kWait waits until it is free, for at most `waitMs`, and then fails with kTimedOut. On
  // failure *out is left empty.
  static Status Acquire(std::wstring_view path, Mode mode, std::unique_ptr<FileLock>* out,
                        uint32_t waitMs = kDefaultWaitMs);

  virtual ~FileLock() = default;
};

}  // namespace vvr::platform

#endif  // VVR_PLATFORM_FILE_H_
