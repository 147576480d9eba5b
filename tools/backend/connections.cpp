#include "tools/backend/connections.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <system_error>
#include <utility>

namespace vvr::backend {

namespace {

using Clock = std::chrono::steady_clock;

// The HTTP library answers a request line longer than this (line end included) with 414 before
// anything else can see it; longer lines reach it with their query taken off.
constexpr size_t kLibraryLineLimit = 8192;
// No single read waits longer than this, as with the library's own read timeout.
constexpr std::chrono::milliseconds kReadPause{1000};
constexpr std::chrono::milliseconds kWriteTimeout{5000};
// After a refusal the rest of what the peer sends is read and dropped for a while, so that
// closing with unread bytes does not reset the connection before the peer has read the answer.
constexpr std::chrono::milliseconds kLingerTime{1000};
constexpr size_t kLingerBytes = 8 << 20;

thread_local CurrentRequest* currentRequest = nullptr;

// Rounded up, so that a wait of this long never ends before the deadline.
int MillisecondsUntil(Clock::time_point deadline, std::chrono::milliseconds cap) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::clamp(left, std::chrono::milliseconds(0), cap).count());
}

// Waits until `fd` is ready for `events` (or has failed, which a read or write then reports):
// poll's answer, 0 on time-out.
int Poll(int fd, short events, int timeoutMs) {
  pollfd entry{fd, events, 0};
  int ready;
  do {
    ready = poll(&entry, 1, timeoutMs);
  } while (ready < 0 && errno == EINTR);
  return ready;
}

bool WaitFor(int fd, short events, int timeoutMs) {
  return Poll(fd, events, timeoutMs) > 0;
}

bool SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    if (!WaitFor(fd, POLLOUT, static_cast<int>(kWriteTimeout.count()))) {
      return false;
    }
    ssize_t sent = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) {
      continue;
    }
    if (sent <= 0) {
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(sent));
  }
  return true;
}

void Address(int fd, bool peer, std::string& ip, int& port) {
  sockaddr_storage address{};
  socklen_t length = sizeof(address);
  auto* raw = reinterpret_cast<sockaddr*>(&address);
  if ((peer ? getpeername(fd, raw, &length) : getsockname(fd, raw, &length)) != 0) {
    return;
  }
  char text[INET6_ADDRSTRLEN] = "";
  if (address.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address);
    inet_ntop(AF_INET, &v4->sin_addr, text, sizeof(text));
    port = ntohs(v4->sin_port);
  } else if (address.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address);
    inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof(text));
    port = ntohs(v6->sin6_port);
  }
  ip = text;
}

// A connection as the HTTP library reads it: first the bytes already read here (the request
// head, perhaps the start of the body), then the socket, until the deadline.
class ConnectionStream : public httplib::Stream {
 public:
  ConnectionStream(int fd, std::string replay, Clock::time_point deadline)
      : fd_(fd), replay_(std::move(replay)), deadline_(deadline) {}

