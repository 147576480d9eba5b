// The request to stop that a foreground program gets from its user or its service manager:
// SIGINT or SIGTERM on Linux, Ctrl+C, Ctrl+Break or the console's closing on Windows. A program
// holds one StopSignal while it runs and waits on it, rather than look at a flag now and then:
// a waiting thread sleeps until the request, a timeout or its owner's interruption comes.

#ifndef VVR_PLATFORM_STOP_SIGNAL_H_
#define VVR_PLATFORM_STOP_SIGNAL_H_

#include <cstdint>
#include <memory>

namespace vvr::platform {

class StopSignal {
 public:
  enum class Woken { kStopRequested, kInterrupted, kTimedOut };

  // Takes the stop requests of the process from now until it goes, when the handling that was
  // in place before comes back. One at a time per process: a second one while the first lives
  // is not ok() and takes nothing.
  StopSignal();
  ~StopSignal();
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;

  // False when the requests could not be taken (the reason went to no one: the program goes
  // on as it would without a handler).
  bool ok() const;
  // Whether a stop was requested since this was made. Any thread.
  bool Requested() const;
  // Waits until a stop is requested, Interrupt is called or `timeoutMs` (kInfinite in
  // platform/sync.h: no limit) has passed. A request wins over an interruption. Once either
  // has come, every later wait returns at once. Any thread, any number at a time.
  Woken Wait(uint32_t timeoutMs) const;
  // Ends every wait, now and later, without a stop request: for an owner that stops the thread
  // waiting on this. Any thread.
  void Interrupt();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace vvr::platform

#endif  // VVR_PLATFORM_STOP_SIGNAL_H_
