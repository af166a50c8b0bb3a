#include "src/app/startup.h"

#include "src/app/injector.h"
#include "src/app/internal/status_server.h"
#include "src/config/config.h"
#include "src/logger/logger.h"

namespace sms::app {
namespace {

using std::chrono::milliseconds;

// How often the readiness checks run, and how long one may take.
constexpr milliseconds kCheckInterval{5000};
constexpr milliseconds kCheckTimeout{2000};

// Readiness: the gateway answers a topology request, Redis a command and
// MongoDB a ping, each within kCheckTimeout.
std::vector<internal::ReadinessCheck> ReadinessChecks(const BuiltInjector& built) {
  auto within = [] { return Context::Background().WithTimeout(kCheckTimeout); };
  return {
      {"gateway", [zbc = built.zbc, within] { return zbc->GetTopology(within()).ok(); }},
      {"redis", [redis = built.redis, within] { return redis->Exists(within(), {"sms:readiness"}).ok(); }},
      {"mongodb", [mongo = built.mongo, within] { return mongo->Ping(within()).ok(); }},
  };
}

Result<std::unique_ptr<internal::StatusServer>> ServeStatus(const Foundations& foundations,
                                                            const BuiltInjector& built) {
  if (foundations.status_address.empty()) return std::unique_ptr<internal::StatusServer>();
  auto address = internal::ParseListenAddress(foundations.status_address);
  if (!address.ok()) return address.error();
  auto ready = foundations.metrics->AddGauge(
      "sms_ready", "1 when the gateway, Redis and MongoDB answered the last checks.");
  if (!ready.ok()) return ready.error();
  auto gauge = ready->WithLabels({});
  if (!gauge.ok()) return gauge.error();
  return internal::StatusServer::Start(*address, foundations.metrics, ReadinessChecks(built), kCheckInterval,
                                       [gauge = *gauge](bool up) { gauge.Set(up ? 1 : 0); });
}

// Opens every worker of the graph; the stop function stops them all, the
// last opened first. A worker that cannot open stops those opened before it.
Result<std::function<void()>> OpenWorkers(const Injector& injector) {
  std::vector<std::function<void()>> stops;
  auto stop_all = [](std::vector<std::function<void()>>& opened) {
    for (auto stop = opened.rbegin(); stop != opened.rend(); ++stop) (*stop)();
  };
  for (const auto& worker : injector.Workers) {
    auto stop = worker->Open();
    if (!stop.ok()) {
      stop_all(stops);
      return stop.error();
    }
    stops.push_back(std::move(*stop));
  }
  return std::function<void()>([stops = std::move(stops), stop_all]() mutable { stop_all(stops); });
}

}  // namespace

Result<std::function<void()>> CompleteStartup(const Context&, const Foundations& foundations) {
  auto built = BuildInjector(foundations.scripts, foundations.metrics);
  if (!built.ok()) return built.error();
  auto stop_worker = OpenWorkers(built->injector);
  if (!stop_worker.ok()) {
    built->cleanup();
    return stop_worker.error();
  }
  auto status = ServeStatus(foundations, *built);
  if (!status.ok()) {
    (*stop_worker)();
    built->cleanup();
    return status.error();
  }
  // The clean-up owns the graph: the workers' handlers use their nodes
  // until the workers have stopped, and they finish before the clients they use
  // are closed. The status server goes first: its checks use the clients.
  std::shared_ptr<internal::StatusServer> server = std::move(*status);
  return std::function<void()>(
      [server, stop = *stop_worker, cleanup = built->cleanup, injector = built->injector]() mutable {
        if (server) server->Stop();
        stop();
        logger::Debugf("流程任务处理已停止");
        injector = Injector{};
        cleanup();
      });
}

Result<std::function<void()>> OpenNothing(const Context&, const Foundations&) {
  return std::function<void()>([] {});
}

}  // namespace sms::app
