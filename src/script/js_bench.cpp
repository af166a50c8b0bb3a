// Per-string evaluation cost: the naive form (a new engine in this process,
// both libraries parsed and run, then the expression) against the runtime's
// form (a pooled evaluator process whose engine started from the libraries'
// snapshot, a new context per string, the round trip included), on 1 and 4
// threads, plus the resident memory of this process and its evaluators over
// 100,000 evaluations.
//
//   build-*/service/flow/js/js_bench                       # all, ratios at the end
//   build-*/service/flow/js/js_bench --benchmark_filter=Rss
#include <benchmark/benchmark.h>
#include <libplatform/libplatform.h>
#include <v8.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <string>

#include "src/script/internal/engine.h"
#include "src/script/script.h"

namespace sms::script {
namespace {

const char* const kLibraryCall = "moment().format('YYYY-MM-DD') + ' ' + _.sum([1,2])";
// The usual case: a date formatted with one of the libraries.
const char* const kMomentCall = "moment.utc(0).format('YYYY-MM-DD')";
const char* const kPlain = "'SMS_' + 13800000000";
// Most configuration texts are one word (a template code, a sign name): the
// runtime answers those without running them.
const char* const kIdentifier = "SMS_154950909";

double RssMegabytes(const std::string& pid) {
  std::ifstream status("/proc/" + pid + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

// This process and the runtime's idle evaluators (all of them, between
// evaluations on one thread).
double RssMegabytes(const Runtime& runtime) {
  double total = RssMegabytes("self");
  for (int pid : runtime.idle_evaluators()) total += RssMegabytes(std::to_string(pid));
  return total;
}

// What each string cost before: a fresh isolate that parses and runs both
// libraries and the expression as one script.
std::string NaiveEvaluate(const std::string& expression) {
  static v8::ArrayBuffer::Allocator* allocator = v8::ArrayBuffer::Allocator::NewDefaultAllocator();
  internal::StartV8();
  v8::Isolate::CreateParams params;
  params.array_buffer_allocator = allocator;
  v8::Isolate* isolate = v8::Isolate::New(params);
  std::string out;
  {
    v8::Locker locker(isolate);  // once the process uses Lockers, every isolate must
    v8::Isolate::Scope isolate_scope(isolate);
    v8::HandleScope handles(isolate);
    v8::Local<v8::Context> context = v8::Context::New(isolate);
    v8::Context::Scope context_scope(context);
    std::string text = std::string(Moment) + ";\n" + std::string(Lodash) + ";\n" + expression;
    auto source = v8::String::NewFromUtf8(isolate, text.data(), v8::NewStringType::kNormal,
                                          static_cast<int>(text.size()))
                      .ToLocalChecked();
    v8::TryCatch try_catch(isolate);  // an uncaught error is the outcome, not a message on stderr
    v8::Local<v8::Value> value;
    if (v8::Script::Compile(context, source).ToLocalChecked()->Run(context).ToLocal(&value)) {
      out = *v8::String::Utf8Value(isolate, value);
    }
  }
  v8::platform::NotifyIsolateShutdown(internal::StartV8(), isolate);
  isolate->Dispose();
  return out;
}

void BM_Naive(benchmark::State& state, const char* expression) {
  for (auto _ : state) benchmark::DoNotOptimize(NaiveEvaluate(expression));
}

// One runtime for the whole benchmark, as the service has one.
Runtime& BenchRuntime() {
  static Runtime* runtime = new Runtime();
  return *runtime;
}

void BM_Runtime(benchmark::State& state, const char* expression) {
  Runtime& runtime = BenchRuntime();
  if (!runtime.Evaluate(expression).ok() && expression != kIdentifier)
    state.SkipWithError("evaluation failed");
  for (auto _ : state) benchmark::DoNotOptimize(runtime.Evaluate(expression));
}

BENCHMARK_CAPTURE(BM_Naive, library_call, kLibraryCall)->Threads(1)->Threads(4)->UseRealTime()->MinTime(2);
BENCHMARK_CAPTURE(BM_Naive, plain, kPlain)->Threads(1)->Threads(4)->UseRealTime()->MinTime(2);
BENCHMARK_CAPTURE(BM_Naive, identifier, kIdentifier)->Threads(1)->Threads(4)->UseRealTime()->MinTime(2);
BENCHMARK_CAPTURE(BM_Runtime, library_call, kLibraryCall)->Threads(1)->Threads(4)->UseRealTime()->MinTime(2);
BENCHMARK_CAPTURE(BM_Runtime, moment_call, kMomentCall)->Threads(1)->Threads(4)->UseRealTime()->MinTime(2);
BENCHMARK_CAPTURE(BM_Runtime, plain, kPlain)->Threads(1)->Threads(4)->UseRealTime()->MinTime(2);
BENCHMARK_CAPTURE(BM_Runtime, identifier, kIdentifier)->Threads(1)->Threads(4)->UseRealTime()->MinTime(2);

// Resident memory stays flat: measured after a warm-up, at the half and at the end.
void BM_RssOver100k(benchmark::State& state, const char* expression) {
  Runtime& runtime = BenchRuntime();
  for (int i = 0; i < 1000; ++i) benchmark::DoNotOptimize(runtime.Evaluate(expression));
  const double warm = RssMegabytes(runtime);
  double half = 0;
  std::int64_t done = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(runtime.Evaluate(expression));
    if (++done == state.max_iterations / 2) half = RssMegabytes(runtime);
  }
  state.counters["rss_warm_MB"] = warm;
  state.counters["rss_half_MB"] = half;
  state.counters["rss_end_MB"] = RssMegabytes(runtime);
}
BENCHMARK_CAPTURE(BM_RssOver100k, library_call, kLibraryCall)->Iterations(100000)->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_RssOver100k, plain, kPlain)->Iterations(100000)->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_RssOver100k, identifier, kIdentifier)->Iterations(100000)->Unit(benchmark::kSecond);

// Prints, after the usual table, how many times faster the runtime is than
// the naive form for each expression and thread count.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
        std::string name = run.benchmark_name();
        if (auto at = name.find("/min_time:"); at != std::string::npos)
          name.erase(at, name.find('/', at + 1) - at);
        times_[name] = run.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const char* kind : {"library_call", "plain", "identifier"}) {
      for (const char* threads : {"threads:1", "threads:4"}) {
        std::string suffix = std::string(kind) + "/real_time/" + threads;
        const std::string naive = "BM_Naive/" + suffix, fast = "BM_Runtime/" + suffix;
        if (!times_.count(naive) || !times_.count(fast)) continue;
        // Wall time only: the runtime's CPU time is spent in its evaluator
        // processes, which the benchmark's CPU clock does not see.
        std::printf("speed-up %-12s %s: %.1fx (%.2f -> %.2f ms)\n", kind, threads,
                    times_[naive] / times_[fast], times_[naive] / 1e6, times_[fast] / 1e6);
      }
    }
  }

 private:
  std::map<std::string, double> times_;  // nanoseconds per string, by name without min_time
};

}  // namespace
}  // namespace sms::script

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  sms::script::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
}
