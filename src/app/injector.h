// The object graph: the shared clients and a job worker for every node the
// service runs, built in order at start and closed in the reverse order at
// shutdown.
//
// Thread safety: built on the main thread before any job runs; afterwards the
// graph is only read, and every object in it is safe for concurrent use.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "src/api/client.h"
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

struct BuiltInjector {
  Injector injector;
  // The shared clients, for the readiness checks.
  std::shared_ptr<zeebe::Client> zbc;
  std::shared_ptr<redisdb::Client> redis;
  std::shared_ptr<mongodb::Client> mongo;
  std::function<void()> cleanup;  // Zeebe, then Redis, then MongoDB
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
// been closed again, in reverse order.
// `registry` receives the job path's figures.
Result<BuiltInjector> BuildInjector(std::shared_ptr<script::Runtime> scripts,
                                    std::shared_ptr<metrics::Registry> registry);

}  // namespace sms::app
