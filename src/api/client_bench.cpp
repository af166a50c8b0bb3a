// Requests per second through the platform API client over loopback, from 4
// threads, with connections kept and reused versus a fresh connection per
// request. Both run in one process against the same in-process HTTP server;
// the ratio is printed at the end.
//
//   build/service/api/api_client_bench
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "src/api/client.h"
#include "tests/support/http_server.h"
#include "tests/support/redis_server.h"

namespace {

using sms::api::Client;
using sms::api::Headers;

struct Setup {
  std::unique_ptr<sms::testsupport::RedisServer> redis_server;
  std::shared_ptr<sms::redisdb::Client> redis;
  std::function<void()> redis_cleanup;
  std::unique_ptr<sms::testsupport::HttpServer> http;
  std::shared_ptr<Client> reusing, fresh;
  std::string url;
};
Setup* g_setup = nullptr;

void Requests(benchmark::State& state) {
  Client& client = state.range(0) != 0 ? *g_setup->reusing : *g_setup->fresh;
  sms::Context ctx = sms::Context::Background();
  std::int64_t failures = 0;
  for (auto _ : state) {
    Headers headers = {{sms::api::kProjectHeader, "bench"}};
    sms::json::Value result;
    if (!client.Get(ctx, g_setup->url, headers, result).ok()) ++failures;
    benchmark::DoNotOptimize(result);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["failures"] = static_cast<double>(failures);
}
// The machine is shared, so each mode runs several times, interleaved in
// random order, and the medians are compared.
BENCHMARK(Requests)
    ->ArgName("reuse")
    ->Arg(1)
    ->Arg(0)
    ->Threads(4)
    ->UseRealTime()
    ->MinTime(0.3)
    ->Repetitions(7)
    ->ReportAggregatesOnly(true);

// Remembers requests per second of each run for the closing ratio.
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
  std::map<std::string, double> rates;
  std::map<std::string, double> cpu_ns;  // client CPU per request
};

int Prepare(Setup& s) {
  auto redis_server = sms::testsupport::RedisServer::Start();
  if (!redis_server.ok())
    return std::fprintf(stderr, "redis: %s\n", redis_server.error().message().c_str()), 1;
  s.redis_server = std::move(*redis_server);
  sms::config::Redis cfg;
  cfg.Addrs = std::vector<std::string>{s.redis_server->address()};
  auto opened = sms::redisdb::NewRedisDB(cfg);
  if (!opened.status.ok()) return std::fprintf(stderr, "%s\n", opened.status.message().c_str()), 1;
  s.redis = opened.client;
  s.redis_cleanup = opened.cleanup;
  std::string token = R"({"tokenType":"Bearer","accessToken":"bench-token","expiresAt":32503680000})";
  if (!s.redis->HSet(sms::Context::Background(), sms::api::kTokenHash, {{"bench", token}}).ok()) return 1;
  auto http = sms::testsupport::HttpServer::Start();
  if (!http.ok()) return std::fprintf(stderr, "%s\n", http.error().message().c_str()), 1;
  s.http = std::move(*http);
  s.http->SetRecording(false);
  s.http->SetReply({200, "application/json", R"([{"id":"u1","phone":"13900000000"}])"});
  s.url = "http://" + s.http->host() + "/core/user?query=%7B%7D";
  sms::api::Settings settings{"", s.http->host(), 0};
  sms::api::Options reuse, fresh;
  fresh.reuse_connections = false;
  s.reusing = sms::api::NewClient(s.redis, settings, reuse);
  s.fresh = sms::api::NewClient(s.redis, settings, fresh);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Setup setup;
  if (int rc = Prepare(setup); rc != 0) return rc;
  g_setup = &setup;
  std::vector<char*> args(argv, argv + argc);
  char interleave[] = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, interleave);
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  double reuse = 0, fresh = 0, reuse_cpu = 0, fresh_cpu = 0;
  for (const auto& [name, rate] : reporter.rates) {
    bool reusing = name.find("reuse:1") != std::string::npos;
    (reusing ? reuse : fresh) = rate;
    (reusing ? reuse_cpu : fresh_cpu) = reporter.cpu_ns[name];
  }
  if (reuse > 0 && fresh > 0 && reuse_cpu > 0) {
    std::printf("median requests/s with reuse %.0f, fresh connection %.0f, ratio %.2fx (goal >= 3x)\n", reuse,
                fresh, reuse / fresh);
    std::printf("client CPU per request: reuse %.1f us, fresh %.1f us, ratio %.2fx\n", reuse_cpu / 1000,
                fresh_cpu / 1000, fresh_cpu / reuse_cpu);
  }
  setup.http->Stop();
  g_setup = nullptr;
  setup.reusing.reset();
  setup.fresh.reset();
  if (setup.redis_cleanup) setup.redis_cleanup();
  benchmark::Shutdown();
  return 0;
}
