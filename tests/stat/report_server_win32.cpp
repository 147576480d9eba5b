// The statistics endpoint of the Windows tests: a listening socket on an ephemeral loopback port,
// one thread per connection, one GET each, answered and closed.

#include "platform/win32/windows_headers.h"

#include <ws2tcpip.h>

#include <atomic>
#include <cstring>

#include "tests/stat/report_server.h"

namespace vvr::testing {

struct ReportServer::State {
  SOCKET listener = INVALID_SOCKET;
  int port = 0;
  std::thread acceptor;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> targets;
  std::vector<std::thread> connections;
  bool released = false;
  std::atomic<bool> stopping{false};

  void Serve(SOCKET connection) {
    std::string request;
    char buffer[4096];
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
      const int got = recv(connection, buffer, sizeof buffer, 0);
      if (got <= 0) {
        break;
      }
      request.append(buffer, static_cast<size_t>(got));
    }
    // "GET <target> HTTP/1.1"
    const size_t start = request.find(' ');
    const size_t end = start == std::string::npos ? start : request.find(' ', start + 1);
    if (end != std::string::npos) {
      const std::string target = request.substr(start + 1, end - start - 1);
      std::unique_lock<std::mutex> lock(mutex);
      targets.push_back(target);
      changed.notify_all();
      if (target.rfind("/hold", 0) == 0) {
        changed.wait_for(lock, std::chrono::seconds(30), [this] { return released; });
      }
    }
    const std::string answer =
        std::string("HTTP/1.1 200 OK\r\nContent-Type: image/gif\r\n") +
        "Cache-Control: max-age=3600\r\nContent-Length: " + std::to_string(std::strlen(kAnswer)) +
        "\r\nConnection: close\r\n\r\n" + kAnswer;
    send(connection, answer.data(), static_cast<int>(answer.size()), 0);
    shutdown(connection, SD_SEND);
    // Drained until the client closes, so that the answer is not cut by a reset.
    while (recv(connection, buffer, sizeof buffer, 0) > 0) {
    }
    closesocket(connection);
  }

  void Accept() {
    for (;;) {
      const SOCKET connection = accept(listener, nullptr, nullptr);
      if (connection == INVALID_SOCKET) {
        if (stopping.load()) {
          return;
        }
        continue;
      }
      std::lock_guard<std::mutex> lock(mutex);
      connections.emplace_back([this, connection] { Serve(connection); });
    }
  }
};

ReportServer::ReportServer() : state_(std::make_unique<State>()) {
  WSADATA data;
  if (WSAStartup(MAKEWORD(2, 2), &data) != 0) {
    return;
  }
  state_->listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (state_->listener == INVALID_SOCKET) {
    return;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  int length = sizeof address;
  if (bind(state_->listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      listen(state_->listener, SOMAXCONN) != 0 ||
      getsockname(state_->listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    closesocket(state_->listener);
    state_->listener = INVALID_SOCKET;
    return;
  }
  state_->port = ntohs(address.sin_port);
  state_->acceptor = std::thread([this] { state_->Accept(); });
}

ReportServer::~ReportServer() {
  Release();
  state_->stopping = true;
  if (state_->listener != INVALID_SOCKET) {
    closesocket(state_->listener);
  }
  if (state_->acceptor.joinable()) {
    state_->acceptor.join();
  }
  std::vector<std::thread> connections;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    connections.swap(state_->connections);
  }
  for (std::thread& connection : connections) {
    connection.join();
  }
  WSACleanup();
}

bool ReportServer::bound() const {
  return state_->port > 0;
}

std::wstring ReportServer::Url(const std::string& target) const {
  return platform::Utf8ToWide("http://127.0.0.1:" + std::to_string(state_->port) + target);
}

std::vector<std::string> ReportServer::Requests() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->targets;
}

bool ReportServer::WaitForRequests(size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(state_->mutex);
  return state_->changed.wait_for(lock, timeout, [&] { return state_->targets.size() >= count; });
}

void ReportServer::Release() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->released = true;
  state_->changed.notify_all();
}

}  // namespace vvr::testing
