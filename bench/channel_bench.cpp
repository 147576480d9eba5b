// Push fan-out: a service-role channel pushing a 1 KiB configuration (type 4) to 1, 10 and 100
// stub processes, in messages per second, beside the floor under it: the same blocks written
// over bare socketpairs to the same processes, one after the other, each answered with 8 bytes
// as a copy-data reply is (the baseline of window_bench, fanned out). Both run in the same
// invocation; the ratios at the end are what to compare across machines.
//
// A channel round queues one push per stub and waits until the send thread has delivered them
// all: a push counts once the stub's window procedure has taken it, which is when its sender
// gets the reply. The stubs are forked before this process uses the window system; each opens
// its channel in the stub role and serves its socketpair from a thread of its own.
//
// Around a stopped stub: one slow-configuration push (type 5) to each of 10 stubs, the first
// addressed to a stub stopped with SIGSTOP, timed until the nine others' listeners have it
// (each tells this process over a socketpair of its own); beside it, the same round with no
// stub stopped. A stopped stub that held up the others would cost them its 5 s timeout.

#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/median_reporter.h"
#include "bench/socket_io.h"

#include "base/singleton.h"
#include "ipc/channel.h"
#include "ipc/ipc_message.h"
#include "platform/sync.h"
#include "platform/thread.h"
#include "platform/ui.h"

namespace {

using vvr::bench::ReadFully;
using vvr::bench::WriteVectorFully;

using namespace vvr::platform;

constexpr wchar_t kMain[] = L"VvrBenchMain";
constexpr wchar_t kPrefix[] = L"VvrBenchStub_";
constexpr int kMaxStubs = 100;
constexpr size_t kDataSize = 1024;
constexpr uint32_t kNoticedType = 5;
constexpr int kStalledRoundStubs = 10;

struct Stub {
  pid_t pid = -1;
  int rawSocket = -1;
  int noticeSocket = -1;  // one byte per type-5 push its listener took
  std::string block;      // the push addressed to it, as the channel sends it
  IPC::Message message;
  IPC::Message noticed;  // a type-5 push addressed to it
};

std::vector<Stub> gStubs;

std::wstring StubId(int index) {
  return L"S" + std::to_wstring(index);
}

// ---- The stubs ----

// Counts the pushes, as a client's listener would take them, and tells of each type-5 push.
class CountingListener : public IChannelListener {
 public:
  explicit CountingListener(int noticeSocket) : noticeSocket_(noticeSocket) {}
  void OnChannelMessage(IPC::Message& message) override {
    ++count_;
    if (message.type() == kNoticedType) {
      char notice = 1;
      if (write(noticeSocket_, &notice, 1) != 1) {
        _exit(1);
      }
    }
  }
  int GetRoute() override { return ROUTING_CONFIG_CENTER_STUB; }

 private:
  int noticeSocket_;
  std::atomic<uint64_t> count_{0};
};

// A 4-byte length, the bytes (copied, as the window procedure copies a block before queueing
// it), and an 8-byte answer. Ends when the socket closes.
void ServeRaw(int fd) {
  std::vector<char> buffer;
  for (;;) {
    uint32_t size = 0;
    if (!ReadFully(fd, &size, sizeof(size))) {
      return;
    }
    buffer.resize(size);
    int64_t answer = 1;
    if (!ReadFully(fd, buffer.data(), size) || write(fd, &answer, sizeof(answer)) != 8) {
      return;
    }
  }
}

int ServeStub(int index, int rawSocket, int noticeSocket) {
  CChannel* channel = CSingletonT<CChannel>::Instance();
  CountingListener listener(noticeSocket);
  WindowHandle control =
      CreateWindow(L"", L"", [&](WindowHandle w, uint32_t m, uintptr_t wp, intptr_t lp) {
        if (m == WM_CLOSE) {
          channel->RemoveListener(&listener);
          channel->Uninit();
          DestroyWindow(w);
          PostQuitMessage(0);
          return intptr_t{0};
        }
        return DefWindowProc(w, m, wp, lp);
      });
  channel->SetEditionNames(vvr::ipc::ChannelNames{kMain, kPrefix});
  std::wstring id = StubId(index);
  if (!control || !channel->Init(FALSE, id.c_str())) {
    return 1;
  }
  channel->AddListener(&listener);
  // The parent closing the socket is the signal to end.
  std::thread raw([rawSocket, control] {
    ServeRaw(rawSocket);
    PostMessage(control, WM_CLOSE, 0, 0);
  });
  Message message;
  while (GetMessage(&message)) {
    DispatchMessage(message);
  }
  raw.join();
  return 0;
}

// ---- The service ----

// The thread that owns the service-role channel's window and runs its loop.
class ServiceThread {
 public:
  ServiceThread() {
    Event ready(Event::ResetMode::kManual);
    thread_ = std::thread([this, &ready] {
      CChannel* channel = CSingletonT<CChannel>::Instance();
      control_ =
          CreateWindow(L"", L"", [channel](WindowHandle w, uint32_t m, uintptr_t wp, intptr_t lp) {
            if (m == WM_CLOSE) {
              channel->Uninit();
              DestroyWindow(w);
              PostQuitMessage(0);
              return intptr_t{0};
            }
            return DefWindowProc(w, m, wp, lp);
          });
      channel->SetEditionNames(vvr::ipc::ChannelNames{kMain, kPrefix});
      open_ = channel->Init(TRUE, nullptr) == TRUE;
      ready.Set();
      Message message;
      while (GetMessage(&message)) {
        DispatchMessage(message);
      }
    });
    WaitForEvent(ready, kInfinite);
  }
  ~ServiceThread() {
    PostMessage(control_, WM_CLOSE, 0, 0);
    thread_.join();
  }
  ServiceThread(const ServiceThread&) = delete;
  ServiceThread& operator=(const ServiceThread&) = delete;

