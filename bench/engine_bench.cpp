// What a module list of N entries costs the engine: merging it into the version items of the
// list before it (every version raised, so both halves of the merge do their work) and building
// the all-configuration request body that asks for every entry, beside a bare walk over an
// ordinary map of the same size that looks at each item once. Both should grow with N alone;
// a cost per entry that grows with N shows as a ratio that grows from one size to the next.
//
// The service's files (registry store, cache, log) go to a temporary folder of the run's own.

#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "bench/median_reporter.h"
#include "bench/scratch_folders.h"
#include "config/config_items.h"
#include "mainwnd/main_wnd.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string Name(int i) {
  char name[16];
  snprintf(name, sizeof(name), "10%07d", i);
  return name;
}

std::string ModuleList(int entries, int version) {
  std::string list = "{\"t\":30,\"t2\":10";
  for (int i = 0; i < entries; ++i) {
    list += ",\"" + Name(i) + "\":" + std::to_string(version);
  }
  return list + "}";
}

void BM_MergeAndBody(benchmark::State& state) {
  const int entries = static_cast<int>(state.range(0));
  const std::string before = ModuleList(entries, 1);
  const std::string after = ModuleList(entries, 2);
  std::map<std::string, std::shared_ptr<CVersionCfgItem>> plain;
  for (int i = 0; i < entries; ++i) {
    plain.emplace(Name(i), std::make_shared<CVersionCfgItem>(Name(i)));
  }
  Clock::duration mergeTime{};
  Clock::duration bodyTime{};
  Clock::duration walkTime{};
  size_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto wnd = std::make_unique<CMainWnd>();
    wnd->config_mgr().OnVersionLoaded(1, before);
    wnd->BuildAllCfgBody();  // every entry current again
    state.ResumeTiming();

    auto start = Clock::now();
    wnd->config_mgr().OnVersionLoaded(1, after);
    auto merged = Clock::now();
    std::string body = wnd->BuildAllCfgBody();
    auto built = Clock::now();
    int sum = 0;
    for (const auto& [name, item] : plain) {
      sum += item->event() + static_cast<int>(name.size());
    }
    benchmark::DoNotOptimize(sum);
    auto walked = Clock::now();

    mergeTime += merged - start;
    bodyTime += built - merged;
    walkTime += walked - built;
    bytes = body.size();
    state.PauseTiming();
    wnd.reset();
    state.ResumeTiming();
  }
  auto perIteration = [&](Clock::duration total) {
    return std::chrono::duration<double, std::milli>(total).count() /
           static_cast<double>(state.iterations());
  };
  state.counters["merge_ms"] = perIteration(mergeTime);
  state.counters["body_ms"] = perIteration(bodyTime);
  state.counters["engine_ms"] = perIteration(mergeTime + bodyTime);
  state.counters["walk_ms"] = perIteration(walkTime);
  state.counters["body_bytes"] = static_cast<double>(bytes);
}

constexpr int64_t kSizes[] = {10000, 100000};

BENCHMARK(BM_MergeAndBody)->Arg(kSizes[0])->Arg(kSizes[1])->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  vvr::bench::ScratchFolders scratch("vvr-engine-bench");
  if (!scratch.ok()) {
    return 1;
  }
  vvr::bench::InitializeWithRepetitions(argc, argv);
  vvr::bench::MedianReporter reporter({"merge_ms", "body_ms", "engine_ms", "walk_ms"});
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  printf("\nMedians of the repetitions (ms):\n%-8s %10s %10s %10s %10s %8s\n", "entries", "merge",
         "body", "engine", "walk", "ratio");
  for (int64_t size : kSizes) {
    std::string args = std::to_string(size);
    double engine = reporter.Median(args, "engine_ms");
    double walk = reporter.Median(args, "walk_ms");
    printf("%-8s %10.3f %10.3f %10.3f %10.3f %8.1f\n", args.c_str(),
           reporter.Median(args, "merge_ms"), reporter.Median(args, "body_ms"), engine, walk,
           walk > 0 ? engine / walk : 0);
  }
  return 0;
}
