// The locks every subsystem guards its data with: a recursive critical section behind a small
// locking interface, taken through a scoped locker. Held only around the data they guard.

#ifndef VVR_BASE_LOCKS_H_
#define VVR_BASE_LOCKS_H_

#include <mutex>

namespace _BaseModule {

// Something that can be locked and unlocked. Both operations return 1 (TRUE) on success.
// Never destroyed through this interface, hence the protected destructor.
class ILocker {
 public:
  virtual int Lock() = 0;
  virtual int Unlock() = 0;

 protected:
  ~ILocker() = default;
};

// A critical section: recursive for the thread that holds it, so a thread that already holds
// it may take it again, and must release it as many times as it took it. Unlock from a thread
// that does not hold it is a programming error (undefined, as leaving a critical section that
// one does not own is).
class CCriticalSection : public ILocker {
 public:
  CCriticalSection() = default;
  CCriticalSection(const CCriticalSection&) = delete;
  CCriticalSection& operator=(const CCriticalSection&) = delete;

  int Lock() override {
    mutex_.lock();
    return 1;
  }
  int Unlock() override {
    mutex_.unlock();
    return 1;
  }
  virtual ~CCriticalSection() = default;

 private:
  std::recursive_mutex mutex_;
};

// Holds `locker` locked for its own lifetime. A null locker is allowed and makes this a
// no-op, so a caller whose lock may not exist need not branch.
class CAutoLocker {
 public:
  explicit CAutoLocker(ILocker* locker) : locker_(locker) {
    if (locker_ != nullptr) {
      locker_->Lock();
    }
  }
  CAutoLocker(const CAutoLocker&) = delete;
  CAutoLocker& operator=(const CAutoLocker&) = delete;
  virtual ~CAutoLocker() {
    if (locker_ != nullptr) {
      locker_->Unlock();
      locker_ = nullptr;
    }
  }

 private:
  ILocker* locker_;
};

}  // namespace _BaseModule

#endif  // VVR_BASE_LOCKS_H_
