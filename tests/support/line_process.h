// A program run as a child process with its standard streams on pipes, read line by line with
// a deadline: the channel peer (tests/ipc/channel_peer_main.cpp) and the stub tool. The child
// inherits the test's environment, and so its sandbox.

#ifndef VVR_TESTS_SUPPORT_LINE_PROCESS_H_
#define VVR_TESTS_SUPPORT_LINE_PROCESS_H_

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vvr::testing {

class LineProcess {
 public:
  // Runs `program` with `args` (no shell). A failure to start shows as a test failure, and the
  // object then reads nothing.
  LineProcess(const std::string& program, const std::vector<std::string>& args);
  // Kills a child still running and reaps it.
  ~LineProcess();
  LineProcess(const LineProcess&) = delete;
  LineProcess& operator=(const LineProcess&) = delete;

  // Writes one line to the child's standard input.
  void Send(std::string_view line);
  // Closes the child's standard input.
  void CloseInput();
  // The next line of standard output, without its line feed; nullopt when the output ended or
  // `timeout` passed first.
  std::optional<std::string> ReadLine(std::chrono::milliseconds timeout);
  // Reads lines until one starts with `prefix` and returns the rest of it; the lines before it
  // are kept in skipped(). nullopt on timeout or the end of output.
  std::optional<std::string> ReadUntil(std::string_view prefix, std::chrono::milliseconds timeout);
  const std::vector<std::string>& skipped() const { return skipped_; }
  // Everything the child wrote to standard error so far (after it ended: all of it).
  std::string ErrorOutput();

  // Waits for the child to end: its exit code, or -1 when it was killed by a signal or did not
  // end in time (it is killed then).
  int Wait(std::chrono::milliseconds timeout);
  // Sends a signal to the child. Windows has no signals: there any signal ends the child at once
  // (TerminateProcess), as SIGKILL does.
  void Signal(int signal);
  bool running() const { return pid_ > 0; }
  int pid() const { return pid_; }

 private:
  int pid_ = -1;  // the child's process id while it runs, 0 once waited for
#ifdef _WIN32
  // Handles of the process and of this end of each pipe (null when closed).
  void* process_ = nullptr;
  void* in_ = nullptr;
  void* out_ = nullptr;
  void* err_ = nullptr;
#else
  int in_ = -1;
  int out_ = -1;
  int err_ = -1;
#endif
  std::string pending_;
  std::string errors_;
  std::vector<std::string> skipped_;
  int exitCode_ = -1;
};

}  // namespace vvr::testing

#endif  // VVR_TESTS_SUPPORT_LINE_PROCESS_H_
