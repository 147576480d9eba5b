#include "tools/backend/backend.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <system_error>
#include <utility>

#include <httplib.h>
#include <zlib.h>

#include "tools/backend/answers.h"
#include "tools/backend/connections.h"
#include "tools/backend/faults.h"

namespace vvr {

namespace {

using backend::Answer;
using backend::CurrentRequest;
using backend::Fault;
using backend::RequestHead;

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

// `plain` in a gzip wrapper, as a server that compresses its answer sends it.
std::string Gzip(std::string_view plain) {
  z_stream stream{};
  std::string out;
  // 15 + 16: a gzip wrapper rather than a raw zlib stream.
  if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    return out;
  }
  out.resize(deflateBound(&stream, static_cast<uLong>(plain.size())));
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
  stream.avail_in = static_cast<uInt>(plain.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  out.resize(deflate(&stream, Z_FINISH) == Z_STREAM_END ? stream.total_out : 0);
  deflateEnd(&stream);
  return out;
}

}  // namespace

struct Backend::Impl {
  explicit Impl(BackendOptions o) : options(std::move(o)) {}

  void Handle(const httplib::Request& request, httplib::Response& response);
  // One line of requests.log; `refused` is the status of a request refused before it was
  // answered, 0 for one that was answered.
  void AppendToLog(const RequestHead& head, std::string_view body, int refused);
  // Logs a request the HTTP library refused (a malformed one, a body over the limit), unless
  // the handler has logged it already.
  void LogRefusal(int status);
  // Sleeps `ms` milliseconds or until Stop, whichever comes first.
  void Delay(int ms);

  const BackendOptions options;
  std::filesystem::path dir;
  backend::ConnectionServer server;
  int port = 0;
  backend::FaultBook faults;

  std::mutex logMutex;  // one line at a time, so concurrent requests never interleave

  std::mutex stopMutex;
  std::condition_variable stopSignal;
  bool stopping = false;
};

void Backend::Impl::AppendToLog(const RequestHead& head, std::string_view body, int refused) {
  std::string line = "{\"method\":";
  backend::AppendJsonString(&line, head.method);
  line += ",\"path\":";
  backend::AppendJsonString(&line, head.path);
  line += ",\"query\":";
  backend::AppendJsonString(&line, head.query);
  line += ",\"body\":";
  backend::AppendJsonString(&line, body);
  if (refused != 0) {
    line += ",\"refused\":" + std::to_string(refused);
  }
  line += "}\n";
  std::lock_guard<std::mutex> lock(logMutex);
  std::ofstream out(dir / "requests.log", std::ios::binary | std::ios::app);
  out.write(line.data(), static_cast<std::streamsize>(line.size()));
}

void Backend::Impl::LogRefusal(int status) {
  CurrentRequest* current = backend::ThisThreadsRequest();
  if (current != nullptr && !current->logged) {
    AppendToLog(current->head, "", status);
    current->logged = true;
  }
}

void Backend::Impl::Delay(int ms) {
  std::unique_lock<std::mutex> lock(stopMutex);
  stopSignal.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopping; });
}

void Backend::Impl::Handle(const httplib::Request& request, httplib::Response& response) {
  CurrentRequest* current = backend::ThisThreadsRequest();
  RequestHead head = current != nullptr ? current->head : RequestHead{};
  head.path = request.path;
  if (current != nullptr && !current->contentEncoding.empty()) {
    // The service never compresses what it sends; a compressed body could inflate to any size.
    AppendToLog(head, "", 415);
    current->logged = true;
    response.status = 415;
    response.set_content("request bodies are not accepted compressed (Content-Encoding: " +
                             current->contentEncoding + ")\n",
                         "text/plain");
    return;
  }
  // Logged before anything else, so a test sees a request that a delay still holds.
  AppendToLog(head, request.body, 0);
  if (current != nullptr) {
    current->logged = true;
  }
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
  if (fault.truncateCompressed) {
    // Compressed whatever the request accepts, announced at its compressed length and cut
    // after the given number of compressed bytes.
    answer.body = Gzip(answer.body);
    response.set_header("Content-Encoding", "gzip");
  }
  if (fault.endless) {
    // The whole body first, then white space for as long as the client reads it: a body that
    // never ends, as a server stuck in a loop sends it.
    auto body = std::make_shared<std::string>(std::move(answer.body));
    response.set_chunked_content_provider(
        answer.contentType, [this, body](size_t offset, httplib::DataSink& sink) {
          static const std::string kPadding(64 << 10, ' ');
          {
            std::lock_guard<std::mutex> lock(stopMutex);
            if (stopping) {
              return false;
            }
          }
          const std::string& chunk = offset == 0 && !body->empty() ? *body : kPadding;
          return sink.write(chunk.data(), chunk.size());
        });
    return;
  }
  std::optional<size_t> truncate =
      fault.truncateCompressed ? fault.truncateCompressed : fault.truncate;
  if (!truncate && !fault.contentLength) {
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
  auto sent =
      std::make_shared<std::string>(answer.body.substr(0, truncate.value_or(answer.body.size())));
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

  backend::ConnectionServer& server = impl.server;
  server.set_socket_options(SetListenSocketOptions);
  server.set_payload_max_length(kMaxRequestBody);
  server.set_error_handler(httplib::Server::HandlerWithResponse(
      [&impl](const httplib::Request&, httplib::Response& response) {
        impl.LogRefusal(response.status);
        return httplib::Server::HandlerResponse::Unhandled;
      }));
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

  // One request per connection: the answer says so, and the connection closes after it.
  if (!server.StartServing(
          [&impl](const RequestHead& head, int status) { impl.AppendToLog(head, "", status); })) {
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
  impl.server.StopServing();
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
