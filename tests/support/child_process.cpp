/*
 * Runs a function in a forked copy of the test and turns the way that copy ends into a sentence
 * for the parent. The constructor forks and, in the child, leaves through _exit with an ExitCode
 * value; Wait() reaps the child and maps its status back to text. pid_ tells the states apart:
 * below 0 the fork failed, above 0 there is a child to reap, 0 once it has been reaped.
 */
#include "tests/support/child_process.h"

#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <gtest/gtest.h>

namespace vvr::testing {

namespace {

constexpr uid_t kNobody = 65534;

enum ExitCode {
  kPassed = 0,
  kFailed = 1,
  kCannotDropPrivileges = 2,
};

bool DropPrivileges() {
  // Supplementary groups first: once the uid is gone, they can no longer be dropped.
  return setgroups(0, nullptr) == 0 && setresgid(kNobody, kNobody, kNobody) == 0 &&
         setresuid(kNobody, kNobody, kNobody) == 0 && geteuid() == kNobody && getegid() == kNobody;
}

}  // namespace

bool RunningAsRoot() {
  return geteuid() == 0;
}

ChildProcess::ChildProcess(const std::function<void()>& body, User user) {
  // What the test has printed so far would otherwise be printed again by the child.
  fflush(nullptr);
  pid_ = fork();
  if (pid_ < 0) {
    forkError_ = errno;
  }
  if (pid_ != 0) {
    return;
  }
  int code = kPassed;
  if (user == User::kUnprivileged && RunningAsRoot() && !DropPrivileges()) {
    fprintf(stderr, "child: cannot become uid %u: %s\n", kNobody, strerror(errno));
    code = kCannotDropPrivileges;
  } else {
    body();
    code = ::testing::Test::HasFailure() ? kFailed : kPassed;
  }
  // _exit does not flush stdio, so failure messages still in the buffers would be lost without
  // this.
  fflush(nullptr);
  _exit(code);
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

std::string ChildProcess::Wait() {
  if (pid_ < 0) {
    return "cannot fork: " + std::string(strerror(forkError_));
  }
  if (pid_ == 0) {
    return "already waited for";
  }
  int status = 0;
  pid_t got;
  while ((got = waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
  }
  // Cleared even when waitpid failed, so that the destructor cannot send SIGKILL to a pid that is
  // no longer this child's.
  pid_ = 0;
  if (got < 0) {
    return "cannot wait for the child: " + std::string(strerror(errno));
  }
  if (WIFSIGNALED(status)) {
    return "the child was killed by signal " + std::to_string(WTERMSIG(status));
  }
  switch (WEXITSTATUS(status)) {
    case kPassed:
      return std::string();
    case kFailed:
      return "the child's checks failed (see its output)";
    case kCannotDropPrivileges:
      return "the child could not drop its privileges";
    default:
      return "the child exited with " + std::to_string(WEXITSTATUS(status));
  }
}

}  // namespace vvr::testing
