// Process-wide instances created on first use, from any thread, and never destroyed: detached
// threads (statistics reports) may still reach them while the process ends, so there is no
// point at which destroying them would be safe.

#ifndef VVR_BASE_SINGLETON_H_
#define VVR_BASE_SINGLETON_H_

#include <atomic>
#include <new>

#include "base/locks.h"
#include "platform/no_destructor.h"

// CSingletonT<T>::Instance() returns the one T of the process, constructing it (default
// constructor) on the first call. Returns nullptr only when memory for the creation lock or
// the instance cannot be had; a later call tries again.
//
// The creation lock and the instance are deliberately leaked: they live as long as the
// process. The static pointers below keep them reachable, so leak checkers do not report them.
template <typename T>
class CSingletonT {
 public:
  CSingletonT() = delete;

  static T* Instance() {
    _BaseModule::CCriticalSection* creationLock = creationLock_.load(std::memory_order_acquire);
    if (creationLock == nullptr) {
      _BaseModule::CAutoLocker guard(&Guard());
      creationLock = creationLock_.load(std::memory_order_relaxed);
      if (creationLock == nullptr) {
        creationLock = new (std::nothrow) _BaseModule::CCriticalSection();  // never deleted
        creationLock_.store(creationLock, std::memory_order_release);
      }
    }
    if (creationLock == nullptr) {
      return nullptr;
    }
    T* instance = instance_.load(std::memory_order_acquire);
    if (instance != nullptr) {
      return instance;
    }
    _BaseModule::CAutoLocker lock(creationLock);
    instance = instance_.load(std::memory_order_relaxed);
    if (instance == nullptr) {
      instance = new (std::nothrow) T();  // never deleted
      // Fully constructed before any thread can see the pointer.
      instance_.store(instance, std::memory_order_seq_cst);
    }
    return instance;
  }

 private:
  // Built on first use (function-local statics are initialised once, thread-safely) and never
  // destroyed, so it serves the static initialisers of other files and process exit alike.
  static _BaseModule::CCriticalSection& Guard() {
    static vvr::NoDestructor<_BaseModule::CCriticalSection> guard;
    return *guard;
  }

  // Constant-initialised, so valid before any dynamic initialiser runs.
  static inline std::atomic<_BaseModule::CCriticalSection*> creationLock_{nullptr};
  static inline std::atomic<T*> instance_{nullptr};
};

#endif  // VVR_BASE_SINGLETON_H_
