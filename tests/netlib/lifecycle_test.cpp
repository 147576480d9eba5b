// Who may call what, when: many tasks at once from many threads, Release while a request is
// in flight or its callback runs, and HttpUninit with work outstanding. The promise under
// test is always the same: one completion per started request, and none after the call that
// rules it out has returned.

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "netlib/http_task.h"
#include "tests/netlib/netlib_harness.h"

namespace vvr::testing {
namespace {

using LifecycleTest = NetlibTest;

TEST_F(LifecycleTest, ManyTasksFromManyThreadsEachCompleteOnce) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 16;
  std::vector<TaskPtr> tasks(kThreads * kPerThread);
  for (TaskPtr& task : tasks) {
    task = NewTask();
    ASSERT_TRUE(task);
  }
  std::vector<std::thread> starters;
  std::atomic<int> accepted{0};
  for (int t = 0; t < kThreads; ++t) {
    starters.emplace_back([&, t] {
      for (int i = t * kPerThread; i < (t + 1) * kPerThread; ++i) {
        std::wstring url = server_.Url("/text/" + std::to_string(i));
        accepted += tasks[i]->Start(0, url.c_str()) != 0 ? 1 : 0;
      }
    });
  }
  for (std::thread& starter : starters) {
    starter.join();
  }
  ASSERT_EQ(accepted.load(), kThreads * kPerThread);
  ASSERT_TRUE(recorder_.WaitFor(tasks.size()));
  Barrier();

  std::map<IHttpTask*, std::string> bodies;
  std::set<std::thread::id> threads;
  for (const Completion& done : recorder_.All()) {
    EXPECT_EQ(done.status, kHttpTaskDone);
    EXPECT_TRUE(bodies.emplace(done.task, done.data).second) << "a task completed twice";
    threads.insert(done.thread);
  }
  ASSERT_EQ(bodies.size(), tasks.size());
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    EXPECT_EQ(bodies[tasks[i].get()], "payload-" + std::to_string(i));
  }
  EXPECT_EQ(threads.size(), 1u);
}

TEST_F(LifecycleTest, ReleaseInFlightCancelsWithoutACallback) {
  TaskPtr task = NewTask();
  ASSERT_NE(task->Start(0, server_.Url("/hold").c_str()), 0);
  ASSERT_TRUE(server_.WaitForHeld(1));
  task.reset();
  // Let the server answer, then give the worker a full round trip to (wrongly) deliver it.
  server_.OpenGate();
  Barrier();
  EXPECT_TRUE(recorder_.All().empty());
}

TEST_F(LifecycleTest, ReleaseRightAfterStartCancelsWhereverTheRequestIs) {
  // Released at once, most of these have not even reached the worker yet.
  for (int i = 0; i < 32; ++i) {
    TaskPtr task = NewTask();
    ASSERT_NE(task->Start(0, server_.Url("/hold").c_str()), 0);
  }
  server_.OpenGate();
  Barrier();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(recorder_.All().empty());
}

TEST_F(LifecycleTest, ReleaseFromInsideTheCallbackIsSafe) {
  // The service drops its task from the completion itself.
  recorder_.set_then([](IHttpTask* task) { task->Release(); });
  for (const char* path : {"/text/1", "/status/404", "/bytes"}) {
    std::size_t before = recorder_.All().size();
    IHttpTask* task = NewTask().release();
    ASSERT_NE(task->Start(0, server_.Url(path).c_str()), 0);
    ASSERT_TRUE(recorder_.WaitFor(before + 1));
  }
  Barrier();
  EXPECT_EQ(recorder_.All().size(), 3u);
}

TEST_F(LifecycleTest, ReleaseFromAnotherThreadWaitsForTheRunningCallback) {
  std::promise<void> entered;
  std::promise<void> proceed;
  std::shared_future<void> proceedSignal = proceed.get_future().share();
  std::atomic<bool> callbackReturned{false};
  recorder_.set_then([&](IHttpTask*) {
    entered.set_value();
    proceedSignal.wait();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    callbackReturned = true;
  });
  IHttpTask* task = NewTask().release();
  ASSERT_NE(task->Start(0, server_.Url("/text/5").c_str()), 0);
  entered.get_future().wait();

  std::atomic<bool> released{false};
  std::thread releaser([&] {
    task->Release();
    // Nothing of the callback may still run once Release is back.
    EXPECT_TRUE(callbackReturned.load());
    released = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(released.load()) << "Release returned while the callback ran";
  proceed.set_value();
  releaser.join();
  EXPECT_TRUE(released.load());
}

TEST_F(LifecycleTest, UninitWithRequestsInFlightReturnsPromptlyAndCompletesNothing) {
  constexpr int kHeld = 4;
  std::vector<TaskPtr> tasks;
  for (int i = 0; i < kHeld; ++i) {
    tasks.push_back(NewTask());
    ASSERT_NE(tasks.back()->Start(0, server_.Url("/hold").c_str()), 0);
  }
  // And some that the worker may not have taken yet.
  for (int i = 0; i < 8; ++i) {
    tasks.push_back(NewTask());
    ASSERT_NE(tasks.back()->Start(0, server_.Url("/text/" + std::to_string(i)).c_str()), 0);
  }
  ASSERT_TRUE(server_.WaitForHeld(kHeld));

  auto started = std::chrono::steady_clock::now();
  netlib_.Uninit();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  // The quick requests may or may not have completed before; the held ones cannot have.
  std::size_t completedByThen = recorder_.All().size();
  EXPECT_LE(completedByThen, tasks.size() - kHeld);

  server_.OpenGate();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(recorder_.All().size(), completedByThen);

  // The old tasks and the factory stay safe to call; they do nothing now.
  EXPECT_EQ(tasks[0]->Start(0, server_.Url("/text/1").c_str()), 0);
  EXPECT_EQ(factory_->CreateTask(), nullptr);
  tasks.clear();

  // A new start brings a new worker up, behind the same factory.
  EXPECT_EQ(netlib_.Init(), factory_);
  Completion done = Fetch("/text/9");
  EXPECT_EQ(done.data, "payload-9");
}

TEST_F(LifecycleTest, UninitFromInsideACallbackEndsTheWorkerAfterIt) {
  std::atomic<bool> uninitReturned{false};
  recorder_.set_then([&](IHttpTask*) {
    netlib_.Uninit();
    uninitReturned = true;
  });
  TaskPtr first = NewTask();
  TaskPtr second = NewTask();
  ASSERT_NE(first->Start(0, server_.Url("/text/1").c_str()), 0);
  ASSERT_TRUE(recorder_.WaitFor(1));
  auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!uninitReturned && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(uninitReturned.load());
  EXPECT_EQ(second->Start(0, server_.Url("/text/2").c_str()), 0);
  EXPECT_EQ(recorder_.All().size(), 1u);
}

}  // namespace
}  // namespace vvr::testing
