// The contract is a table of virtual slots: the service calls the library's objects, and the
// library the service's callback, by slot number. A reordered or inserted operation would
// compile everywhere and call the wrong function at run time.

#include <cstddef>
#include <cstring>

#include <gtest/gtest.h>

#include "netlib/http_task.h"

namespace vvr::testing {
namespace {

// Under the Itanium C++ ABI a pointer to a virtual member function holds one plus the byte
// offset of its slot in the virtual table.
template <typename MemberFunction>
std::ptrdiff_t SlotOf(MemberFunction function) {
  static_assert(sizeof(function) == 2 * sizeof(std::ptrdiff_t));
  std::ptrdiff_t words[2];
  std::memcpy(words, &function, sizeof(words));
  EXPECT_EQ(words[0] % static_cast<std::ptrdiff_t>(sizeof(void*)), 1) << "not a virtual slot";
  EXPECT_EQ(words[1], 0);
  return (words[0] - 1) / static_cast<std::ptrdiff_t>(sizeof(void*));
}

TEST(HttpTaskAbiTest, OperationsSitInTheirSlots) {
  EXPECT_EQ(SlotOf(&IHttpTask::SetCallback), 0);
  EXPECT_EQ(SlotOf(&IHttpTask::Start), 1);
  EXPECT_EQ(SlotOf(&IHttpTask::Reserved2), 2);
  EXPECT_EQ(SlotOf(&IHttpTask::Release), 3);
  EXPECT_EQ(SlotOf(&IHttpTask::SetHeader), 4);
  EXPECT_EQ(SlotOf(&IHttpTask::Reserved5), 5);
  EXPECT_EQ(SlotOf(&IHttpTask::SetPostData), 6);
  EXPECT_EQ(SlotOf(&IHttpTask::Reserved7), 7);
  EXPECT_EQ(SlotOf(&IHttpTask::Reserved11), 11);
  EXPECT_EQ(SlotOf(&IHttpTask::SetOption), 12);
  EXPECT_EQ(SlotOf(&IHttpTaskCallback::OnTaskComplete), 0);
  EXPECT_EQ(SlotOf(&ITaskFactory::CreateTask), 0);
}

}  // namespace
}  // namespace vvr::testing
