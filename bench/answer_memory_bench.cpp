// What one all-configuration answer costs the process's memory: the rise of the peak resident
// set (VmHWM) over the resident set before the answer, against the answer's own size, and what
// stays taken once it has been handled. The answer is 4 MiB of tiny members, the worst case
// for the cost per byte; it is handled by the configuration manager as a network completion
// hands it over (a view of the library's buffer, which is there before and after and so
// outside the figures), parsed, stored in the map and written to the cache. It runs first, once the
// first arrival and then the same answer again (its members replacing themselves), before the
// benchmark library allocates anything; each figure is the median of its repetitions, each in a
// fresh process.
//
// The service's files go to a temporary folder of the run's own.

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/scratch_folders.h"
#include "config/config_mgr.h"
#include "platform/memory.h"

namespace {

constexpr size_t kAnswerBytes = 4 << 20;

// A field of /proc/self/status in KiB.
int64_t StatusKib(const char* field) {
  std::ifstream file("/proc/self/status");
  std::string prefix = std::string(field) + ":";
  for (std::string line; std::getline(file, line);) {
    if (line.rfind(prefix, 0) == 0) {
      return std::stoll(line.substr(prefix.size()));
    }
  }
  return -1;
}

void ResetPeak() {
  std::ofstream refs("/proc/self/clear_refs");
  refs << "5";
}

// About kAnswerBytes of members `"m0000001":<value>`: a one-digit value (13 bytes a member,
// the worst case) or a string that makes each member about 1 KiB.
std::string Answer(bool tiny) {
  std::string text = R"({"errno":0)";
  char member[32];
  const std::string filler = tiny ? "" : "\"" + std::string(1000, 'x') + "\"";
  for (int i = 0; text.size() < kAnswerBytes - 1100; ++i) {
    snprintf(member, sizeof(member), ",\"m%07d\":", i);
    text += member;
    text += tiny ? std::to_string(i % 10) : filler;
  }
  return text + "}";
}

struct Figures {
  int64_t riseKib[2];  // peak over before: first arrival, the same answer again
  int64_t keptKib[2];  // resident after, over before
};

// In a process of its own: the figures go back through a pipe.
Figures MeasureOnce(bool tiny) {
  const std::string answer = Answer(tiny);  // the network library's buffer
  CConfigMgr manager;
  Figures figures{};
  for (int round = 0; round < 2; ++round) {
    vvr::platform::ReleaseFreeMemory();
    const int64_t before = StatusKib("VmRSS");
    ResetPeak();
    manager.OnAllLoaded(1, answer);  // what the completion hands over
    vvr::platform::ReleaseFreeMemory();
    figures.riseKib[round] = StatusKib("VmHWM") - before;
    figures.keptKib[round] = StatusKib("VmRSS") - before;
  }
  return figures;
}

int64_t Median(std::vector<int64_t> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int repetitions = 5;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.rfind("--benchmark_repetitions=", 0) == 0) {
      repetitions = std::max(1, std::stoi(arg.substr(arg.find('=') + 1)));
    }
  }
  vvr::bench::ScratchFolders scratch("vvr-mem-bench");
  if (!scratch.ok()) {
    return 1;
  }
  const double answerMib = static_cast<double>(kAnswerBytes) / (1 << 20);
  for (bool tiny : {true, false}) {
    std::vector<int64_t> rise[2];
    std::vector<int64_t> kept[2];
    for (int r = 0; r < repetitions; ++r) {
      int fds[2];
      if (pipe(fds) != 0) {
        perror("pipe");
        return 1;
      }
      pid_t child = fork();
      if (child == 0) {
        close(fds[0]);
        Figures figures = MeasureOnce(tiny);
        ssize_t written = write(fds[1], &figures, sizeof(figures));
        _exit(written == static_cast<ssize_t>(sizeof(figures)) ? 0 : 1);
      }
      close(fds[1]);
      Figures figures{};
      ssize_t got = read(fds[0], &figures, sizeof(figures));
      close(fds[0]);
      int status = 0;
      waitpid(child, &status, 0);
      if (got != static_cast<ssize_t>(sizeof(figures)) || !WIFEXITED(status) ||
          WEXITSTATUS(status) != 0) {
        fprintf(stderr, "answer_memory_bench: a measuring process failed\n");
        return 1;
      }
      for (int round = 0; round < 2; ++round) {
        rise[round].push_back(figures.riseKib[round]);
        kept[round].push_back(figures.keptKib[round]);
      }
    }
    const char* shape = tiny ? "tiny" : "1KiB";
    printf("answer of %.0f MiB, members of %s, medians of %d processes (MiB):\n", answerMib,
           tiny ? "13 bytes" : "1 KiB", repetitions);
    printf("%-28s %10s %10s %8s %10s\n", "", "peak rise", "answer", "ratio", "kept");
    const char* labels[2] = {"first arrival", "the same answer again"};
    for (int round = 0; round < 2; ++round) {
      double riseMib = static_cast<double>(Median(rise[round])) / 1024;
      printf("%-28s %10.1f %10.1f %8.2f %10.1f\n", labels[round], riseMib, answerMib,
             riseMib / answerMib, static_cast<double>(Median(kept[round])) / 1024);
    }
    // One line per figure for scripts/bench.
    for (int round = 0; round < 2; ++round) {
      printf("ROW %s %s %.1f %.1f\n", shape, round == 0 ? "first" : "again",
             static_cast<double>(Median(rise[round])) / 1024, answerMib);
    }
  }
  return 0;
}
