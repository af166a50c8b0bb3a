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

}  // namespace

Result<std::function<void()>> CompleteStartup(const Context&, const Foundations& foundations) {
  auto built = BuildInjector(foundations.scripts, foundations.metrics);
  if (!built.ok()) return built.error();
  auto stop_worker = built->injector.SmsBll->JobHandler(config::C.FlowTypeName);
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
  // The clean-up owns the graph: the worker's handlers use the SMS object
  // until the worker has stopped, and they finish before the clients they use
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
