/*
 * Drives the library under test end to end over loopback TCP. The fixture loads it, starts it on
 * the first task and points requests at an in-process server; completions come back through a
 * recording callback into a vector that the test thread reads. Server handlers, completion
 * callbacks and the test thread share mutex-guarded state, and the test thread's waits on it give
 * up after kPatience, so a lost completion fails a test instead of hanging it. Teardown order
 * matters: the gate opens before the server stops, and the library shuts down while the recorder
 * and server still exist.
 */
#include "tests/netlib/netlib_harness.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <utility>

#include "platform/text.h"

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
  // On a failed load both function pointers stay null, which Init and Uninit check, so the fixture
  // can still be torn down after the failure is reported.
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
  // The destructor body runs before library_ is destroyed, so HttpUninit is called while the
  // loaded code is still held.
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

// The explicit length keeps the string from ending at the NUL after "head". It counts the 15
// written characters plus the literal's own terminator, so the body ends in a NUL as well.
const std::string LoopbackServer::kBinaryBody = std::string("head\0\x01\xff\x80 tail\r\n", 16);
// The 200 near-identical lines add up to 7490 bytes and compress well: 10 of 36 bytes, 90 of 37
// and 100 of 38, as the entry number grows from one digit to three.
const std::string LoopbackServer::kGzipPlain = [] {
  std::string text;
  for (int i = 0; i < 200; ++i) {
    text += "{\"entry\":" + std::to_string(i) + ",\"value\":\"repeated text\"}\n";
  }
  return text;
}();

