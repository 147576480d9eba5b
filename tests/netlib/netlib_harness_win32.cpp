// The Windows side of the harness: the library beside the test program, the native server
// process (with_native_server starts one per case and names its port), Winsock, the C
// runtime's environment, and the Windows error numbers the WinHTTP transport reports.

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
#include <ws2tcpip.h>

#include <stdlib.h>

#include <utility>

#include "platform/module.h"
#include "tests/netlib/netlib_harness.h"

namespace vvr::testing {

namespace {

// WinHTTP's numbers (winhttp.h), and the system's for the ends WinHTTP has none for.
constexpr int kWinHttpTimeout = 12002;             // ERROR_WINHTTP_TIMEOUT
constexpr int kWinHttpUnrecognizedScheme = 12006;  // ERROR_WINHTTP_UNRECOGNIZED_SCHEME
constexpr int kWinHttpCannotConnect = 12029;       // ERROR_WINHTTP_CANNOT_CONNECT
constexpr int kWinHttpConnectionError = 12030;     // ERROR_WINHTTP_CONNECTION_ERROR
constexpr int kFileTooLarge = 223;                 // ERROR_FILE_TOO_LARGE
constexpr int kInvalidData = 13;                   // ERROR_INVALID_DATA

// Pairs WSAStartup with WSACleanup. `ready` starts false and records the result, so the destructor
// undoes only a startup that succeeded.
struct Winsock {
  Winsock() {
    WSADATA data;
    ready = WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }
  ~Winsock() {
    if (ready) {
      WSACleanup();
    }
  }
  bool ready = false;
};

// The function's static starts Winsock on the first call, once even when threads race to it, and
// keeps it up until the program exits. Code that opens a socket here calls this first.
bool WinsockReady() {
  static Winsock winsock;
  return winsock.ready;
}

// Gives 0 when the variable is unset or does not start with a number, which callers treat as no
// server.
int ServerPort() {
  const char* text = getenv("VVR_NETLIB_SERVER_PORT");
  return text != nullptr ? atoi(text) : 0;
}

// Port 0 makes a later bind pick a free port, which getsockname then reports.
sockaddr_in Loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<u_short>(port));
  return address;
}

// The body of a GET of `path` on the native server; empty on any failure.
std::string ControlGet(int port, const std::string& path) {
  // Each control request uses a connection of its own, so no state is kept between calls. Callers
  // see a failure only as an empty string.
  if (!WinsockReady() || port <= 0) {
    return std::string();
  }
  SOCKET connection = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (connection == INVALID_SOCKET) {
    return std::string();
  }
  sockaddr_in address = Loopback(port);
  std::string answer;
  if (connect(connection, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
    // HTTP/1.0 without keep-alive has the server close after its answer, and that close is what
    // ends the recv loop below.
    std::string request = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    send(connection, request.data(), static_cast<int>(request.size()), 0);
    char buffer[16384];
    int got = 0;
    while ((got = recv(connection, buffer, sizeof(buffer), 0)) > 0) {
      answer.append(buffer, static_cast<std::size_t>(got));
    }
  }
  closesocket(connection);
  std::size_t bodyAt = answer.find("\r\n\r\n");
  // Adding 4 steps over the blank line's "\r\n\r\n": an answer of "HTTP/1.1 200 OK\r\n\r\n1" gives
  // "1". Without a blank line there is no body to return.
  return bodyAt == std::string::npos ? std::string() : answer.substr(bodyAt + 4);
}

}  // namespace

std::wstring NetlibPath() {
  // The build puts the library beside the test program.
  std::wstring path = platform::HostExecutablePath();
  // Adding 1 keeps the separator, so "C:\t\x.exe" gives the folder "C:\t\". With no separator,
  // npos + 1 wraps to 0 and the bare library name is left.
  return path.substr(0, path.find_last_of(L"\\/") + 1) + L"RavArovud.dll";
}

// Only the port is kept here; the requests and the gate live in the server process and are reached
// through ControlGet.
struct LoopbackServer::Impl {
  int port = ServerPort();
};

LoopbackServer::LoopbackServer() : impl_(std::make_unique<Impl>()) {
  // Asking for zero held requests serves as a check that the server answers. The port is tested
  // first, so no connection is tried without one.
  if (impl_->port <= 0 || ControlGet(impl_->port, "/control/held/0") != "1") {
    ADD_FAILURE() << "no native test server (run under tests/netlib/with_native_server)";
  }
}

// Destroying Impl does nothing to the server process, so the gate has to be opened by an explicit
// request.
LoopbackServer::~LoopbackServer() {
  OpenGate();
}

int LoopbackServer::port() const {
  return impl_->port;
}

std::vector<SeenRequest> LoopbackServer::Requests() {
  std::vector<SeenRequest> requests;
  // A failed fetch reaches the parser as an empty string. EXPECT_TRUE records a parse failure but
  // does not stop, so the caller still gets whatever was filled in.
  EXPECT_TRUE(loopback::ReadRequests(ControlGet(impl_->port, "/control/requests"), &requests));
  return requests;
}

