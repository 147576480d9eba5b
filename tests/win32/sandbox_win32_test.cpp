// The sandbox of a Windows test: the service's two hives and machine folder are the sandbox's
// own, while the system's libraries in the same process still read the machine's real hive
// (the signer check's trust providers and root store, the URL moniker's registrations).

#include "platform/win32/windows_headers.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/paths.h"
#include "platform/registry.h"
#include "tests/support/sandbox.h"

namespace vvr::platform {
namespace {

constexpr wchar_t kProbe[] = L"Software\\VevovuRereraSandboxProbe";

bool SystemMachineKeyExists(const wchar_t* path) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, &key) != ERROR_SUCCESS) {
    return false;
  }
  RegCloseKey(key);
  return true;
}

// What the service wrote to the machine's hive, read back through the registry layer; empty
// when the key or value is missing.
std::string ReadProbe() {
  std::unique_ptr<RegistryKey> key;
  RegValue value;
  if (!RegistryKey::Open(Hive::kLocalMachine, kProbe, RegistryKey::Access::kRead, &key).ok() ||
      !key->QueryValue(L"", &value).ok()) {
    return {};
  }
  return value.data;
}

void WriteProbe(const std::string& data) {
  std::unique_ptr<RegistryKey> key;
  ASSERT_TRUE(
      RegistryKey::Open(Hive::kLocalMachine, kProbe, RegistryKey::Access::kCreate, &key).ok());
  ASSERT_TRUE(key->SetValue(L"", kRegBinary, data).ok());
}

TEST(SandboxHivesTest, TheServiceGetsAMachineOfItsOwnAndTheSystemKeepsTheRealOne) {
  {
    vvr::testing::Sandbox outer;
    WriteProbe("outer");
    EXPECT_EQ(ReadProbe(), "outer");
    EXPECT_FALSE(SystemMachineKeyExists(kProbe)) << "the write reached the real machine hive";
    EXPECT_TRUE(SystemMachineKeyExists(L"Software\\Classes\\CLSID"))
        << "the system's own registrations are out of the process's sight";
    EXPECT_EQ(MachineDir().rfind(vvr::testing::Wide(outer.root()), 0), 0u) << MachineDir();
    {
      vvr::testing::Sandbox inner;
      EXPECT_EQ(ReadProbe(), "") << "the inner sandbox starts from an empty machine hive";
      WriteProbe("inner");
      EXPECT_EQ(MachineDir().rfind(vvr::testing::Wide(inner.root()), 0), 0u) << MachineDir();
    }
    EXPECT_EQ(ReadProbe(), "outer") << "the outer sandbox's hive is back in force";
  }
  EXPECT_EQ(ReadProbe(), "") << "a sandbox leaves nothing behind";
  EXPECT_TRUE(SystemMachineKeyExists(L"Software\\Classes\\CLSID"));
}

}  // namespace
}  // namespace vvr::platform
