// Private to the registry: the three calls that take a view of the registry, reached through a
// table a test may replace, so that a test can see the access every call asked for. A prefix
// with only a 32-bit registry has one view, and the keys alone cannot show which was asked for.

#ifndef VVR_PLATFORM_WIN32_REGISTRY_WIN32_INTERNAL_H_
#define VVR_PLATFORM_WIN32_REGISTRY_WIN32_INTERNAL_H_

#include "platform/win32/windows_headers.h"

namespace vvr::platform::internal {

struct RegistryCalls {
  LONG(WINAPI* openKey)(HKEY, LPCWSTR, DWORD, REGSAM, PHKEY);
  LONG(WINAPI* createKey)
  (HKEY, LPCWSTR, DWORD, LPWSTR, DWORD, REGSAM, LPSECURITY_ATTRIBUTES, PHKEY, LPDWORD);
  LONG(WINAPI* deleteKey)(HKEY, LPCWSTR, REGSAM, DWORD);
};

// The system's own calls, and the table in use.
RegistryCalls SystemRegistryCalls();
RegistryCalls& InstalledRegistryCalls();
// Installs `calls` for every later registry operation and returns the previous table. Only
// while no other thread uses the registry.
RegistryCalls SetRegistryCallsForTesting(RegistryCalls calls);

// Makes `root` stand for the local machine's hive in every later registry operation and returns
// the key that stood for it before; nullptr restores HKEY_LOCAL_MACHINE itself. A test gives the
// service a machine hive of its own this way: redirecting the predefined key would redirect it
// for the system's own libraries in the process too, and the trust providers, the root store and
// the URL moniker's registrations are read from the machine's hive.
HKEY SetMachineRootForTesting(HKEY root);
// The key that stands for the local machine's hive now.
HKEY MachineRootInUse();

}  // namespace vvr::platform::internal

#endif  // VVR_PLATFORM_WIN32_REGISTRY_WIN32_INTERNAL_H_
