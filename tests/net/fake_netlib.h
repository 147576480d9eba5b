// A network library that sends nothing: each of its tasks writes down every call made on it,
// and a test ends the requests itself, with result records of its own making. The build signs
// it as it signs the real library, so the service's loader takes it from a product folder like
// any other; the test then reaches its state through the export "VvrFakeNetlib".
//
// Everything is inline so that the library and the test, which both include this header and
// share one C++ runtime, agree on the layout; the state itself lives in the library.

#ifndef VVR_TESTS_NET_FAKE_NETLIB_H_
#define VVR_TESTS_NET_FAKE_NETLIB_H_

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "netlib/http_task.h"

namespace vvr::testing {

// One task. Its calls are kept as text, in order: "SetCallback", "SetOption gzip 1",
// "SetHeader Cookie: ", "SetPostData 0 {...}", "Start 1 http://...", "Release".
class FakeHttpTask final : public IHttpTask {
 public:
  explicit FakeHttpTask(const std::atomic<int>* startResult) : startResult_(startResult) {}
  FakeHttpTask(const FakeHttpTask&) = delete;
  FakeHttpTask& operator=(const FakeHttpTask&) = delete;

  void SetCallback(IHttpTaskCallback* callback) override {
    std::lock_guard<std::mutex> lock(mutex_);
    callback_ = callback;
    calls_.push_back("SetCallback");
  }
  int Start(int kind, const wchar_t* url) override {
    std::string narrow;
    for (const wchar_t* c = url; c != nullptr && *c != 0; ++c) {
      narrow.push_back(*c < 0x80 ? static_cast<char>(*c) : '?');  // tests use ASCII URLs
    }
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back("Start " + std::to_string(kind) + " " + narrow);
    return startResult_->load();
  }
  int Reserved2() override { return 0; }
  // The task stays readable after its release (the library owns it until it unloads); a
  // second release is written down like the first, so a test sees it.
  void Release() override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++releases_;
    calls_.push_back("Release");
  }
  void SetHeader(const char* name, const char* value) override {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(std::string("SetHeader ") + (name != nullptr ? name : "(null)") + ": " +
                     (value != nullptr ? value : "(null)"));
  }
  int Reserved5() override { return 0; }
  void SetPostData(int reserved, const char* body) override {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back("SetPostData " + std::to_string(reserved) + " " +
                     (body != nullptr ? body : "(null)"));
  }
  int Reserved7() override { return 0; }
  int Reserved8() override { return 0; }
  int Reserved9() override { return 0; }
  int Reserved10() override { return 0; }
  int Reserved11() override { return 0; }
  void SetOption(const char* name, int value) override {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(std::string("SetOption ") + (name != nullptr ? name : "(null)") + " " +
                     std::to_string(value));
  }

  std::vector<std::string> calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  IHttpTaskCallback* callback() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return callback_;
  }
  int releases() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return releases_;
  }

 private:
  const std::atomic<int>* startResult_;
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  IHttpTaskCallback* callback_ = nullptr;
  int releases_ = 0;
};

// The library's state: every task it made, in order, and what their Start returns.
class FakeNetlib {
 public:
  FakeNetlib() = default;
  FakeNetlib(const FakeNetlib&) = delete;
  FakeNetlib& operator=(const FakeNetlib&) = delete;

  IHttpTask* CreateTask() {
    std::lock_guard<std::mutex> lock(mutex_);
    tasks_.push_back(std::make_unique<FakeHttpTask>(&startResult_));
    return tasks_.back().get();
  }

  size_t task_count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return tasks_.size();
  }
  // The task made `index`-th, or null.
  FakeHttpTask* task(size_t index) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return index < tasks_.size() ? tasks_[index].get() : nullptr;
  }
  FakeHttpTask* last_task() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return tasks_.empty() ? nullptr : tasks_.back().get();
  }
  // 1 unless a test says otherwise; 0 makes every Start a refusal.
  void SetStartResult(int result) { startResult_.store(result); }

 private:
  mutable std::mutex mutex_;
  std::deque<std::unique_ptr<FakeHttpTask>> tasks_;
  std::atomic<int> startResult_{1};
};

inline constexpr const char kFakeNetlibStateName[] = "VvrFakeNetlib";
using FakeNetlibStateFunction = FakeNetlib* (*)();

}  // namespace vvr::testing

#endif  // VVR_TESTS_NET_FAKE_NETLIB_H_
