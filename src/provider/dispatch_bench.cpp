// Signed SendSms requests per second through the dispatch, from 4 threads,
// against an HTTP server in a process of its own that answers every request
// with the provider's acceptance (tests/support/reply_server.py): connections
// kept and reused (a Dispatch keeping 4) versus a fresh connection per
// request. The ratio is printed at the end. The provider stand-in, which
// checks every request, is what the tests use; here it would measure itself.
//
//   build/src/provider/sms_dispatch_bench
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>

#include "src/provider/dispatch.h"
#include "tests/support/process.h"
#include "tests/support/reuse_ratio.h"

namespace {

using sms::provider::Dispatch;

constexpr const char* kKeyId = "bench-id";
constexpr const char* kSecret = "bench-secret";
constexpr int kSenders = 4;

constexpr const char* kAccepted =
    R"({"Code":"OK","Message":"OK","BizId":"900619746936498440^0","RequestId":"F655A8D5-B967-440B-8683-DAD6FF8DE990"})";

struct Setup {
  std::unique_ptr<sms::testsupport::ChildProcess> http;
  sms::provider::Endpoint endpoint;
  std::unique_ptr<Dispatch> reusing = std::make_unique<Dispatch>(kSenders);
  std::unique_ptr<Dispatch> fresh = std::make_unique<Dispatch>(0);
};
Setup* g_setup = nullptr;

void Sends(benchmark::State& state) {
  const Dispatch& dispatch = state.range(0) != 0 ? *g_setup->reusing : *g_setup->fresh;
  const sms::provider::SendSmsRequest request{"13800000000", "物联网平台", "SMS_154950909",
                                              R"({"code":"1234"})"};
  std::int64_t failures = 0;
  for (auto _ : state) {
    auto sent = dispatch.Send({kKeyId, kSecret}, request, g_setup->endpoint);
    if (!sent.ok()) ++failures;
    benchmark::DoNotOptimize(sent);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["failures"] = static_cast<double>(failures);
}
BENCHMARK(Sends)
    ->ArgName("reuse")
    ->Arg(1)
    ->Arg(0)
    ->Threads(kSenders)
    ->UseRealTime()
    ->MinTime(0.3)
    ->Repetitions(7)
    ->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  Setup setup;
  auto http = sms::testsupport::StartReplyServer(kAccepted);
  if (!http.ok()) return std::fprintf(stderr, "%s\n", http.error().message().c_str()), 1;
  setup.http = std::move(http->process);
  setup.endpoint.url = "http://" + http->host + "/";
  setup.endpoint.allow_http = true;
  g_setup = &setup;
  sms::testsupport::RunInterleaved(argc, argv);
  setup.http->Stop();
  g_setup = nullptr;
  benchmark::Shutdown();
  return 0;
}
