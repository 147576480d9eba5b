// A console reporter that also keeps chosen counters of every repetition, for a closing table of
// medians: on a shared machine a mean carries the noise of every neighbour's burst.

#ifndef VVR_BENCH_MEDIAN_REPORTER_H_
#define VVR_BENCH_MEDIAN_REPORTER_H_

#include <unistd.h>

#include <algorithm>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

namespace vvr::bench {

class MedianReporter : public benchmark::ConsoleReporter {
 public:
  explicit MedianReporter(std::initializer_list<const char*> counters)
      : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular),
        counters_(counters.begin(), counters.end()) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
        Samples& samples = samples_[run.run_name.args];
        for (const std::string& name : counters_) {
          auto found = run.counters.find(name);
          if (found != run.counters.end()) {
            samples[name].push_back(found->second.value);
          }
        }
      }
    }
  }

  // The median of `counter` over the repetitions of the benchmark with argument `args`; 0 when
  // there is none.
  double Median(const std::string& args, const std::string& counter) const {
    auto byArgs = samples_.find(args);
    if (byArgs == samples_.end()) {
      return 0;
    }
    auto found = byArgs->second.find(counter);
    if (found == byArgs->second.end() || found->second.empty()) {
      return 0;
    }
    std::vector<double> sorted = found->second;
    std::sort(sorted.begin(), sorted.end());
    size_t middle = sorted.size() / 2;
    return sorted.size() % 2 == 1 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
  }

 private:
  using Samples = std::map<std::string, std::vector<double>>;
  std::vector<std::string> counters_;
  std::map<std::string, Samples> samples_;
};

// Initialises the benchmark library with ten repetitions in random order, the defaults of our
// programs; the caller's own flags come later and win.
inline void InitializeWithRepetitions(int argc, char** argv) {
  std::vector<char*> arguments = {argv[0]};
  std::string repetitions = "--benchmark_repetitions=10";
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  arguments.push_back(repetitions.data());
  arguments.push_back(interleave.data());
  arguments.insert(arguments.end(), argv + 1, argv + argc);
  int count = static_cast<int>(arguments.size());
  benchmark::Initialize(&count, arguments.data());
}

}  // namespace vvr::bench

#endif  // VVR_BENCH_MEDIAN_REPORTER_H_
