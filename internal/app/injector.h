// The object graph: the shared clients and the SMS business object, built in
// order at start and closed in the reverse order at shutdown.
//
// Thread safety: built on the main thread before any job runs; afterwards the
// graph is only read, and every object in it is safe for concurrent use.
#pragma once

#include <functional>
#include <memory>

#include "internal/app/bll/sms.h"
#include "service/api/client.h"
#include "service/init/mongodb/mongodb.h"
#include "service/init/redisdb/redisdb.h"
#include "service/init/zeebe/zeebe.h"
#include "service/util/errors/error.h"

namespace sms::app {

// The root of the object graph.
struct Injector {
  std::shared_ptr<bll::Sms> SmsBll;
};

struct BuiltInjector {
  Injector injector;
  std::function<void()> cleanup;  // Zeebe, then Redis, then MongoDB
};

// Each reads its section of the configuration and opens its client.
mongodb::Opened InitMongoDB();
redisdb::Opened InitRedisDB();
zeebe::Opened InitZBCClient();
std::shared_ptr<api::Client> InitAPIClient(std::shared_ptr<redisdb::Client> redis);

// Builds the graph. On error whatever was opened before the failing step has
// been closed again, in reverse order.
Result<BuiltInjector> BuildInjector();

}  // namespace sms::app