  bool is_readable() const override {
    return replayed_ < replay_.size() ||
           WaitFor(fd_, POLLIN, MillisecondsUntil(deadline_, kReadPause));
  }
  bool is_writable() const override {
    return WaitFor(fd_, POLLOUT, static_cast<int>(kWriteTimeout.count()));
  }
  ssize_t read(char* ptr, size_t size) override {
    if (replayed_ < replay_.size()) {
      size_t count = std::min(size, replay_.size() - replayed_);
      std::memcpy(ptr, replay_.data() + replayed_, count);
      replayed_ += count;
      return static_cast<ssize_t>(count);
    }
    if (!is_readable()) {
      return -1;
    }
    ssize_t received;
    do {
      received = recv(fd_, ptr, size, 0);
    } while (received < 0 && errno == EINTR);
    return received;
  }
  ssize_t write(const char* ptr, size_t size) override {
    return SendAll(fd_, std::string_view(ptr, size)) ? static_cast<ssize_t>(size) : -1;
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    Address(fd_, true, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    Address(fd_, false, ip, port);
  }
  socket_t socket() const override { return fd_; }

 private:
  const int fd_;
  const std::string replay_;
  size_t replayed_ = 0;
  const Clock::time_point deadline_;
};

// The parts of a request line, whole or as far as it arrived.
RequestHead ParseRequestLine(std::string_view line) {
  if (!line.empty() && line.back() == '\r') {
    line.remove_suffix(1);
  }
  RequestHead head;
  size_t space = line.find(' ');
  head.method = std::string(line.substr(0, space));
  if (space == std::string_view::npos) {
    return head;
  }
  std::string_view rest = line.substr(space + 1);
  size_t version = rest.rfind(' ');
  head.target = std::string(version == std::string_view::npos ? rest : rest.substr(0, version));
  size_t mark = head.target.find('?');
  head.path = httplib::detail::decode_url(head.target.substr(0, mark), false);
  head.query = mark == std::string::npos ? "" : head.target.substr(mark + 1);
  return head;
}

const char* Reason(int status) {
  switch (status) {
    case 408:
      return "Request Timeout";
    case 414:
      return "URI Too Long";
    case 431:
      return "Request Header Fields Too Large";
    default:
      return "Error";
  }
}

void SendRefusal(int fd, int status) {
  SendAll(fd, "HTTP/1.1 " + std::to_string(status) + " " + Reason(status) +
                  "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
}

// Ends the sending side and reads what the peer still sends, for a while, before the socket
// is closed.
void Linger(int fd) {
  shutdown(fd, SHUT_WR);
  const Clock::time_point until = Clock::now() + kLingerTime;
  char sink[16 << 10];
  size_t dropped = 0;
  while (dropped < kLingerBytes && WaitFor(fd, POLLIN, MillisecondsUntil(until, kLingerTime))) {
    ssize_t received = recv(fd, sink, sizeof(sink), 0);
    if (received <= 0) {
      return;
    }
    dropped += static_cast<size_t>(received);
  }
}

}  // namespace

CurrentRequest* ThisThreadsRequest() {
  return currentRequest;
}

ConnectionServer::~ConnectionServer() {
  StopServing();
}

bool ConnectionServer::StartServing(RefusedHandler refused) {
  listener_ = svr_sock_;
  if (listener_ < 0) {
    return false;
  }
  // The library listens with a backlog of 5; a burst of peers connecting at once would lose
  // connection requests and wait a second for each retry.
  ::listen(listener_, 128);
  refused_ = std::move(refused);
  acceptor_ = std::thread([this] { AcceptLoop(); });
  return true;
}

void ConnectionServer::StopServing() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  if (listener_ >= 0) {
    shutdown(listener_, SHUT_RDWR);  // wakes the accept loop's poll
  }
  if (acceptor_.joinable()) {
    acceptor_.join();
  }
  std::map<unsigned long, std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [id, fd] : open_) {
      shutdown(fd, SHUT_RDWR);  // every read and write of that connection fails from now on
    }
    threads.swap(threads_);
    finished_.clear();
  }
  for (auto& [id, thread] : threads) {
    thread.join();
  }
  if (listener_ >= 0) {
    svr_sock_ = INVALID_SOCKET;
    close(listener_);
    listener_ = -1;
  }
}

void ConnectionServer::ReapFinished() {
  for (unsigned long id : finished_) {
    auto it = threads_.find(id);
    if (it != threads_.end()) {
      it->second.join();  // it has left Serve and only returns now
      threads_.erase(it);
    }
  }
  finished_.clear();
}