// Only the body "1" counts as reached, so a server that cannot be contacted also gives false.
bool LoopbackServer::WaitForHeld(int count) {
  return ControlGet(impl_->port, "/control/held/" + std::to_string(count)) == "1";
}

void LoopbackServer::OpenGate() {
  ControlGet(impl_->port, "/control/open-gate");
}

// The port is bound but never listened on, then released, so its number comes from the system
// without the server process taking part. Any failure gives 0.
int ClosedPort() {
  if (!WinsockReady()) {
    return 0;
  }
  SOCKET probe = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in address = Loopback(0);
  int length = sizeof(address);
  int port = 0;
  if (probe != INVALID_SOCKET &&
      bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
      getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  if (probe != INVALID_SOCKET) {
    closesocket(probe);
  }
  return port;
}

// Both size limits end in the same number here, so a test cannot tell an announced excess from a
// decoded one by its code alone.
const TransportCodes kTransportCodes = {
    .ok = 0,
    .unsupportedProtocol = kWinHttpUnrecognizedScheme,
    .couldNotConnect = kWinHttpCannotConnect,
    .cutShort = kWinHttpConnectionError,
    .tooLargeDecoded = kFileTooLarge,
    .timedOut = kWinHttpTimeout,
    .tooLargeAnnounced = kFileTooLarge,
    .undecodable = kInvalidData,
    .unsupportedUrl = L"file:///C:/windows/win.ini",
};

// Works on a local socket and stores it in listener_ only after every step has succeeded. On
// failure the socket is closed here and the destructor has nothing left to close.
RawRequestCapture::RawRequestCapture() {
  SOCKET listener = WinsockReady() ? socket(AF_INET, SOCK_STREAM, IPPROTO_TCP) : INVALID_SOCKET;
  sockaddr_in address = Loopback(0);
  int length = sizeof(address);
  if (listener == INVALID_SOCKET ||
      bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      listen(listener, 4) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (listener != INVALID_SOCKET) {
      closesocket(listener);
    }
    ADD_FAILURE() << "cannot listen on a loopback port";
    return;
  }
  listener_ = static_cast<std::intptr_t>(listener);
  port_ = ntohs(address.sin_port);
  // Started after listener_ and port_ are set, since Serve reads listener_ from the new thread.
  thread_ = std::thread([this] { Serve(); });
}

RawRequestCapture::~RawRequestCapture() {
  if (thread_.joinable()) {
    // Serve still uses the listener until it returns, so the join has to come before the close.
    thread_.join();
  }
  if (listener_ != -1) {
    closesocket(static_cast<SOCKET>(listener_));
  }
}

// Handles a single connection and sets head_ once on either way out: to an empty string when
// nobody connects in time, otherwise to the request head.
void RawRequestCapture::Serve() {
  SOCKET listener = static_cast<SOCKET>(listener_);
  fd_set ready;
  FD_ZERO(&ready);
  FD_SET(listener, &ready);
  // The first field is in seconds and takes the bare count, so kPatience must be a duration
  // counted in seconds.
  timeval wait{static_cast<long>(kPatience.count()), 0};
  // Winsock ignores the first argument. A timeout gives 0 and an error gives SOCKET_ERROR, so
  // anything but 1 means there is no connection to accept.
  if (select(0, &ready, nullptr, nullptr, &wait) != 1) {
    head_.set_value(std::string());
    return;
  }
  SOCKET connection = accept(listener, nullptr, nullptr);
  std::string head;
  char buffer[4096];
  // Searches all that has arrived, because one recv may end in the middle of the blank line. A
  // failed accept skips the loop and leaves the head empty.
  while (connection != INVALID_SOCKET && head.find("\r\n\r\n") == std::string::npos) {
    int got = recv(connection, buffer, sizeof(buffer), 0);
    if (got <= 0) {
      break;
    }
    head.append(buffer, static_cast<std::size_t>(got));
  }
  // Drops the blank line and whatever followed it; a head cut short has no blank line and stays as
  // received.
  head = head.substr(0, head.find("\r\n\r\n"));
  if (connection != INVALID_SOCKET) {
    const char kAnswer[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
    send(connection, kAnswer, sizeof(kAnswer) - 1, 0);
    // Ends the sending side after the queued answer, so the client sees an orderly end of the
    // stream.
    shutdown(connection, SD_SEND);
    closesocket(connection);
  }
  head_.set_value(std::move(head));
}

// The C runtime's copy of the environment, which the library's getenv reads: both come from
// the one msvcrt.dll of the process.
ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
  if (const char* old = getenv(name)) {
    had_ = true;
    // Copied into a string because the _putenv_s call below may invalidate the pointer from
    // getenv.
    old_ = old;
  }
  // An empty value removes the variable.
  _putenv_s(name, value != nullptr ? value : "");
}

ScopedEnv::~ScopedEnv() {
  // The empty string removes a variable that was not there before, so one call covers both
  // restoring and removing.
  _putenv_s(name_.c_str(), had_ ? old_.c_str() : "");
}

}  // namespace vvr::testing
