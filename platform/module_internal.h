// Private to the platform's implementations of module.h: the paths a test has put in place of
// this module's and the host executable's.

#ifndef VVR_PLATFORM_MODULE_INTERNAL_H_
#define VVR_PLATFORM_MODULE_INTERNAL_H_

#include <string>

namespace vvr::platform {

// The path a test has set, empty when none.
std::wstring ModulePathOverride();
std::wstring HostPathOverride();

}  // namespace vvr::platform

#endif  // VVR_PLATFORM_MODULE_INTERNAL_H_
