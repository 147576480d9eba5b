// What a log call costs while the log is off, beside the cheapest call there is: one to an
// empty function of the same shape that the compiler may neither inline nor drop. Both are
// measured in the same run, so the difference is the price of the flag test.

#include <benchmark/benchmark.h>

#include "base/log.h"

namespace {

// Variadic like SmartLogW, so that both calls pass their arguments the same way. The empty
// asm keeps the compiler from proving the call useless and removing it.
[[gnu::noinline]] void EmptyCall(const wchar_t* format, ...) {
  benchmark::DoNotOptimize(format);
}

// A line of the common shape: a wide format with a number and a wide string.
constexpr const wchar_t* kFormat = L"bench line %d of %ls";
constexpr const wchar_t* kArgument = L"log_bench";

// The arguments, hidden from the optimiser so that neither call can be specialised for them.
struct Arguments {
  Arguments() {
    benchmark::DoNotOptimize(format);
    benchmark::DoNotOptimize(number);
    benchmark::DoNotOptimize(text);
  }
  const wchar_t* format = kFormat;
  int number = 42;
  const wchar_t* text = kArgument;
};

void BM_EmptyCall(benchmark::State& state) {
  Arguments arguments;
  for (auto _ : state) {
    EmptyCall(arguments.format, arguments.number, arguments.text);
  }
}
BENCHMARK(BM_EmptyCall);

void BM_SmartLogWOff(benchmark::State& state) {
  if (IsSmartLogOn()) {
    state.SkipWithError("the log is on; this measures the call while it is off");
    return;
  }
  Arguments arguments;
  for (auto _ : state) {
    SmartLogW(arguments.format, arguments.number, arguments.text);
  }
}
BENCHMARK(BM_SmartLogWOff);

}  // namespace
