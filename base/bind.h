// Bound member calls: a target object, one of its member functions and copies of the
// arguments, run later through one virtual call. Other threads hand such a call to the
// user-interface thread, which invokes it while the caller waits.

#ifndef VVR_BASE_BIND_H_
#define VVR_BASE_BIND_H_

#include <type_traits>
#include <utility>

// A call ready to run. Invoke may be called any number of times, on any thread the target
// tolerates. The virtual destructor lets the receiver of an owned bind object free it.
class ISimpleBind {
 public:
  virtual void Invoke() = 0;
  virtual ~ISimpleBind() = default;
};

// The bind objects hold a plain pointer to the target: the target must outlive every Invoke.
// Arguments are held as copies (a `const X&` parameter holds an X), so the caller's originals
// may change or go away once the bind object is built. The member's result is discarded.
// Class template argument deduction gives the types: mf_bind_t_1 bind(this, &C::F, value);

template <class T, class R = void>
class mf_bind_t : public ISimpleBind {
 public:
  using Method = R (T::*)();

  mf_bind_t(T* target, Method method) : target_(target), method_(method) {}

  void Invoke() override { (target_->*method_)(); }

 private:
  T* target_;
  Method method_;
};

template <class T, class A, class R = void>
class mf_bind_t_1 : public ISimpleBind {
 public:
  using Method = R (T::*)(A);
  using Argument = std::remove_cvref_t<A>;

  mf_bind_t_1(T* target, Method method, Argument argument)
      : target_(target), method_(method), argument_(std::move(argument)) {}

  void Invoke() override { (target_->*method_)(argument_); }

 private:
  T* target_;
  Method method_;
  Argument argument_;
};

template <class T, class A1, class A2, class R = void>
class mf_bind_t_2 : public ISimpleBind {
 public:
  using Method = R (T::*)(A1, A2);
  using First = std::remove_cvref_t<A1>;
  using Second = std::remove_cvref_t<A2>;

  mf_bind_t_2(T* target, Method method, First first, Second second)
      : target_(target), method_(method), first_(std::move(first)), second_(std::move(second)) {}

  void Invoke() override { (target_->*method_)(first_, second_); }

 private:
  T* target_;
  Method method_;
  First first_;
  Second second_;
};

#endif  // VVR_BASE_BIND_H_
