// Requests per second through the platform API client over loopback, from 4
// threads, with connections kept and reused versus a fresh connection per
// request. The HTTP server is a process of its own (tests/support/
// reply_server.py), as a platform service is; the ratio is printed at the end.
//
//   build/src/api/api_client_bench
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "src/api/client.h"
#include "tests/support/process.h"
#include "tests/support/redis_server.h"
#include "tests/support/reuse_ratio.h"

namespace {

using sms::api::Client;
using sms::api::Headers;

struct Setup {
  std::unique_ptr<sms::testsupport::RedisServer> redis_server;
  std::shared_ptr<sms::redisdb::Client> redis;
  std::function<void()> redis_cleanup;
  std::unique_ptr<sms::testsupport::ChildProcess> http;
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
  auto http = sms::testsupport::StartReplyServer(R"([{"id":"u1","phone":"13900000000"}])");
  if (!http.ok()) return std::fprintf(stderr, "%s\n", http.error().message().c_str()), 1;
  s.http = std::move(http->process);
  const std::string host = http->host;
  s.url = "http://" + host + "/core/user?query=%7B%7D";
  sms::api::Settings settings{"", host, 0};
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
  sms::testsupport::RunInterleaved(argc, argv);
  setup.http->Stop();
  g_setup = nullptr;
  setup.reusing.reset();
  setup.fresh.reset();
  if (setup.redis_cleanup) setup.redis_cleanup();
  benchmark::Shutdown();
  return 0;
}
