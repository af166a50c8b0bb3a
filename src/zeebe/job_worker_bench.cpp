// Jobs per second through the job worker against the gateway stand-in: each
// job is activated, handed to a handler that completes it at once, and the
// completion is confirmed. The stand-in (a Go program) is part of what is measured,
// so the figure is a floor for the worker itself; the CPU time of this
// process per job and its threads' context switches per job are reported
// beside it.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "src/zeebe/zeebe.h"
#include "tests/standins/zeebe/gateway_standin.h"

namespace sms::zeebe {
namespace {

struct ProcessUsage {
  double cpu_seconds = 0;
  double context_switches = 0;  // voluntary and involuntary, every thread
};

ProcessUsage Usage() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return {seconds(usage.ru_utime) + seconds(usage.ru_stime),
          static_cast<double>(usage.ru_nvcsw + usage.ru_nivcsw)};
}

void BM_ActivateAndComplete(benchmark::State& state) {
  const int jobs = static_cast<int>(state.range(0));
  auto gateway = testsupport::GatewayStandin::Start();
  if (!gateway.ok()) return state.SkipWithError(gateway.error().message().c_str());
  Opened opened = NewZeebe({(*gateway)->address(), true});
  if (!opened.status.ok()) return state.SkipWithError(opened.status.message().c_str());

  std::atomic<int> completed{0};
  JobWorkerConfig config;
  config.jobType = "bench";
  config.handler = [&](JobClient& client, const ActivatedJob& job) {
    if (client
            .CompleteJob(Context::Background().WithTimeout(std::chrono::seconds(10)), job.key, job.variables)
            .ok())
      ++completed;
  };
  auto worker = opened.client->NewJobWorker(config);
  nlohmann::json batch = nlohmann::json::array();
  for (int i = 0; i < jobs; ++i)
    batch.push_back({{"type", "bench"}, {"variables", {{"#project", "p1"}, {"i", i}}}});

  double cpu = 0;
  double switches = 0;
  for (auto _ : state) {
    completed = 0;
    const ProcessUsage before = Usage();
    if (!(*gateway)->Enqueue(batch).ok()) return state.SkipWithError("enqueue failed");
    while (completed < jobs) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const ProcessUsage after = Usage();
    cpu += after.cpu_seconds - before.cpu_seconds;
    switches += after.context_switches - before.context_switches;
  }
  (*worker)->Close();
  opened.cleanup();
  state.SetItemsProcessed(state.iterations() * jobs);
  const auto total_jobs = static_cast<double>(state.iterations() * jobs);
  state.counters["cpu_us_per_job"] = cpu * 1e6 / total_jobs;
  // The bench's own 1 ms wake-ups are among them: a few hundred a run.
  state.counters["switches_per_job"] = switches / total_jobs;
}
BENCHMARK(BM_ActivateAndComplete)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
}  // namespace sms::zeebe

BENCHMARK_MAIN();
