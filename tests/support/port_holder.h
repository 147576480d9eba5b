// Who listens on a TCP port of this machine, for a test that must bind a fixed port (the
// devkit's) and finds it taken: the failure names the holder instead of leaving a guess.

#ifndef VVR_TESTS_SUPPORT_PORT_HOLDER_H_
#define VVR_TESTS_SUPPORT_PORT_HOLDER_H_

#include <string>

namespace vvr::testing {

// "pid 123 (vevovurerera backend serve dir)" for each process with a socket listening on
// `port` (IPv4 or IPv6), separated by "; ". A listener whose process cannot be seen (another
// user's) is named by its address alone; empty when nothing listens on the port.
std::string PortHolders(int port);

}  // namespace vvr::testing

#endif  // VVR_TESTS_SUPPORT_PORT_HOLDER_H_
