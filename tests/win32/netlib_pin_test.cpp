// Once started, RavArovud.dll stays loaded whatever its loader does: its worker thread may be
// left to end on its own, and WinHTTP may still call it back for a handle it holds, after the
// loader has let go of the library.

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <string>

#include <gtest/gtest.h>

#include "netlib/http_task.h"
#include "tests/netlib/netlib_harness.h"

namespace vvr::testing {
namespace {

TEST(LibraryPinTest, AStartedLibraryOutlivesItsLastFreeLibrary) {
  const std::wstring path = NetlibPath();
  HMODULE module = LoadLibraryW(path.c_str());
  ASSERT_NE(module, nullptr);
  auto init = reinterpret_cast<HttpInitFunction>(
      reinterpret_cast<void*>(GetProcAddress(module, kHttpInitName)));
  auto uninit = reinterpret_cast<HttpUninitFunction>(
      reinterpret_cast<void*>(GetProcAddress(module, kHttpUninitName)));
  ASSERT_NE(init, nullptr);
  ASSERT_NE(uninit, nullptr);
  ASSERT_NE(init(), nullptr);
  uninit();
  ASSERT_TRUE(FreeLibrary(module));
  EXPECT_EQ(GetModuleHandleW(path.c_str()), module);
}

}  // namespace
}  // namespace vvr::testing
