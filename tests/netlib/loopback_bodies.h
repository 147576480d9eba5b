// What the network library's test server answers with and records, shared by the server and
// the tests on both targets; nothing of either platform.

#ifndef VVR_TESTS_NETLIB_LOOPBACK_BODIES_H_
#define VVR_TESTS_NETLIB_LOOPBACK_BODIES_H_

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace vvr::testing {

inline constexpr std::chrono::seconds kPatience{10};

struct CaseInsensitiveLess {
  bool operator()(const std::string& a, const std::string& b) const;
};

// What the server saw of one request.
struct SeenRequest {
  std::string method;
  std::string path;
  std::multimap<std::string, std::string, CaseInsensitiveLess> headers;
  std::string body;
};

namespace loopback {

extern const std::string kBinaryBody;
extern const std::string kGzipPlain;
// `plain` in a gzip wrapper; empty when zlib fails.
std::string Gzip(const std::string& plain);
std::string GzipBody();  // kGzipPlain compressed, as /gzip serves it

// The recorded requests as one text, and back: for each request a line "method path
// header-count body-length", its header lines "name: value", then the body and a line end.
std::string WriteRequests(const std::vector<SeenRequest>& requests);
// False for a text not of that form.
bool ReadRequests(std::string_view text, std::vector<SeenRequest>* requests);

}  // namespace loopback

}  // namespace vvr::testing

#endif  // VVR_TESTS_NETLIB_LOOPBACK_BODIES_H_
