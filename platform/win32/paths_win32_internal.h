// Private to the paths: where the machine's common application data is, replaceable by a test.

#ifndef VVR_PLATFORM_WIN32_PATHS_WIN32_INTERNAL_H_
#define VVR_PLATFORM_WIN32_PATHS_WIN32_INTERNAL_H_

#include <string>

namespace vvr::platform::internal {

// Makes `folder` the machine's common application data folder for every later look-up and returns
// the one set before; empty asks the shell again. The shell reads that folder from the machine's
// hive, which a test leaves to the system (see SetMachineRootForTesting), so a test that gives the
// service a machine of its own names the folder here.
std::wstring SetCommonAppDataForTesting(std::wstring folder);

}  // namespace vvr::platform::internal

#endif  // VVR_PLATFORM_WIN32_PATHS_WIN32_INTERNAL_H_
