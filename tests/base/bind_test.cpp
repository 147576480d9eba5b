#include "base/bind.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace {

class Target {
 public:
  void Touch() { ++touches; }
  int Count() { return ++touches; }  // a result the bind object discards
  void TakeByReference(const std::string& text) { received.push_back(text); }
  void TakeTwo(std::vector<std::string> list, int event) {
    received = std::move(list);
    lastEvent = event;
  }

  int touches = 0;
  int lastEvent = 0;
  std::vector<std::string> received;
};

TEST(BindTest, InvokeCallsTheMemberOnTheTarget) {
  Target target;
  mf_bind_t touch(&target, &Target::Touch);
  mf_bind_t count(&target, &Target::Count);
  ISimpleBind* binds[] = {&touch, &count, &touch};
  for (ISimpleBind* bind : binds) {
    bind->Invoke();
  }
  EXPECT_EQ(target.touches, 3);
}

// The caller builds the bind object from values that may change or die before Invoke runs
// on another thread; the object must hold copies, also for reference parameters.
TEST(BindTest, ArgumentsAreCopiedWhenBound) {
  Target target;
  std::string text = "before";
  std::vector<std::string> list = {"a", "b"};
  mf_bind_t_1 one(&target, &Target::TakeByReference, text);
  mf_bind_t_2 two(&target, &Target::TakeTwo, list, 3);
  text = "after";
  list.clear();

  one.Invoke();
  EXPECT_EQ(target.received, std::vector<std::string>{"before"});
  two.Invoke();
  EXPECT_EQ(target.received, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(target.lastEvent, 3);
  two.Invoke();  // invoking again finds its copies intact
  EXPECT_EQ(target.received, (std::vector<std::string>{"a", "b"}));
}

// A receiver that takes ownership frees the object through the interface: the held copies
// must go with it.
TEST(BindTest, FreedThroughTheInterfaceReleasesItsCopies) {
  struct Holder {
    void Take(std::shared_ptr<int>) {}
  } holder;
  auto shared = std::make_shared<int>(1);
  std::unique_ptr<ISimpleBind> bind =
      std::make_unique<mf_bind_t_1<Holder, std::shared_ptr<int>>>(&holder, &Holder::Take, shared);
  EXPECT_EQ(shared.use_count(), 2);
  bind->Invoke();
  EXPECT_EQ(shared.use_count(), 2);
  bind.reset();
  EXPECT_EQ(shared.use_count(), 1);
}

}  // namespace
