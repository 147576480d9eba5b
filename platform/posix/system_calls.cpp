/*
 * Keeps the table of system calls in force behind one atomic pointer, which starts at the real
 * calls and which a test can swap.
 */
#include "platform/posix/system_calls.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>

namespace vvr::platform {

namespace {

// The variadic open, as a plain function the table can point at.
int OpenFile(const char* path, int flags, mode_t mode) {
  return ::open(path, flags, mode);
}

constexpr SystemCalls kReal = {
    OpenFile, ::mkostemp, ::read,  ::write,  ::fstat,  ::fchmod,
    ::fsync,  ::flock,    ::close, ::rename, ::unlink,
};

std::atomic<const SystemCalls*> gCalls{&kReal};

}  // namespace

const SystemCalls& Sys() {
  return *gCalls.load(std::memory_order_acquire);
}

const SystemCalls& RealSystemCalls() {
  return kReal;
}

const SystemCalls* SetSystemCallsForTesting(const SystemCalls* calls) {
  // The release side pairs with the acquire load in Sys(), so a thread that sees the new pointer
  // also sees the table's contents.
  return gCalls.exchange(calls != nullptr ? calls : &kReal, std::memory_order_acq_rel);
}

}  // namespace vvr::platform
