// The network as the statistics reports see it: whether the machine is online, and a GET whose
// answer is thrown away.

#ifndef VVR_PLATFORM_NETWORK_H_
#define VVR_PLATFORM_NETWORK_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/status.h"

namespace vvr::platform {

// One route of the machine's routing tables (IPv4 or IPv6), reduced to what the online test
// asks of it. Routes of the loopback interface are never listed: they reach nothing beyond
// the machine, whatever their next hop says.
struct Route {
  std::string interfaceName;
  bool up = false;
  bool viaGateway = false;  // the next hop is a gateway rather than a neighbour on the link
};

// The machine's routing tables. Behind an interface so that a test can decide whether the
// machine is online.
class IRouteTables {
 public:
  virtual ~IRouteTables() = default;
  // Every route of the IPv4 and IPv6 tables that can be read; empty when none can.
  virtual std::vector<Route> Routes() = 0;
};

// The tables in use: the system's, unless a test installed others.
IRouteTables& RouteTables();
// Installs `tables` (nullptr restores the system's) and returns the ones it replaced. Install
// before starting threads that ask IsOnline.
IRouteTables* SetRouteTablesForTesting(IRouteTables* tables);

// True when a route that is up leads through a gateway: a machine that reaches nothing beyond
// its own links cannot deliver a report, so none is attempted. Any thread may call it.
// On Windows the system's tables are its own two answers: a connection state of modem, LAN or
// proxy counts as one route through a gateway, and otherwise each adapter of the adapter list
// is a route, through a gateway when it names one.
bool IsOnline();

// Removes the system's cached copy of `url`, so that the next fetch of it reaches the server.
// Only Windows keeps such a cache (WinINet's); elsewhere there is nothing to remove.
void ForgetCachedCopy(std::string_view url);

// Fetches `url` (http or https) with a GET, following redirects to http and https only. Bytes
// a URL cannot carry (space, control bytes, bytes above 127) go out %-escaped; existing
// escapes are kept as they are.
// Succeeds on an HTTP 2xx answer, whose body goes to *body unless it is null (then it is
// discarded); kTooLarge past `maxBodyBytes`, kTimedOut when `timeoutMs` passed before the
// answer was in. The system code of a failure is the HTTP status, or the transfer library's
// error number when no answer came.
// On Windows the URL moniker functions fetch: the answer goes through a file of the URL cache,
// which is deleted afterwards, and the system decides how long a fetch may take (`timeoutMs`
// is not applied); a failure carries the HRESULT.
Status Fetch(std::string_view url, uint32_t timeoutMs, size_t maxBodyBytes, std::string* body);

// Fetch without a body. On Windows the answer's cache file is deleted once it is in, so that
// no copy of it stays behind.
Status FetchAndDiscard(std::string_view url, uint32_t timeoutMs);

// Fetches `url` as Fetch does and writes the answer to the file `target`, replacing it whole;
// the file is left alone when the fetch fails. At most `maxBodyBytes` are taken; on Windows the
// URL moniker functions write the file themselves, so neither bound is applied there.
Status FetchToFile(std::string_view url, uint32_t timeoutMs, size_t maxBodyBytes,
                   std::wstring_view target);

}  // namespace vvr::platform

#endif  // VVR_PLATFORM_NETWORK_H_