namespace {

// `plain` in a gzip wrapper.
std::string Gzip(const std::string& plain) {
  // Zeroed allocator fields make zlib use its default allocation functions.
  z_stream stream{};
  // 15 + 16: a gzip wrapper rather than a raw zlib stream.
  if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    ADD_FAILURE() << "deflateInit2 failed";
    return std::string();
  }
  // deflateBound needs the initialised stream and gives the worst-case output size, so one deflate
  // call with Z_FINISH can write everything. The resize to total_out below cuts off the unused
  // rest.
  std::string out(deflateBound(&stream, plain.size()), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
  stream.avail_in = static_cast<uInt>(plain.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

}  // namespace

std::string LoopbackServer::GzipBody() {
  return Gzip(kGzipPlain);
}

// Registers the handlers before the server starts listening, then binds, and returns once the
// server thread reports that it is running or kPatience has passed. Handlers run on the server's
// own threads, so what they share goes through mutex_.
LoopbackServer::LoopbackServer() {
  // One request per connection: a kept-alive idle connection would tie up a server thread.
  server_.set_keep_alive_max_count(1);

  server_.Get("/bytes", [this](const httplib::Request& request, httplib::Response& response) {
    Record(request);
    response.set_content(kBinaryBody, "application/octet-stream");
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
                // HTTP allows no body on a 204 response, so this status is sent without one.
                if (response.status != 204) {
                  response.set_content("status body", "text/plain");
                }
              });
  server_.Get("/redirect", [this](const httplib::Request& request, httplib::Response& response) {
    Record(request);
    response.set_redirect("/text/7");
  });
  server_.Get("/gzip", [this](const httplib::Request& request, httplib::Response& response) {
    Record(request);
    response.set_header("Content-Encoding", "gzip");
    // A type the server would not compress a second time on its own.
    response.set_content(GzipBody(), "application/octet-stream");
  });
  server_.Get("/gzip-cut", [this](const httplib::Request& request, httplib::Response& response) {
    Record(request);
    response.set_header("Content-Encoding", "gzip");
    // The content provider runs after this handler has returned; the captured shared_ptr keeps the
    // compressed bytes alive until then.
    auto whole = std::make_shared<std::string>(GzipBody());
    response.set_content_provider(
        whole->size(), "application/octet-stream",
        [whole](std::size_t offset, std::size_t, httplib::DataSink& sink) {
          // offset is the number of body bytes already sent: the first call sees 0 and writes
          // half, the next sees that half and stops.
          if (offset > 0) {
            return false;  // closes the connection half way
          }
          return sink.write(whole->data(), whole->size() / 2);
        });
  });
  server_.Get("/gzip-bomb", [this](const httplib::Request& request, httplib::Response& response) {
    Record(request);
    // Compressed once, on the first request, and reused afterwards. The plain text is 67,108,865
    // zero bytes, one more than 64 MiB.
    static const std::string bomb = Gzip(std::string((64u << 20) + 1, '\0'));
    response.set_header("Content-Encoding", "gzip");
    response.set_content(bomb, "application/octet-stream");
  });
  server_.Get("/too-large", [this](const httplib::Request& request, httplib::Response& response) {
    Record(request);
    response.set_content_provider((64u << 20) + 1, "application/octet-stream",
                                  [](std::size_t, std::size_t length, httplib::DataSink& sink) {
                                    // Sends at most 4096 bytes a call, so the big body is never
                                    // held in memory whole. The min matters at the end: 67,108,865
                                    // is 16,384 full chunks plus one byte.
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
      // held_ counts arrivals and never goes down, while holding_ counts the handlers now inside
      // this block. The wait gives up mutex_, so other handlers can get in; once the gate is open
      // it returns at once.
      ++held_;
      ++holding_;
      changed_.notify_all();
      changed_.wait(lock, [&] { return gateOpen_; });
      // This happens before the response is set, so OpenGate may return while "late" is still on
      // its way to the client.
      --holding_;
      changed_.notify_all();
    }
    response.set_content("late", "text/plain");
  });
  server_.Post("/echo", [this](const httplib::Request& request, httplib::Response& response) {
    Record(request);
    response.set_content(request.body, "application/octet-stream");
  });

  // The server library listens with a backlog of 5, so a burst of connections would lose
  // SYNs and wait a second for each retry; listening again on the same socket raises it.
  int listener = -1;
  // Setting a callback replaces the library's default socket setup, so it calls
  // default_socket_options itself besides noting the descriptor.
  server_.set_socket_options([&listener](socket_t socket) {
    listener = socket;
    httplib::default_socket_options(socket);
  });
  port_ = server_.bind_to_any_port("127.0.0.1");
  // When the bind fails, listen is skipped. Either failure leaves thread_ unstarted, which is why
  // the destructor checks joinable().
  if (port_ <= 0 || listen(listener, 256) != 0) {
    ADD_FAILURE() << "cannot listen on a loopback port";
    return;
  }
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  // stop() only works on a server that is listening.
  auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!server_.is_running() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

LoopbackServer::~LoopbackServer() {
  // Must come before stop and join: a handler waiting at the gate has no timeout of its own and
  // would keep the server thread from finishing.
  OpenGate();
  server_.stop();
  if (thread_.joinable()) {
    thread_.join();
  }
}

std::wstring LoopbackServer::Url(std::string_view path) const {
  return platform::Utf8ToWide("http://127.0.0.1:" + std::to_string(port_) + std::string(path));
}

// Each handler calls this first, before it sleeps or waits, so a request still held at /hold
// already shows up in Requests().
void LoopbackServer::Record(const httplib::Request& request) {
  std::lock_guard<std::mutex> lock(mutex_);
  requests_.push_back(SeenRequest{request.method, request.path, request.headers, request.body});
}

std::vector<SeenRequest> LoopbackServer::Requests() {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

bool LoopbackServer::WaitForHeld(int count) {
  std::unique_lock<std::mutex> lock(mutex_);
  // held_ is a running total, so `count` includes the /hold requests of earlier steps in the same
  // test.
  return changed_.wait_for(lock, kPatience, [&] { return held_ >= count; });
}

void LoopbackServer::OpenGate() {
  std::unique_lock<std::mutex> lock(mutex_);
  gateOpen_ = true;
  changed_.notify_all();
  // The wait releases mutex_, which the woken handlers need in order to leave. Nothing closes the
  // gate again, so later /hold requests pass straight through.
  changed_.wait_for(lock, kPatience, [&] { return holding_ == 0; });
}

RawRequestCapture::RawRequestCapture() {
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  // The zeroed sin_port asks the system for a free port, and getsockname then reads back which one
  // it chose.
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
  // Joined before the listener is closed, because Serve still polls and accepts on it. If no
  // client ever connects, this can take up to kPatience.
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
  pollfd ready{listener_, POLLIN, 0};
  int waitMs = static_cast<int>(std::chrono::milliseconds(kPatience).count());
  // With no connection in time the promise still gets an empty head, so HeadLines is not left
  // waiting and the destructor's join can end.
  if (poll(&ready, 1, waitMs) != 1) {
    head_.set_value(std::string());
    return;
  }
  int connection = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
  std::string head;
  char buffer[4096];
  // Searches everything received so far, since the blank line that ends the head may be split
  // across two reads.
  while (connection >= 0 && head.find("\r\n\r\n") == std::string::npos) {
    ssize_t got = recv(connection, buffer, sizeof(buffer), 0);
    if (got <= 0) {
      break;
    }
    head.append(buffer, static_cast<std::size_t>(got));
  }
  // Drops the blank line and any body bytes read along with it. If the peer closed early, find
  // gives npos and the partial head is kept whole.
  head = head.substr(0, head.find("\r\n\r\n"));
  if (connection >= 0) {
    const char kAnswer[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
    // would end the test process. The size leaves out the literal's NUL.
    send(connection, kAnswer, sizeof(kAnswer) - 1, MSG_NOSIGNAL);
    close(connection);
  }
  head_.set_value(std::move(head));
}

std::vector<std::string> RawRequestCapture::HeadLines() {
  // A promise hands out its future only once, so a second call to HeadLines on the same object
  // throws.
  std::future<std::string> future = head_.get_future();
  if (future.wait_for(kPatience) != std::future_status::ready) {
    return {};
  }
  std::string head = future.get();
  std::vector<std::string> lines;
  for (std::size_t start = 0; start <= head.size();) {
    // Without a further line end, end is clamped to the size and the loop stops after this line.
    // For "A\r\nB" the ranges are 0-1 and 3-4, then start is 6. An empty head yields one empty
    // line, while a timeout yields none.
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
    // Reads the byte just past the counted data, so the buffer must hold at least dwHttpDataLen +
    // 1 bytes.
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
  // Called without mutex_, so the hook may itself use All() or WaitFor(). WaitFor may return in
  // the test thread while the hook is still running. then_ is read unlocked, so set it before
  // starting a task.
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
    // Tasks are told apart by address alone, so a new task at the address of a released one would
    // be counted with it.
    count += completion.task == task ? 1 : 0;
  }
  return count;
}

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
  // The old value is copied because changing the environment may invalidate getenv's pointer. had_
  // tells a variable that was unset from one that was empty.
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
    // A null value removes the variable. The library is already loaded here, but HttpInit is
    // called only later, with the proxies gone.
    proxies_.push_back(std::make_unique<ScopedEnv>(name, nullptr));
  }
}

// Members are destroyed in reverse order, so netlib_ calls HttpUninit before recorder_ and server_
// go away.
NetlibTest::~NetlibTest() = default;

TaskPtr NetlibTest::NewTask() {
  if (factory_ == nullptr) {
    // The factory is kept for the whole test, so after Uninit a test has to call netlib_.Init()
    // itself before it asks for new tasks.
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
  // Picks the completion by position: with two recorded before, it waits for a third and returns
  // index 2. This holds only while no other task is about to complete on recorder_.
  return recorder_.All()[before];
}

void NetlibTest::Barrier() {
  // A recorder of its own keeps this request out of recorder_, though server_.Requests() does show
  // it. The task is declared after it and so is released first, while the callback object still
  // exists.
  RecordingCallback own;
  if (factory_ == nullptr) {
    factory_ = netlib_.Init();
  }
  TaskPtr task(factory_ != nullptr ? factory_->CreateTask() : nullptr);
  // A failed ASSERT leaves only Barrier; the calling test carries on with the failure recorded.
  ASSERT_TRUE(task);
  task->SetCallback(&own);
  ASSERT_NE(task->Start(0, server_.Url("/text/0").c_str()), 0);
  ASSERT_TRUE(own.WaitFor(1));
}

}  // namespace vvr::testing
