#include <pthread.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "platform/sync.h"
#include "platform/thread.h"

namespace vvr::platform {

namespace {

class PosixThread : public NativeThread {
 public:
  explicit PosixThread(std::function<void()> body) : body_(std::move(body)) {}
  // Nobody waited for the end: let the thread's resources go when it ends. When the last
  // reference goes on the thread itself, it detaches itself.
  ~PosixThread() override {
    if (started() && !joined_) {
      pthread_detach(handle_);
    }
  }
  PosixThread(const PosixThread&) = delete;
  PosixThread& operator=(const PosixThread&) = delete;

  ThreadId id() const override { return id_; }

  // After the body's end is announced the thread is joined, so that "ended" also covers the
  // thread's own exit work (its thread-local destructors): a waiter that then exits the process
  // or unloads code never races it.
  bool Wait(uint32_t timeoutMs) override {
    if (CurrentThreadId() == id_) {
      return false;
    }
    if (!WaitForEvent(ended_, timeoutMs)) {
      return false;
    }
    std::lock_guard<std::mutex> lock(joinMutex_);
    if (!joined_) {
      pthread_join(handle_, nullptr);
      joined_ = true;
    }
    return true;
  }

  bool HasEnded() const override { return ended_.IsSignalled(); }

  // Runs on the new thread. `self` keeps this object alive until the body has returned and
  // the end is announced, whoever else drops their reference meanwhile.
  static void* Main(void* argument) {
    std::shared_ptr<PosixThread> self;
    {
      std::unique_ptr<std::shared_ptr<PosixThread>> handedOver(
          static_cast<std::shared_ptr<PosixThread>*>(argument));
      self = std::move(*handedOver);
    }
    self->id_ = CurrentThreadId();
    self->started_.Set();
    std::function<void()> body = std::move(self->body_);
    body();
    body = nullptr;  // the body's captures go before the end is announced
    self->ended_.Set();
    return nullptr;
  }

  bool started() const { return id_ != 0; }

  Event started_{Event::ResetMode::kManual};
  pthread_t handle_{};  // written by Start before anyone else can see the object

 private:
  std::function<void()> body_;
  std::mutex joinMutex_;
  bool joined_ = false;  // guarded by joinMutex_
  ThreadId id_ = 0;      // written once by the new thread before started_ is set
  Event ended_{Event::ResetMode::kManual};
};

}  // namespace

uint32_t CurrentProcessId() {
  return static_cast<uint32_t>(getpid());
}

ThreadId CurrentThreadId() {
  return static_cast<ThreadId>(syscall(SYS_gettid));
}

void SleepMs(uint32_t milliseconds) {
  timespec remaining{static_cast<time_t>(milliseconds / 1000),
                     static_cast<long>(milliseconds % 1000) * 1000000L};
  while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
  }
}

void SetCurrentThreadName(const char* name) {
  char shortened[16] = {};
  for (size_t i = 0; i + 1 < sizeof(shortened) && name[i] != '\0'; ++i) {
    shortened[i] = name[i];
  }
  pthread_setname_np(pthread_self(), shortened);
}

std::shared_ptr<NativeThread> NativeThread::Start(std::function<void()> body) {
  auto thread = std::make_shared<PosixThread>(std::move(body));
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) {
    return nullptr;
  }
  // The argument is a heap copy of the reference; the new thread takes it over.
  auto argument = std::make_unique<std::shared_ptr<PosixThread>>(thread);
  int result = pthread_create(&thread->handle_, &attributes, &PosixThread::Main, argument.get());
  pthread_attr_destroy(&attributes);
  if (result != 0) {
    return nullptr;
  }
  argument.release();
  // The id is known only on the new thread; callers rely on it as soon as Start returns.
  WaitForEvent(thread->started_, kInfinite);
  return thread;
}

}  // namespace vvr::platform
