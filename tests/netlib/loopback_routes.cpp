/*
 * Runs an HTTP server whose routes each give one kind of answer, good or broken, and log the
 * request first. The constructor registers the handlers, binds a port and only then starts the
 * listening thread; the destructor opens the gate before it stops the server. Handlers run on the
 * server's threads and share the log, the gate and two counters with callers from outside, all
 * under one mutex. One condition variable announces changes to the gate and the counters, which is
 * how /hold, WaitForHeld and OpenGate wait for each other.
 */
#include "tests/netlib/loopback_routes.h"

#include <sys/socket.h>

#include <algorithm>
#include <memory>
#include <utility>

namespace vvr::testing {

LoopbackRoutes::LoopbackRoutes(bool control) {
  // One request per connection: a kept-alive idle connection would tie up a server thread.
  server_.set_keep_alive_max_count(1);

  server_.Get("/bytes", [this](const httplib::Request& request, httplib::Response& response) {
    // Recorded before the answer is made, as in the other test routes, so a client that has its
    // answer finds its request in Requests().
    Record(request);
    response.set_content(loopback::kBinaryBody, "application/octet-stream");
  });
  server_.Get(R"(/text/(\d+))",
              [this](const httplib::Request& request, httplib::Response& response) {
                Record(request);
                response.set_content("payload-" + request.matches[1].str(), "text/plain");
              });
  server_.Get(R"(/status/(\d+))",
              [this](const httplib::Request& request, httplib::Response& response) {
                Record(request);
                response.status = std::stoi(request.matches[1].str());
                // A 204 answer has no body by the rules of HTTP.
                if (response.status != 204) {
                  response.set_content("status body", "text/plain");
                }
              });
  server_.Get("/redirect", [this](const httplib::Request& request, httplib::Response& response) {
    Record(request);
    // A client that follows this makes a second request, so the log then holds both /redirect and
    // /text/7.
    response.set_redirect("/text/7");
  });
  server_.Get("/gzip", [this](const httplib::Request& request, httplib::Response& response) {
    Record(request);
    response.set_header("Content-Encoding", "gzip");
    // A type the server would not compress a second time on its own.
    response.set_content(loopback::GzipBody(), "application/octet-stream");
  });
  server_.Get("/gzip-cut", [this](const httplib::Request& request, httplib::Response& response) {
    Record(request);
    response.set_header("Content-Encoding", "gzip");
    // The provider runs after this handler has returned, so the lambda must share ownership of the
    // body; a reference to a local would dangle.
    auto whole = std::make_shared<std::string>(loopback::GzipBody());
    response.set_content_provider(
        whole->size(), "application/octet-stream",
        [whole](std::size_t offset, std::size_t, httplib::DataSink& sink) {
          // The first call comes with offset 0 and sends half; the next comes with the offset
          // moved on and ends the answer.
          if (offset > 0) {
            return false;  // closes the connection half way
          }
          return sink.write(whole->data(), whole->size() / 2);
        });
  });
  server_.Get("/gzip-corrupt",
              [this](const httplib::Request& request, httplib::Response& response) {
                Record(request);
                std::string body = loopback::GzipBody();
                body[2] = 7;  // a compression method no decoder knows
                response.set_header("Content-Encoding", "gzip");
                response.set_content(body, "application/octet-stream");
              });
  server_.Get("/gzip-bomb", [this](const httplib::Request& request, httplib::Response& response) {
    Record(request);
    // Compressed on the first request and kept for later ones, as 67108865 zero bytes take time to
    // compress. Initialisation of a local static runs once even when requests arrive together.
    static const std::string bomb = loopback::Gzip(std::string((64u << 20) + 1, '\0'));
    response.set_header("Content-Encoding", "gzip");
    response.set_content(bomb, "application/octet-stream");
  });
  server_.Get("/too-large", [this](const httplib::Request& request, httplib::Response& response) {
    Record(request);
    response.set_content_provider((64u << 20) + 1, "application/octet-stream",
                                  [](std::size_t, std::size_t length, httplib::DataSink& sink) {
                                    // `length` is what is still to be sent, so the last piece
                                    // shrinks to fit: 67108865 bytes are 16384 pieces of 4096 and
                                    // one single byte.
                                    std::string chunk(std::min<std::size_t>(length, 4096), 'x');
                                    return sink.write(chunk.data(), chunk.size());
                                  });
  });
  server_.Get("/truncated", [this](const httplib::Request& request, httplib::Response& response) {
    Record(request);
    response.set_content_provider(120, "application/json",
                                  [](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                    if (offset > 0) {
                                      return false;  // closes the connection 20 bytes short
                                    }
                                    std::string hundred(100, 'a');
                                    return sink.write(hundred.data(), hundred.size());
                                  });
  });
  server_.Get("/slow", [this](const httplib::Request& request, httplib::Response& response) {
    Record(request);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    response.set_content("slow", "text/plain");
  });
  server_.Get("/hold", [this](const httplib::Request& request, httplib::Response& response) {
    Record(request);
    {
      std::unique_lock<std::mutex> lock(mutex_);
      // held_ counts arrivals and never falls, while holding_ counts the handlers inside this
      // block: after three requests have been held and released, held_ is 3 and holding_ is 0.
      ++held_;
      ++holding_;
      // Wakes WaitForHeld, which looks at held_.
      changed_.notify_all();
      // The wait gives up the mutex, so further requests can be recorded and counted meanwhile.
      // With the gate already open it does not wait at all.
      changed_.wait(lock, [&] { return gateOpen_; });
      --holding_;
      // Wakes OpenGate, which waits for holding_ to come down to 0.
      changed_.notify_all();
    }
    response.set_content("late", "text/plain");
  });
  server_.Post("/echo", [this](const httplib::Request& request, httplib::Response& response) {
    Record(request);
    response.set_content(request.body, "application/octet-stream");
  });

  if (control) {
    server_.Get(R"(/control/held/(\d+))",
                [this](const httplib::Request& request, httplib::Response& response) {
                  // Ties up one server thread until enough requests have come or kPatience is
                  // over.
                  bool held = WaitForHeld(std::stoi(request.matches[1].str()));
                  response.set_content(held ? "1" : "0", "text/plain");
                });
    server_.Get("/control/open-gate", [this](const httplib::Request&, httplib::Response& response) {
      // The answer goes out after OpenGate returns, so the other process knows by it that the wait
      // for the held handlers is over.
      OpenGate();
      response.set_content("1", "text/plain");
    });
    server_.Get("/control/requests", [this](const httplib::Request&, httplib::Response& response) {
      response.set_content(loopback::WriteRequests(Requests()), "application/octet-stream");
    });
  }

  // The server library listens with a backlog of 5, so a burst of connections would lose
  // SYNs and wait a second for each retry; listening again on the same socket raises it.
  int listener = -1;
  // The hook is how the socket gets out of the server. It replaces the library's default hook,
  // which it therefore calls itself, and it runs inside bind_to_any_port, while `listener` still
  // exists.
  server_.set_socket_options([&listener](socket_t socket) {
    listener = socket;
    httplib::default_socket_options(socket);
  });
  port_ = server_.bind_to_any_port("127.0.0.1");
  if (port_ <= 0 || listen(listener, 256) != 0) {
    // Zero is how port() reports the failure. No thread has started by now, which is why the
    // destructor asks joinable() first.
    port_ = 0;
    return;
  }
  // listen_after_bind does not return until the server stops, so it needs a thread of its own.
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  // stop() only works on a server that is listening.
  auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!server_.is_running() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

LoopbackRoutes::~LoopbackRoutes() {
  // Must come first: a handler still waiting at the gate would never finish, and the join below
  // would wait for it forever.
  OpenGate();
  server_.stop();
  if (thread_.joinable()) {
    thread_.join();
  }
}

void LoopbackRoutes::Record(const httplib::Request& request) {
  std::lock_guard<std::mutex> lock(mutex_);
  SeenRequest seen{request.method, request.path, {}, request.body};
  // A header sent several times keeps all its values, since both containers are multimaps.
  seen.headers.insert(request.headers.begin(), request.headers.end());
  requests_.push_back(std::move(seen));
}

std::vector<SeenRequest> LoopbackRoutes::Requests() {
  std::lock_guard<std::mutex> lock(mutex_);
  // The copy is made while the lock is held, so requests that arrive later do not disturb the
  // caller's list.
  return requests_;
}

bool LoopbackRoutes::WaitForHeld(int count) {
  std::unique_lock<std::mutex> lock(mutex_);
  // Counts from the server's start, not from the last call: after two earlier /hold requests,
  // waiting for the next one takes a count of 3.
  return changed_.wait_for(lock, kPatience, [&] { return held_ >= count; });
}

void LoopbackRoutes::OpenGate() {
  std::unique_lock<std::mutex> lock(mutex_);
  // Nothing closes the gate again, so a second call, such as the destructor's, finds it open and
  // normally returns at once.
  gateOpen_ = true;
  changed_.notify_all();
  // Gives up the mutex while waiting, which the released handlers need to lower holding_. The wait
  // ends after kPatience even if some remain.
  changed_.wait_for(lock, kPatience, [&] { return holding_ == 0; });
}

}  // namespace vvr::testing
