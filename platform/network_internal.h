// Private to the network concern: the readers of the routing tables in their text forms (the
// kernel's /proc/net/route and /proc/net/ipv6_route, a Windows adapter list's gateway), apart
// from the system calls so that they can be checked on any table.

#ifndef VVR_PLATFORM_NETWORK_INTERNAL_H_
#define VVR_PLATFORM_NETWORK_INTERNAL_H_

#include <string>
#include <string_view>
#include <vector>

#include "platform/network.h"

namespace vvr::platform::internal {

// The routes of each well-formed row, in table order; header and malformed rows are skipped,
// and so are the rows of the loopback interface.
std::vector<Route> ParseIpv4RouteTable(std::string_view table);
std::vector<Route> ParseIpv6RouteTable(std::string_view table);

// Whether the first gateway text of a Windows adapter list entry names a gateway: the list
// writes a missing one as "0.0.0.0", and an adapter with only that reaches no further than its
// own link.
bool NamesGateway(std::string_view gatewayText);

// `url` with every byte a URL cannot carry as it is (space, control bytes, bytes above 127)
// written as a %XX escape; everything else, '%' and the escapes already there included, is
// kept. The HTTP library refuses a URL with a space, so without this a report whose values hold
// one would never be sent.
std::string EscapeForRequest(std::string_view url);

}  // namespace vvr::platform::internal

#endif  // VVR_PLATFORM_NETWORK_INTERNAL_H_
