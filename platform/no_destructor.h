// Holds a process-lifetime object that is constructed on first use and never destroyed, so
// that threads still running while the process exits never meet a destroyed object, and no
// exit-time destructor order can bite.

#ifndef VVR_PLATFORM_NO_DESTRUCTOR_H_
#define VVR_PLATFORM_NO_DESTRUCTOR_H_

#include <new>
#include <utility>

namespace vvr {

template <typename T>
class NoDestructor {
 public:
  template <typename... Args>
  explicit NoDestructor(Args&&... args) {
    new (storage_) T(std::forward<Args>(args)...);
  }
  ~NoDestructor() = default;
  NoDestructor(const NoDestructor&) = delete;
  NoDestructor& operator=(const NoDestructor&) = delete;

  T& operator*() { return *get(); }
  T* operator->() { return get(); }
  T* get() { return std::launder(reinterpret_cast<T*>(storage_)); }

 private:
  alignas(T) unsigned char storage_[sizeof(T)];
};

}  // namespace vvr

#endif  // VVR_PLATFORM_NO_DESTRUCTOR_H_
