// For benchmarks that compare connections kept and reused ("reuse:1") against
// a fresh connection per request ("reuse:0"): a console reporter that keeps
// each run's median, and the closing lines with the ratio. Header-only; link
// benchmark::benchmark.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace sms::testsupport {

// Remembers requests per second and CPU time of each run's median.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.aggregate_name != "median") continue;
      auto it = run.counters.find("items_per_second");
      if (it != run.counters.end()) rates[run.benchmark_name()] = it->second.value;
      cpu_ns[run.benchmark_name()] = run.GetAdjustedCPUTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // "median requests/s with reuse ..., fresh connection ..., ratio ...x".
  void PrintRatio() const {
    double reuse = 0, fresh = 0, reuse_cpu = 0, fresh_cpu = 0;
    for (const auto& [name, rate] : rates) {
      bool reusing = name.find("reuse:1") != std::string::npos;
      (reusing ? reuse : fresh) = rate;
      (reusing ? reuse_cpu : fresh_cpu) = cpu_ns.at(name);
    }
    if (reuse <= 0 || fresh <= 0 || reuse_cpu <= 0) return;
    std::printf("median requests/s with reuse %.0f, fresh connection %.0f, ratio %.2fx (goal >= 3x)\n", reuse,
                fresh, reuse / fresh);
    std::printf("client CPU per request: reuse %.1f us, fresh %.1f us, ratio %.2fx\n", reuse_cpu / 1000,
                fresh_cpu / 1000, fresh_cpu / reuse_cpu);
  }

  std::map<std::string, double> rates;
  std::map<std::string, double> cpu_ns;  // client CPU per request
};

// Runs the registered benchmarks, each mode several times in random order
// (the machine is shared), and prints the ratio.
inline void RunInterleaved(int argc, char** argv) {
  std::vector<char*> args(argv, argv + argc);
  char interleave[] = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, interleave);
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatio();
}

}  // namespace sms::testsupport
