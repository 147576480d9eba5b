// Threads of execution and thread ids. A `NativeThread` is a started thread that anyone
// holding it may wait for; it never needs to be joined, so the thread that clears the last
// reference (the thread itself, often) does not block.

#ifndef VVR_PLATFORM_THREAD_H_
#define VVR_PLATFORM_THREAD_H_

#include <cstdint>
#include <functional>
#include <memory>

namespace vvr::platform {

using ThreadId = uint32_t;

// The system-wide id of the calling thread; never 0.
ThreadId CurrentThreadId();
// The id of the calling process.
uint32_t CurrentProcessId();

void SleepMs(uint32_t milliseconds);

// Names the calling thread, for the tools that list a process's threads (the system's own
// process listings, a debugger, the load measurements' count of wake-ups per thread). Linux
// keeps 15 bytes of it. Does nothing where threads carry no names.
void SetCurrentThreadName(const char* name);

class NativeThread {
 public:
  // Starts `body` on a new thread. Returns nullptr when the thread cannot be created; the
  // body then never runs. The returned id is valid as soon as Start returns.
  static std::shared_ptr<NativeThread> Start(std::function<void()> body);

  virtual ~NativeThread() = default;

  virtual ThreadId id() const = 0;
  // Waits until the body has returned. Returns false on timeout. Any thread may wait, any
  // number of times; a thread waiting for itself returns false at once.
  virtual bool Wait(uint32_t timeoutMs) = 0;
  virtual bool HasEnded() const = 0;
};

}  // namespace vvr::platform

#endif  // VVR_PLATFORM_THREAD_H_
