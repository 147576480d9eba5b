// Private to the network concern: the readers of the kernel's routing tables in their text
// forms (/proc/net/route and /proc/net/ipv6_route), apart from the files so that they can be
// checked on any table.

#ifndef VVR_PLATFORM_NETWORK_INTERNAL_H_
#define VVR_PLATFORM_NETWORK_INTERNAL_H_

#include <string_view>
#include <vector>

#include "platform/network.h"

namespace vvr::platform::internal {

// The routes of each well-formed row, in table order; header and malformed rows are skipped,
// and so are the rows of the loopback interface.
std::vector<Route> ParseIpv4RouteTable(std::string_view table);
std::vector<Route> ParseIpv6RouteTable(std::string_view table);

}  // namespace vvr::platform::internal

#endif  // VVR_PLATFORM_NETWORK_INTERNAL_H_
