#include <algorithm>
#include <atomic>
#include <string>
#include <string_view>
#include <vector>

#include "platform/network.h"
#include "platform/network_internal.h"

namespace vvr::platform {

IRouteTables& SystemRouteTables();

namespace {

// Null means the system's tables are in use. The pointer is not owned, so an installed object must
// outlive every call that may still reach it.
std::atomic<IRouteTables*> installedRouteTables{nullptr};

// Splits `text` into lines and each line into blank-separated fields, calling `row` with them.
template <typename Row>
void ForEachRow(std::string_view text, Row row) {
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    // Fields past the sixteenth are dropped. The views point into the table text and the array is
    // reused per line, so `row` must not keep them.
    std::string_view fields[16];
    size_t count = 0;
    size_t pos = 0;
    while (count < 16) {
      pos = line.find_first_not_of(" \t", pos);
      if (pos == std::string_view::npos) {
        break;
      }
      size_t stop = line.find_first_of(" \t", pos);
      fields[count++] = line.substr(pos, stop == std::string_view::npos ? line.npos : stop - pos);
      pos = stop;
    }
    // A blank line still arrives here with a count of 0, so `row` has to check the count before it
    // reads a field.
    row(fields, count);
  }
}

bool IsHex(std::string_view field) {
  return !field.empty() && field.find_first_not_of("0123456789abcdefABCDEF") == field.npos;
}

bool AllZero(std::string_view field) {
  return field.find_first_not_of('0') == field.npos;
}

constexpr unsigned kRouteUp = 0x1;       // RTF_UP
constexpr unsigned kRouteGateway = 0x2;  // RTF_GATEWAY
constexpr std::string_view kLoopback = "lo";

// The flags field; IsHex has been checked, and only its last eight digits count.
unsigned Flags(std::string_view field) {
  if (field.size() > 8) {
    field.remove_prefix(field.size() - 8);
  }
  unsigned flags = 0;
  for (char c : field) {
    // Digits sort below letters in ASCII, and `| 0x20` folds upper case to lower: 'C' becomes 'c',
    // giving 2 + 10 = 12.
    flags = flags * 16 + static_cast<unsigned>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
  }
  return flags;
}

Route MakeRoute(std::string_view interfaceName, std::string_view flagsField,
                std::string_view nextHop) {
  unsigned flags = Flags(flagsField);
  Route route;
  route.interfaceName = std::string(interfaceName);
  route.up = (flags & kRouteUp) != 0;
  // The flag alone is not enough: flags "0003" with gateway "0101A8C0" count as via a gateway,
  // with "00000000" they do not.
  route.viaGateway = (flags & kRouteGateway) != 0 && !AllZero(nextHop);
  return route;
}

}  // namespace

namespace internal {

std::vector<Route> ParseIpv4RouteTable(std::string_view table) {
  // Iface Destination Gateway Flags RefCnt Use Metric Mask MTU Window IRTT
  std::vector<Route> routes;
  ForEachRow(table, [&](const std::string_view* fields, size_t count) {
    if (count < 4 || !IsHex(fields[1]) || !IsHex(fields[2]) || !IsHex(fields[3])) {
      return;  // the header line or a malformed one
    }
    if (fields[0] != kLoopback) {
      routes.push_back(MakeRoute(fields[0], fields[3], fields[2]));
    }
  });
  return routes;
}

std::vector<Route> ParseIpv6RouteTable(std::string_view table) {
  // dest dest_len src src_len next_hop metric refcnt use flags iface
  std::vector<Route> routes;
  ForEachRow(table, [&](const std::string_view* fields, size_t count) {
    // The next hop is a 128-bit address, hence exactly 32 hex digits. The count check comes first
    // because the interface name is in the tenth field.
    if (count < 10 || fields[4].size() != 32 || !IsHex(fields[4]) || !IsHex(fields[8])) {
      return;
    }
    if (fields[9] != kLoopback) {
      routes.push_back(MakeRoute(fields[9], fields[8], fields[4]));
    }
  });
  return routes;
}

bool NamesGateway(std::string_view gatewayText) {
  return !gatewayText.empty() && gatewayText != "0.0.0.0";
}

std::string EscapeForRequest(std::string_view url) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string escaped;
  escaped.reserve(url.size());
  for (char c : url) {
    // Unsigned, because a negative char would index kHex out of range. A space becomes "%20" and
    // the byte 0xC3 becomes "%C3".
    auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte >= 0x7F) {
      escaped += '%';
      escaped += kHex[byte >> 4];
      escaped += kHex[byte & 0xF];
    } else {
      escaped += c;
    }
  }
  return escaped;
}

}  // namespace internal

IRouteTables& RouteTables() {
  // Acquire pairs with the exchange below, so a thread that sees the new pointer also sees the
  // object behind it fully built.
  IRouteTables* replacement = installedRouteTables.load(std::memory_order_acquire);
  return replacement != nullptr ? *replacement : SystemRouteTables();
}

// The result is null when the system's tables were in use, so passing it back in restores the
// earlier state either way.
IRouteTables* SetRouteTablesForTesting(IRouteTables* tables) {
  return installedRouteTables.exchange(tables);
}

bool IsOnline() {
  std::vector<Route> routes = RouteTables().Routes();
  return std::any_of(routes.begin(), routes.end(),
                     [](const Route& route) { return route.up && route.viaGateway; });
}

}  // namespace vvr::platform