  bool open() const { return open_; }

 private:
  std::thread thread_;
  WindowHandle control_;
  bool open_ = false;
};

// ---- The benchmark ----

bool ChannelRound(int stubs, std::string* error) {
  CChannel* channel = CSingletonT<CChannel>::Instance();
  for (int i = 0; i < stubs; ++i) {
    channel->PushMessage(gStubs[i].message);
  }
  if (!channel->WaitForSendQueue(60000)) {
    *error = "the channel did not deliver its pushes";
    return false;
  }
  return true;
}

bool RawRound(int stubs, std::string* error) {
  for (int i = 0; i < stubs; ++i) {
    Stub& stub = gStubs[i];
    uint32_t size = static_cast<uint32_t>(stub.block.size());
    int64_t answer = 0;
    iovec pieces[2] = {{&size, sizeof(size)}, {stub.block.data(), stub.block.size()}};
    if (!WriteVectorFully(stub.rawSocket, pieces) ||
        !ReadFully(stub.rawSocket, &answer, sizeof(answer))) {
      *error = "socketpair exchange failed";
      return false;
    }
  }
  return true;
}

// Each iteration makes one channel round and one bare round right after it, timed apart, so
// that both meet the same moment of a shared machine. Counters: messages per second of each
// kind and the channel's share of the bare rate.
void BM_PushFanOut(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  const int stubs = static_cast<int>(state.range(0));
  Clock::duration channel{};
  Clock::duration raw{};
  std::string error;
  for (auto _ : state) {
    auto start = Clock::now();
    bool ok = ChannelRound(stubs, &error);
    auto middle = Clock::now();
    ok = ok && RawRound(stubs, &error);
    auto end = Clock::now();
    if (!ok) {
      state.SkipWithError(error.c_str());
      break;
    }
    channel += middle - start;
    raw += end - middle;
  }
  double messages = static_cast<double>(state.iterations()) * stubs;
  double channelRate = messages / std::chrono::duration<double>(channel).count();
  double rawRate = messages / std::chrono::duration<double>(raw).count();
  state.counters["channel_msg_s"] = channelRate;
  state.counters["socketpair_msg_s"] = rawRate;
  state.counters["ratio"] = rawRate > 0 ? channelRate / rawRate : 0;
  state.SetItemsProcessed(static_cast<int64_t>(messages) * 2);
}

BENCHMARK(BM_PushFanOut)->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond);

// Pushes one type-5 message to each of the first `stubs` stubs, the first one first, and waits
// until stubs 1 and up have told of theirs.
bool NoticedRound(int stubs, std::string* error) {
  CChannel* channel = CSingletonT<CChannel>::Instance();
  for (int i = 0; i < stubs; ++i) {
    channel->PushMessage(gStubs[i].noticed);
  }
  for (int i = 1; i < stubs; ++i) {
    char notice = 0;
    if (!ReadFully(gStubs[i].noticeSocket, &notice, 1)) {
      *error = "a stub did not tell of its push";
      return false;
    }
  }
  return true;
}

