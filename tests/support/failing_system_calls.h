// Makes one kind of system call of platform/posix/ fail, through its replaceable table, for the
// files whose path holds a given text: a full disk (ENOSPC), a broken one (EIO), an interrupted
// call (EINTR) or writes that take half of what they are given. Every other call goes to the
// system. One at a time per process; the table is restored when the object goes.

#ifndef VVR_TESTS_SUPPORT_FAILING_SYSTEM_CALLS_H_
#define VVR_TESTS_SUPPORT_FAILING_SYSTEM_CALLS_H_

#include <string>

namespace vvr::testing {

class FailingSystemCalls {
 public:
  // open covers mkostemp too: both make the descriptor a file is written through.
  enum class Call { kOpen, kRead, kWrite, kFchmod, kFsync, kClose, kRename };
  struct Fault {
    Call call;
    // The errno the call fails with; 0 with kWrite: a short write of half the bytes (at least
    // one), which is no failure.
    int error;
    // How many matching calls fail before the rest go through; -1: all of them.
    int times = -1;
  };

  FailingSystemCalls(std::string pathPart, Fault fault);
  ~FailingSystemCalls();
  FailingSystemCalls(const FailingSystemCalls&) = delete;
  FailingSystemCalls& operator=(const FailingSystemCalls&) = delete;

  // How many calls the fault was applied to.
  int hits() const;

  static const char* Name(Call call);
};

}  // namespace vvr::testing

#endif  // VVR_TESTS_SUPPORT_FAILING_SYSTEM_CALLS_H_
