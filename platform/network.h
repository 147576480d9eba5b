// The network as the statistics reports see it: whether the machine is online, and a GET whose
// answer is thrown away.

#ifndef VVR_PLATFORM_NETWORK_H_
#define VVR_PLATFORM_NETWORK_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/status.h"

namespace vvr::platform {

// True when the machine has a route through a gateway, IPv4 or IPv6: a machine that reaches
// nothing beyond its own links cannot deliver a report, so none is attempted.
bool IsOnline();

// The rules of IsOnline over the text of the kernel's routing tables (the formats of
// /proc/net/route and /proc/net/ipv6_route), so that they can be checked on any table.
bool Ipv4TableHasGateway(std::string_view routeTable);
bool Ipv6TableHasGateway(std::string_view routeTable);

// Fetches `url` (http or https) with a GET. Succeeds on an HTTP 2xx answer, whose body goes to
// *body unless it is null (then it is discarded); kTooLarge past `maxBodyBytes`. Gives up after
// `timeoutMs` in all. The system code of a failure is the HTTP status, or the transfer
// library's error number when no answer came.
Status Fetch(std::string_view url, uint32_t timeoutMs, size_t maxBodyBytes, std::string* body);

inline Status FetchAndDiscard(std::string_view url, uint32_t timeoutMs) {
  return Fetch(url, timeoutMs, 0, nullptr);
}

}  // namespace vvr::platform

#endif  // VVR_PLATFORM_NETWORK_H_