// Each iteration: a round with stub 0 stopped (timed), stub 0 resumed and its push awaited,
// then a round with every stub running (timed). Counters in milliseconds per round.
void BM_PushAroundStoppedStub(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  const int stubs = kStalledRoundStubs;
  Clock::duration stalled{};
  Clock::duration free{};
  std::string error;
  char notice = 0;
  for (auto _ : state) {
    kill(gStubs[0].pid, SIGSTOP);
    auto start = Clock::now();
    bool ok = NoticedRound(stubs, &error);
    auto middle = Clock::now();
    kill(gStubs[0].pid, SIGCONT);
    ok = ok && ReadFully(gStubs[0].noticeSocket, &notice, 1) &&
         CSingletonT<CChannel>::Instance()->WaitForSendQueue(60000);
    auto resumed = Clock::now();
    ok = ok && NoticedRound(stubs, &error) && ReadFully(gStubs[0].noticeSocket, &notice, 1);
    auto end = Clock::now();
    if (!ok) {
      state.SkipWithError(error.empty() ? "the stopped stub lost its push" : error.c_str());
      break;
    }
    stalled += middle - start;
    free += end - resumed;
  }
  double rounds = static_cast<double>(state.iterations());
  state.counters["stalled_ms"] =
      std::chrono::duration<double, std::milli>(stalled).count() / rounds;
  state.counters["free_ms"] = std::chrono::duration<double, std::milli>(free).count() / rounds;
}

BENCHMARK(BM_PushAroundStoppedStub)->Arg(kStalledRoundStubs)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  std::string folder = (std::filesystem::temp_directory_path() / "vvr-bench-XXXXXX").string();
  if (mkdtemp(folder.data()) == nullptr) {
    perror("mkdtemp");
    return 1;
  }
  setenv("XDG_RUNTIME_DIR", folder.c_str(), 1);

  const std::string data(kDataSize, 'c');
  gStubs.resize(kMaxStubs);
  for (int i = 0; i < kMaxStubs; ++i) {
    int pair[2];
    int notices[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0 ||
        socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, notices) != 0) {
      perror("socketpair");
      return 1;
    }
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
      close(pair[0]);
      close(notices[0]);
      for (int j = 0; j < i; ++j) {
        close(gStubs[j].rawSocket);
        close(gStubs[j].noticeSocket);
      }
      _exit(ServeStub(i, pair[1], notices[1]));
    }
    close(pair[1]);
    close(notices[1]);
    gStubs[i].pid = pid;
    gStubs[i].rawSocket = pair[0];
    gStubs[i].noticeSocket = notices[0];
    gStubs[i].message = *vvr::ipc::BuildPushCfg(StubId(i), L"bench", 3, data);
    gStubs[i].noticed = *vvr::ipc::BuildPushSlowCfg(StubId(i), L"bench", 3, data);
    gStubs[i].block.assign(gStubs[i].message.header(), gStubs[i].message.size());
  }

  int exitCode = 0;
  {
    ServiceThread service;
    int found = 0;
    for (int attempt = 0; attempt < 1000 && found < kMaxStubs; ++attempt) {
      found = 0;
      for (int i = 0; i < kMaxStubs; ++i) {
        std::wstring name = kPrefix + StubId(i);
        found += FindWindow(name, name) ? 1 : 0;
      }
      if (found < kMaxStubs) {
        SleepMs(10);
      }
    }
    if (!service.open() || found < kMaxStubs) {
      fprintf(stderr, "the service channel did not open, or only %d of %d stubs appeared\n", found,
              kMaxStubs);
      exitCode = 1;
    } else {
      vvr::bench::InitializeWithRepetitions(argc, argv);
      vvr::bench::MedianReporter reporter(
          {"channel_msg_s", "socketpair_msg_s", "ratio", "stalled_ms", "free_ms"});
      benchmark::RunSpecifiedBenchmarks(&reporter);
      benchmark::Shutdown();

      printf("\nMedians of the repetitions (1 KiB type-4 pushes):\n%-8s %18s %18s %8s\n", "stubs",
             "channel (msg/s)", "socketpair (msg/s)", "ratio");
      for (const char* stubs : {"1", "10", "100"}) {
        printf("%-8s %18.0f %18.0f %8.2f\n", stubs, reporter.Median(stubs, "channel_msg_s"),
               reporter.Median(stubs, "socketpair_msg_s"), reporter.Median(stubs, "ratio"));
      }
      printf("\nPushes to 9 stubs while a 10th is stopped: %.2f ms (none stopped: %.2f ms)\n",
             reporter.Median("10", "stalled_ms"), reporter.Median("10", "free_ms"));
    }
  }

  for (Stub& stub : gStubs) {
    close(stub.rawSocket);
    close(stub.noticeSocket);
  }
  for (Stub& stub : gStubs) {
    int status = 0;
    waitpid(stub.pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      exitCode = 1;
    }
  }
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  return exitCode;
}
