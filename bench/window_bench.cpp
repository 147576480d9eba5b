// Copy-data round trips to a window of another process, beside the floor under them: the same
// bytes over a bare socketpair to another process that answers with 8 bytes, as the window's
// reply does. Both run in the same invocation; the ratios at the end are what to compare across
// machines.
//
// Both peers are forked before the benchmark process uses the window system, each a
// single-threaded process of its own. The runtime folder is a fresh temporary one.

#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/median_reporter.h"
#include "bench/socket_io.h"

#include "platform/thread.h"
#include "platform/ui.h"

namespace {

using vvr::bench::ReadFully;
using vvr::bench::WriteFully;
using vvr::bench::WriteVectorFully;

using namespace vvr::platform;

constexpr wchar_t kClassName[] = L"VevovuRereraBench";
constexpr wchar_t kTitle[] = L"copy-data";
constexpr uintptr_t kQuit = 1;
constexpr uintptr_t kData = 0x8888;

WindowHandle gWindow;
int gRawSocket = -1;

// ---- The peers ----

int ServeWindow() {
  WindowHandle window = CreateWindow(
      kClassName, kTitle, [](WindowHandle w, uint32_t m, uintptr_t wp, intptr_t lp) -> intptr_t {
        if (m != WM_COPYDATA) {
          return DefWindowProc(w, m, wp, lp);
        }
        const auto* copyData = reinterpret_cast<const CopyDataStruct*>(lp);
        if (copyData->dwData == kQuit) {
          PostQuitMessage(0);
        }
        return copyData->cbData;
      });
  if (!window) {
    return 1;
  }
  Message message;
  while (GetMessage(&message)) {
    DispatchMessage(message);
  }
  return 0;
}

// A 4-byte length, the bytes, and an 8-byte answer: the shape of a copy-data exchange without
// the window system.
int ServeRaw(int fd) {
  std::vector<char> buffer;
  for (;;) {
    uint32_t size = 0;
    if (!ReadFully(fd, &size, sizeof(size))) {
      return 0;
    }
    buffer.resize(size);
    int64_t answer = size;
    if (!ReadFully(fd, buffer.data(), size) || !WriteFully(fd, &answer, sizeof(answer))) {
      return 1;
    }
  }
}

// ---- The benchmark ----

bool CopyDataExchange(const std::string& bytes, std::string* error) {
  intptr_t result = 0;
  Status status = SendCopyData(gWindow, kData, bytes.data(), bytes.size(), 5000, &result);
  if (!status.ok() || result != static_cast<intptr_t>(bytes.size())) {
    *error = "copy-data failed: " + status.message();
    return false;
  }
  return true;
}

bool RawExchange(const std::string& bytes, std::string* error) {
  uint32_t size = static_cast<uint32_t>(bytes.size());
  int64_t answer = 0;
  // Length and bytes in one call, as the window system sends its frame: two writes would wake
  // the peer twice.
  iovec pieces[2] = {{&size, sizeof(size)}, {const_cast<char*>(bytes.data()), bytes.size()}};
  if (!WriteVectorFully(gRawSocket, pieces) || !ReadFully(gRawSocket, &answer, sizeof(answer)) ||
      answer != size) {
    *error = "socketpair exchange failed";
    return false;
  }
  return true;
}

// Each iteration makes one copy-data exchange and one bare exchange right after it, timed
// apart, so that both meet the same moment of a shared machine; the iteration's time is the
// pair's. Counters: the mean of each kind in microseconds and their ratio.
void BM_RoundTrip(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  std::string bytes(static_cast<size_t>(state.range(0)), 'x');
  Clock::duration copyData{};
  Clock::duration raw{};
  std::string error;
  for (auto _ : state) {
    auto start = Clock::now();
    bool ok = CopyDataExchange(bytes, &error);
    auto middle = Clock::now();
    ok = ok && RawExchange(bytes, &error);
    auto end = Clock::now();
    if (!ok) {
      state.SkipWithError(error.c_str());
      break;
    }
    copyData += middle - start;
    raw += end - middle;
  }
  double iterations = static_cast<double>(state.iterations());
  double copyUs = std::chrono::duration<double, std::micro>(copyData).count() / iterations;
  double rawUs = std::chrono::duration<double, std::micro>(raw).count() / iterations;
  state.counters["copydata_us"] = copyUs;
  state.counters["socketpair_us"] = rawUs;
  state.counters["ratio"] = rawUs > 0 ? copyUs / rawUs : 0;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0) * 2);
}

BENCHMARK(BM_RoundTrip)->Arg(64)->Arg(4096)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  std::string folder = (std::filesystem::temp_directory_path() / "vvr-bench-XXXXXX").string();
  if (mkdtemp(folder.data()) == nullptr) {
    perror("mkdtemp");
    return 1;
  }
  setenv("XDG_RUNTIME_DIR", folder.c_str(), 1);

  pid_t windowPeer = fork();
  if (windowPeer == 0) {
    _exit(ServeWindow());
  }
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    perror("socketpair");
    return 1;
  }
  pid_t rawPeer = fork();
  if (rawPeer == 0) {
    close(pair[0]);
    _exit(ServeRaw(pair[1]));
  }
  close(pair[1]);
  gRawSocket = pair[0];

  for (int attempt = 0; attempt < 500 && !gWindow; ++attempt) {
    gWindow = FindWindow(kClassName, kTitle);
    if (!gWindow) {
      SleepMs(10);
    }
  }
  int exitCode = 0;
  if (!gWindow) {
    fprintf(stderr, "the window peer did not appear\n");
    exitCode = 1;
  } else {
    vvr::bench::InitializeWithRepetitions(argc, argv);
    vvr::bench::MedianReporter reporter({"copydata_us", "socketpair_us", "ratio"});
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    printf("\nMedians of the repetitions:\n%-10s %16s %16s %8s\n", "size", "copy-data (us)",
           "socketpair (us)", "ratio");
    for (const char* size : {"64", "4096", "1048576"}) {
      printf("%-10s %16.2f %16.2f %8.2f\n", size, reporter.Median(size, "copydata_us"),
             reporter.Median(size, "socketpair_us"), reporter.Median(size, "ratio"));
    }
    intptr_t ignored = 0;
    SendCopyData(gWindow, kQuit, nullptr, 0, 5000, &ignored);
  }

  close(gRawSocket);
  kill(windowPeer, SIGTERM);
  waitpid(windowPeer, nullptr, 0);
  waitpid(rawPeer, nullptr, 0);
  std::error_code ignoredError;
  std::filesystem::remove_all(folder, ignoredError);
  return exitCode;
}
