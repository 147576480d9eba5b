#include "tools/backend/backend.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include <httplib.h>

#include "tools/backend/answers.h"
#include "tools/backend/faults.h"

namespace vvr {

namespace {

using backend::Answer;
using backend::Fault;

// No request of the service comes near this; a larger body is refused with 413.
constexpr size_t kMaxRequestBody = 16 << 20;

// Every path, including one with a decoded line break, which "." would not match.
constexpr const char* kAnyPath = R"([\s\S]*)";

// The library's default socket options set SO_REUSEPORT, under which a second back end binds
// the same port without complaint and the two share its connections. SO_REUSEADDR alone lets
// a restart bind past connections in TIME_WAIT while a live listener still refuses the bind.
void SetListenSocketOptions(socket_t sock) {
  int yes = 1;
  setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&yes), sizeof(yes));
}

// Applies the body changes of a fault: replacement first, then the NUL byte.
void ChangeBody(const Fault& fault, std::string* body) {
  if (fault.body) {
    *body = *fault.body;
  } else if (fault.garbage) {
    *body = backend::GarbageBytes(*fault.garbage);
  }
  if (fault.nulAt) {
    if (body->empty()) {
      body->push_back('\0');
    } else {
      (*body)[std::min(*fault.nulAt, body->size() - 1)] = '\0';
    }
  }
}

}  // namespace

struct Backend::Impl {
  explicit Impl(BackendOptions o) : options(std::move(o)) {}

  void Handle(const httplib::Request& request, httplib::Response& response);
  void AppendToLog(const httplib::Request& request);
  // Sleeps `ms` milliseconds or until Stop, whichever comes first.
  void Delay(int ms);

  const BackendOptions options;
  std::filesystem::path dir;
  httplib::Server server;
  std::thread listener;
  std::atomic<bool> listenerDone{false};
  int port = 0;
  backend::FaultBook faults;

  std::mutex logMutex;  // one line at a time, so concurrent requests never interleave

  std::mutex stopMutex;
  std::condition_variable stopSignal;
  bool stopping = false;
};

void Backend::Impl::AppendToLog(const httplib::Request& request) {
  std::string_view target = request.target;
  size_t mark = target.find('?');
  std::string_view query = mark == std::string_view::npos ? "" : target.substr(mark + 1);
  std::string line = "{\"method\":";
  backend::AppendJsonString(&line, request.method);
  line += ",\"path\":";
  backend::AppendJsonString(&line, request.path);
  line += ",\"query\":";
  backend::AppendJsonString(&line, query);
  line += ",\"body\":";
  backend::AppendJsonString(&line, request.body);
  line += "}\n";
  std::lock_guard<std::mutex> lock(logMutex);
  std::ofstream out(dir / "requests.log", std::ios::binary | std::ios::app);
  out.write(line.data(), static_cast<std::streamsize>(line.size()));
}

void Backend::Impl::Delay(int ms) {
  std::unique_lock<std::mutex> lock(stopMutex);
  stopSignal.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopping; });
}

void Backend::Impl::Handle(const httplib::Request& request, httplib::Response& response) {
  // Logged before anything else, so a test sees a request that a delay still holds.
  AppendToLog(request);
  Answer answer = backend::BuildAnswer(dir, request.method, request.path, request.body);
  backend::FaultBook::Choice choice = faults.Take(dir, request.path, answer.kind);
  if (!choice.error.empty()) {
    response.status = 500;
    response.set_content(choice.error + "\n", "text/plain");
    return;
  }
  if (!choice.fault) {
    response.status = answer.status;
    response.set_content(answer.body, answer.contentType);
    return;
  }
  const Fault& fault = *choice.fault;
  if (fault.delayMs > 0) {
    Delay(fault.delayMs);
  }
  response.status = fault.status.value_or(answer.status);
  ChangeBody(fault, &answer.body);
  if (!fault.truncate && !fault.contentLength) {
    response.set_content(answer.body, answer.contentType);
    return;
  }
  // A lying length or a cut body has to reach the wire as it is: a content provider of the
  // announced length sends Content-Length unchanged and is never compressed. Returning false
  // after writing makes the library close the connection, so a client never reads the rest
  // (or the excess) as the start of the next answer.
  size_t announced = fault.contentLength.value_or(answer.body.size());
  if (announced == 0) {
    // The library takes a provider of length 0 for one without a length and would send the
    // body until it closes; a zero length can only be announced with no body after it.
    response.set_content("", answer.contentType);
    return;
  }
  auto sent = std::make_shared<std::string>(
      answer.body.substr(0, fault.truncate.value_or(answer.body.size())));
  response.set_content_provider(announced, answer.contentType,
                                [sent, announced](size_t offset, size_t, httplib::DataSink& sink) {
                                  if (offset == 0 && !sent->empty()) {
                                    sink.write(sent->data(), sent->size());
                                  }
                                  return sent->size() == announced;
                                });
}

