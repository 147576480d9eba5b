#include <cstdint>
#include <string>
#include <string_view>

#include "platform/network.h"

namespace vvr::platform {

namespace {

// Splits `text` into lines and each line into blank-separated fields, calling `row` with them.
template <typename Row>
void ForEachRow(std::string_view text, Row row) {
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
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

unsigned Flags(std::string_view field) {
  unsigned flags = 0;
  for (char c : field.substr(0, 8)) {
    flags = flags * 16 + static_cast<unsigned>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
  }
  return flags;
}

}  // namespace

bool Ipv4TableHasGateway(std::string_view routeTable) {
  // Iface Destination Gateway Flags RefCnt Use Metric Mask MTU Window IRTT
  bool found = false;
  ForEachRow(routeTable, [&](const std::string_view* fields, size_t count) {
    if (count < 4 || !IsHex(fields[2]) || !IsHex(fields[3])) {
      return;  // the header line or a malformed one
    }
    unsigned flags = Flags(fields[3]);
    found = found || ((flags & kRouteUp) && (flags & kRouteGateway) && !AllZero(fields[2]));
  });
  return found;
}

bool Ipv6TableHasGateway(std::string_view routeTable) {
  // dest dest_len src src_len next_hop metric refcnt use flags iface
  bool found = false;
  ForEachRow(routeTable, [&](const std::string_view* fields, size_t count) {
    if (count < 10 || !IsHex(fields[4]) || fields[4].size() != 32 || !IsHex(fields[8])) {
      return;
    }
    unsigned flags = Flags(fields[8]);
    found = found || ((flags & kRouteUp) && (flags & kRouteGateway) && !AllZero(fields[4]) &&
                      fields[9] != "lo");
  });
  return found;
}

}  // namespace vvr::platform
