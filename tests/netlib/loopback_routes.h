// The HTTP server the network library's tests run against, on 127.0.0.1 and a port the system
// picked. A native program on both targets: inside the Linux test process, and beside the
// Windows tests as a process of its own (loopback_server_main.cpp), reached from Wine.
//
//   GET  /bytes          loopback::kBinaryBody
//   GET  /text/N         "payload-N"
//   GET  /status/N       status N with the body "status body"
//   GET  /redirect       302 to /text/7
//   GET  /gzip           loopback::kGzipPlain gzip-compressed, with Content-Encoding: gzip,
//                        whatever the request asked for
//   GET  /gzip-cut       as /gzip, but closes after half of the announced compressed bytes
//   GET  /gzip-corrupt   as /gzip, with a compression method in its header that no decoder
//                        knows
//   GET  /gzip-bomb      a gzip body of a few kilobytes that decodes to one byte more than the
//                        library's limit
//   GET  /truncated      announces 120 bytes, sends 100 and closes
//   GET  /too-large      announces a body above the library's limit
//   GET  /slow           "slow", 300 ms late
//   GET  /hold           waits until OpenGate, then answers "late"
//   POST /echo           the request body

#ifndef VVR_TESTS_NETLIB_LOOPBACK_ROUTES_H_
#define VVR_TESTS_NETLIB_LOOPBACK_ROUTES_H_

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/netlib/loopback_bodies.h"

namespace vvr::testing {

class LoopbackRoutes {
 public:
  // `control`: also serve the routes another process drives the server with (/control/...,
  // never recorded): held/N (answers "1" once N requests of /hold have arrived, "0" after
  // kPatience), open-gate, and requests (what was recorded, in WriteRequests' form).
  explicit LoopbackRoutes(bool control);
  ~LoopbackRoutes();  // opens the gate, stops and joins
  LoopbackRoutes(const LoopbackRoutes&) = delete;
  LoopbackRoutes& operator=(const LoopbackRoutes&) = delete;

  // 0 when the server could not listen.
  int port() const { return port_; }
  std::vector<SeenRequest> Requests();
  bool WaitForHeld(int count);
  void OpenGate();

 private:
  void Record(const httplib::Request& request);

  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<SeenRequest> requests_;
  bool gateOpen_ = false;
  int held_ = 0;
  int holding_ = 0;
};

}  // namespace vvr::testing

#endif  // VVR_TESTS_NETLIB_LOOPBACK_ROUTES_H_
