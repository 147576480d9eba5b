// The reference back end: a loopback HTTP server that serves one folder as the CDN's module
// list, the all- and slow-configuration answers and the statistics endpoint, appends every
// request to a log in that folder and injects the faults the folder describes. The folder is
// read afresh on every request, so a test changes the back end by changing files.
// docs/backend.md describes the folder and the answers.

#ifndef VVR_TOOLS_BACKEND_BACKEND_H_
#define VVR_TOOLS_BACKEND_BACKEND_H_

#include <memory>
#include <string>

namespace vvr {

struct BackendOptions {
  std::string dir;                 // the served folder; must exist when Start runs
  std::string bind = "127.0.0.1";  // the address to listen on
  int port = 47821;                // 0 picks a free port (see Backend::port)
};

class Backend {
 public:
  explicit Backend(BackendOptions options);
  ~Backend();  // stops the server if it runs
  Backend(const Backend&) = delete;
  Backend& operator=(const Backend&) = delete;

  // Binds the address and serves on threads of its own. False when the folder is missing or
  // the address cannot be bound (the port is taken, the address is not this machine's); then
  // *error holds a one-line message naming the folder or address. Call at most once.
  bool Start(std::string* error);

  // The port listened on, the chosen one when the options asked for port 0; 0 before Start.
  int port() const;

  // Stops listening, closes every open connection (whatever its peer is doing), cuts short
  // every fault delay in progress and returns once no request is being handled any more. Safe
  // to call more than once and from any thread but a request's.
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vvr

#endif  // VVR_TOOLS_BACKEND_BACKEND_H_
