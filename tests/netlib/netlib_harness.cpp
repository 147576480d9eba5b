#include "tests/netlib/netlib_harness.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <utility>

#include "platform/text.h"
#include "tests/netlib/loopback_routes.h"

#if defined(__SANITIZE_THREAD__)
// The packaged server library is not built for the race detector, whose view of it is then
// partial; what it reports between the server's own threads is not ours to judge here.
extern "C" __attribute__((visibility("default"))) const char* __tsan_default_suppressions() {
  return "race:libcpp-httplib.so\n";
}
#endif

namespace vvr::testing {

namespace {

// Where the build put the library under test.
constexpr char kLibraryPath[] = VVR_NETLIB_PATH;

}  // namespace

LoadedNetlib::LoadedNetlib() {
  platform::Status status =
      platform::DynamicLibrary::Load(platform::Utf8ToWide(kLibraryPath), &library_);
  if (!status.ok()) {
    ADD_FAILURE() << "cannot load " << kLibraryPath << ": " << status.message();
    return;
  }
  init_ = reinterpret_cast<HttpInitFunction>(library_->Symbol(vvr::kHttpInitName));
  uninit_ = reinterpret_cast<HttpUninitFunction>(library_->Symbol(vvr::kHttpUninitName));
  EXPECT_NE(init_, nullptr);
  EXPECT_NE(uninit_, nullptr);
}

LoadedNetlib::~LoadedNetlib() {
  Uninit();
}

ITaskFactory* LoadedNetlib::Init() {
  return init_ != nullptr ? init_() : nullptr;
}

void LoadedNetlib::Uninit() {
  if (uninit_ != nullptr) {
    uninit_();
  }
}

struct LoopbackServer::Impl : LoopbackRoutes {
  Impl() : LoopbackRoutes(false) {}
};

LoopbackServer::LoopbackServer() : impl_(std::make_unique<Impl>()) {
  if (impl_->port() == 0) {
    ADD_FAILURE() << "cannot listen on a loopback port";
  }
}

LoopbackServer::~LoopbackServer() = default;

int LoopbackServer::port() const {
  return impl_->port();
}

std::wstring LoopbackServer::Url(std::string_view path) const {
  return platform::Utf8ToWide("http://127.0.0.1:" + std::to_string(port()) + std::string(path));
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
    .unsupportedUrl = L"file:///etc/hostname",
};

RawRequestCapture::RawRequestCapture() {
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      listen(listener_, 4) != 0 ||
      getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ADD_FAILURE() << "cannot listen on a loopback port";
    return;
  }
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { Serve(); });
}

RawRequestCapture::~RawRequestCapture() {
  if (thread_.joinable()) {
    thread_.join();
  }
  if (listener_ >= 0) {
    close(listener_);
  }
}

std::wstring RawRequestCapture::Url() const {
  return platform::Utf8ToWide("http://127.0.0.1:" + std::to_string(port_) + "/raw");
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
  while (connection >= 0 && head.find("\r\n\r\n") == std::string::npos) {
    ssize_t got = recv(connection, buffer, sizeof(buffer), 0);
    if (got <= 0) {
      break;
    }
    head.append(buffer, static_cast<std::size_t>(got));
  }
  head = head.substr(0, head.find("\r\n\r\n"));
  if (connection >= 0) {
    const char kAnswer[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
    send(connection, kAnswer, sizeof(kAnswer) - 1, MSG_NOSIGNAL);
    close(connection);
  }
  head_.set_value(std::move(head));
}

std::vector<std::string> RawRequestCapture::HeadLines() {
  std::future<std::string> future = head_.get_future();
  if (future.wait_for(kPatience) != std::future_status::ready) {
    return {};
  }
  std::string head = future.get();
  std::vector<std::string> lines;
  for (std::size_t start = 0; start <= head.size();) {
    std::size_t end = std::min(head.find("\r\n", start), head.size());
    lines.push_back(head.substr(start, end - start));
    start = end + 2;
  }
  return lines;
}

void RecordingCallback::OnTaskComplete(IHttpTask* task, const HttpTaskResult* result) {
  Completion completion;
  completion.task = task;
  completion.status = result->status;
  completion.firstError = result->firstError;
  completion.secondError = result->secondError;
  if (result->pHttpData != nullptr) {
    completion.data.assign(result->pHttpData, result->dwHttpDataLen);
    completion.terminated = result->pHttpData[result->dwHttpDataLen] == '\0';
  }
  completion.length = result->dwHttpDataLen;
  completion.announcedLength = result->dwHttpDataCntLen;
  completion.extra = result->extra;
  completion.thread = std::this_thread::get_id();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    completions_.push_back(std::move(completion));
  }
  changed_.notify_all();
  if (then_) {
    then_(task);
  }
}

bool RecordingCallback::WaitFor(std::size_t count) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, kPatience, [&] { return completions_.size() >= count; });
}

std::vector<Completion> RecordingCallback::All() {
  std::lock_guard<std::mutex> lock(mutex_);
  return completions_;
}

std::size_t RecordingCallback::CountFor(IHttpTask* task) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::size_t count = 0;
  for (const Completion& completion : completions_) {
    count += completion.task == task ? 1 : 0;
  }
  return count;
}

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
  if (const char* old = getenv(name)) {
    had_ = true;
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

NetlibTest::NetlibTest() {
  // Every request of these tests goes to 127.0.0.1 directly, never through a proxy.
  for (const char* name : {"http_proxy", "https_proxy", "all_proxy", "HTTPS_PROXY", "ALL_PROXY"}) {
    proxies_.push_back(std::make_unique<ScopedEnv>(name, nullptr));
  }
}

NetlibTest::~NetlibTest() = default;

TaskPtr NetlibTest::NewTask() {
  if (factory_ == nullptr) {
    factory_ = netlib_.Init();
  }
  if (factory_ == nullptr) {
    ADD_FAILURE() << "HttpInit gave no factory";
    return nullptr;
  }
  TaskPtr task(factory_->CreateTask());
  if (task) {
    task->SetCallback(&recorder_);
  }
  return task;
}

Completion NetlibTest::Fetch(std::string_view path) {
  std::size_t before = recorder_.All().size();
  TaskPtr task = NewTask();
  if (!task || task->Start(0, server_.Url(path).c_str()) == 0 || !recorder_.WaitFor(before + 1)) {
    ADD_FAILURE() << "no completion for " << path;
    return Completion();
  }
  return recorder_.All()[before];
}

void NetlibTest::Barrier() {
  RecordingCallback own;
  if (factory_ == nullptr) {
    factory_ = netlib_.Init();
  }
  TaskPtr task(factory_ != nullptr ? factory_->CreateTask() : nullptr);
  ASSERT_TRUE(task);
  task->SetCallback(&own);
  ASSERT_NE(task->Start(0, server_.Url("/text/0").c_str()), 0);
  ASSERT_TRUE(own.WaitFor(1));
}

}  // namespace vvr::testing
