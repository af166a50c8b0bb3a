// GetAllToOne on a cache hit from 4 threads against a local redis-server,
// beside a bare HGETALL of the same hash as the baseline. Prints operations
// per second, p50/p99 latency per benchmark and the connections the client
// opened, which must stay within the pool size.
//
//   cache_bench [--benchmark_min_time=2]
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <mutex>

#include "src/cache/cache.h"
#include "src/cache/setting.h"
#include "src/redisdb/clients.h"
#include "tests/support/redis_server.h"

namespace sms::cache {
namespace {

// Matches the Threads(4) of both benchmarks, so that each thread can hold one connection. main
// also uses it as the limit for the connections opened.
constexpr int kPoolSize = 4;
constexpr const char* kRecord =
    R"({"id":"s1","name":"settings","sms":{"appKey":"LTAI-bench","appSecret":"bench-secret"},)"
    R"("email":{"host":"smtp.local","port":465,"to":["a@b","c@d"]},"loginLimit":{"count":5,"type":"ip"}})";

std::shared_ptr<redisdb::CommandClient> g_client;
// A miss ends in an error, so a benchmark meant to time hits stops instead of timing a load.
const DocumentSource kNoSource = [](const Context&, const std::string&, const std::string&,
                                    std::vector<json::Value>&) { return Status(Error("unexpected miss")); };

// Latencies of every operation, per benchmark name.
std::mutex g_mu;
std::map<std::string, std::vector<double>> g_latencies_us;  // guarded by g_mu

// Runs in every benchmark thread. Samples stay in a local vector and are merged under g_mu after
// the timed loop, so the lock does not disturb the figures. The library may call a benchmark
// several times to settle its iteration count; the samples of those runs are merged too.
template <class Op>
void Measure(benchmark::State& state, const char* name, Op op) {
  std::vector<double> samples;
  samples.reserve(1 << 16);
  Context ctx = Context::Background();
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    if (!op(ctx)) {
      state.SkipWithError("operation failed");
      break;
    }
    // The elapsed time is computed before push_back runs, so growing the vector does not enter the
    // sample.
    samples.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  state.SetItemsProcessed(state.iterations());
  std::lock_guard lock(g_mu);
  auto& all = g_latencies_us[name];
  all.insert(all.end(), samples.begin(), samples.end());
}

void BM_HGetAllBaseline(benchmark::State& state) {
  Measure(state, "HGetAll (baseline)",
          [](const Context& ctx) { return g_client->HGetAll(ctx, "p1/setting").ok(); });
}

void BM_GetAllToOneHit(benchmark::State& state) {
  Measure(state, "GetAllToOne (hit)", [](const Context& ctx) {
    // Built anew for each operation: members missing from the text keep their value, so a reused
    // object could pass the AppKey check with an earlier read's value.
    cache::Setting setting;
    Status st = GetAllToOne(ctx, *g_client, kNoSource, "p1", "setting", setting);
    return st.ok() && setting.Sms.AppKey == "LTAI-bench";
  });
}

// The threads mostly wait on the socket, so rates are based on wall time; CPU time would overstate
// them.
BENCHMARK(BM_HGetAllBaseline)->Threads(4)->UseRealTime();
BENCHMARK(BM_GetAllToOneHit)->Threads(4)->UseRealTime();

// Takes the element at index p * n, rounded down and capped at n - 1: for 10 samples, p 0.50 gives
// index 5 and p 0.99 gives 9. It reorders `v`, which does not affect later calls.
double Percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  std::size_t i = std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())));
  std::nth_element(v.begin(), v.begin() + static_cast<long>(i), v.end());
  return v[i];
}

}  // namespace
}  // namespace sms::cache

int main(int argc, char** argv) {
  using namespace sms;
  benchmark::Initialize(&argc, argv);
  auto server = testsupport::RedisServer::Start();
  if (!server.ok()) {
    std::fprintf(stderr, "redis-server: %s\n", server.error().message().c_str());
    return 1;
  }
  auto client = redisdb::OpenClient(
      {"", std::vector<std::string>{(*server)->address()}, "", cache::kPoolSize}, redisdb::Options{});
  if (!client.ok()) return 1;
  cache::g_client = *client;
  if (!cache::g_client->HSet(Context::Background(), "p1/setting", {{"s1", cache::kRecord}}).ok()) return 1;

  benchmark::RunSpecifiedBenchmarks();

  std::printf("\n%-36s %10s %10s %10s\n", "benchmark", "samples", "p50 us", "p99 us");
  for (auto& [name, samples] : cache::g_latencies_us) {
    std::size_t n = samples.size();
    double p50 = cache::Percentile(samples, 0.50);
    double p99 = cache::Percentile(samples, 0.99);
    std::printf("%-36s %10zu %10.1f %10.1f\n", name.c_str(), n, p50, p99);
  }
  redisdb::PoolStats stats = cache::g_client->Stats();
  std::printf("connections opened: %llu (pool size %d, most open at once %d)\n",
              static_cast<unsigned long long>(stats.dials), cache::kPoolSize, stats.max_open);
  // Compares every connection ever opened, not the peak, so a reconnect counts as well. Exceeding
  // the limit exits with 2, a failed setup with 1.
  bool within = stats.dials <= static_cast<unsigned long long>(cache::kPoolSize);
  (void)cache::g_client->Close();
  benchmark::Shutdown();
  return within ? 0 : 2;
}
