#include "src/app/startup.h"

#include <functional>
#include <memory>
#include <vector>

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
std::vector<internal::ReadinessCheck> ReadinessChecks(const Graph& graph) {
  auto within = [] { return Context::Background().WithTimeout(kCheckTimeout); };
  return {
      {"gateway", [zbc = graph.zbc.client(), within] { return zbc->GetTopology(within()).ok(); }},
      {"redis",
       [redis = graph.redis.client(), within] { return redis->Exists(within(), {"sms:readiness"}).ok(); }},
      {"mongodb", [mongo = graph.mongo.client(), within] { return mongo->Ping(within()).ok(); }},
  };
}

Result<std::unique_ptr<internal::StatusServer>> ServeStatus(const Foundations& foundations,
                                                            const Graph& graph) {
  if (foundations.status_address.empty()) return std::unique_ptr<internal::StatusServer>();
  auto address = internal::ParseListenAddress(foundations.status_address);
  if (!address.ok()) return address.error();
  auto ready = foundations.metrics->AddGauge(
      "sms_ready", "1 when the gateway, Redis and MongoDB answered the last checks.");
  if (!ready.ok()) return ready.error();
  auto gauge = ready->WithLabels({});
  if (!gauge.ok()) return gauge.error();
  return internal::StatusServer::Start(*address, foundations.metrics, ReadinessChecks(graph), kCheckInterval,
                                       [gauge = *gauge](bool up) { gauge.Set(up ? 1 : 0); });
}

// The workers taking jobs: destroying it stops them, the last opened first,
// and says so.
class RunningWorkers {
 public:
  RunningWorkers() = default;
  RunningWorkers(const RunningWorkers&) = delete;
  RunningWorkers& operator=(const RunningWorkers&) = delete;
  ~RunningWorkers() {
    if (stops_.empty()) return;
    for (auto stop = stops_.rbegin(); stop != stops_.rend(); ++stop) (*stop)();
    logger::Debugf("流程任务处理已停止");
  }

  // Opens every worker of the graph. A worker that cannot open leaves those
  // opened before it to the destructor.
  Status Open(const Injector& injector) {
    for (const auto& worker : injector.Workers) {
      auto stop = worker->Open();
      if (!stop.ok()) return stop.error();
      stops_.push_back(std::move(*stop));
    }
    return OkStatus();
  }

 private:
  std::vector<std::function<void()>> stops_;
};

// The running service, declared in start order so that destruction stops it
// in the reverse order: the status server first (its checks use the
// clients), then the workers (their handlers use the nodes until they have
// stopped), then the graph closes the clients.
struct Service {
  std::unique_ptr<Graph> graph;
  RunningWorkers workers;
  std::unique_ptr<internal::StatusServer> status;
};

}  // namespace

Result<std::function<void()>> CompleteStartup(const Context&, const Foundations& foundations) {
  auto service = std::make_unique<Service>();
  auto graph = BuildInjector(foundations.scripts, foundations.metrics);
  if (!graph.ok()) return graph.error();
  service->graph = std::move(*graph);
  if (Status opened = service->workers.Open(service->graph->injector); !opened.ok()) return opened.error();
  auto status = ServeStatus(foundations, *service->graph);
  if (!status.ok()) return status.error();
  service->status = std::move(*status);
  // The clean-up owns the service; running it destroys the service, whichever
  // copy of the function runs.
  auto owned = std::make_shared<std::unique_ptr<Service>>(std::move(service));
  return std::function<void()>([owned] { owned->reset(); });
}

Result<std::function<void()>> OpenNothing(const Context&, const Foundations&) {
  return std::function<void()>([] {});
}

}  // namespace sms::app
