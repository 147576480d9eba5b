// The back end's connections: its own accept loop and one thread per connection, so that no
// peer can hold up another, a deadline on each request as a whole rather than on each read, and
// a stop that closes every open connection. The HTTP library still parses, routes and answers
// each request; this layer only decides how its bytes arrive. Private to tools/backend.

#ifndef VVR_TOOLS_BACKEND_CONNECTIONS_H_
#define VVR_TOOLS_BACKEND_CONNECTIONS_H_

#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vvr::backend {

// What arrived of a request line, before the HTTP library sees it.
struct RequestHead {
  std::string method;
  std::string target;  // as sent
  std::string path;    // the target before '?', percent-decoded
  std::string query;   // the target after '?', as sent
};

// The request being served on the calling thread, for the handlers that run inside the HTTP
// library: its head as it arrived and what the back end has done with it so far.
struct CurrentRequest {
  RequestHead head;
  bool logged = false;          // its line is in the request log
  std::string contentEncoding;  // the Content-Encoding it was sent with, taken off (see below)
};
// Null on any thread but a connection's.
CurrentRequest* ThisThreadsRequest();

struct ConnectionLimits {
  // The request line and headers must all have arrived this long after the connection was
  // accepted; the body this long after that. A peer that trickles bytes is cut off then.
  std::chrono::milliseconds headDeadline{2000};
  std::chrono::milliseconds bodyDeadline{10000};
  size_t maxRequestLine = 1 << 20;  // longer: 414
  size_t maxHeaders = 64 << 10;     // the header lines together; longer: 431
  size_t maxConnections = 256;      // more open at once are closed unanswered
};

class ConnectionServer : public httplib::Server {
 public:
  // Called for a request this layer answers itself (408, 414, 431), with what arrived of its
  // request line; not called when not even the request line arrived.
  using RefusedHandler = std::function<void(const RequestHead& head, int status)>;

  explicit ConnectionServer(ConnectionLimits limits = {}) : limits_(limits) {}
  ~ConnectionServer() override;
  ConnectionServer(const ConnectionServer&) = delete;
  ConnectionServer& operator=(const ConnectionServer&) = delete;

  // Accepts connections on the socket that bind_to_port or bind_to_any_port bound, each on a
  // thread of its own, until StopServing. False when no socket is bound. Call at most once.
  bool StartServing(RefusedHandler refused);
  // Stops accepting, closes every open connection (a handler still running finds its peer
  // gone) and returns once every connection thread has ended. Safe to call more than once,
  // from any thread but a connection's.
  void StopServing();

 private:
  void AcceptLoop();
  void Serve(int fd);
  // Joins the threads of connections that have ended. Under mutex_.
  void ReapFinished();

  const ConnectionLimits limits_;
  RefusedHandler refused_;
  int listener_ = -1;
  std::thread acceptor_;

  std::mutex mutex_;
  bool stopping_ = false;
  // Open connections by id, with their sockets: Stop shuts these down, and a connection
  // closes its socket only under the mutex, so a number Stop sees is never a reused one.
  std::map<unsigned long, int> open_;
  std::map<unsigned long, std::thread> threads_;
  std::vector<unsigned long> finished_;
  unsigned long nextId_ = 0;
};

}  // namespace vvr::backend

#endif  // VVR_TOOLS_BACKEND_CONNECTIONS_H_
