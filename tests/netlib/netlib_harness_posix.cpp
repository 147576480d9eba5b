// The Linux side of the harness: the server in the test process, POSIX sockets and the
// environment, libcurl's error numbers.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <utility>

#include "platform/text.h"
#include "tests/netlib/loopback_routes.h"
#include "tests/netlib/netlib_harness.h"

#if defined(__SANITIZE_THREAD__)
// The packaged server library is not built for the race detector, whose view of it is then
// partial; what it reports between the server's own threads is not ours to judge here.
extern "C" __attribute__((visibility("default"))) const char* __tsan_default_suppressions() {
  // The "race:" prefix drops race reports whose stacks pass through the named library, while races
  // wholly in the test's own code are still reported.
  return "race:libcpp-httplib.so\n";
}
#endif

namespace vvr::testing {

std::wstring NetlibPath() {
  return platform::Utf8ToWide(VVR_NETLIB_PATH);
}

// Deriving from the routes puts the server inside the test's own process, so the methods below
// forward by plain calls.
struct LoopbackServer::Impl : LoopbackRoutes {
  Impl() : LoopbackRoutes(false) {}
};

// Port 0 is how the routes report that they are not listening. ADD_FAILURE neither throws nor
// returns, so the object still exists and port() then gives 0.
LoopbackServer::LoopbackServer() : impl_(std::make_unique<Impl>()) {
  if (impl_->port() == 0) {
    ADD_FAILURE() << "cannot listen on a loopback port";
  }
}

// Defaulted here because unique_ptr needs the complete Impl to delete it.
LoopbackServer::~LoopbackServer() = default;

int LoopbackServer::port() const {
  return impl_->port();
}

std::vector<SeenRequest> LoopbackServer::Requests() {
  return impl_->Requests();
}

bool LoopbackServer::WaitForHeld(int count) {
  return impl_->WaitForHeld(count);
}

void LoopbackServer::OpenGate() {
  impl_->OpenGate();
}

int ClosedPort() {
  // A port that was just listening and is closed now refuses connections.
  LoopbackServer probe;
  // The number is read before `probe` is destroyed on the way out, so the caller gets it once the
  // server is gone.
  return probe.port();
}

const TransportCodes kTransportCodes = {
    .ok = 0,
    .unsupportedProtocol = 1,  // CURLE_UNSUPPORTED_PROTOCOL
    .couldNotConnect = 7,      // CURLE_COULDNT_CONNECT
    .cutShort = 18,            // CURLE_PARTIAL_FILE
    .tooLargeDecoded = 23,     // CURLE_WRITE_ERROR
    .timedOut = 28,            // CURLE_OPERATION_TIMEDOUT
    .tooLargeAnnounced = 63,   // CURLE_FILESIZE_EXCEEDED
    .undecodable = 61,         // CURLE_BAD_CONTENT_ENCODING
    .unsupportedUrl = L"file:///etc/hostname",
};

RawRequestCapture::RawRequestCapture() {
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  // The order matters: sin_port is still 0, so bind lets the kernel choose a port, and getsockname
  // then writes that choice back into `address`.
  if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      listen(listener_, 4) != 0 ||
      getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ADD_FAILURE() << "cannot listen on a loopback port";
    return;
  }
  port_ = ntohs(address.sin_port);
  // Started last, so Serve finds listener_ already set.
  thread_ = std::thread([this] { Serve(); });
}

// Joins before closing, since Serve may still be polling or accepting on the listener.
RawRequestCapture::~RawRequestCapture() {
  if (thread_.joinable()) {
    thread_.join();
  }
  if (listener_ >= 0) {
    close(listener_);
  }
}

void RawRequestCapture::Serve() {
  pollfd ready{static_cast<int>(listener_), POLLIN, 0};
  int waitMs = static_cast<int>(std::chrono::milliseconds(kPatience).count());
  if (poll(&ready, 1, waitMs) != 1) {
    head_.set_value(std::string());
    return;
  }
  int connection = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
  std::string head;
  char buffer[4096];
  // The whole head is searched each time because the blank line may be split, with "\r\n" ending
  // one recv and "\r\n" starting the next.
  while (connection >= 0 && head.find("\r\n\r\n") == std::string::npos) {
    ssize_t got = recv(connection, buffer, sizeof(buffer), 0);
    if (got <= 0) {
      break;
    }
    head.append(buffer, static_cast<std::size_t>(got));
  }
  // Cuts the blank line and any body bytes read with it. If the peer stopped early, find gives
  // npos and the partial head is kept whole.
  head = head.substr(0, head.find("\r\n\r\n"));
  if (connection >= 0) {
    const char kAnswer[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
    // The size less one leaves out the literal's NUL, and MSG_NOSIGNAL turns a vanished peer into
    // an error instead of a SIGPIPE that would end the test program.
    send(connection, kAnswer, sizeof(kAnswer) - 1, MSG_NOSIGNAL);
    close(connection);
  }
  head_.set_value(std::move(head));
}

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
  if (const char* old = getenv(name)) {
    had_ = true;
    // Copied before the change below, because setenv or unsetenv may invalidate the pointer getenv
    // gave. had_ keeps a variable that was set but empty apart from one that was unset.
    old_ = old;
  }
  if (value != nullptr) {
    setenv(name, value, 1);
  } else {
    unsetenv(name);
  }
}

ScopedEnv::~ScopedEnv() {
  if (had_) {
    setenv(name_.c_str(), old_.c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

}  // namespace vvr::testing
