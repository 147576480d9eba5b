// Bytes written out by hand for the wire-format tests, so that expectations never come from the
// code under test, and a hex dump for readable failures.

#ifndef VVR_TESTS_IPC_WIRE_BYTES_H_
#define VVR_TESTS_IPC_WIRE_BYTES_H_

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace vvr::testing {

inline std::string B(std::initializer_list<int> bytes) {
  std::string out;
  for (int b : bytes) {
    out.push_back(static_cast<char>(b));
  }
  return out;
}

inline std::string Le32(uint32_t v) {
  return B({static_cast<int>(v & 0xFF), static_cast<int>(v >> 8 & 0xFF),
            static_cast<int>(v >> 16 & 0xFF), static_cast<int>(v >> 24)});
}

inline std::string Hex(std::string_view bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
    out += ' ';
  }
  return out;
}

}  // namespace vvr::testing

#endif  // VVR_TESTS_IPC_WIRE_BYTES_H_
