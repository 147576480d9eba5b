// A piece of a test run in a child process: for behaviour that only shows across processes
// (two writers at once, locks), or that needs another user than the test's own. The child
// makes its checks with the usual EXPECT/ASSERT macros; their messages print as usual, and any
// failure makes the child fail, which the parent sees in Wait().

#ifndef VVR_TESTS_SUPPORT_CHILD_PROCESS_H_
#define VVR_TESTS_SUPPORT_CHILD_PROCESS_H_

#include <functional>
#include <string>

namespace vvr::testing {

// True when the test runs as root, where file modes do not stop it from writing.
bool RunningAsRoot();

class ChildProcess {
 public:
  enum class User {
    kSame,
    // When the test runs as root, the child drops to uid and gid 65534 (nobody) before it
    // runs the body, so that file modes apply to it. Otherwise it stays the test's user.
    kUnprivileged,
  };

  // Forks; the child runs `body` and exits without returning to the test, so no destructor of
  // the test (the sandbox's above all) runs in it.
  explicit ChildProcess(const std::function<void()>& body, User user = User::kSame);
  // Kills and reaps a child that was not waited for.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Waits for the child to end. Empty when it ran the body without a failure, else what went
  // wrong (the failures themselves are in the child's output).
  std::string Wait();

 private:
  int pid_ = -1;  // 0 once waited for
  int forkError_ = 0;
};

}  // namespace vvr::testing

#endif  // VVR_TESTS_SUPPORT_CHILD_PROCESS_H_
