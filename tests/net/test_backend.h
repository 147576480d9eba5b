// The reference back end for the tests of the online requests: a folder of the sandbox served
// on an address of the test's choosing, with the requests it logged.

#ifndef VVR_TESTS_NET_TEST_BACKEND_H_
#define VVR_TESTS_NET_TEST_BACKEND_H_

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/sandbox.h"
#include "tools/backend/backend.h"

namespace vvr::testing {

// A loopback address of this process's own, "127.x.y.z", never 127.0.0.1: back ends reached
// through the OEM override listen on the devkit port, each on its own address. `n` (0 to 3)
// gives several.
std::string OwnLoopbackAddress(int n);

// One request as the back end logged it.
struct LoggedRequest {
  std::string method;
  std::string path;
  std::string query;
  std::string body;
};

// The reference back end, serving the folder `name` of the sandbox on `address`:`port` (the
// devkit port, which the OEM override keeps, or 0 for one the system picks).
class TestBackend {
 public:
  TestBackend(const Sandbox& sandbox, std::string name, std::string address, int port = 47821);
  ~TestBackend();
  TestBackend(const TestBackend&) = delete;
  TestBackend& operator=(const TestBackend&) = delete;

  // Binds at once. False, with a test failure naming whoever holds the port, when it cannot:
  // an address of this process's own is never taken by another test, so waiting would only
  // hide a program that listens on every address.
  bool Start();
  void Stop();

  const std::string& address() const { return address_; }
  // The port listened on; 0 before Start.
  int port() const;
  void Write(const std::string& relative, std::string_view content) const;
  void WriteFaults(std::string_view json) const;
  std::vector<LoggedRequest> Requests() const;
  // Waits until at least `count` requests are logged; false on timeout.
  bool WaitForRequests(size_t count,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  std::filesystem::path dir_;
  std::string address_;
  int port_;
  std::unique_ptr<vvr::Backend> backend_;
};

}  // namespace vvr::testing

#endif  // VVR_TESTS_NET_TEST_BACKEND_H_
