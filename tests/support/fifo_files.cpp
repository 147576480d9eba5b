/*
 * Puts FIFOs where ordinary files are expected and runs a call that may block on them under a time
 * limit, with a second thread doing the call and a future telling when it is over.
 */
#include "tests/support/fifo_files.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <future>
#include <thread>

#include <gtest/gtest.h>

namespace vvr::testing {

bool MakeFifo(const std::filesystem::path& path) {
  std::error_code ignored;
  std::filesystem::create_directories(path.parent_path(), ignored);
  // mkfifo refuses a path that exists. Errors ignored here show up as its failure.
  std::filesystem::remove(path, ignored);
  if (mkfifo(path.c_str(), 0600) != 0) {
    ADD_FAILURE() << "cannot make a FIFO at " << path << ": " << strerror(errno);
    return false;
  }
  return true;
}

bool ReturnsWithin(const std::function<void()>& call, std::chrono::milliseconds bound,
                   const std::vector<std::filesystem::path>& fifos) {
  std::promise<void> done;
  std::future<void> returned = done.get_future();
  std::thread thread([&] {
    call();
    done.set_value();
  });
  if (returned.wait_for(bound) == std::future_status::ready) {
    thread.join();
    return true;
  }
  // A writer set free finds no reader left: it must fail (EPIPE), not end the process.
  signal(SIGPIPE, SIG_IGN);
  // Repeated because the call may go on to block on another FIFO, or on the same one again. The
  // thread must be joined in the end, as it uses this frame's locals by reference.
  while (returned.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
    for (const std::filesystem::path& fifo : fifos) {
      int fd = open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) {
        close(fd);
      }
    }
  }
  thread.join();
  return false;
}

}  // namespace vvr::testing