Backend::Backend(BackendOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

Backend::~Backend() {
  Stop();
}

bool Backend::Start(std::string* error) {
  Impl& impl = *impl_;
  std::error_code code;
  if (!std::filesystem::is_directory(impl.options.dir, code)) {
    *error = impl.options.dir + ": no such folder";
    return false;
  }
  impl.dir = std::filesystem::absolute(impl.options.dir, code);
  if (impl.options.port < 0 || impl.options.port > 65535) {
    *error = "port " + std::to_string(impl.options.port) + " is not a port number";
    return false;
  }

  httplib::Server& server = impl.server;
  server.set_socket_options(SetListenSocketOptions);
  // One request per connection: the library waits out an idle kept-alive connection before
  // it stops (two seconds with the shortest timeout it takes), and a client of the service
  // keeps its connections open, so every Stop would wait. On loopback a new connection costs
  // next to nothing.
  server.set_keep_alive_max_count(1);
  // Likewise a connection that sends nothing holds Stop until these run out (the first for a
  // connection's first byte, the second for any later one).
  server.set_keep_alive_timeout(1);
  server.set_read_timeout(1);
  server.set_payload_max_length(kMaxRequestBody);
  auto handler = [&impl](const httplib::Request& request, httplib::Response& response) {
    impl.Handle(request, response);
  };
  server.Get(kAnyPath, handler);
  server.Post(kAnyPath, handler);
  server.Put(kAnyPath, handler);
  server.Patch(kAnyPath, handler);
  server.Delete(kAnyPath, handler);
  server.Options(kAnyPath, handler);

  const std::string& bind = impl.options.bind;
  if (impl.options.port == 0) {
    impl.port = server.bind_to_any_port(bind);
  } else {
    impl.port = server.bind_to_port(bind, impl.options.port) ? impl.options.port : -1;
  }
  if (impl.port <= 0) {
    *error = "cannot listen on " + bind + ":" + std::to_string(impl.options.port) +
             ": the port is taken or the address is not this machine's";
    impl.port = 0;
    return false;
  }

  impl.listener = std::thread([&impl] {
    impl.server.listen_after_bind();
    impl.listenerDone = true;
  });
  // Stop must not run before the accept loop has started: the library's stop does nothing
  // to a server that is not running yet, and the loop would then run forever.
  while (!server.is_running() && !impl.listenerDone) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (impl.listenerDone) {
    impl.listener.join();
    *error = "cannot serve on " + bind + ":" + std::to_string(impl.port);
    impl.port = 0;
    return false;
  }
  return true;
}

int Backend::port() const {
  return impl_->port;
}

void Backend::Stop() {
  Impl& impl = *impl_;
  {
    std::lock_guard<std::mutex> lock(impl.stopMutex);
    impl.stopping = true;
  }
  impl.stopSignal.notify_all();
  impl.server.stop();
  if (impl.listener.joinable()) {
    impl.listener.join();
  }
}

}  // namespace vvr

#if defined(__SANITIZE_THREAD__)
// cpp-httplib comes prebuilt, without ThreadSanitizer's instrumentation, so the checker cannot
// see the library's own locking and reports its memcpy and memcmp calls on request data as
// races. Only calls made from inside the library are suppressed; our code is checked in full.
// The runtime looks the hook up in the executable, hence the default visibility.
extern "C" __attribute__((visibility("default"))) const char* __tsan_default_suppressions() {
  return "called_from_lib:libcpp-httplib.so\n";
}
#endif
