// A thread object whose subclass supplies the body: the tray client runs the user-interface
// thread through it. At most one thread runs per object at a time; after the body has
// returned the object can be started again.

#ifndef VVR_BASE_THREAD_H_
#define VVR_BASE_THREAD_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "platform/thread.h"

// Lifecycle: idle (stop flag 1, no thread) -> Start: a thread is created and held, the stop
// flag is 0 -> the body (Run) runs -> the body returns: the thread is forgotten (handle null,
// id 0) and the stop flag is 1 again -> a new Start creates a new thread.
//
// Ownership contract: the object must outlive its thread. The owner ends the thread (makes
// the body return, then Stop(true) or Wait) before destroying the object, and never destroys
// it from the body itself. The destructor asserts this in debug builds; a release build waits
// for a still-running thread there, which keeps this part of the object valid but not the
// subclass, whose members are already gone by then.
class CThread {
 public:
  CThread() = default;
  CThread(const CThread&) = delete;
  CThread& operator=(const CThread&) = delete;
  virtual ~CThread();

  // Creates the thread and holds it, unless one is held already (then does nothing). The
  // stop flag reads 0 from the moment the thread exists, so a stop request made right after
  // Start returns is seen by the body. A failure to create a thread leaves the object idle
  // with no report. Any thread may call it.
  virtual void Start();
  // The body, run on the new thread. Empty here.
  virtual void Run();
  // Sets the stop flag to 1 and returns its previous value. Nothing else: a body that wants
  // to honour it reads stop_flag().
  virtual int RequestStop();
  // Sets the stop flag to 1. With `wait`, and when a thread is held and the caller is not
  // that thread, blocks without a time limit until the body has returned; otherwise returns
  // at once. Does not make the body return by itself.
  virtual void Stop(bool wait);

  // Blocks until the held thread has ended, at most `timeoutMs` (platform::kInfinite: no
  // limit). True when no thread is held or it ended in time; false on timeout and when called
  // from the thread itself. After true, the object is no longer touched by that thread.
  bool Wait(uint32_t timeoutMs);

  int32_t stop_flag() const { return stopFlag_.load(); }
  // Id of the held thread, 0 when none.
  uint32_t thread_id() const;
  // The held thread, null when none. A copy stays valid after the thread has ended.
  std::shared_ptr<vvr::platform::NativeThread> thread_handle() const;

 private:
  void ThreadProc();

  std::atomic<int32_t> stopFlag_{1};
  // Guards thread_ and threadId_: written by Start and by the thread itself when its body
  // returns, read by owners and waiters on any thread.
  mutable std::mutex handleMutex_;
  std::shared_ptr<vvr::platform::NativeThread> thread_;
  uint32_t threadId_ = 0;
};

#endif  // VVR_BASE_THREAD_H_
