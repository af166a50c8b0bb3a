// The cost of an update on the hot path: Counter::Inc and Histogram::Observe
// on one shared child, from 1 and 4 threads (the threads contend on the same
// cache line, the worst case for the service's per-outcome counters).
//
//   build/src/metrics/metrics_bench
#include <benchmark/benchmark.h>

#include <optional>
#include <string>

#include "src/metrics/metrics.h"

namespace sms::metrics {
namespace {

struct Fixture {
  Fixture() {
    counter.emplace(*(*registry.AddCounter("bench_total", "h")).WithLabels({}));
    histogram.emplace(
        *(*registry.AddHistogram("bench_seconds", "h", ExponentialBounds(0.001, 2, 14))).WithLabels({}));
  }
  Registry registry;
  std::optional<Counter> counter;
  std::optional<Histogram> histogram;
};

Fixture& Shared() {
  static Fixture fixture;
  return fixture;
}

void BM_CounterInc(benchmark::State& state) {
  Counter counter = *Shared().counter;
  for (auto _ : state) counter.Inc();
}
BENCHMARK(BM_CounterInc)->Threads(1)->Threads(4)->UseRealTime();

void BM_HistogramObserve(benchmark::State& state) {
  Histogram histogram = *Shared().histogram;
  double value = 0.0001 * (state.thread_index() + 1);
  for (auto _ : state) {
    histogram.Observe(value);
    value = value < 10 ? value * 1.7 : 0.0001;  // walk through the buckets
  }
}
BENCHMARK(BM_HistogramObserve)->Threads(1)->Threads(4)->UseRealTime();

// The same from 4 threads, each on its own child: no shared cache line.
void BM_CounterIncOwnChild(benchmark::State& state) {
  static Registry registry;
  static CounterFamily family = *registry.AddCounter("own_total", "h", {"thread"});
  Counter counter = *family.WithLabels({std::to_string(state.thread_index())});
  for (auto _ : state) counter.Inc();
}
BENCHMARK(BM_CounterIncOwnChild)->Threads(4)->UseRealTime();

}  // namespace
}  // namespace sms::metrics

BENCHMARK_MAIN();
