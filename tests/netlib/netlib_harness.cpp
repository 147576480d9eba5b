/*
 * Loads the library under test, runs requests against the loopback server and records how they
 * end. Fetch and Barrier both start a task and then wait on a RecordingCallback, which copies each
 * result on the thread that delivers it and wakes the waiting test. The factory is made with the
 * first task and shared by later ones; the library is shut down when its LoadedNetlib is
 * destroyed.
 */
#include "tests/netlib/netlib_harness.h"

#include <utility>

#include "platform/text.h"

namespace vvr::testing {

LoadedNetlib::LoadedNetlib() {
  const std::wstring path = NetlibPath();
  platform::Status status = platform::DynamicLibrary::Load(path, &library_);
  if (!status.ok()) {
    // gtest's ASSERT macros cannot be used in a constructor, so the failure is only noted. Both
    // function pointers stay null, which Init and Uninit check.
    ADD_FAILURE() << "cannot load " << platform::WideToUtf8(path) << ": " << status.message();
    return;
  }
  init_ = reinterpret_cast<HttpInitFunction>(library_->Symbol(vvr::kHttpInitName));
  uninit_ = reinterpret_cast<HttpUninitFunction>(library_->Symbol(vvr::kHttpUninitName));
  EXPECT_NE(init_, nullptr);
  EXPECT_NE(uninit_, nullptr);
}

LoadedNetlib::~LoadedNetlib() {
  // Runs before library_ is destroyed, so the export is still there to be called.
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

std::wstring LoopbackServer::Url(std::string_view path) const {
  return platform::Utf8ToWide("http://127.0.0.1:" + std::to_string(port()) + std::string(path));
}

std::wstring RawRequestCapture::Url() const {
  return platform::Utf8ToWide("http://127.0.0.1:" + std::to_string(port_) + "/raw");
}

std::vector<std::string> RawRequestCapture::HeadLines() {
  // A promise hands out its future only once, so HeadLines can be called once per object.
  std::future<std::string> future = head_.get_future();
  if (future.wait_for(kPatience) != std::future_status::ready) {
    return {};
  }
  std::string head = future.get();
  std::vector<std::string> lines;
  for (std::size_t start = 0; start <= head.size();) {
    // The min turns "not found" into the end of the head, so a last line without a line end counts
    // too. For "A\r\nB", start goes 0, 3, 6 and gives "A" and "B"; a head that ends in a line end
    // gives a last empty string.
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
    // Reads the one byte past the counted length, where the terminator is expected.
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
  // Runs without the mutex, so then_ may itself call WaitFor or All. A waiting test may wake
  // before then_ has finished.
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
    // Compares addresses only, so the task may already have been released.
    count += completion.task == task ? 1 : 0;
  }
  return count;
}

NetlibTest::NetlibTest() {
  // Every request of these tests goes to 127.0.0.1 directly, never through a proxy.
  for (const char* name : {"http_proxy", "https_proxy", "all_proxy", "HTTPS_PROXY", "ALL_PROXY"}) {
    proxies_.push_back(std::make_unique<ScopedEnv>(name, nullptr));
  }
}

// Members go in reverse order of declaration: proxies_ first, then netlib_ shuts the library down
// while the recorder and the server still exist.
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
  // Earlier completions stay in the recorder: with two there already, this waits for three and
  // returns the one at index 2. No other task may be completing on recorder_ meanwhile.
  std::size_t before = recorder_.All().size();
  TaskPtr task = NewTask();
  if (!task || task->Start(0, server_.Url(path).c_str()) == 0 || !recorder_.WaitFor(before + 1)) {
    ADD_FAILURE() << "no completion for " << path;
    return Completion();
  }
  return recorder_.All()[before];
}

void NetlibTest::Barrier() {
  // A recorder of its own leaves the counts in recorder_ alone, and being declared before the task
  // it outlives it.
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
