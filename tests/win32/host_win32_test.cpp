// The devkit host of one edition tree under Wine, as a user runs it: it loads
// VevovuRerera\VevovuRerera.dll, the service opens its window, a second host of the same
// edition is refused by the single-instance mutex, and the registered quit message ends the
// first. The trees are the build's own (build/win32/editions), found from this test's folder.

#include "platform/win32/windows_ui_headers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "platform/module.h"
#include "platform/paths.h"
#include "platform/profile.h"
#include "platform/ui.h"
#include "tests/win32/win32_process.h"

namespace vvr::platform {
namespace {

constexpr wchar_t kWindowName[] = L"KestrelVevovuRereraWndClassName";
constexpr int kExitOk = 0;
constexpr int kExitAnotherInstance = 3;

// <build>, from <build>\tests\win32\host_tests.exe.
std::wstring BuildFolder() {
  std::wstring build = ThisModulePath();
  for (int i = 0; i < 3; ++i) {
    RemoveLastComponent(&build);
  }
  return build;
}

std::wstring KestrelHost() {
  return JoinPath(JoinPath(JoinPath(BuildFolder(), L"editions"), L"kestrel"), L"KestrelDesk.exe");
}

bool WindowAppears(DWORD timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < deadline) {
    if (FindWindow(kWindowName, kWindowName)) {
      return true;
    }
    Sleep(50);
  }
  return false;
}

class HostTest : public ::testing::TestWithParam<const wchar_t*> {};

TEST_P(HostTest, OneRunsASecondIsRefusedQuitEndsTheFirst) {
  ASSERT_TRUE(PathExists(KestrelHost())) << "no edition tree: build the edition_trees target";
  ASSERT_FALSE(FindWindow(kWindowName, kWindowName)) << "a service of this edition already runs";

  Peer first(KestrelHost(), GetParam());
  ASSERT_TRUE(first.started());
  ASSERT_TRUE(WindowAppears(30000));

  Peer second(KestrelHost(), GetParam());
  ASSERT_TRUE(second.started());
  EXPECT_EQ(second.Wait(30000), kExitAnotherInstance);
  EXPECT_EQ(first.Wait(0), -1) << "the refused host does not disturb the running one";
  EXPECT_TRUE(FindWindow(kWindowName, kWindowName));

  ASSERT_TRUE(BroadcastRegisteredMessage(L"kestrel_update_quit", 0, 0, 1000).ok());
  EXPECT_EQ(first.Wait(30000), kExitOk);
  EXPECT_FALSE(FindWindow(kWindowName, kWindowName));
}

// The library as a host loads it: the three exports are found by name, and GetMid2 answers as
// the identity code does (E_INVALIDARG below 50 characters; otherwise 44 characters whose last
// two are the check digits, the same on a second call).
TEST(LibraryTest, ExportsAreFoundByNameAndGetMid2Answers) {
  const std::wstring library = JoinPath(
      JoinPath(JoinPath(JoinPath(BuildFolder(), L"editions"), L"kestrel"), L"VevovuRerera"),
      L"VevovuRerera.dll");
  std::unique_ptr<DynamicLibrary> loaded;
  ASSERT_TRUE(DynamicLibrary::Load(library, &loaded).ok());
  EXPECT_NE(loaded->Symbol("CreateTrayClient"), nullptr);
  EXPECT_NE(loaded->Symbol("RunVevovuRerera"), nullptr);
  using GetMid2Function = int32_t (*)(wchar_t*, int);
  auto getMid2 = reinterpret_cast<GetMid2Function>(loaded->Symbol("GetMid2"));
  ASSERT_NE(getMid2, nullptr);

  wchar_t buffer[64] = {};
  EXPECT_EQ(static_cast<uint32_t>(getMid2(buffer, 49)), 0x80070057u);  // E_INVALIDARG
  EXPECT_EQ(buffer[0], L'\0');
  ASSERT_EQ(getMid2(buffer, 50), 0);
  const std::wstring first = buffer;
  EXPECT_EQ(first.size(), 44u);
  ASSERT_EQ(getMid2(buffer, 64), 0);
  EXPECT_EQ(std::wstring(buffer), first);
}

// A client registers over the channel: the stub's WM_COPYDATA reaches the service's window in
// the host's process, its dispatch thread hands it to the main window, and the registration
// lands in the edition's registration file. No back end runs, so no push comes and the stub
// gives up after its timeout.
TEST(HostChannelTest, AStubOfAnotherProcessRegisters) {
  ASSERT_FALSE(FindWindow(kWindowName, kWindowName)) << "a service of this edition already runs";
  const std::wstring registrations = JoinPath(
      JoinPath(JoinPath(RoamingAppDataDir(), L"Kestrel"), L"VevovuRerera"), L"regclient.dat");
  const std::wstring ids = L"9900" + std::to_wstring(GetCurrentProcessId());
  Peer host(KestrelHost(), L"");
  ASSERT_TRUE(host.started());
  ASSERT_TRUE(WindowAppears(30000));

  constexpr int kStubTimedOut = 3;
  Peer stub(JoinPath(BuildFolder(), L"vevovurerera.exe"),
            L"stub --edition kestrel --stub-id win32test --ids " + ids + L" --timeout 2");
  ASSERT_TRUE(stub.started());
  EXPECT_EQ(stub.Wait(30000), kStubTimedOut);
  EXPECT_EQ(ProfileGetString(registrations, L"VevovuRereraIDS", ids, L""), L"1");

  Peer quit(JoinPath(BuildFolder(), L"vevovurerera.exe"), L"quit");
  EXPECT_EQ(quit.Wait(30000), 0);
  EXPECT_EQ(host.Wait(30000), kExitOk);
}

// The tray-client path (Init, Start; Stop, Release) and RunVevovuRerera.
INSTANTIATE_TEST_SUITE_P(BothEntries, HostTest, ::testing::Values(L"", L"--run"),
                         [](const ::testing::TestParamInfo<const wchar_t*>& param) {
                           return std::wstring(param.param).empty() ? "TrayClient" : "Run";
                         });

}  // namespace
}  // namespace vvr::platform