void ConnectionServer::AcceptLoop() {
  for (;;) {
    bool ready = WaitFor(listener_, POLLIN, 200);
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) {
      return;
    }
    ReapFinished();
    if (!ready) {
      continue;
    }
    int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      continue;
    }
    if (open_.size() >= limits_.maxConnections) {
      close(fd);
      continue;
    }
    unsigned long id = nextId_++;
    open_[id] = fd;
    try {
      threads_[id] = std::thread([this, id, fd] {
        Serve(fd);
        std::lock_guard<std::mutex> done(mutex_);
        open_.erase(id);
        close(fd);
        finished_.push_back(id);
      });
    } catch (const std::system_error&) {
      open_.erase(id);
      close(fd);
    }
  }
}

void ConnectionServer::Serve(int fd) {
  const Clock::time_point headDeadline = Clock::now() + limits_.headDeadline;
  std::string head;
  size_t lineEnd = std::string::npos;
  size_t headEnd = std::string::npos;
  auto refuse = [&](int status) {
    std::string_view line(head.data(), std::min(lineEnd, head.size()));
    if (!line.empty() && (lineEnd != std::string::npos || status == 414)) {
      refused_(ParseRequestLine(line), status);
    }
    SendRefusal(fd, status);
    Linger(fd);
  };
  while (headEnd == std::string::npos) {
    if (lineEnd == std::string::npos) {
      lineEnd = head.find('\n');
    }
    size_t lineLength = lineEnd == std::string::npos ? head.size() : lineEnd + 1;
    if (lineLength > limits_.maxRequestLine + 2) {
      return refuse(414);
    }
    if (lineEnd != std::string::npos) {
      headEnd = head.find("\r\n\r\n", lineEnd > 1 ? lineEnd - 1 : 0);
      size_t headers = (headEnd == std::string::npos ? head.size() : headEnd + 2) - lineLength;
      if (headers > limits_.maxHeaders) {
        return refuse(431);
      }
      if (headEnd != std::string::npos) {
        break;
      }
    }
    if (Clock::now() >= headDeadline) {
      if (!head.empty()) {
        refuse(408);
      }
      return;
    }
    int ready = Poll(fd, POLLIN, MillisecondsUntil(headDeadline, limits_.headDeadline));
    if (ready < 0) {
      return;
    }
    if (ready == 0) {
      continue;  // the deadline, checked above
    }
    char chunk[64 << 10];
    ssize_t received = recv(fd, chunk, sizeof(chunk), 0);
    if (received < 0 && errno == EINTR) {
      continue;
    }
    if (received <= 0) {
      return;  // the peer left before its request was complete
    }
    head.append(chunk, static_cast<size_t>(received));
  }

  CurrentRequest request;
  request.head = ParseRequestLine(std::string_view(head).substr(0, lineEnd));
  if (lineEnd + 1 > kLibraryLineLimit) {
    // The library would refuse the line; it gets one without the query, and the request is
    // given its whole target back once parsed. The query is all the back end ever needs long.
    std::string_view line = std::string_view(head).substr(0, lineEnd + 1);
    size_t version = line.rfind(' ');
    size_t mark = request.head.target.find('?');
    std::string shortLine =
        request.head.method + " " + request.head.target.substr(0, mark) +
        std::string(version == std::string_view::npos ? "\r\n" : line.substr(version));
    if (shortLine.size() > kLibraryLineLimit) {
      return refuse(414);
    }
    head.replace(0, lineEnd + 1, shortLine);
  }

  currentRequest = &request;
  ConnectionStream stream(fd, std::move(head), Clock::now() + limits_.bodyDeadline);
  bool closed = true;
  process_request(stream, true, closed, [&request](httplib::Request& parsed) {
    parsed.target = request.head.target;
    // The library would inflate a compressed body before any handler could judge its size;
    // without the header it reads the bytes as sent, under the size limit, and the handler
    // decides.
    if (parsed.has_header("Content-Encoding")) {
      request.contentEncoding = parsed.get_header_value("Content-Encoding");
      parsed.headers.erase("Content-Encoding");
    }
  });
  currentRequest = nullptr;
  Linger(fd);
}

}  // namespace vvr::backend
