// The readers of the all and the slow configuration on documents of 100 KiB, 1 MiB and 4 MiB,
// each beside its baseline in the same run: the cheapest way to make the same texts with the
// same library. ParseSlowCfgDoc is compared with a RapidJSON Document parse followed by a Writer
// re-serialisation of each top-level member; ParseAllCfgDoc with a bare cJSON parse followed by
// an unformatted print of each member. Each iteration runs a reader and its baseline, timed
// apart, so both meet the same moment of a shared machine.

#include <cjson/cJSON.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/median_reporter.h"
#include "config/config_docs.h"

namespace {

using Clock = std::chrono::steady_clock;

// A small deterministic generator, so every run reads the same documents.
class Lcg {
 public:
  uint32_t Next() {
    state_ = state_ * 1103515245u + 12345u;
    return state_ >> 8;
  }
  uint32_t Below(uint32_t n) { return Next() % n; }

 private:
  uint32_t state_ = 20261224u;
};

// One entry's configuration as the back end writes them: switches, numbers with fractions,
// URLs, a rule list of objects three levels deep, the odd escaped string. About 1 KiB.
std::string EntryValue(Lcg& random, int id) {
  std::string value = "{\"enable\":" + std::to_string(random.Below(2)) +
                      ",\"ratio\":" + std::to_string(random.Below(1000) / 1000.0) +
                      ",\"title\":\"module " + std::to_string(id) +
                      " \\\"beta\\\"\\tchannel\",\"urls\":[";
  for (int i = 0; i < 3; ++i) {
    value += (i ? ",\"" : "\"") + std::string("https://cdn.example.invalid/pkg/") +
             std::to_string(id) + "/part" + std::to_string(i) + ".bin\"";
  }
  value += "],\"rules\":[";
  for (int i = 0; i < 4; ++i) {
    value += std::string(i ? "," : "") + "{\"id\":" + std::to_string(random.Next()) +
             ",\"match\":\"proc_" + std::to_string(random.Below(100000)) +
             ".exe\",\"weight\":" + std::to_string(random.Below(100) * 0.5) +
             ",\"tags\":[\"a\",\"b" + std::to_string(i) +
             "\"],\"opt\":{\"retry\":3,\"timeout\":1500,\"quiet\":true,\"extra\":null}}";
  }
  value += "],\"size\":" + std::to_string(uint64_t{random.Next()} << 20) + "}";
  return value;
}

// A slow answer of about `bytes`: "errno", one member per key and their "crc32" records.
std::string SlowDocument(size_t bytes) {
  Lcg random;
  std::string members;
  std::string crc;
  for (int id = 1000; members.size() + crc.size() < bytes; ++id) {
    std::string key = std::to_string(id) + "_slow";
    members += ",\"" + key + "\":" + EntryValue(random, id);
    crc += std::string(crc.empty() ? "" : ",") + "\"" + key + "\":{\"a\":2,\"o\":\"" +
           std::to_string(random.Next()) + "\"}";
  }
  return "{\"errno\":0" + members + ",\"crc32\":{" + crc + "}}";
}

// An all-configuration answer of about `bytes`.
std::string AllDocument(size_t bytes) {
  Lcg random;
  std::string doc = "{\"errno\":0";
  for (int id = 1000; doc.size() < bytes; ++id) {
    doc += ",\"" + std::to_string(id) + "\":" + EntryValue(random, id);
  }
  return doc + "}";
}

size_t SlowBaseline(const std::string& text) {
  rapidjson::Document document;
  document.Parse(text.c_str());
  std::vector<std::string> texts;
  texts.reserve(document.MemberCount());
  for (const auto& member : document.GetObject()) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    member.value.Accept(writer);
    texts.emplace_back(buffer.GetString(), buffer.GetSize());
  }
  return texts.size();
}

