// The object graph: the shared clients and a job worker for every node the
// service runs, built in order at start and closed in the reverse order by
// destruction, at shutdown and when a start-up step fails.
//
// Thread safety: built on the main thread before any job runs; afterwards the
// graph is only read, and every object in it is safe for concurrent use.
#pragma once

#include <memory>
#include <vector>

#include "src/api/client.h"
#include "src/app/internal/opened_client.h"
#include "src/base/error.h"
#include "src/flow/worker.h"
#include "src/metrics/metrics.h"
#include "src/mongodb/mongodb.h"
#include "src/redisdb/redisdb.h"
#include "src/script/script.h"
#include "src/zeebe/zeebe.h"

namespace sms::app {

// The root of the object graph: one worker per node (see Nodes in
// injector.cpp, the list a new kind of task is added to).
struct Injector {
  std::vector<std::shared_ptr<flow::Worker>> Workers;
};

// The opened clients and the workers, declared in the order they are opened:
// destroying a Graph drops the workers' nodes first, then closes the engine
// client, Redis and MongoDB, each logging "...已关闭" at debug level. The
// workers must have stopped before (see startup.cpp).
struct Graph {
  internal::OpenedClient<mongodb::Client> mongo;
  internal::OpenedClient<redisdb::Client> redis;
  internal::OpenedClient<zeebe::Client> zbc;
  Injector injector;
};

// Each reads its section of the configuration and opens its client.
mongodb::Opened InitMongoDB();
redisdb::Opened InitRedisDB();
zeebe::Opened InitZBCClient();
// `metrics`, when given, counts the client's requests.
// `concurrency`: the callers that may ask at once (the worker's handlers).
std::shared_ptr<api::Client> InitAPIClient(std::shared_ptr<redisdb::Client> redis,
                                           std::shared_ptr<const api::ClientMetrics> metrics = nullptr,
                                           std::size_t concurrency = 0);

// Builds the graph. On error whatever was opened before the failing step has
// been closed again, in reverse order, by destruction.
// `registry` receives the job path's figures.
Result<std::unique_ptr<Graph>> BuildInjector(std::shared_ptr<script::Runtime> scripts,
                                             const std::shared_ptr<metrics::Registry>& registry);

}  // namespace sms::app
