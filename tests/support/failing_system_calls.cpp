/*
 * Keeps one process-wide fault description and a table of system calls whose wrappers consult it
 * before they reach the real ones. The opening calls are matched by the path they are given and
 * record it under the new descriptor, so that later calls that carry only a number can be matched
 * by path as well. Constructing the object resets this state and installs the table; destroying it
 * takes the table out.
 */
#include "tests/support/failing_system_calls.h"

#include <cerrno>
#include <map>
#include <mutex>

#include "platform/posix/system_calls.h"

namespace vvr::testing {

namespace {

using platform::RealSystemCalls;
using Call = FailingSystemCalls::Call;

struct State {
  std::mutex mutex;
  std::string pathPart;
  FailingSystemCalls::Fault fault{Call::kOpen, 0, 0};
  int hits = 0;
  std::map<int, std::string> paths;  // the descriptors opened, with the path each was opened by
};

State& TheState() {
  static State state;
  return state;
}

// Whether this call on `path` is to fail (and counts it if so).
bool Fails(Call call, const std::string& path) {
  State& state = TheState();
  std::lock_guard<std::mutex> lock(state.mutex);
  // With `times` = 2 the first two matching calls find `hits` at 0 and 1 and fail; the third finds
  // 2 and goes through. A negative `times` skips the limit.
  if (call != state.fault.call || path.find(state.pathPart) == std::string::npos ||
      (state.fault.times >= 0 && state.hits >= state.fault.times)) {
    return false;
  }
  ++state.hits;
  return true;
}

// A descriptor not opened through this table gives an empty path, which a non-empty `pathPart`
// never matches.
std::string PathOf(int fd) {
  State& state = TheState();
  std::lock_guard<std::mutex> lock(state.mutex);
  auto found = state.paths.find(fd);
  return found != state.paths.end() ? found->second : std::string();
}

int Opened(int fd, const std::string& path) {
  if (fd >= 0) {
    State& state = TheState();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.paths[fd] = path;
  }
  return fd;
}

int Error() {
  errno = TheState().fault.error;
  return -1;
}

int Open(const char* path, int flags, mode_t mode) {
  return Fails(Call::kOpen, path) ? Error()
                                  : Opened(RealSystemCalls().open(path, flags, mode), path);
}

int MakeTemporary(char* pattern, int flags) {
  if (Fails(Call::kOpen, pattern)) {
    return Error();
  }
  int fd = RealSystemCalls().mkostemp(pattern, flags);
  // mkostemp has filled in the pattern in place, so the path recorded is the file's real name; the
  // check above saw the template.
  return Opened(fd, pattern);
}

ssize_t Read(int fd, void* buffer, size_t size) {
  return Fails(Call::kRead, PathOf(fd)) ? Error() : RealSystemCalls().read(fd, buffer, size);
}

ssize_t Write(int fd, const void* data, size_t size) {
  if (Fails(Call::kWrite, PathOf(fd))) {
    if (TheState().fault.error != 0) {
      return Error();
    }
    // A write of 7 bytes becomes 3 and one of 1 byte stays whole, so a caller looping over the
    // rest still gets ahead.
    size = size > 1 ? size / 2 : size;
  }
  return RealSystemCalls().write(fd, data, size);
}

int Fchmod(int fd, mode_t mode) {
  return Fails(Call::kFchmod, PathOf(fd)) ? Error() : RealSystemCalls().fchmod(fd, mode);
}

int Fsync(int fd) {
  return Fails(Call::kFsync, PathOf(fd)) ? Error() : RealSystemCalls().fsync(fd);
}

int Close(int fd) {
  std::string path = PathOf(fd);
  {
    // Erased before the real close: once the number is free, another thread's open may receive it,
    // and a later erase would drop that new entry.
    State& state = TheState();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.paths.erase(fd);
  }
  // The descriptor goes whatever close reports, as on Linux.
  int result = RealSystemCalls().close(fd);
  return Fails(Call::kClose, path) ? Error() : result;
}

int Rename(const char* from, const char* to) {
  return Fails(Call::kRename, to) ? Error() : RealSystemCalls().rename(from, to);
}

platform::SystemCalls MakeTable() {
  platform::SystemCalls table = RealSystemCalls();
  table.open = Open;
  table.mkostemp = MakeTemporary;
  table.read = Read;
  table.write = Write;
  table.fchmod = Fchmod;
  table.fsync = Fsync;
  table.close = Close;
  table.rename = Rename;
  return table;
}

const platform::SystemCalls kFailing = MakeTable();

}  // namespace

FailingSystemCalls::FailingSystemCalls(std::string pathPart, Fault fault) {
  State& state = TheState();
  {
    // Filled in before the table is installed, so the first intercepted call already sees this
    // fault and a count of zero.
    std::lock_guard<std::mutex> lock(state.mutex);
    state.pathPart = std::move(pathPart);
    state.fault = fault;
    state.hits = 0;
    state.paths.clear();
  }
  platform::SetSystemCallsForTesting(&kFailing);
}

FailingSystemCalls::~FailingSystemCalls() {
  platform::SetSystemCallsForTesting(nullptr);
}

int FailingSystemCalls::hits() const {
  State& state = TheState();
  std::lock_guard<std::mutex> lock(state.mutex);
  return state.hits;
}

const char* FailingSystemCalls::Name(Call call) {
  switch (call) {
    case Call::kOpen:
      return "open";
    case Call::kRead:
      return "read";
    case Call::kWrite:
      return "write";
    case Call::kFchmod:
      return "fchmod";
    case Call::kFsync:
      return "fsync";
    case Call::kClose:
      return "close";
    case Call::kRename:
      return "rename";
  }
  return "?";
}

}  // namespace vvr::testing