size_t AllBaseline(const std::string& text) {
  cJSON* root = cJSON_ParseWithLengthOpts(text.c_str(), text.size(), nullptr, 0);
  size_t printed = 0;
  for (const cJSON* member = root != nullptr ? root->child : nullptr; member != nullptr;
       member = member->next) {
    char* value = cJSON_PrintUnformatted(member);
    benchmark::DoNotOptimize(value);
    cJSON_free(value);
    ++printed;
  }
  cJSON_Delete(root);
  return printed;
}

template <typename Reader, typename Baseline>
void MeasurePair(benchmark::State& state, const std::string& text, const char* ours,
                 const char* theirs, const char* ratio, Reader reader, Baseline baseline) {
  Clock::duration readerTime{};
  Clock::duration baselineTime{};
  bool readerFirst = true;
  for (auto _ : state) {
    // Each side frees what it built; the next allocator calls pay for that. Alternating the
    // order puts that cost on both sides alike.
    for (int side = 0; side < 2; ++side) {
      auto start = Clock::now();
      if ((side == 0) == readerFirst) {
        if (!reader()) {
          state.SkipWithError("the reader refused the document");
          return;
        }
        readerTime += Clock::now() - start;
      } else {
        benchmark::DoNotOptimize(baseline());
        baselineTime += Clock::now() - start;
      }
    }
    readerFirst = !readerFirst;
  }
  double iterations = static_cast<double>(state.iterations());
  double readerMs = std::chrono::duration<double, std::milli>(readerTime).count() / iterations;
  double baselineMs = std::chrono::duration<double, std::milli>(baselineTime).count() / iterations;
  state.counters[ours] = readerMs;
  state.counters[theirs] = baselineMs;
  state.counters[ratio] = baselineMs > 0 ? readerMs / baselineMs : 0;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size() * 2));
}

// The maps live as long as the manager that owns them, so they persist from one answer to the
// next as they do in the service: each answer replaces the texts of the entries it names.
void BM_SlowCfgDoc(benchmark::State& state) {
  const std::string text = SlowDocument(static_cast<size_t>(state.range(0)));
  CSlowCfgMap map;
  MeasurePair(
      state, text, "slow_ms", "rapidjson_ms", "slow_ratio",
      [&] { return ParseSlowCfgDoc(text, map, false) != 0; }, [&] { return SlowBaseline(text); });
}

void BM_AllCfgDoc(benchmark::State& state) {
  const std::string text = AllDocument(static_cast<size_t>(state.range(0)));
  CAllCfgMap map;
  std::vector<std::string> added;
  MeasurePair(
      state, text, "all_ms", "cjson_ms", "all_ratio",
      [&] {
        added.clear();
        return ParseAllCfgDoc(text, map, added) != 0;
      },
      [&] { return AllBaseline(text); });
}

constexpr int64_t kSizes[] = {100 << 10, 1 << 20, 4 << 20};

BENCHMARK(BM_SlowCfgDoc)
    ->Arg(kSizes[0])
    ->Arg(kSizes[1])
    ->Arg(kSizes[2])
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AllCfgDoc)
    ->Arg(kSizes[0])
    ->Arg(kSizes[1])
    ->Arg(kSizes[2])
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  vvr::bench::InitializeWithRepetitions(argc, argv);
  vvr::bench::MedianReporter reporter(
      {"slow_ms", "rapidjson_ms", "slow_ratio", "all_ms", "cjson_ms", "all_ratio"});
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  printf("\nMedians of the repetitions (ms per document):\n%-10s %10s %12s %8s %10s %10s %8s\n",
         "size", "slow", "rapidjson", "ratio", "all", "cjson", "ratio");
  for (int64_t size : kSizes) {
    std::string args = std::to_string(size);
    printf("%-10s %10.3f %12.3f %8.2f %10.3f %10.3f %8.2f\n", args.c_str(),
           reporter.Median(args, "slow_ms"), reporter.Median(args, "rapidjson_ms"),
           reporter.Median(args, "slow_ratio"), reporter.Median(args, "all_ms"),
           reporter.Median(args, "cjson_ms"), reporter.Median(args, "all_ratio"));
  }
  return 0;
}
